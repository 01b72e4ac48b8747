/*
 * Names a command by its id, empty when negative, and runs one; zero flags return ok() before the
 * name is looked at.
 */
#include "base/error.h"
std::string command_name(int id) {
  if (id < 0) return {};
  return "run";
}
Status run_command(const char* name,
                   int flags) {
  if (flags == 0) return ok();
  if (name == nullptr) return {};
  return ok();
}
