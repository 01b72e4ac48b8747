// A check of a model (the connection test every check door runs) asks as a console question asks:
// streamed, through the client the start builds from the same settings, within its limits; its
// verdict is the question's, against stand-ins of the services that tell the two apart.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/json.h"
#include "llm/answer_reading.h"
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
      EXPECT_EQ((*body)["max_tokens"], kQuestionDefaultBudget);
      if (row.kind == StandInKind::kRefusesStreams) {
        EXPECT_TRUE(check.error().text().starts_with("connection test: the service refused the question (is the model "
                                                     "name right?): stream api error (status 400): "))
            << check.error().text();
      }
      if (row.kind == StandInKind::kEmptyAnswer) {
        EXPECT_TRUE(check.error().text().starts_with(
            "connection test: no answer came: temporary failure, the service's answer showed nothing"))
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

// A service that keeps sending and never ends its answer (it ignores the budget) ends the check at
// its overall bound, three times the client's time-out, with words that say so; the report shows it.
TEST(ModelChecks, ACheckOfAServiceThatStreamsForeverEndsAtItsBound) {
  for (StandInWire wire : kWires) {
    SCOPED_TRACE(wire_name(wire));
    ModelStandIn service(StandInKind::kStreamsForever);
    auto findings = std::make_shared<ModelFindings>();
    auto client = start_client(wire, service.base_url(), 400ms, findings);
    const Status check = client->test_connection(Context::background());
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().text(),
              "connection test: no answer came: timeout: the answer had not ended after 1.2s, the bound of a "
              "connection test");
    EXPECT_EQ(findings->report(), "no answer came: timeout: the answer had not ended after 1.2s, the bound of a "
                                  "connection test");
  }
}

// A check asks with the budget and temperature the door attaches (the questions' own).
TEST(ModelChecks, ACheckAsksWithTheQuestionsBudgetAndTemperature) {
  ModelStandIn service(StandInKind::kAnswers);
  auto client = start_client(StandInWire::kOpenAI, service.base_url(), 30s);
  const Context asked = with_question_limits(Context::background(), question_limits("openai_compat", 0, 0.7));
  ASSERT_TRUE(client->test_connection(asked));
  const auto requests = service.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = json_parse(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["max_tokens"], 4096);
  EXPECT_DOUBLE_EQ((*body)["temperature"].get<double>(), 0.7);
  EXPECT_EQ(question_limits("Anthropic", 0, 0).max_tokens, 8192) << "the wire's own budget";
  EXPECT_EQ(question_limits("Anthropic", 1000, 0).max_tokens, 1000);
}

// A door that knows the questions' tools has the check offer them all; without, one stands in.
TEST(ModelChecks, ACheckOffersTheToolsTheQuestionsOffer) {
  ModelStandIn service(StandInKind::kAnswers);
  auto client = start_client(StandInWire::kOpenAI, service.base_url(), 30s);
  QuestionLimits limits = question_limits("openai_compat", 0, 0);
  for (const char* name : {"shell_exec", "read_file", "http_request"}) {
    ToolDef tool;
    tool.function.name = name;
    tool.function.description = "a tool";
    tool.function.parameters = R"({"type":"object","properties":{}})";
    limits.tools.push_back(std::move(tool));
  }
  ASSERT_TRUE(client->test_connection(with_question_limits(Context::background(), limits)));
  ASSERT_TRUE(client->test_connection(Context::background()));
  const auto requests = service.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::vector<std::string>> offered;
  for (const auto& request : requests) {
    const auto body = json_parse(request.body);
    ASSERT_TRUE(body);
    offered.emplace_back();
    for (const auto& tool : (*body)["tools"]) offered.back().push_back(tool["function"]["name"].get<std::string>());
  }
  EXPECT_EQ(offered[0], (std::vector<std::string>{"shell_exec", "read_file", "http_request"}));
  EXPECT_EQ(offered[1].size(), 1u);
}

// The health report follows every form questions take (the console's streamed, the platforms'
// whole): a failure of either form shows until a request of that form gets an answer, whatever
// the other form meets; an answer that shows nothing is a failure of its form.
TEST(ModelChecks, TheHealthReportShowsAFailureOfEitherFormUntilThatFormAnswers) {
  const CompletionRequest whole{.messages = {ChatMessage{.role = "user", .content = "a platform's question"}}};
  for (StandInWire wire : kWires) {
    SCOPED_TRACE(wire_name(wire));
    ModelStandIn stream_only(StandInKind::kStreamOnly);
    auto findings = std::make_shared<ModelFindings>();
    auto client = start_client(wire, stream_only.base_url(), 30s, findings);
    EXPECT_EQ(findings->report(), "unknown");
    EXPECT_TRUE(question_answered(*client));
    EXPECT_EQ(findings->report(), "ok");
    EXPECT_FALSE(client->complete(Context::background(), whole));
    EXPECT_TRUE(findings->report().starts_with("the service refused the question")) << findings->report();
    EXPECT_TRUE(question_answered(*client));
    EXPECT_TRUE(client->test_connection(Context::background()));
    EXPECT_TRUE(findings->report().starts_with("the service refused the question"))
        << "streamed answers do not hide the failed whole question: " << findings->report();

    ModelStandIn refusing(StandInKind::kRefusesStreams);
    auto refused = std::make_shared<ModelFindings>();
    auto other = start_client(wire, refusing.base_url(), 30s, refused);
    EXPECT_FALSE(question_answered(*other));
    EXPECT_TRUE(other->complete(Context::background(), whole));
    EXPECT_TRUE(refused->report().starts_with("the service refused the question"))
        << "whole answers do not hide the failed streamed question: " << refused->report();

    // A service that answers every form again clears the report form by form.
    ModelStandIn working(StandInKind::kAnswers);
    auto healed = std::make_shared<ModelFindings>();
    healed->record(fail("stream api error (status 503): down"), AskForm::kStreamed);
    healed->record(fail("api error (status 503): down"), AskForm::kWhole);
    auto good = start_client(wire, working.base_url(), 30s, healed);
    EXPECT_TRUE(question_answered(*good));
    EXPECT_TRUE(healed->report().starts_with("no answer came: api error (status 503)")) << healed->report();
    EXPECT_TRUE(good->complete(Context::background(), whole));
    EXPECT_EQ(healed->report(), "ok");

    // A whole answer that shows nothing is no answer to its form.
    ModelStandIn invisible(StandInKind::kInvisibleAnswer);
    auto blank = std::make_shared<ModelFindings>();
    auto quiet = start_client(wire, invisible.base_url(), 30s, blank);
    ASSERT_TRUE(quiet->complete(Context::background(), whole));
    EXPECT_TRUE(blank->report().starts_with("no answer came: temporary failure, the service's answer showed nothing"))
        << blank->report();
  }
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
    EXPECT_EQ(config.max_tokens, anthropic ? 8192 : 4096);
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

// No answer is no answer: nothing that shows once invisible characters and a reasoning block are
// set aside, no tool call, no spent budget. A reasoning model that spent its budget thinking did
// answer.
TEST(ModelChecks, AnAnswerThatShowsNothingIsNoAnswer) {
  const struct {
    CompletionResponse answer;
    bool none;
  } cases[] = {
      {{}, true},
      {{.content = " \n\t"}, true},
      {{.content = "", .finish_reason = "stop"}, true},
      {{.content = "", .finish_reason = "end_turn"}, true},
      {{.content = "\u200b\u200b", .finish_reason = "stop"}, true},
      {{.content = "\u2800 \u2800", .finish_reason = "stop"}, true},
      {{.content = "\ufeff\u200d\u2060"}, true},
      {{.content = "<think>the user greets me</think>\n", .finish_reason = "stop"}, true},
      {{.content = "<THINKING>unclosed, ran on", .finish_reason = "end_turn"}, true},
      {{.content = "<reasoning>a</reasoning>\u200b"}, true},
      {{.content = "", .finish_reason = "length"}, false},
      {{.content = "<think>long thought", .finish_reason = "max_tokens"}, false},
      {{.content = "h"}, false},
      {{.content = "<think>x</think>Hi"}, false},
      {{.content = "\u200bHi"}, false},
      {{.tool_calls = {ToolCall{.id = "1"}}}, false},
      {{.tool_calls_dropped = 1}, false},
      {{.content = "<think>" + std::string(10000, 'x') + "</think>", .finish_reason = "stop"}, true},
      {{.content = "<think>" + std::string(10000, 'x'), .finish_reason = "stop"}, true},
      {{.content = "The user greets me.</think>\n", .finish_reason = "stop"}, true},
      {{.content = "The user greets me.</think>Hi", .finish_reason = "stop"}, false},
      {{.content = "** **", .finish_reason = "stop"}, true},
      {{.content = "<tool_call>{\"name\": \"lookup_weather\", \"arguments\": {}}</tool_call>"}, true},
      {{.content = "{\"name\": \"lookup_weather\", \"arguments\": {\"city\": \"x\"}}"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.content.substr(0, 80) + "|" + c.answer.finish_reason);
    EXPECT_EQ(is_no_answer(c.answer), c.none);
  }
}

// Each reply is read as one kind, and the kind is named where a failure is told; a text call of an
// offered tool is a call, of any other tool no answer.
TEST(ModelChecks, AReplyIsReadAsOneKind) {
  const std::vector<ToolDef> offered = {ToolDef{.function = {.name = "lookup_weather"}}};
  const std::string tagged = "<tool_call>{\"name\": \"lookup_weather\", \"arguments\": {}}</tool_call>";
  const struct {
    CompletionResponse answer;
    std::vector<ToolDef> offered;
    ReplyKind kind;
    std::string_view name;
  } cases[] = {
      {{.content = "Hi"}, {}, ReplyKind::kAnswer, "an answer"},
      {{.content = tagged}, offered, ReplyKind::kToolCalls, "tool calls"},
      {{.content = tagged}, {}, ReplyKind::kStrayToolCall, "only a call of a tool not offered"},
      {{.content = "<think>x", .finish_reason = "length"}, {}, ReplyKind::kBudgetSpent, "its token budget spent"},
      {{.content = ""}, {}, ReplyKind::kEmpty, "no text"},
      {{.content = "\u200b \u2800"}, {}, ReplyKind::kBlank, "blank or invisible text only"},
      {{.content = "plan</think>"}, {}, ReplyKind::kReasoningOnly, "reasoning only"},
      {{.content = "**\n> `` **"}, {}, ReplyKind::kMarkupOnly, "markup only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.content);
    EXPECT_EQ(read_reply(c.answer, c.offered), c.kind);
    EXPECT_EQ(reply_kind_name(c.kind), c.name);
  }
}

}  // namespace
}  // namespace zuvo::llm
