#include "support/faulty_file_system.h"

namespace zuvo::testing {

Result<std::string> FaultyFileSystem::read(const std::filesystem::path& path) {
  if (fail_read) return fail("read " + path.string() + ": input/output error");
  return real_file_system().read(path);
}

bool FaultyFileSystem::exists(const std::filesystem::path& path) { return real_file_system().exists(path); }

Status FaultyFileSystem::make_dirs(const std::filesystem::path& path, mode_t mode) {
  return real_file_system().make_dirs(path, mode);
}

Status FaultyFileSystem::write(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  if (fail_write) return fail("write " + path.string() + ": no space left on device");
  auto st = real_file_system().write(path, data, mode);
  if (st) ++writes;
  return st;
}

Status FaultyFileSystem::sync(const std::filesystem::path& path) {
  if (fail_sync) return fail("sync " + path.string() + ": input/output error");
  return real_file_system().sync(path);
}

Status FaultyFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (stop_before_rename) return fail("stopped before renaming " + from.string());
  if (fail_rename) return fail("rename " + to.string() + ": permission denied");
  auto st = real_file_system().rename(from, to);
  if (st) ++renames;
  return st;
}

Status FaultyFileSystem::remove(const std::filesystem::path& path) {
  if (stop_before_rename) return ok();  // a stopped process cleans nothing up
  return real_file_system().remove(path);
}

}  // namespace zuvo::testing
