// zuvolant: the program's entry. Runs the root command on the arguments; a failure exits 1.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/root_command.h"
#include "updater/self_restart.h"

namespace {
constexpr const char* kBuildVersion = "0.3.0";
}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket must give an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = zuvo::cli::run_root_command(args, kBuildVersion, std::cout, std::cerr, zuvo::real_clock(),
                                            zuvo::real_file_system());
  std::cout.flush();
  if (result && zuvo::updater::restart_requested()) {
    // An installed update: the program stopped in order and runs again as the new executable.
    std::cout << "✅ 新进程已启动 (PID " << ::getpid() << ")，旧进程即将退出\n";
    std::cout.flush();
    result = zuvo::updater::exec_requested_restart(argv);
  }
  if (!result) {
    std::cerr << result.error().text() << "\n";
    return 1;
  }
  return 0;
}
