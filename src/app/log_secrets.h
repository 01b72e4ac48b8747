// The log's second line of defence (no component passes a secret as a value on purpose): every
// line the program's logger writes shows the passwords written inside addresses ("ws://u:pw@host",
// "password=...") as "****", as the console shows them, and the secrets the program holds as
// "***REDACTED***". The held secrets are hidden first, the shapes of passwords read in what is left.
// The secrets are the ones gathered for tool results, handed over at start and on every later
// gathering.
// Thread-safe: lines may be written while the secrets are replaced.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/secret_values.h"
#include "base/logger.h"
#include "base/redact.h"
#include "base/secret_masker.h"

namespace zuvo::app {

class LogSecrets {
 public:
  // The secrets hidden from now on, in place of the ones set before.
  void set(const KnownSecrets& secrets);
  // `line` with the passwords of its addresses and every known secret hidden.
  std::string hidden(std::string_view line) const;
 private:
  mutable std::mutex mu_;  // guards masker_
  // Built once per set(): every line is masked with it, never rebuilt per line.
  std::shared_ptr<const SecretMasker> masker_;
};

// A sink that writes each line to `out` with `secrets` hidden.
Logger::Sink hiding_sink(std::shared_ptr<const LogSecrets> secrets, Logger::Sink out);
// What `secrets` hides, for the values a logger cuts (Logger::preview).
Logger::Hider log_hider(std::shared_ptr<const LogSecrets> secrets);
// A log sink writing to standard error.
void write_log_line(std::string_view line);

// `values` that also hands every gathering to `log` (one gathering now, so the log hides the
// secrets from the start).
SecretValues logged_secret_values(SecretValues values, std::shared_ptr<LogSecrets> log);

}  // namespace zuvo::app
