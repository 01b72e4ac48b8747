// What the last answers and connection tests of the model found, kept for reports that must not
// ask the model themselves (the console's health report). Every model client given one records
// each attempt it made (a question's answer, its failure, the owner's connection test) with the
// form it asked in; a call its caller ended is no finding about the service and is not recorded.
//
// Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace zuvo::llm {

// A call under the context this gives is no finding about what questions meet (a test of a
// provider no question goes to): the clients record nothing of it.
Context unrecorded(const Context& ctx);
bool is_recorded(const Context& ctx);

// How a request asked: streamed, as the console's questions and every connection test ask, or
// whole, as the background requests (a chat's title, memory's summaries) and some channels' do.
enum class AskForm { kStreamed, kWhole };

class ModelFindings {
 public:
  // ok(): an answer came; otherwise the failure, kept as what it means and the error's text.
  void record(const Status& outcome, AskForm form);
  // "unknown" before any outcome, "ok" when the last request of each form made got an answer, else
  // "<what it means>: <error>" (the error texts of the clients quote the service only in part, with
  // secrets masked) of a form whose last request failed, the streamed one first. A failure of
  // either form shows until a request of that form gets an answer: the console asks streamed, most
  // platforms whole, and a service may answer one form and refuse the other.
  std::string report() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> streamed_;
  std::optional<std::string> whole_;
};

}  // namespace zuvo::llm
