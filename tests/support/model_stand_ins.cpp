/*
 * Runs an HTTP server that plays a model on two wire formats and behaves, or misbehaves, as the
 * StandInKind given at construction says. Each POST on either wire reaches ModelStandIn::answer,
 * where the kind may first refuse, hold or replace the answer; otherwise a FakeModelReply is built
 * and sent streamed or whole, as the request asks. Held requests wait in wait_for_gate until
 * open_gate, with the flag between them guarded by mu_. Streams that stall or never finish are
 * bounded by kWait of real time, so a forgotten one still ends.
 */
#include "support/model_stand_ins.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/json.h"
#include "support/fake_anthropic_server.h"
#include "support/fake_openai_server.h"
#include "support/waits.h"

namespace zuvo::testing {

namespace {

// The refusal bodies here go out with status 400 and have the same shape on both wires.
constexpr std::string_view kStreamRefused =
    R"({"error":{"message":"streaming is not supported for this model","type":"invalid_request_error"}})";
constexpr std::string_view kWholeRefused =
    R"({"error":{"message":"This model only supports stream mode, please enable the stream parameter.",)"
    R"("type":"invalid_request_error"}})";
constexpr std::string_view kBudgetRefused =
    R"({"error":{"message":"Invalid 'max_tokens': must be at least 16","type":"invalid_request_error",)"
    R"("param":"max_tokens"}})";
// Has to agree with the number in kBudgetRefused and in the row text of stand_in_kinds: 15 is
// refused, 16 passes.
constexpr std::int64_t kSmallestBudget = 16;
constexpr std::string_view kToolsRefused =
    R"({"error":{"message":"registry.ollama.ai/library/m1 does not support tools","type":"invalid_request_error"}})";
constexpr std::string_view kSystemRefused =
    R"({"error":{"message":"System role not supported","type":"invalid_request_error"}})";
constexpr std::string_view kLargeBudgetRefused =
    R"({"error":{"message":"max_tokens must be less than or equal to 2048, the model's context is 4096",)"
    R"("type":"invalid_request_error","param":"max_tokens"}})";
// The largest budget still accepted: 2048 passes, 2049 is refused. kLargeBudgetRefused and the row
// text of stand_in_kinds repeat the number.
constexpr std::int64_t kLargestBudget = 2048;
constexpr std::string_view kManyToolsRefused =
    R"({"error":{"message":"Invalid 'tools': array too long. Expected an array with maximum length 8.",)"
    R"("type":"invalid_request_error","param":"tools"}})";
// The pause between the pieces of a stream that never ends.
constexpr auto kForeverPiece = std::chrono::milliseconds(20);

// The gate is looked at this often while the request is still open (and at once when it opens).
constexpr auto kGateRecheck = std::chrono::milliseconds(50);
// On a stepped clock, the real pause after each keep-alive, so the asker reads it alone at the
// time it stands for rather than together with what follows.
constexpr auto kSteppedPause = std::chrono::milliseconds(10);

net::Response json_answer(std::string body, int status = 200) {
  net::Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

net::Handler stream_answer(std::vector<std::string> events) {
  SseScript script;
  script.events = std::move(events);
  return reply_sse(std::move(script));
}

// A well-formed stream that opens and ends properly but carries no text, so the asker meets an
// empty answer rather than a broken connection.
std::vector<std::string> empty_stream(StandInWire wire) {
  if (wire == StandInWire::kOpenAI) return {sse_data(R"({"id":"c","choices":[{}]})"), sse_data("[DONE]")};
  return {sse_event("message_start", R"({"type":"message_start","message":{"id":"m","content":[],"model":"m1"}})"),
          sse_event("message_stop", R"({"type":"message_stop"})")};
}

// On the kOpenAI wire this is an SSE comment line, which yields no event at all; on the other it
// is a named ping event that the asker has to recognise and skip.
std::string keep_alive(StandInWire wire) {
  return wire == StandInWire::kOpenAI ? std::string(": keep-alive\n\n") : sse_event("ping", R"({"type": "ping"})");
}

// Keep-alives every kKeepAliveStep, then `answer` once kLateAnswerDelay passed (never without
// one), on `stepped` when given, else in real time; ends when the asker hangs up, and after
// kWait of real time at the latest.
net::Response held_stream(StandInWire wire, FakeClock* stepped, std::optional<std::vector<std::string>> answer) {
  return net::Response::event_stream([wire, stepped, answer = std::move(answer)](net::ResponseWriter& w) {
    // Measured on the real clock even when `stepped` is given, because stepped time says nothing
    // about how long the test has really been running.
    const auto until = std::chrono::steady_clock::now() + kWait;
    // Without an answer the condition stays true, so the loop is left only through a return; that
    // is why `*answer` below can be read unchecked.
    for (Duration held{0}; !answer || held < kLateAnswerDelay; held += kKeepAliveStep) {
      if (stepped != nullptr) {
        // The clock moves before the write, so an asker that reads this keep-alive already sees
        // the time it stands for.
        stepped->advance(kKeepAliveStep);
      } else if (!w.context().sleep_for(kKeepAliveStep)) {
        return;
      }
      if (!w.write(keep_alive(wire)) || std::chrono::steady_clock::now() >= until) return;
      if (stepped != nullptr && !w.context().sleep_for(kSteppedPause)) return;
    }
    for (const std::string& e : *answer) {
      if (!w.write(e)) return;
    }
  });
}

// A request with a system message: the Anthropic wire's "system", or a "system" message.
bool has_system_message(const Json& body) {
  if (!body.is_object()) return false;
  // The key alone counts, whatever its value and on either wire.
  if (body.contains("system")) return true;
  const Json* messages = json_find(body, "messages");
  if (messages == nullptr || !messages->is_array()) return false;
  // Entries that are not objects are passed over, and a message without a role counts as having an
  // empty one.
  return std::any_of(messages->begin(), messages->end(),
                     [](const Json& m) { return m.is_object() && m.value("role", std::string()) == "system"; });
}

// Text pieces for as long as the asker reads, after the stream's opening: the answer never ends.
net::Response endless_stream(StandInWire wire) {
  return net::Response::event_stream([wire](net::ResponseWriter& w) {
    const FakeModelReply piece = FakeModelReply::text({"h"});
    std::vector<std::string> events = wire == StandInWire::kOpenAI ? FakeOpenAIServer::stream_events(piece, "m1")
                                                                   : FakeAnthropicServer::stream_events(piece, "m1");
    // The opening and the first piece, without the finish and end events.
    const std::size_t kept = wire == StandInWire::kOpenAI ? 2 : 4;
    // The min keeps resize from growing a shorter list with empty strings, which would then be
    // sent and repeated as the last event.
    events.resize(std::min(events.size(), kept));
    for (const std::string& e : events) {
      if (!w.write(e)) return;
    }
    // The last event kept is the one that carries text, so repeating it makes the answer grow
    // while nothing announces its end.
    const std::string more = events.back();
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (!w.context().sleep_for(kForeverPiece) || !w.write(more)) return;
    }
  });
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference can be
// kept. It leaves out kStreamsForever, kNoAnswerData, kLateFirstAnswer and kRefusesManyTools; a
// test that loops over these rows does not cover them.
const std::vector<StandInRow>& stand_in_kinds() {
  static const std::vector<StandInRow> rows = {
      {StandInKind::kAnswers, "answers"},
      {StandInKind::kRefusesStreams, "refuses streamed requests"},
      {StandInKind::kStreamOnly, "answers only streamed requests"},
      {StandInKind::kHeldFirstAnswer, "first answer held"},
      {StandInKind::kRefusesSmallBudget, "refuses a budget below 16"},
      {StandInKind::kEmptyAnswer, "answers with nothing"},
      {StandInKind::kInvisibleAnswer, "answers with invisible characters"},
      {StandInKind::kRefusesTools, "refuses tools"},
      {StandInKind::kRefusesSystemRole, "refuses a system message"},
      {StandInKind::kRefusesLargeBudget, "refuses a budget above 2048"},
      {StandInKind::kReasoningOnly, "answers with a reasoning block only"},
  };
  return rows;
}

// Works by exclusion, so a newly added kind counts as answering until it is named here. What
// remains true is kAnswers, kStreamOnly, kHeldFirstAnswer, kRefusesSmallBudget and
// kLateFirstAnswer.
bool stand_in_answers_questions(StandInKind kind) {
  return kind != StandInKind::kRefusesStreams && kind != StandInKind::kEmptyAnswer &&
         kind != StandInKind::kInvisibleAnswer && kind != StandInKind::kReasoningOnly &&
         kind != StandInKind::kRefusesTools && kind != StandInKind::kRefusesSystemRole &&
         kind != StandInKind::kRefusesLargeBudget && kind != StandInKind::kStreamsForever &&
         kind != StandInKind::kNoAnswerData && kind != StandInKind::kRefusesManyTools;
}

std::string_view stand_in_provider(StandInWire wire) {
  return wire == StandInWire::kOpenAI ? "openai_compat" : "Anthropic";
}

// The handlers capture `this`, so the object has to stay at its address for as long as the server
// runs. `stepped` is not owned; when given, it has to outlive the streams that advance it.
ModelStandIn::ModelStandIn(StandInKind kind, FakeClock* stepped) : kind_(kind), stepped_(stepped) {
  server_.on("POST", "/v1/chat/completions", [this](net::Request& req) { return answer(req, StandInWire::kOpenAI); });
  server_.on("POST", "/v1/messages", [this](net::Request& req) { return answer(req, StandInWire::kAnthropic); });
  server_.on_json("GET", "/v1/models", R"({"object":"list","data":[{"id":"m1"}]})");
}

ModelStandIn::~ModelStandIn() {
  // Opened before the stop, so a handler still waiting in wait_for_gate is woken and can finish.
  open_gate();
  server_.stop();
}

void ModelStandIn::open_gate() {
  {
    // The flag is set under the lock, so a waiter cannot check it, miss the notification and then
    // sleep on. The lock is released before notify_all so that woken threads need not wait for it.
    std::lock_guard lock(mu_);
    gate_open_ = true;
  }
  gate_cv_.notify_all();
}

// Returns true once the gate is open and false when the request ended first. Nothing here closes
// the gate again, so later requests pass without waiting.
bool ModelStandIn::wait_for_gate(const net::Request& req) {
  std::unique_lock lock(mu_);
  while (!gate_open_) {
    if (req.ctx.done()) return false;
    // The end of a request does not signal gate_cv_, so the wait is cut into short pieces and
    // req.ctx looked at between them.
    gate_cv_.wait_for(lock, kGateRecheck);
  }
  return true;
}

// A case that returns is the kind's special behaviour; a break leads on to the ordinary reply
// after the switch.
net::Response ModelStandIn::answer(net::Request& req, StandInWire wire) {
  const auto body = json_parse(req.body);
  // A body that does not parse to an object counts as not streamed and as having a budget of 0.
  const bool stream = body && body->is_object() && body->value("stream", false);
  const std::int64_t budget = body && body->is_object() ? body->value("max_tokens", std::int64_t{0}) : 0;
  switch (kind_) {
    case StandInKind::kRefusesStreams:
      if (stream) return json_answer(std::string(kStreamRefused), 400);
      break;
    case StandInKind::kStreamOnly:
      if (!stream) return json_answer(std::string(kWholeRefused), 400);
      break;
    case StandInKind::kHeldFirstAnswer:
      if (!wait_for_gate(req)) return net::Response::error(503, "canceled");
      break;
    case StandInKind::kRefusesSmallBudget:
      // A request without max_tokens has budget 0 and passes, since only a limit that was actually
      // given can be too small.
      if (budget > 0 && budget < kSmallestBudget) return json_answer(std::string(kBudgetRefused), 400);
      break;
    case StandInKind::kEmptyAnswer:
      // stream_answer gives a handler, which is called at once with this request.
      if (stream) return stream_answer(empty_stream(wire))(req);
      return json_answer(wire == StandInWire::kOpenAI ? R"({"id":"c","choices":[{}]})" : R"({"content":[]})");
    case StandInKind::kNoAnswerData:
      // Only streams are held without data; a whole request to this kind gets the ordinary reply.
      if (stream) return held_stream(wire, stepped_, std::nullopt);
      break;
    case StandInKind::kRefusesTools:
      if (body && body->is_object() && body->contains("tools")) return json_answer(std::string(kToolsRefused), 400);
      break;
    case StandInKind::kRefusesSystemRole:
      if (has_system_message(*body)) return json_answer(std::string(kSystemRefused), 400);
      break;
    case StandInKind::kRefusesLargeBudget:
      if (budget > kLargestBudget) return json_answer(std::string(kLargeBudgetRefused), 400);
      break;
    case StandInKind::kRefusesManyTools:
      if (body && body->is_object() && body->contains("tools") && (*body)["tools"].is_array() &&
          (*body)["tools"].size() > kMostTools) {
        return json_answer(std::string(kManyToolsRefused), 400);
      }
      break;
    case StandInKind::kStreamsForever:
      if (stream) return endless_stream(wire);
      break;
    case StandInKind::kAnswers:
    case StandInKind::kLateFirstAnswer:
    case StandInKind::kInvisibleAnswer:
    case StandInKind::kReasoningOnly:
      break;
  }
  FakeModelReply reply = FakeModelReply::text({"h"});
  // The text is not empty, yet nothing in it shows: zero-width spaces, then blank braille patterns
  // around a space. A plain check for an empty string does not catch it.
  if (kind_ == StandInKind::kInvisibleAnswer) reply = FakeModelReply::text({"\u200b\u200b", "\u2800 \u2800"});
  // The block is split over two pieces, so a streaming reader has to carry its state from one to
  // the next; after the closing tag only a newline is left.
  if (kind_ == StandInKind::kReasoningOnly) reply = FakeModelReply::text({"<think>a greeting", "</think>\n"});
  const std::string model = body && body->is_object() ? body->value("model", std::string("m1")) : "m1";
  if (stream) {
    auto events = wire == StandInWire::kOpenAI ? FakeOpenAIServer::stream_events(reply, model)
                                               : FakeAnthropicServer::stream_events(reply, model);
    // Only streams come late, after the keep-alives of held_stream; a whole answer of this kind is
    // sent at once.
    if (kind_ == StandInKind::kLateFirstAnswer) return held_stream(wire, stepped_, std::move(events));
    return stream_answer(std::move(events))(req);
  }
  return json_answer(wire == StandInWire::kOpenAI ? FakeOpenAIServer::whole_body(reply, model)
                                                  : FakeAnthropicServer::whole_body(reply, model));
}

}  // namespace zuvo::testing
