#include <string>
#include "base/error.h"
Status save_tasks(const char* path);
// Only functions returning Status spell their success ok(); others may return {}.
std::string task_title(int id) {
  if (id < 0) return {};
  return std::to_string(id);
}
Status save_tasks(const char* path,
                  int count) {
  if (path == nullptr || count == 0) return ok();
  auto check = [&](int n) -> Status {
    if (n > 0) return ok();
    return fail(n);
  };
  return check(count);
}
