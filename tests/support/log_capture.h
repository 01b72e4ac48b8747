// A logger that keeps its records so tests can look for (or rule out) one. Debug level and up, the
// command's record shape. Thread-safe.
#pragma once

#include <initializer_list>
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
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The number of records that contain every one of `parts`.
  int count(std::initializer_list<std::string_view> parts) const {
    int n = 0;
    for (const auto& line : lines()) {
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  bool has(std::string_view text) const { return count({text}) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  Logger logger_;
};

}  // namespace zuvo::testing
