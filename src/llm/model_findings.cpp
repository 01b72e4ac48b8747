/*
 * Holds the latest outcome of each ask form under one mutex and boils the two down to a single
 * line, while a context flag keeps a caller's requests out of the record.
 */
#include "llm/model_findings.h"

#include <fmt/format.h>

#include "llm/client_common.h"

namespace zuvo::llm {

namespace {
constexpr std::string_view kOk = "ok";
constexpr std::string_view kUnrecordedKey = "zuvo.llm.unrecorded";
}  // namespace

Context unrecorded(const Context& ctx) { return ctx.with_value(std::string(kUnrecordedKey), true); }

bool is_recorded(const Context& ctx) { return !ctx.value<bool>(kUnrecordedKey).value_or(false); }

void ModelFindings::record(const Status& outcome, AskForm form) {
  std::string found = outcome ? std::string(kOk)
                              : fmt::format("{}: {}", model_failure_meaning(outcome.error()), outcome.error().text());
  // The text is built before locking, so only the assignment runs under the mutex.
  std::lock_guard lock(mu_);
  (form == AskForm::kStreamed ? streamed_ : whole_) = std::move(found);
}

std::string ModelFindings::report() const {
  std::lock_guard lock(mu_);
  for (const std::optional<std::string>* form : {&streamed_, &whole_}) {
    if (*form && **form != kOk) return **form;
  }
  // One form alone is enough for "ok"; the other may still be unasked.
  return streamed_ || whole_ ? std::string(kOk) : std::string("unknown");
}

}  // namespace zuvo::llm
