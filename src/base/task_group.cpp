/*
 * Runs each task on a thread of its own and keeps the thread handles in a locked list until they
 * are joined. A task's last act is to mark its entry finished and lower the running count, which
 * wakes waiters. Finished threads are joined at the next spawn or bounded wait, the rest by the
 * destructor.
 */
#include "base/task_group.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/crash_guard.h"

namespace zuvo {

struct TaskGroup::Shared {
  // Must stay in a std::list: each thread keeps a pointer to its entry, which survives swap and
  // splice.
  struct Entry {
    std::thread thread;
    bool finished = false;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<Entry> entries;  // guarded by mu
  int running = 0;           // guarded by mu
  bool closed = false;       // guarded by mu
};

TaskGroup::TaskGroup(const Context& parent, Logger& log)
    : ctx_(parent.with_cancel()), log_(log), shared_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() {
  if (!close(std::chrono::seconds(5))) {
    log_.warn("background tasks still running after cancel; waiting", {{"count", running()}});
  }
  // Joined without the lock, since a task still running needs it to mark its entry; this wait has
  // no bound.
  std::list<Shared::Entry> entries;
  {
    std::lock_guard lock(shared_->mu);
    entries.swap(shared_->entries);
  }
  for (auto& e : entries) {
    if (e.thread.joinable()) e.thread.join();
  }
}

bool TaskGroup::spawn(std::string name, std::function<void(const Context&)> task) {
  reap_finished();
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return false;
  auto& entry = shared_->entries.emplace_back();
  ++shared_->running;
  auto* entry_ptr = &entry;
  // The lock is still held here, so even a task that ends at once cannot mark its entry before the
  // handle is stored.
  entry.thread = std::thread([shared = shared_, ctx = ctx_, name = std::move(name), task = std::move(task),
                              entry_ptr, &log = log_] {
    run_guarded(name, [&] { task(ctx); }, log);
    std::lock_guard lock(shared->mu);
    entry_ptr->finished = true;
    --shared->running;
    shared->cv.notify_all();
  });
  return true;
}

void TaskGroup::cancel() { ctx_.cancel(); }

bool TaskGroup::close(std::chrono::nanoseconds bound) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  cancel();
  return join_for(bound);
}

bool TaskGroup::join_for(std::chrono::nanoseconds bound) {
  bool all_done;
  {
    std::unique_lock lock(shared_->mu);
    all_done = shared_->cv.wait_for(lock, bound, [&] { return shared_->running == 0; });
  }
  reap_finished();
  return all_done;
}

int TaskGroup::running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

void TaskGroup::reap_finished() {
  std::list<Shared::Entry> done;
  {
    std::lock_guard lock(shared_->mu);
    for (auto it = shared_->entries.begin(); it != shared_->entries.end();) {
      if (it->finished) {
        // Taken before the splice, after which `it` walks `done` instead.
        auto next = std::next(it);
        done.splice(done.end(), shared_->entries, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& e : done) e.thread.join();
}

}  // namespace zuvo
