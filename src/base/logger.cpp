/*
 * Turns a message and its fields into one text line and hands it to a sink. Records below the
 * level are dropped before any formatting. The line is built without the lock, which covers only
 * the sink call. Field values are quoted when needed in both shapes, the message only in the
 * structured one.
 */
#include "base/logger.h"

#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "base/unicode_text.h"

namespace zuvo {

namespace {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

void write_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string default_shape_time(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // Fills the caller's own tm; log() gets here before it locks, so a shared static result could be
  // overwritten by another thread.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

LogField::LogField(std::string_view k, std::chrono::nanoseconds d) : key(k), value(format_duration(d)) {}

std::string log_quote_if_needed(std::string_view value) {
  bool needs = value.empty();
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as control bytes.
  for (unsigned char c : value) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) {
      needs = true;
      break;
    }
  }
  if (!needs && valid_utf8(value)) return std::string(value);
  return go_quote(value);
}

Logger::Logger(LogLevel level, Shape shape) : Logger(level, shape, write_stderr) {}

Logger::Logger(LogLevel level, Shape shape, Sink sink, Hider hide)
    : level_(level), shape_(shape), sink_(std::move(sink)), hide_(std::move(hide)) {}

std::string Logger::preview(std::string_view text, std::size_t bytes) const {
  return truncate_bytes(hide_ ? hide_(text) : std::string(text), bytes);
}

void Logger::log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) {
  if (!enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  std::string line;
  if (shape_ == Shape::kStructured) {
    line = "time=" + format_time(now, "2006-01-02T15:04:05.000Z07:00");
    line += " level=";
    line += level_name(level);
    line += " msg=";
    line += log_quote_if_needed(msg);
  } else {
    line = default_shape_time(now);
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += msg;
  }
  for (const LogField& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += log_quote_if_needed(f.value);
  }
  line += '\n';
  // Lines can reach the sink out of timestamp order, as the time is taken earlier. A sink must not
  // log to this same logger: the mutex is not recursive.
  std::lock_guard lock(mu_);
  sink_(line);
}

Logger& default_logger() {
  // Never deleted, so destructors of static objects can still log during exit.
  static Logger* logger = new Logger(LogLevel::kInfo, Logger::Shape::kDefault);
  return *logger;
}

Logger& discard_logger() {
  static Logger* logger = new Logger(LogLevel::kError, Logger::Shape::kStructured, [](std::string_view) {});
  return *logger;
}

}  // namespace zuvo
