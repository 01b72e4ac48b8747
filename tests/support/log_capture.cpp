/*
 * Collects a logger's output lines in memory, under a lock, and searches them by substring.
 */
#include "support/log_capture.h"

namespace zuvo::testing {

// The sink uses mu_ and lines_ through `this`; logger_ is declared after them, so they exist
// before it and outlive it.
LogCapture::LogCapture(LogLevel level, Logger::Shape shape)
    : logger_(level, shape, [this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }) {}

bool LogCapture::has(std::string_view text) const { return count(text) > 0; }

int LogCapture::count(std::string_view text) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) {
    // A line holding the text twice counts once.
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace zuvo::testing
