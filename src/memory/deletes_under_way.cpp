#include "memory/deletes_under_way.h"

#include <condition_variable>
#include <mutex>

namespace zuvo::memory {
namespace {

struct Deletes {
  std::mutex mu;
  std::condition_variable_any none_under_way;
  DeleteMark mark;  // guarded by mu
};

Deletes& deletes() {
  static Deletes d;
  return d;
}

}  // namespace

DeleteMark delete_mark() {
  Deletes& d = deletes();
  std::lock_guard lock(d.mu);
  return d.mark;
}

bool no_delete_since(DeleteMark before) { return before.begun == before.ended && delete_mark() == before; }

DeleteMark wait_for_no_delete(const Context& ctx) {
  Deletes& d = deletes();
  std::unique_lock lock(d.mu);
  d.none_under_way.wait(lock, ctx.stop_token(), [&] { return d.mark.begun == d.mark.ended; });
  return d.mark;
}

DeleteUnderWay::DeleteUnderWay() {
  Deletes& d = deletes();
  std::lock_guard lock(d.mu);
  ++d.mark.begun;
}

DeleteUnderWay::~DeleteUnderWay() {
  Deletes& d = deletes();
  {
    std::lock_guard lock(d.mu);
    ++d.mark.ended;
  }
  d.none_under_way.notify_all();
}

}  // namespace zuvo::memory
