// How the model-access stores use their state-file writer: loading with the stores' own error
// prefixes, an explicit save that reports what it could not do, and the save schedule of the stores
// that also save while they run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "base/state_file_writer.h"

namespace zuvo::llm::internal {

// Loads the writer's file: ok() when it is missing, blank or `decode` accepted it; otherwise the
// file was set aside (and logged) and the error carries `read_step` or `parse_step`.
Status load_store_file(StateFileWriter& writer, std::string_view read_step, std::string_view parse_step,
                       const std::function<Status(std::string_view text)>& decode);

// Before a change: the writer's reread_for_change() with the stores' own error prefixes.
Status reread_store_file(StateFileWriter& writer, std::string_view read_step, std::string_view parse_step,
                         const std::function<Status(std::string_view text)>& decode, const std::function<void()>& take);

// Writes the store's file now, whatever is pending. A blocked writer (an unusable file it could not
// set aside) is an error, not a silent success. `write_step` prefixes the error; empty: the file
// system's error as it is. REQUIRES: the store's lock not held.
Status save_store_file(StateFileWriter& writer, std::string_view write_step);

// A JSON parse error without the text it quotes (the file may hold secrets).
Error parse_error_without_content(const Error& error);

// Asks the writer for a save at the first change after its last snapshot, and not again until the
// next snapshot: the file is then written `save_delay` after the oldest unsaved change, also under a
// steady stream of changes (re-arming the delay at every change would postpone the save for as long
// as calls keep coming). changed() may be called under the store's lock; snapshot_taken() must be
// called by the store's snapshot callback while it holds the store's lock.
class SaveOnFirstChange {
 public:
  explicit SaveOnFirstChange(StateFileWriter& writer) : writer_(writer) {}

  void changed() {
    if (!pending_.exchange(true)) writer_.mark_changed();
  }
  void snapshot_taken() { pending_ = false; }
  // After the writer got another path: the next change asks again.
  void reset() { pending_ = false; }

 private:
  StateFileWriter& writer_;
  std::atomic<bool> pending_{false};
};

}  // namespace zuvo::llm::internal
