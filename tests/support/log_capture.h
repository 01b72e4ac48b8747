// LogCapture: a Logger whose lines are kept for the test to search. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace zuvo::testing {

class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::kDebug, Logger::Shape shape = Logger::Shape::kDefault);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& logger() { return logger_; }
  // True when a line contains `text`.
  bool has(std::string_view text) const;
  // Lines containing `text`.
  int count(std::string_view text) const;
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  Logger logger_;
};

}  // namespace zuvo::testing
