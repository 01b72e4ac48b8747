// What the last answer or connection test of the model found, kept for reports that must not ask
// the model themselves (the console's health report). Every model client given one records each
// attempt it made (a question's answer, its failure, the owner's connection test); a call its
// caller ended is no finding about the service and is not recorded.
//
// Thread-safe.
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace zuvo::llm {

class ModelFindings {
 public:
  // ok(): an answer came; otherwise the failure, kept as what it means and the error's text.
  void record(const Status& outcome);
  // "unknown" before any outcome, "ok" after an answer, else "<what it means>: <error>" (the error
  // texts of the clients quote the service only in part, with secrets masked).
  std::string report() const;

 private:
  mutable std::mutex mu_;
  std::string report_ = "unknown";
};

}  // namespace zuvo::llm
