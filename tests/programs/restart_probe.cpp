// A tiny program that updates itself the way zuvolant does: it prints its version, asks the update
// service at argv[1] for a newer build, installs it over its own file (data folder argv[2]) and
// executes the new file with the same arguments. The new build prints its version and ends.
#include <iostream>
#include <sstream>

#include "base/context.h"
#include "base/env.h"
#include "updater/self_restart.h"
#include "updater/updater.h"

#ifndef PROBE_VERSION
#error "PROBE_VERSION must be defined"
#endif

int main(int argc, char** argv) {
  std::cout << "probe version " << PROBE_VERSION << std::endl;
  if (argc < 3) return 2;
  zuvo::Logger log(zuvo::LogLevel::kError);
  const zuvo::Env env = zuvo::real_env(log);
  std::ostringstream progress;
  zuvo::updater::Updater updater({.soft_url = argv[1]}, PROBE_VERSION, argv[2], env, progress);
  const auto ctx = zuvo::Context::background();
  auto info = updater.check(ctx);
  // A failure says why on stderr, which the test shows.
  if (!info) {
    std::cerr << info.error().text() << std::endl;
    return 3;
  }
  if (!info->has_update) return 0;  // the new build ends here
  auto staged = updater.smart_download(ctx, *info);
  if (!staged) {
    std::cerr << staged.error().text() << std::endl;
    return 4;
  }
  if (auto applied = updater.apply(ctx, *staged, info->sha256); !applied) {
    std::cerr << applied.error().text() << std::endl;
    return 5;
  }
  if (!zuvo::updater::request_restart()) return 6;
  std::cout << "restarting" << std::endl;
  auto st = zuvo::updater::exec_requested_restart(argv);
  std::cerr << st.error().text() << std::endl;
  return 7;
}
