// ModelStandIn: a model service on 127.0.0.1 that serves both wires (OpenAI chat completions at
// <base>/chat/completions, Anthropic messages at <base>/messages, base "http://127.0.0.1:PORT/v1")
// and behaves as one kind of real service does towards the form of a request: one that refuses
// streamed requests, one that answers only streamed ones (as hosted reasoning models do), one whose
// first answer waits (held until the test opens its gate), one that refuses a token budget below
// 16, one whose answer holds nothing ({"choices":[{}]}, {"content":[]}), one whose first answer
// data comes 12 s after a streamed request, one that sends no answer data at all. Every request is
// recorded (server()). Thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_server.h"

namespace zuvo::testing {

enum class StandInKind {
  kAnswers,              // answers every request, whole or streamed, "h"
  kRefusesStreams,       // 400 to a streamed request; whole ones answered
  kStreamOnly,           // 400 "only supports stream mode" to a whole request; streamed ones answered
  kHeldFirstAnswer,      // nothing at all (no head) until the gate opens, then the answer
  kRefusesSmallBudget,   // 400 "must be at least 16" to max_tokens below 16; others answered
  kEmptyAnswer,          // 200 whose answer holds nothing, whole or streamed
  kInvisibleAnswer,      // answers with zero-width spaces and blank Braille cells only
  kRefusesTools,         // 400 "does not support tools" to a request that offers tools
  kRefusesSystemRole,    // 400 to a request with a system message
  kRefusesLargeBudget,   // 400 to max_tokens above 2048 (a model of a small context)
  // Streams text for as long as the asker reads, never ending its answer (not in stand_in_kinds).
  kStreamsForever,
  kReasoningOnly,        // answers with a <think>…</think> block only
  // To a streamed request, the head at once, then a keep-alive (a comment on the OpenAI wire, a
  // ping event on the Anthropic wire) every kKeepAliveStep: kLateFirstAnswer sends the answer
  // kLateAnswerDelay after the request, kNoAnswerData never does (it stops when the asker hangs
  // up). The time passes on the stepped clock the stand-in was given, else really. Whole requests
  // are answered at once.
  kLateFirstAnswer,
  kNoAnswerData,
  // 400 to a request offering more than kMostTools tools (not in stand_in_kinds: a check or question
  // offering the agent's whole list meets it, one offering a single tool does not).
  kRefusesManyTools,
};

inline constexpr std::size_t kMostTools = 8;

inline constexpr std::chrono::seconds kLateAnswerDelay{12};
inline constexpr std::chrono::seconds kKeepAliveStep{2};

// The kinds in one list, with a name for a table's row.
struct StandInRow {
  StandInKind kind;
  std::string_view name;
};
const std::vector<StandInRow>& stand_in_kinds();

// Whether a console question to a service of `kind` gets an answer (the gate opened).
bool stand_in_answers_questions(StandInKind kind);

enum class StandInWire { kOpenAI, kAnthropic };

// The setting of `llm.provider` (and of a router entry's api_type) that picks `wire`.
std::string_view stand_in_provider(StandInWire wire);

class ModelStandIn {
 public:
  // `stepped` (may be null): the clock the askers read, moved on by the stand-in as its time passes
  // (kLateFirstAnswer, kNoAnswerData) instead of waiting; it must outlive the stand-in.
  explicit ModelStandIn(StandInKind kind, FakeClock* stepped = nullptr);
  ~ModelStandIn();
  ModelStandIn(const ModelStandIn&) = delete;
  ModelStandIn& operator=(const ModelStandIn&) = delete;

  // "http://127.0.0.1:PORT/v1"
  std::string base_url() const { return server_.url("/v1"); }
  FakeServer& server() { return server_; }
  // A held answer goes out (kHeldFirstAnswer); later requests are answered at once.
  void open_gate();

 private:
  net::Response answer(net::Request& req, StandInWire wire);
  // False when the request ended before the gate opened.
  bool wait_for_gate(const net::Request& req);

  const StandInKind kind_;
  FakeClock* const stepped_;
  std::mutex mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;  // guarded by mu_
  FakeServer server_;
};

}  // namespace zuvo::testing

namespace zuvo::testing {

// Runs `door` (a check, a question) against `stand_in`: a held first answer goes out once the
// door's `requests`-th request reached the stand-in, so the door is seen waiting for it.
template <class Door>
auto through_stand_in(ModelStandIn& stand_in, StandInKind kind, Door door, std::size_t requests = 1) {
  if (kind != StandInKind::kHeldFirstAnswer) return door();
  auto done = std::async(std::launch::async, std::move(door));
  const bool arrived = stand_in.server().wait_for_request(requests, std::chrono::seconds(60)).has_value();
  stand_in.open_gate();
  EXPECT_TRUE(arrived) << "the door never asked";
  return done.get();
}

}  // namespace zuvo::testing
