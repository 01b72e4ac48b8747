// Logger: structured key=value records on standard error.
//
// Two record shapes exist: the command's logger ("time=... level=INFO msg=\"...\" key=value") and
// the process's default logger ("2006/01/02 15:04:05 INFO message key=value"). Values that need it
// are quoted. Keys are lower-case words ("chat_id", "error"). Never pass secrets as values.
// Thread-safe: records are written whole, one line each.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.h"

namespace zuvo {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key=value pair of a record.
struct LogField {
  std::string key;
  std::string value;

  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool>)
  LogField(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}
  template <typename T>
    requires std::floating_point<T>
  LogField(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}
  LogField(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  LogField(std::string_view k, std::chrono::nanoseconds d);
};

class Logger {
 public:
  enum class Shape { kStructured, kDefault };
  using Sink = std::function<void(std::string_view line)>;
  // Hides what a line must not show (the secrets the program holds); applied to a value before
  // preview() cuts it, so no part of a secret is left at the cut for the sink not to recognise.
  using Hider = std::function<std::string(std::string_view text)>;

  // Writes to standard error.
  explicit Logger(LogLevel level = LogLevel::kInfo, Shape shape = Shape::kStructured);
  Logger(LogLevel level, Shape shape, Sink sink, Hider hide = {});

  void set_level(LogLevel level) { level_.store(level); }
  LogLevel level() const { return level_.load(); }
  bool enabled(LogLevel level) const { return level >= level_.load(); }

  void log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {});
  // The start of `text` for a record's value, at most `bytes` bytes (truncate_bytes), hidden first.
  std::string preview(std::string_view text, std::size_t bytes) const;
  void debug(std::string_view msg, std::initializer_list<LogField> fields = {}) { log(LogLevel::kDebug, msg, fields); }
  void info(std::string_view msg, std::initializer_list<LogField> fields = {}) { log(LogLevel::kInfo, msg, fields); }
  void warn(std::string_view msg, std::initializer_list<LogField> fields = {}) { log(LogLevel::kWarn, msg, fields); }
  void error(std::string_view msg, std::initializer_list<LogField> fields = {}) { log(LogLevel::kError, msg, fields); }

 private:
  std::atomic<LogLevel> level_;
  Shape shape_;
  Sink sink_;
  const Hider hide_;
  std::mutex mu_;  // serialises sink calls
};

// The process's default logger (Shape::kDefault, info and up, standard error).
Logger& default_logger();

// A logger that drops everything (for components built without one in tests).
Logger& discard_logger();

// Quotes a log value when it holds spaces, '=', '"', control bytes or is empty.
std::string log_quote_if_needed(std::string_view value);

}  // namespace zuvo
