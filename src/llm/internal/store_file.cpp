#include "llm/internal/store_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

namespace zuvo::llm::internal {

Status load_store_file(StateFileWriter& writer, std::string_view read_step, std::string_view parse_step,
                       const std::function<Status(std::string_view text)>& decode) {
  bool decoded = false;
  const StateFileLoad load = writer.load([&](std::string_view text) -> Status {
    decoded = true;
    return decode(text);
  });
  if (!load.error) return ok();
  return wrap(decoded ? parse_step : read_step, *load.error);
}

Status save_store_file(StateFileWriter& writer, std::string_view write_step) {
  Status saved = ok();
  if (writer.blocked()) {
    saved = fail(writer.path().string() + " is unreadable and could not be set aside; not overwritten", Errc::kCorrupt);
  } else {
    writer.mark_changed();
    saved = writer.flush();
  }
  if (saved || write_step.empty()) return saved;
  return wrap(write_step, saved.error());
}

void restrict_file_mode(const std::filesystem::path& path, mode_t mode, std::string_view what, Logger& log) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0077) == 0) return;
  if (::chmod(path.c_str(), mode) == 0) {
    log.warn(fmt::format("{} was readable by others; mode set to {:04o}", what, mode), {{"path", path.string()}});
  } else {
    log.warn(fmt::format("could not restrict the {} to its owner", what),
             {{"path", path.string()}, {"error", errno_text(errno)}});
  }
}

Error parse_error_without_content(const Error& error) {
  std::string text = error.text();
  // nlohmann quotes what it last read ("...; last read: '<bytes>'"); keep only the position.
  if (auto cut = text.find("; last read"); cut != std::string::npos) text.resize(cut);
  return Error(text, error.code());
}

}  // namespace zuvo::llm::internal
