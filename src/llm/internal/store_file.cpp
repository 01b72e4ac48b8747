#include "llm/internal/store_file.h"

#include "base/files.h"

namespace zuvo::llm::internal {

Status load_store_file(const StoreFile& file, Logger& log, Time now,
                       const std::function<Status(std::string_view text)>& decode, bool& save_blocked) {
  bool decoded = false;
  const StateFileLoad load = load_state_file(file.path, file.what, log, now, [&](std::string_view text) -> Status {
    decoded = true;
    return decode(text);
  });
  save_blocked = !load.save_allowed;
  if (!load.error) return ok();
  return wrap(decoded ? file.parse_step : file.read_step, *load.error);
}

Status write_store_file(const StoreFile& file, std::string_view text, bool save_blocked) {
  if (save_blocked) {
    const Error refused(file.path.string() + " is unreadable and could not be set aside; not overwritten");
    if (file.write_step.empty()) return fail(refused);
    return wrap(file.write_step, refused);
  }
  if (file.folder_mode && file.path.has_parent_path()) {
    // A folder that cannot be made shows up as the write's own error.
    (void)make_dirs(file.path.parent_path(), *file.folder_mode);
  }
  auto written = write_file_atomic(file.path, text, file.mode);
  if (written || file.write_step.empty()) return written;
  return wrap(file.write_step, written.error());
}

Error parse_error_without_content(const Error& error) {
  std::string text = error.text();
  // nlohmann quotes what it last read ("...; last read: '<bytes>'"); keep only the position.
  if (auto cut = text.find("; last read"); cut != std::string::npos) text.resize(cut);
  return Error(text);
}

}  // namespace zuvo::llm::internal
