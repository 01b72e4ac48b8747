// A console question to a model service, asked as the console asks it: streamed, through the
// client the start builds for the single provider of the `llm` settings. Header-only: for test
// binaries that link the model clients.
#pragma once

#include <memory>
#include <string>

#include "llm/client_common.h"
#include "llm/router.h"
#include "support/model_stand_ins.h"

namespace zuvo::testing {

// The client the start builds for `llm.provider` = `provider` at `base_url`, asking "m1", its time
// read from `clock`.
inline std::shared_ptr<llm::StreamingProvider> start_client(std::string provider, const std::string& base_url,
                                                            Duration timeout,
                                                            std::shared_ptr<llm::ModelFindings> findings = {},
                                                            Clock& clock = real_clock()) {
  return llm::build_provider_client(llm::single_provider_config(std::move(provider), base_url, "sk-x", "m1", 0, timeout),
                                    nullptr, discard_logger(), clock, {}, std::move(findings));
}

// What the owner sees of a console question: ok() when an answer came, else why none did.
inline Status question_outcome(llm::StreamingProvider& client) {
  const llm::CompletionRequest question{.messages = {llm::ChatMessage{.role = "user", .content = "hello?"}}};
  auto answer = client.complete_stream(Context::background(), question, [](const llm::StreamDelta&) {});
  if (!answer) return fail(answer.error());
  if (llm::is_blank_answer(*answer)) return fail("the answer was blank");
  return ok();
}

// What the owner sees of a console question: an answer, or none.
inline bool question_answered(llm::StreamingProvider& client) { return static_cast<bool>(question_outcome(client)); }

// The question's verdict against a fresh stand-in of `kind` on the wire `provider` names.
inline bool stand_in_question_answered(StandInKind kind, const std::string& provider) {
  ModelStandIn service(kind);
  auto client = start_client(provider, service.base_url(), std::chrono::seconds(30));
  return through_stand_in(service, kind, [&] { return question_answered(*client); });
}

}  // namespace zuvo::testing
