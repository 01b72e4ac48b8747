// LogCapture: a Logger at debug level whose records are kept, so tests can look for (or rule out)
// a log line. Thread-safe.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace zuvo::testing {

class LogCapture {
 public:
  LogCapture()
      : logger_(LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& logger() { return logger_; }

  // True when a record contains every one of `parts`.
  bool has(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return std::all_of(parts.begin(), parts.end(),
                         [&](std::string_view p) { return line.find(p) != std::string::npos; });
    });
  }
  bool has(std::string_view text) const { return has({text}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  Logger logger_;
};

}  // namespace zuvo::testing
