#include "documents/input_file.h"

#include <sys/stat.h>

#include <cerrno>

namespace zuvo::documents {

Status check_input_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failf("open {}: {}", path.string(), errno_text(errno));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", path.string());
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return failf("{} is {} bytes, more than the limit of {}", path.string(), st.st_size, max_bytes);
  }
  return ok();
}

}  // namespace zuvo::documents
