// A check of a model (the connection test every check door runs) asks as a console question asks:
// streamed, through the client the start builds from the same settings, within its limits; its
// verdict is the question's, against stand-ins of the services that tell the two apart.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/json.h"
#include "llm/client_common.h"
#include "llm/model_findings.h"
#include "llm/router.h"
#include "support/model_stand_ins.h"
#include "support/stand_in_question.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;
using zuvo::testing::ModelStandIn;
using zuvo::testing::StandInKind;
using zuvo::testing::StandInWire;

constexpr StandInWire kWires[] = {StandInWire::kOpenAI, StandInWire::kAnthropic};

// The client the start builds for the single provider of these settings.
std::shared_ptr<StreamingProvider> start_client(StandInWire wire, const std::string& base_url, Duration timeout,
                                                std::shared_ptr<ModelFindings> findings = {}) {
  return zuvo::testing::start_client(std::string(zuvo::testing::stand_in_provider(wire)), base_url, timeout,
                                     std::move(findings));
}

using zuvo::testing::question_answered;

std::string_view wire_name(StandInWire wire) { return wire == StandInWire::kOpenAI ? "openai" : "anthropic"; }

TEST(ModelChecks, ACheckGivesTheVerdictAConsoleQuestionGets) {
  for (StandInWire wire : kWires) {
    for (const auto& row : zuvo::testing::stand_in_kinds()) {
      SCOPED_TRACE(std::string(wire_name(wire)) + ", " + std::string(row.name));
      const bool question =
          zuvo::testing::stand_in_question_answered(row.kind, std::string(zuvo::testing::stand_in_provider(wire)));
      ModelStandIn service(row.kind);
      auto client = start_client(wire, service.base_url(), 30s);
      const Status check =
          zuvo::testing::through_stand_in(service, row.kind, [&] { return client->test_connection(Context::background()); });
      EXPECT_EQ(question, zuvo::testing::stand_in_answers_questions(row.kind));
      EXPECT_EQ(static_cast<bool>(check), question) << (check ? "" : check.error().text());

      const auto asked = service.server().requests();
      ASSERT_EQ(asked.size(), 1u) << "asked once";
      EXPECT_EQ(asked[0].path, wire == StandInWire::kOpenAI ? "/v1/chat/completions" : "/v1/messages");
      const auto body = json_parse(asked[0].body);
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)["stream"], true);
      EXPECT_EQ((*body)["max_tokens"], kCheckTokenBudget);
      if (row.kind == StandInKind::kRefusesStreams) {
        EXPECT_TRUE(check.error().text().starts_with("connection test: the service refused the question (is the model "
                                                     "name right?): stream api error (status 400): "))
            << check.error().text();
      }
      if (row.kind == StandInKind::kEmptyAnswer) {
        EXPECT_TRUE(check.error().text().starts_with(
            "connection test: no answer came: temporary failure, the service's answer held no text, tool call or "
            "finish reason"))
            << check.error().text();
      }
    }
  }
}

// A service that sends nothing within the question's limit fails the check as it fails the
// question, with the same words; the health report shows what the check found.
TEST(ModelChecks, ACheckThatRunsOutTheQuestionsLimitFailsAndIsRecorded) {
  for (StandInWire wire : kWires) {
    SCOPED_TRACE(wire_name(wire));
    ModelStandIn service(StandInKind::kHeldFirstAnswer);  // the gate never opens
    auto findings = std::make_shared<ModelFindings>();
    auto client = start_client(wire, service.base_url(), 300ms, findings);
    const Status check = client->test_connection(Context::background());
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().text().starts_with("connection test: no answer came: stream http request: "))
        << check.error().text();
    EXPECT_NE(check.error().text().find("timeout"), std::string::npos) << check.error().text();
    EXPECT_TRUE(findings->report().starts_with("no answer came: stream http request: ")) << findings->report();
    EXPECT_FALSE(question_answered(*client));
  }
}

// The health report follows the streamed requests (questions and checks) once there are any: the
// whole title request that a stream-only model refuses leaves a working service "ok", and a
// failed streamed question after it shows.
TEST(ModelChecks, AWholeRequestOfAnotherFormDoesNotTurnAWorkingServiceIntoAFailure) {
  for (StandInWire wire : kWires) {
    SCOPED_TRACE(wire_name(wire));
    ModelStandIn service(StandInKind::kStreamOnly);
    auto findings = std::make_shared<ModelFindings>();
    auto client = start_client(wire, service.base_url(), 30s, findings);
    EXPECT_EQ(findings->report(), "unknown");
    const CompletionRequest title{.messages = {ChatMessage{.role = "user", .content = "a title for: hello?"}}};
    EXPECT_FALSE(client->complete(Context::background(), title));
    EXPECT_TRUE(findings->report().starts_with("the service refused the question")) << "no streamed request yet";
    EXPECT_TRUE(question_answered(*client));
    EXPECT_EQ(findings->report(), "ok");
    EXPECT_FALSE(client->complete(Context::background(), title));
    EXPECT_EQ(findings->report(), "ok") << "the title request is whole";
    EXPECT_TRUE(client->test_connection(Context::background()));
    EXPECT_EQ(findings->report(), "ok");
  }
  ModelStandIn refusing(StandInKind::kRefusesStreams);
  auto findings = std::make_shared<ModelFindings>();
  auto client = start_client(StandInWire::kOpenAI, refusing.base_url(), 30s, findings);
  const CompletionRequest title{.messages = {ChatMessage{.role = "user", .content = "a title for: hello?"}}};
  EXPECT_TRUE(client->complete(Context::background(), title));
  EXPECT_EQ(findings->report(), "ok");
  EXPECT_FALSE(question_answered(*client));
  EXPECT_TRUE(findings->report().starts_with("the service refused the question")) << findings->report();
}

// `llm.provider` has one reading, whatever its letter case: the Anthropic wire for "anthropic",
// the OpenAI wire for any other name; the single provider keeps its own defaults.
TEST(ModelChecks, TheProviderSettingHasOneReadingWhateverItsCase) {
  const struct {
    const char* provider;
    const char* kind;
  } cases[] = {{"anthropic", "anthropic"}, {"Anthropic", "anthropic"}, {" ANTHROPIC ", "anthropic"},
               {"openai_compat", "openai_compat"}, {"", "openai_compat"}, {"OpenAI", "openai_compat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const RouterConfig config = single_provider_config(c.provider, "http://127.0.0.1:1/v1", "k", "m", 0, Duration::zero());
    EXPECT_EQ(build_provider_client(config, nullptr, discard_logger(), real_clock())->name(), c.kind);
    const bool anthropic = std::string_view(c.kind) == "anthropic";
    EXPECT_EQ(config.timeout, anthropic ? Duration(120s) : Duration(60s));
    EXPECT_EQ(config.max_tokens, anthropic ? 8192 : 0);
  }
  EXPECT_EQ(single_provider_config("Anthropic", "u", "k", "m", 1000, 7s).max_tokens, 1000);
  EXPECT_EQ(single_provider_config("Anthropic", "u", "k", "m", 1000, 7s).timeout, Duration(7s));
}

// A refusal that names the token budget is told as one, not as a wrong model name.
TEST(ModelChecks, ARefusedTokenBudgetIsNamedAsSuch) {
  const Error budget("stream api error (status 400): {\"error\":{\"message\":\"Invalid 'max_tokens': must be at least "
                     "16\",\"param\":\"max_tokens\"}}");
  EXPECT_EQ(model_failure_meaning(budget), "the service refused the request's token budget (max_tokens)");
  const Error model("api error (status 400): {\"error\":{\"message\":\"The model does not exist\"}}");
  EXPECT_EQ(model_failure_meaning(model), "the service refused the question (is the model name right?)");
}

// No answer is no answer; a reasoning model that spent its budget thinking did answer.
TEST(ModelChecks, AnAnswerThatHoldsNothingIsNoAnswer) {
  const struct {
    CompletionResponse answer;
    bool none;
    bool blank;
  } cases[] = {
      {{}, true, true},
      {{.content = " \n\t"}, true, true},
      {{.content = "", .finish_reason = "stop"}, true, true},
      {{.content = "", .finish_reason = "end_turn"}, true, true},
      {{.content = "", .finish_reason = "length"}, false, true},
      {{.content = "", .finish_reason = "max_tokens"}, false, true},
      {{.content = "h"}, false, false},
      {{.tool_calls = {ToolCall{.id = "1"}}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.content + "|" + c.answer.finish_reason);
    EXPECT_EQ(is_no_answer(c.answer), c.none);
    EXPECT_EQ(is_blank_answer(c.answer), c.blank);
  }
}

}  // namespace
}  // namespace zuvo::llm
