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

// What the owner sees of a console question: ok() when an answer came, else why none did. Asked
// as the agent asks: its system message, its tools on offer and its token budget.
inline Status question_outcome(llm::StreamingProvider& client) {
  llm::ToolDef tool;
  tool.function.name = "read_file";
  tool.function.description = "Reads a file.";
  tool.function.parameters = R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})";
  const llm::CompletionRequest question{.system_prompt = "You are Zuvo, the owner's agent.",
                                        .messages = {llm::ChatMessage{.role = "user", .content = "hello?"}},
                                        .max_tokens = llm::kQuestionDefaultBudget,
                                        .tools = {tool}};
  auto answer = client.complete_stream(Context::background(), question, [](const llm::StreamDelta&) {});
  if (!answer) return fail(answer.error());
  if (llm::is_no_answer(*answer)) return fail("the answer showed nothing");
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
