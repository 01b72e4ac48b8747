/*
 * Wraps a StateFileWriter's load, reread and save so that a failure names the step it happened in.
 * Both reading functions tell reading from parsing by whether the decode callback was entered.
 */
#include "llm/internal/store_file.h"

namespace zuvo::llm::internal {

Status load_store_file(StateFileWriter& writer, std::string_view read_step, std::string_view parse_step,
                       const std::function<Status(std::string_view text)>& decode) {
  bool decoded = false;
  const StateFileLoad load = writer.load([&](std::string_view text) -> Status {
    // Set before decoding, so that a decode that fails still counts as the parse step.
    decoded = true;
    return decode(text);
  });
  if (!load.error) return ok();
  return wrap(decoded ? parse_step : read_step, *load.error);
}

Status reread_store_file(StateFileWriter& writer, std::string_view read_step, std::string_view parse_step,
                         const std::function<Status(std::string_view text)>& decode, const std::function<void()>& take) {
  bool decoded = false;
  Status reread = writer.reread_for_change(
      [&](std::string_view text) {
        decoded = true;
        return decode(text);
      },
      take);
  if (reread) return reread;
  return wrap(decoded ? parse_step : read_step, reread.error());
}

Status save_store_file(StateFileWriter& writer, std::string_view write_step) {
  Status saved = ok();
  // A blocked writer is refused before anything is marked changed or flushed, which keeps the
  // unreadable file's content.
  if (writer.blocked()) {
    saved = fail(writer.path().string() + " is unreadable and could not be set aside; not overwritten", Errc::kCorrupt);
  } else {
    writer.mark_changed();
    saved = writer.flush();
  }
  // An empty write_step returns the error without a step label.
  if (saved || write_step.empty()) return saved;
  return wrap(write_step, saved.error());
}

// Stops stored file content from travelling with the error into messages. Text without the marker
// is kept whole, and the error code is carried over.
Error parse_error_without_content(const Error& error) {
  std::string text = error.text();
  // nlohmann quotes what it last read ("...; last read: '<bytes>'"); keep only the position.
  if (auto cut = text.find("; last read"); cut != std::string::npos) text.resize(cut);
  return Error(text, error.code());
}

}  // namespace zuvo::llm::internal
