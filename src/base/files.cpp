/*
 * Reads, writes, locks and tidies files through POSIX calls, turning each errno into an Error with
 * file_error(). Whole-file writes go through a temporary name or straight to the target, and both
 * share write_all(); the readers share read_and_close(), which takes over the descriptor. Names
 * carry meaning between calls: the writers leave ".tmp-" and ".corrupt-" names, the stem functions
 * parse them back, and the sweeps delete only what parses, is old enough and passes the caller's
 * filter. A change to a name's shape therefore has to be made on both sides.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/state_file_writer.h"
#include "base/text.h"

namespace zuvo {

namespace {

// A clash of random names is rare, so running out of attempts ends in an EEXIST error rather than
// an endless loop.
constexpr int kTemporaryNameAttempts = 16;

Status write_all(int fd, std::string_view data, const fs::path& path) {
  // write() may take only part of the data, so the view shrinks by what was taken until nothing is
  // left; empty data makes no call at all.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Reads `fd` to its end and closes it; more than `max_bytes` (a file growing while read) is an error.
Result<std::string> read_and_close(int fd, const fs::path& path, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(file_error("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory overshoots the limit by at most one buffer. With a limit
    // of 100000, two full reads give 131072 bytes and the second one ends in the error. A limit of
    // npos can never be exceeded.
    if (out.size() > max_bytes) {
      ::close(fd);
      return failf(Errc::kInvalidArgument, "read {}: more than the limit of {} bytes", path.string(), max_bytes);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// Pass errno at once, before another call can change it. The code derived from it matters as much
// as the text: read_state_file() tells a missing file from an unreadable one by it.
Error file_error(std::string_view op, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), errno_text(err)), errno_code(err));
}

Status write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // A new name of the one temporary shape (is_temporary_file_name), created exclusively.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < kTemporaryNameAttempts; ++attempt) {
    tmp = dir / ("." + path.filename().string() + ".tmp-" + short_id());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name already taken is worth another try; a missing folder or refused access would
    // fail the same way each time.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(file_error("create temp file for", path, errno));
  // For use only while fd is open. The failures from close() onwards unlink by themselves, since
  // closing a second time could hit a descriptor another thread has just been given.
  auto cleanup = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto st = write_all(fd, data, tmp); !st) return cleanup(st.error());
  // open() made the file 0600, so nobody else can read it while it is being filled; fchmod then
  // sets the exact mode, which the umask does not reduce.
  if (::fchmod(fd, mode) != 0) return cleanup(file_error("chmod", tmp, errno));
  // The content must be on disk before the rename, or a power cut could leave the target's name on
  // an incomplete file.
  if (::fsync(fd) != 0) return cleanup(file_error("sync", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(file_error("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(file_error("rename", path, err));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported, as the new content already stands at the target.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

// Truncates in place and does not sync, so a failure can leave the file cut short. `mode` counts
// only when the file is created, and then less the umask.
Status write_file(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(file_error("open", path, errno));
  Status st = write_all(fd, data, path);
  // close() comes first in the condition so that it also runs after a failed write, whose error is
  // the one kept.
  if (::close(fd) != 0 && st) return std::unexpected(file_error("close", path, errno));
  return st;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_error("open", path, errno));
  return read_and_close(fd, path, std::string::npos);
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(file_error("open", path, errno));
  struct stat st {};
  // Type and size are taken from the open descriptor, so they belong to the very file that is read
  // even if the name is replaced meanwhile. A link is followed and judged by what it leads to.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(file_error("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failf(Errc::kInvalidArgument, "read {}: not a regular file", path.string());
  }
  // Refuses a large file before reading any of it; a file of exactly `max_bytes` passes. The
  // reader checks again because the file may still grow.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return failf(Errc::kInvalidArgument, "read {}: {} bytes is more than the limit of {}", path.string(), st.st_size,
                 max_bytes);
  }
  return read_and_close(fd, path, max_bytes);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Assigning over a held lock releases it. The source is left at -1, so its destructor does not
    // close the descriptor that has moved here.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

Result<FileLock> lock_file(const fs::path& lock_path, Duration wait) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(file_error("open", lock_path, errno));
  // From here the object owns the descriptor, and each error return below closes it.
  FileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // flock() has no timeout, so the lock is tried without blocking every 10 ms. The deadline is
    // checked after a try, so a zero wait still gets one; a wait of 25 ms tries at about 0, 10, 20
    // and 30 ms. The lock belongs to this open descriptor, so a second call in the same process
    // has to wait as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(file_error("lock", lock_path, errno));
    if (std::chrono::steady_clock::now() >= deadline) return failf(Errc::kTimeout, "lock {}: still held by another process", lock_path.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status sync_file_system(const fs::path& inside) {
  // O_NONBLOCK keeps the open from waiting when `inside` is a FIFO.
  int fd = ::open(inside.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(file_error("open", inside, errno));
  const int rc = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(file_error("sync", inside, err));
  return ok();
}

void restrict_file_mode(const fs::path& path, mode_t mode, std::string_view what, Logger& log) {
  struct stat st{};
  // Acts only on a regular file with some group or other bit set: 0640 & 0077 is 0040 and goes on,
  // 0600 gives 0 and returns. lstat leaves a link alone. Failure is only logged, so the caller
  // carries on either way.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0077) == 0) return;
  if (::chmod(path.c_str(), mode) == 0) {
    log.warn(fmt::format("{} was readable by others; mode set to {:04o}", what, mode), {{"path", path.string()}});
  } else {
    log.warn(fmt::format("could not restrict the {} to its owner", what),
             {{"path", path.string()}, {"error", errno_text(errno)}});
  }
}

Status make_dirs(const fs::path& path, mode_t mode) {
  if (path.empty()) return ok();
  fs::path current;
  // Builds the path part by part: "/a/b" tries "/", "/a" and "/a/b". Trying mkdir first, rather
  // than looking first, means a folder that another process creates at the same moment is simply
  // accepted.
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    if (errno == EEXIST) {
      struct stat st{};
      // stat follows links, so a link to a folder will do as a parent.
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return failf(Errc::kIo, "mkdir {}: not a directory", current.string());
    }
    return std::unexpected(file_error("mkdir", current, errno));
  }
  return ok();
}

namespace {

// "<path>.<tag>-YYYYMMDD-HHMMSS", then "-1", "-2", ... for the n-th name of the same second.
fs::path dated_name(const fs::path& path, std::string_view tag, Time now, int n) {
  // += appends to the file name itself, so the result stays in the same folder and setting a file
  // aside is a plain rename.
  fs::path target = path;
  const std::string stamp = format_time(now, "20060102-150405");
  target += n == 0 ? fmt::format(".{}-{}", tag, stamp) : fmt::format(".{}-{}-{}", tag, stamp, n);
  return target;
}

}  // namespace

Result<fs::path> set_aside_corrupt(const fs::path& path, Time now) {
  // Never clobber an earlier set-aside copy made in the same second.
  fs::path target = dated_name(path, "corrupt", now, 0);
  for (int i = 1; fs::exists(target); ++i) target = dated_name(path, "corrupt", now, i);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return std::unexpected(file_error("set aside", path, errno));
  }
  return target;
}

// Writes `data` to a new file and leaves `path` itself alone. A name already taken moves on to the
// next number; any other failure ends the call, and a copy that was not fully written and synced
// is removed.
Result<fs::path> keep_dated_copy(const fs::path& path, std::string_view data, std::string_view tag, Time now,
                                 mode_t mode) {
  for (int n = 0;; ++n) {
    const fs::path target = dated_name(path, tag, now, n);
    // Created exclusively: an earlier copy under this name is never written over.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected(file_error("create", target, errno));
    Status st = write_all(fd, data, target);
    if (st && ::fsync(fd) != 0) st = std::unexpected(file_error("sync", target, errno));
    if (::close(fd) != 0 && st) st = std::unexpected(file_error("close", target, errno));
    if (!st) {
      ::unlink(target.c_str());
      return std::unexpected(st.error());
    }
    return target;
  }
}

// A missing file and a blank one both come back as no value, meaning there is no state yet. Any
// other read error stays an error, so a caller does not mistake an unreadable file for a fresh
// start and write over it.
Result<std::optional<std::string>> read_state_file(const fs::path& path) {
  auto data = read_file(path);
  if (!data) {
    if (data.error().is(Errc::kNotFound)) return std::optional<std::string>{};
    return std::unexpected(data.error());
  }
  if (trim_space(*data).empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*data));
}

// This overload and the next one run the FileSystem versions on the real disk.
bool set_aside_unparsable(const fs::path& path, std::string_view what, const Error& parse_error, Logger& log,
                          Time now) {
  return set_aside_unparsable(real_file_system(), path, what, parse_error, log, now);
}

StateFileLoad load_state_file(const fs::path& path, std::string_view what, Logger& log, Time now,
                              const std::function<Status(std::string_view text)>& decode) {
  return load_state_file(real_file_system(), path, what, log, now, decode);
}

namespace {

// Mark and id length must match the names built by write_file_atomic(),
// FileReplacements::prepare() and replace_file(), or their leftovers are no longer recognised.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryIdSize = 8;  // short_id(): lower-case hexadecimal

bool temporary_id(std::string_view id) { return is_lower_hex(id, kTemporaryIdSize); }

}  // namespace

std::optional<std::string_view> temporary_file_stem(std::string_view name) {
  // A copy that SQLite opened leaves "-wal"/"-shm"/"-journal" beside it.
  for (std::string_view companion : {"-wal", "-shm", "-journal"}) {
    if (name.ends_with(companion)) {
      name.remove_suffix(companion.size());
      break;
    }
  }
  // The last mark counts, as a temporary file can itself be written through another:
  // "..a.tmp-11111111.tmp-22222222" has the stem ".a.tmp-11111111".
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::size_t start = name.starts_with('.') ? 1 : 0;
  // ".state.json.tmp-0a1b2c3d-wal" loses "-wal", has its mark at 11 and start at 1, and yields
  // "state.json". A name with nothing before the mark is refused. The result points into `name`
  // and lives no longer than it does.
  if (mark <= start || !temporary_id(name.substr(mark + kTemporaryMark.size()))) return std::nullopt;
  return name.substr(start, mark - start);
}

bool is_temporary_file_name(std::string_view name) { return temporary_file_stem(name).has_value(); }

// Knows only the "corrupt" tag, so dated copies kept under another tag are not matched and the
// sweep below leaves them.
std::optional<std::string_view> set_aside_file_stem(std::string_view name) {
  constexpr std::string_view kMark = ".corrupt-";
  const std::size_t mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  // "YYYYMMDD-HHMMSS", then perhaps "-<n>" for a second copy of the same second.
  const std::string_view stamp = name.substr(mark + kMark.size());
  // Refusing empty text also rejects a name that ends in a bare "-" after the stamp.
  const auto digits = [](std::string_view t) { return !t.empty() && std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; }); };
  // The length test has to come first, as it keeps the index and the substr calls in range: 8
  // digits, a dash and 6 digits make 15.
  if (stamp.size() < 15 || !digits(stamp.substr(0, 8)) || stamp[8] != '-' || !digits(stamp.substr(9, 6))) return std::nullopt;
  const std::string_view rest = stamp.substr(15);
  if (!rest.empty() && (rest[0] != '-' || !digits(rest.substr(1)))) return std::nullopt;
  return name.substr(0, mark);
}

// `stem` is called unchecked and must hold a function. Returns how many files were removed, 0 when
// the folder cannot be opened.
std::size_t sweep_set_aside_files(const fs::path& folder, Time older_than,
                                  const std::function<bool(std::string_view stem)>& stem) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dir_fd = ::dirfd(dir);
  std::size_t removed = 0;
  while (const dirent* d = ::readdir(dir)) {
    const auto of = set_aside_file_stem(d->d_name);
    if (!of || !stem(*of)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Setting aside is a rename: the status change time is when it was set aside.
    const Time moved(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    // Going by the write time would delete an old file the moment it was set aside. A file changed
    // exactly at `older_than` stays.
    if (moved < older_than && ::unlinkat(dir_fd, d->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

std::size_t sweep_temporary_files(const fs::path& folder, Time older_than, const SweepRule& rule) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dir_fd = ::dirfd(dir);
  std::size_t removed = 0;
  std::vector<std::string> stale_folders;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    const auto stem = temporary_file_stem(name);
    // Without a stem filter in the rule, each temporary name qualifies.
    if (!stem || (rule.stem && !rule.stem(*stem))) continue;
    struct stat st {};
    if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const Time changed(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A recent change may mean the writer is still at work, so `older_than` must lie further back
    // than the longest write.
    if (changed >= older_than) continue;
    if (S_ISDIR(st.st_mode) && rule.folders) {
      // The name is copied because readdir may reuse its buffer, and the folder is removed only
      // after the listing is closed.
      stale_folders.emplace_back(name);  // the work folder of a killed copy (a backup being built) goes whole
    } else if (S_ISREG(st.st_mode) && ::unlinkat(dir_fd, d->d_name, 0) == 0) {
      ++removed;
    }
  }
  ::closedir(dir);
  for (const std::string& stale : stale_folders) {
    std::error_code ec;
    // On an error remove_all returns the largest value, not 0, so ec must be checked too. A folder
    // counts as one however much it held.
    if (fs::remove_all(folder / stale, ec) > 0 && !ec) ++removed;
  }
  return removed;
}

}  // namespace zuvo
