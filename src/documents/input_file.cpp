/*
 * Vets a path with a single stat call, so a symbolic link is judged by the file it points to.
 */
#include "documents/input_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"

namespace zuvo::documents {

Status check_input_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(file_error("open", path, errno));
  if (!S_ISREG(st.st_mode)) return failf(Errc::kInvalidArgument, "{} is not a regular file", path.string());
  // Tested after the type, because st_size tells nothing useful about a FIFO or device.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return failf(Errc::kInvalidArgument, "{} is {} bytes, more than the limit of {}", path.string(), st.st_size,
                 max_bytes);
  }
  return ok();
}

}  // namespace zuvo::documents
