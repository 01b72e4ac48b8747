#include "llm/model_findings.h"

#include <fmt/format.h>

#include "llm/client_common.h"

namespace zuvo::llm {

void ModelFindings::record(const Status& outcome) {
  std::string found = outcome ? std::string("ok")
                              : fmt::format("{}: {}", model_failure_meaning(outcome.error()), outcome.error().text());
  std::lock_guard lock(mu_);
  report_ = std::move(found);
}

std::string ModelFindings::report() const {
  std::lock_guard lock(mu_);
  return report_;
}

}  // namespace zuvo::llm
