#include "llm/model_findings.h"

#include <fmt/format.h>

#include "llm/client_common.h"

namespace zuvo::llm {

void ModelFindings::record(const Status& outcome, AskForm form) {
  std::string found = outcome ? std::string("ok")
                              : fmt::format("{}: {}", model_failure_meaning(outcome.error()), outcome.error().text());
  std::lock_guard lock(mu_);
  (form == AskForm::kStreamed ? streamed_ : whole_) = std::move(found);
}

std::string ModelFindings::report() const {
  std::lock_guard lock(mu_);
  if (streamed_) return *streamed_;
  return whole_.value_or("unknown");
}

}  // namespace zuvo::llm
