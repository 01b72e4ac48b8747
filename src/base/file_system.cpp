/*
 * Implements the file operations on the real disk and builds the atomic replacement on top of
 * them. replace_file() touches the disk only through the FileSystem it is given, in the order
 * write, sync, rename, sync of the folder, so an implementation that fails at one step shows how a
 * caller copes.
 */
#include "base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/ids.h"

namespace zuvo {

namespace {

// Holds no state, so the one shared instance needs no lock.
class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> read(const std::filesystem::path& path) override { return read_file(path); }

  // A status that cannot be read, as when access is refused, is not not_found and so counts as
  // existing.
  bool exists(const std::filesystem::path& path) override {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  }

  // The qualified name is needed: a plain make_dirs here would call this method again without end.
  Status make_dirs(const std::filesystem::path& path, mode_t mode) override { return zuvo::make_dirs(path, mode); }

  Status write(const std::filesystem::path& path, std::string_view data, mode_t mode) override {
    if (auto st = write_file(path, data, mode); !st) return st;
    // A new file got `mode` less the umask, an old one kept its own: set it exactly.
    if (::chmod(path.c_str(), mode) != 0) return fail(file_error("chmod", path, errno));
    return ok();
  }

  Status sync(const std::filesystem::path& path) override {
    // Read-only access is enough for fsync and is the only way to open a folder, which
    // replace_file() syncs too.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(file_error("open", path, errno));
    Status st = ok();
    if (::fsync(fd) != 0) st = fail(file_error("sync", path, errno));
    ::close(fd);
    return st;
  }

  Status sync_all(const std::filesystem::path& inside) override { return sync_file_system(inside); }

  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(file_error("rename", to, errno));
    return ok();
  }

  Status remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return fail(file_error("remove", path, errno));
    return ok();
  }
};

}  // namespace

// This default reads the real disk directly, so an implementation that keeps its files elsewhere
// must override it.
Result<std::vector<std::string>> FileSystem::list_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(file_error("list", dir, ec.value()));
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == std::filesystem::file_type::regular) {
      names.push_back(it->path().filename().string());
    }
  }
  // A failed increment turns the iterator into the end one and leaves the loop with ec set;
  // without this check a partial list would pass for a whole one.
  if (ec) return fail(file_error("list", dir, ec.value()));
  return names;
}

FileSystem& real_file_system() {
  static PosixFileSystem fs;
  return fs;
}

std::expected<void, ReplaceError> replace_file(FileSystem& fs, const std::filesystem::path& path,
                                               std::string_view data, mode_t mode, ReplaceSync sync) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, which could not be opened for the sync.
  if (dir.empty()) dir = ".";
  // Staying in the target's folder keeps the rename within one folder.
  const std::filesystem::path tmp = dir / ("." + path.filename().string() + ".tmp-" + new_uuid().substr(0, 8));
  auto failed = [&](ReplaceStep step, const Error& e) -> std::expected<void, ReplaceError> {
    (void)fs.remove(tmp);
    return std::unexpected(ReplaceError{step, e});
  };
  if (auto st = fs.write(tmp, data, mode); !st) return failed(ReplaceStep::kWrite, st.error());
  if (sync == ReplaceSync::kNow) {
    if (auto st = fs.sync(tmp); !st) return failed(ReplaceStep::kSync, st.error());
  }
  if (auto st = fs.rename(tmp, path); !st) return failed(ReplaceStep::kRename, st.error());
  // Make the rename itself durable; the new content is in place either way.
  if (sync == ReplaceSync::kNow) (void)fs.sync(dir);
  return {};
}

}  // namespace zuvo
