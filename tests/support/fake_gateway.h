// Fake channels for agent and gateway tests: FakeGateway (plain) and FakeStreamingGateway record
// everything the agent delivers to them, in order, and let a test inject inbound messages once the
// agent has started them. Every method is thread-safe; the wait_* helpers block (really) with a
// bound so a test never hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/gateway.h"
#include "agent/message.h"
#include "agent/request_context.h"

namespace zuvo::testing {

// One delivery to a fake gateway: kind "send" for a finished text, else the stream event type.
struct Delivery {
  std::string chat_id;
  std::string kind;
  std::string content;

  bool operator==(const Delivery&) const = default;
};

inline constexpr std::string_view kDeliverySend = "send";

template <typename Base>
class BasicFakeGateway : public Base {
 public:
  explicit BasicFakeGateway(std::string name) : name_(std::move(name)) {}

  // ---- the gateway side, called by the agent ----

  Status health_check(const Context&) override { return ok(); }
  std::string name() const override { return name_; }

  Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override {
    return record(ctx, chat_id, std::string(kDeliverySend), text, send_error_);
  }

  // Fails at once when told to; otherwise serves until the context ends.
  Status start(const Context& ctx, agent::InboundQueue& inbound) override {
    std::unique_lock lock(mu_);
    ++start_calls_;
    if (start_error_) return fail(*start_error_);
    inbound_ = &inbound;
    running_ = true;
    cv_.notify_all();
    cv_.wait(lock, ctx.stop_token(), [] { return false; });
    running_ = false;
    inbound_ = nullptr;
    cv_.notify_all();
    return ok();
  }

  // ---- the test side ----

  void fail_start_with(std::string message) {
    std::lock_guard lock(mu_);
    start_error_ = Error(std::move(message));
  }
  // Later starts succeed (the platform is back).
  void start_normally() {
    std::lock_guard lock(mu_);
    start_error_.reset();
  }
  void fail_send_with(std::string message) { fail_send_with(Error(std::move(message))); }
  void fail_send_with(Error error) {
    std::lock_guard lock(mu_);
    send_error_ = std::move(error);
  }
  // Sends go through again.
  void take_sends() {
    std::lock_guard lock(mu_);
    send_error_.reset();
  }

  // Waits until the agent started this gateway, then pushes `message` to the inbound queue (waiting
  // for room). False when either wait gave up.
  bool inject(const agent::Message& message, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    agent::InboundQueue* inbound = nullptr;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [&] { return running_; })) return false;
      inbound = inbound_;  // owned by the agent, which outlives its gateways' start()
    }
    auto held = inbound->hold(message);
    return held && inbound->enter(Context::background(), std::move(*held), real_clock(), timeout) == agent::Offered::kTaken;
  }
  bool wait_started(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return running_; });
  }
  // Waits until start() returned after having served.
  bool wait_stopped(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return !running_ && start_calls_ > 0; });
  }
  int start_calls() const {
    std::lock_guard lock(mu_);
    return start_calls_;
  }
  // The capacity of the queue the agent handed to start(); 0 before.
  std::size_t inbound_capacity() const {
    std::lock_guard lock(mu_);
    return inbound_ ? inbound_->capacity() : 0;
  }

  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mu_);
    return deliveries_;
  }
  // The message id each delivery's context named (agent::request_message_id), in the same order.
  std::vector<std::string> message_ids() const {
    std::lock_guard lock(mu_);
    return message_ids_;
  }
  // The stored id each delivery's context named for its answer (agent::answer_record_id), in order.
  std::vector<std::string> record_ids() const {
    std::lock_guard lock(mu_);
    return record_ids_;
  }
  // Whether each delivery's context marked it as a stop's word on a cut question
  // (agent::is_stop_notice), in order.
  std::vector<bool> stop_notices() const {
    std::lock_guard lock(mu_);
    return stop_notices_;
  }
  // Whether each delivery's context marked it as a scheduled task's own word (agent::is_task_notice), in order.
  std::vector<bool> task_notices() const {
    std::lock_guard lock(mu_);
    return task_notices_;
  }
  // Waits until at least `n` deliveries were recorded.
  bool wait_for_deliveries(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return deliveries_.size() >= n; });
  }

 protected:
  Status record(const Context& ctx, const std::string& chat_id, std::string kind, const std::string& content,
                const std::optional<Error>& error_slot) {
    std::lock_guard lock(mu_);
    deliveries_.push_back(Delivery{chat_id, std::move(kind), content});
    message_ids_.push_back(agent::request_message_id(ctx));
    record_ids_.push_back(agent::answer_record_id(ctx));
    stop_notices_.push_back(agent::is_stop_notice(ctx));
    task_notices_.push_back(agent::is_task_notice(ctx));
    cv_.notify_all();
    if (error_slot) return fail(*error_slot);
    return ok();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<Error> send_error_;    // guarded by mu_
  std::optional<Error> stream_error_;  // guarded by mu_

 private:
  const std::string name_;
  std::optional<Error> start_error_;        // guarded by mu_
  agent::InboundQueue* inbound_ = nullptr;  // guarded by mu_
  bool running_ = false;                    // guarded by mu_
  int start_calls_ = 0;                     // guarded by mu_
  std::vector<Delivery> deliveries_;        // guarded by mu_
  std::vector<std::string> message_ids_;    // guarded by mu_; one per delivery
  std::vector<std::string> record_ids_;     // guarded by mu_; one per delivery
  std::vector<bool> stop_notices_;          // guarded by mu_; one per delivery
  std::vector<bool> task_notices_;          // guarded by mu_; one per delivery
};

// A channel that shows only finished answers.
using FakeGateway = BasicFakeGateway<agent::Gateway>;

// A channel that also receives stream events (recorded with the event type as kind).
class FakeStreamingGateway : public BasicFakeGateway<agent::StreamingGateway> {
 public:
  using BasicFakeGateway::BasicFakeGateway;

  Status send_stream(const Context& ctx, const std::string& chat_id, const std::string& event_type,
                     const std::string& content) override {
    std::optional<Error> error;
    {
      std::lock_guard lock(mu_);
      error = stream_error_;
    }
    return record(ctx, chat_id, event_type, content, error);
  }

  void fail_stream_with(std::string message) {
    std::lock_guard lock(mu_);
    stream_error_ = Error(std::move(message));
  }
};

}  // namespace zuvo::testing
