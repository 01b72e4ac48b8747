#include "app/log_secrets.h"

#include <cstdio>

#include "config/secret_mask.h"

namespace zuvo::app {

void LogSecrets::set(const KnownSecrets& secrets) {
  auto masker = std::make_shared<const SecretMasker>(secrets, SecretView::kMasks);
  std::lock_guard lock(mu_);
  masker_ = std::move(masker);
}

std::string LogSecrets::hidden(std::string_view line) const {
  std::shared_ptr<const SecretMasker> masker;
  {
    std::lock_guard lock(mu_);
    masker = masker_;
  }
  // The held secrets first: a reader of shapes that took the head of one away would leave the
  // rest of it where the held value is no longer found.
  if (!masker) return config::mask_url_password(line);
  return masker->masked_then(line, [](std::string_view rest) { return config::mask_url_password(rest); });
}

Logger::Sink hiding_sink(std::shared_ptr<const LogSecrets> secrets, Logger::Sink out) {
  return [secrets = std::move(secrets), out = std::move(out)](std::string_view line) { out(secrets->hidden(line)); };
}

Logger::Hider log_hider(std::shared_ptr<const LogSecrets> secrets) {
  return [secrets = std::move(secrets)](std::string_view text) { return secrets->hidden(text); };
}

void write_log_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

SecretValues logged_secret_values(SecretValues values, std::shared_ptr<LogSecrets> log) {
  log->set(values());
  return [values = std::move(values), log = std::move(log)] {
    KnownSecrets now = values();
    log->set(now);
    return now;
  };
}

}  // namespace zuvo::app
