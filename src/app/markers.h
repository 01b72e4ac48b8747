// The data-folder markers and the first-run marker.
//
// At every start the program writes where its data folder is into `.zuvolant_data_dir` beside the
// executable and in `.zuvolant` in the home folder; nothing reads them back. `.initialized` in the
// data folder marks a data folder that has been started once. Plain functions over files; they may
// run on any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"

namespace zuvo::app {

inline constexpr std::string_view kDataDirMarker = ".zuvolant_data_dir";
inline constexpr std::string_view kFirstRunMarker = ".initialized";

// Where the markers go; nullopt asks the process (its executable, $HOME).
struct MarkerPlaces {
  std::optional<std::filesystem::path> executable{};
  std::optional<std::filesystem::path> home{};
};

// Writes the data folder's absolute path (no line end, mode 0644) beside the executable and into
// `.zuvolant` of the home folder (created 0755 when missing). Every failure is silent; the info
// record "data dir marker saved" is logged in any case.
void save_data_dir_marker(const std::filesystem::path& data_dir, Logger& log, const MarkerPlaces& places = {});

// True exactly when `.initialized` in `data_dir` does not exist; any other failure gives false.
bool is_first_run(const std::filesystem::path& data_dir);

// Writes `.initialized` with the local time (RFC 3339, whole seconds, zone offset), replacing an
// earlier file.
Status mark_initialized(const std::filesystem::path& data_dir, Clock& clock);

}  // namespace zuvo::app
