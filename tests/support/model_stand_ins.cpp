#include "support/model_stand_ins.h"

#include <chrono>
#include <optional>

#include "base/json.h"
#include "support/fake_anthropic_server.h"
#include "support/fake_openai_server.h"
#include "support/waits.h"

namespace zuvo::testing {

namespace {

constexpr std::string_view kStreamRefused =
    R"({"error":{"message":"streaming is not supported for this model","type":"invalid_request_error"}})";
constexpr std::string_view kWholeRefused =
    R"({"error":{"message":"This model only supports stream mode, please enable the stream parameter.",)"
    R"("type":"invalid_request_error"}})";
constexpr std::string_view kBudgetRefused =
    R"({"error":{"message":"Invalid 'max_tokens': must be at least 16","type":"invalid_request_error",)"
    R"("param":"max_tokens"}})";
constexpr std::int64_t kSmallestBudget = 16;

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

std::vector<std::string> empty_stream(StandInWire wire) {
  if (wire == StandInWire::kOpenAI) return {sse_data(R"({"id":"c","choices":[{}]})"), sse_data("[DONE]")};
  return {sse_event("message_start", R"({"type":"message_start","message":{"id":"m","content":[],"model":"m1"}})"),
          sse_event("message_stop", R"({"type":"message_stop"})")};
}

std::string keep_alive(StandInWire wire) {
  return wire == StandInWire::kOpenAI ? std::string(": keep-alive\n\n") : sse_event("ping", R"({"type": "ping"})");
}

// Keep-alives every kKeepAliveStep, then `answer` once kLateAnswerDelay passed (never without
// one), on `stepped` when given, else in real time; ends when the asker hangs up, and after
// kWait of real time at the latest.
net::Response held_stream(StandInWire wire, FakeClock* stepped, std::optional<std::vector<std::string>> answer) {
  return net::Response::event_stream([wire, stepped, answer = std::move(answer)](net::ResponseWriter& w) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (Duration held{0}; !answer || held < kLateAnswerDelay; held += kKeepAliveStep) {
      if (stepped != nullptr) {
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

}  // namespace

const std::vector<StandInRow>& stand_in_kinds() {
  static const std::vector<StandInRow> rows = {
      {StandInKind::kAnswers, "answers"},
      {StandInKind::kRefusesStreams, "refuses streamed requests"},
      {StandInKind::kStreamOnly, "answers only streamed requests"},
      {StandInKind::kHeldFirstAnswer, "first answer held"},
      {StandInKind::kRefusesSmallBudget, "refuses a budget below 16"},
      {StandInKind::kEmptyAnswer, "answers with nothing"},
  };
  return rows;
}

bool stand_in_answers_questions(StandInKind kind) {
  return kind != StandInKind::kRefusesStreams && kind != StandInKind::kEmptyAnswer &&
         kind != StandInKind::kNoAnswerData;
}

std::string_view stand_in_provider(StandInWire wire) {
  return wire == StandInWire::kOpenAI ? "openai_compat" : "Anthropic";
}

ModelStandIn::ModelStandIn(StandInKind kind, FakeClock* stepped) : kind_(kind), stepped_(stepped) {
  server_.on("POST", "/v1/chat/completions", [this](net::Request& req) { return answer(req, StandInWire::kOpenAI); });
  server_.on("POST", "/v1/messages", [this](net::Request& req) { return answer(req, StandInWire::kAnthropic); });
  server_.on_json("GET", "/v1/models", R"({"object":"list","data":[{"id":"m1"}]})");
}

ModelStandIn::~ModelStandIn() {
  open_gate();
  server_.stop();
}

void ModelStandIn::open_gate() {
  {
    std::lock_guard lock(mu_);
    gate_open_ = true;
  }
  gate_cv_.notify_all();
}

bool ModelStandIn::wait_for_gate(const net::Request& req) {
  std::unique_lock lock(mu_);
  while (!gate_open_) {
    if (req.ctx.done()) return false;
    gate_cv_.wait_for(lock, kGateRecheck);
  }
  return true;
}

net::Response ModelStandIn::answer(net::Request& req, StandInWire wire) {
  const auto body = json_parse(req.body);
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
      if (budget > 0 && budget < kSmallestBudget) return json_answer(std::string(kBudgetRefused), 400);
      break;
    case StandInKind::kEmptyAnswer:
      if (stream) return stream_answer(empty_stream(wire))(req);
      return json_answer(wire == StandInWire::kOpenAI ? R"({"id":"c","choices":[{}]})" : R"({"content":[]})");
    case StandInKind::kNoAnswerData:
      if (stream) return held_stream(wire, stepped_, std::nullopt);
      break;
    case StandInKind::kAnswers:
    case StandInKind::kLateFirstAnswer:
      break;
  }
  const FakeModelReply reply = FakeModelReply::text({"h"});
  const std::string model = body && body->is_object() ? body->value("model", std::string("m1")) : "m1";
  if (stream) {
    auto events = wire == StandInWire::kOpenAI ? FakeOpenAIServer::stream_events(reply, model)
                                               : FakeAnthropicServer::stream_events(reply, model);
    if (kind_ == StandInKind::kLateFirstAnswer) return held_stream(wire, stepped_, std::move(events));
    return stream_answer(std::move(events))(req);
  }
  return json_answer(wire == StandInWire::kOpenAI ? FakeOpenAIServer::whole_body(reply, model)
                                                  : FakeAnthropicServer::whole_body(reply, model));
}

}  // namespace zuvo::testing
