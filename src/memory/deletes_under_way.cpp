#include "memory/deletes_under_way.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/files.h"

namespace zuvo::memory {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnderWayName = ".deletes-under-way";
constexpr const char* kBegunName = ".deletes-begun";
// How often a copy looks again while a delete is under way (in another process it cannot be told).
constexpr std::chrono::milliseconds kLookAgain{20};

int open_mark_file(const fs::path& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

int flock_retrying(int fd, int op) {
  int rc = 0;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The count, kept as eight bytes; a file shorter than that (new) counts none.
uint64_t read_count(int fd) {
  unsigned char bytes[8] = {};
  if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return 0;
  uint64_t n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  return n;
}

void write_count(int fd, uint64_t n) {
  unsigned char bytes[8];
  for (int i = 7; i >= 0; --i, n >>= 8) bytes[i] = static_cast<unsigned char>(n & 0xff);
  (void)!::pwrite(fd, bytes, sizeof bytes, 0);
}

// Raises the count of deletes begun; its lock serialises the deletes that begin together.
void count_begun(const fs::path& data_dir) {
  const int fd = open_mark_file(data_dir / kBegunName);
  if (fd < 0) return;
  if (flock_retrying(fd, LOCK_EX) == 0) write_count(fd, read_count(fd) + 1);
  ::close(fd);
}

// The deletes begun, read while the caller holds the under-way lock exclusively (none can begin).
Result<uint64_t> begun_count(const fs::path& data_dir) {
  const fs::path path = data_dir / kBegunName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return uint64_t{0};
    return fail(file_error("open", path, errno));
  }
  const uint64_t n = read_count(fd);
  ::close(fd);
  return n;
}

// The mark of `data_dir` when no delete is under way there; nothing while one is.
Result<std::optional<DeleteMark>> mark_if_none_under_way(const fs::path& data_dir) {
  if (data_dir.empty()) return failf(Errc::kInvalidArgument, "deletes under way: no data folder");
  const fs::path path = data_dir / kUnderWayName;
  const int fd = open_mark_file(path);
  if (fd < 0 && errno == ENOENT) return std::optional<DeleteMark>(DeleteMark{});  // no folder: nothing deleted there
  if (fd < 0) return fail(file_error("open", path, errno));
  std::optional<DeleteMark> mark;
  Result<std::optional<DeleteMark>> out = mark;
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0) {
    if (auto begun = begun_count(data_dir)) {
      out = DeleteMark{.begun = *begun};
    } else {
      out = fail(begun.error());
    }
  } else if (errno != EWOULDBLOCK) {
    out = fail(file_error("lock", path, errno));
  }
  ::close(fd);  // closing the descriptor releases the lock
  return out;
}

}  // namespace

Result<DeleteMark> wait_for_no_delete(const Context& ctx, const fs::path& data_dir) {
  for (;;) {
    auto mark = mark_if_none_under_way(data_dir);
    if (!mark) return fail(mark.error());
    if (*mark) return **mark;
    if (auto st = ctx.sleep_for(kLookAgain); !st) return fail(st.error());
  }
}

Result<bool> no_delete_since(const fs::path& data_dir, DeleteMark before) {
  auto mark = mark_if_none_under_way(data_dir);
  if (!mark) return fail(mark.error());
  return *mark && **mark == before;
}

DeleteUnderWay::DeleteUnderWay(const fs::path& data_dir) {
  if (data_dir.empty()) return;
  fd_ = open_mark_file(data_dir / kUnderWayName);
  if (fd_ < 0) return;
  // Held from before the count is raised: a copy that saw the old count sees this one under way.
  if (flock_retrying(fd_, LOCK_SH) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  count_begun(data_dir);
}

DeleteUnderWay::~DeleteUnderWay() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zuvo::memory
