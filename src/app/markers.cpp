/*
 * Leaves small marker files on disk. One function records the data folder's absolute path in up to
 * two places, each tried whether or not the other worked. The other two test for and write the
 * first-run marker, so is_first_run must be asked before mark_initialized in the same run.
 */
#include "app/markers.h"

#include "platform/system_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "base/text.h"

namespace zuvo::app {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> running_executable() {
  fs::path p = platform::running_executable_path();
  if (p.empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset: joined with ".zuvolant" it would give a path relative to the
  // working directory.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

}  // namespace

void save_data_dir_marker(const fs::path& data_dir, Logger& log, const MarkerPlaces& places) {
  std::error_code ec;
  fs::path abs = fs::absolute(data_dir, ec);
  if (ec) abs = data_dir;
  const std::string content = abs.string();

  if (auto exe = places.executable ? places.executable : running_executable()) {
    const fs::path marker = exe->parent_path() / kDataDirMarker;
    if (write_file(marker, content, 0644)) log.debug("saved data dir marker (binary dir)", {{"path", marker.string()}});
  }
  if (auto home = places.home ? places.home : home_folder()) {
    const fs::path dir = *home / ".zuvolant";
    (void)make_dirs(dir, 0755);
    const fs::path marker = dir / kDataDirMarker;
    if (write_file(marker, content, 0644)) log.debug("saved data dir marker (home dir)", {{"path", marker.string()}});
  }
  log.info("data dir marker saved", {{"data_dir", content}});
}

bool is_first_run(const fs::path& data_dir) {
  struct stat st {};
  const fs::path marker = data_dir / kFirstRunMarker;
  // errno is read only after stat has failed. A missing data folder also gives ENOENT and so true,
  // while a refused permission gives false.
  return ::stat(marker.c_str(), &st) != 0 && errno == ENOENT;
}

Status mark_initialized(const fs::path& data_dir, Clock& clock) {
  return write_file(data_dir / kFirstRunMarker, format_time(clock.now(), "2006-01-02T15:04:05Z07:00"), 0644);
}

}  // namespace zuvo::app
