// The state-file policy shared by the model-access stores: how one of their JSON files is loaded
// (missing or blank counts as empty; an unreadable or unparsable file is set aside and reported)
// and written (atomically, with its mode, optionally creating its folder). Stateless; the caller
// serialises writes of one file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"

namespace zuvo::llm::internal {

struct StoreFile {
  std::filesystem::path path;
  std::string what;        // names the file in warnings: "usage statistics file"
  std::string read_step;   // prefix of a read failure: "read stats"
  std::string parse_step;  // prefix of a parse failure: "unmarshal stats"
  std::string write_step;  // prefix of a write failure; empty: the file system's error as it is
  mode_t mode = 0644;
  std::optional<mode_t> folder_mode;  // create a missing folder with this mode
};

// Loads `file`: ok() when it is missing, blank or `decode` accepted it. Otherwise the file was set
// aside (and logged) and the error carries the read or parse prefix. `save_blocked` becomes true
// when an unusable file is still in place and must not be overwritten, false otherwise.
Status load_store_file(const StoreFile& file, Logger& log, Time now,
                       const std::function<Status(std::string_view text)>& decode, bool& save_blocked);

// Writes `text` to `file` atomically with its mode; refuses while `save_blocked`.
Status write_store_file(const StoreFile& file, std::string_view text, bool save_blocked);

// A JSON parse error without the text it quotes (the file may hold secrets).
Error parse_error_without_content(const Error& error);

}  // namespace zuvo::llm::internal

namespace zuvo::llm::internal {

// When a store whose file is written at shut-down also saves while it runs, so that a crash loses
// little: at most once per `interval` of the store's clock, on the first change that comes at
// least `interval` after the oldest unsaved one; the shut-down flush writes the rest. Holds no
// thread and no lock: the store guards it with its own lock.
class SaveThrottle {
 public:
  explicit SaveThrottle(Duration interval) : interval_(interval) {}

  // Notes a change at `now`. True when the caller should save now (the changes then count as
  // saved; call unsaved() when that save fails).
  bool note_change(Time now) {
    if (closed_) return false;
    if (!dirty_) {
      dirty_ = true;
      oldest_unsaved_ = now;
    }
    if (now - oldest_unsaved_ < interval_) return false;
    dirty_ = false;
    return true;
  }
  // True when changes wait for a save; they then count as saved.
  bool take_dirty() {
    const bool was = dirty_;
    dirty_ = false;
    return was;
  }
  // A save failed: its changes wait again, from `now`.
  void unsaved(Time now) {
    if (!dirty_) oldest_unsaved_ = now;
    dirty_ = true;
  }
  // After close no save is asked for any more.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  const Duration interval_;
  bool dirty_ = false;
  bool closed_ = false;
  Time oldest_unsaved_{};
};

}  // namespace zuvo::llm::internal
