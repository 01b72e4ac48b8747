// A chat gateway running against its fake: start() on a thread of its own with a context the test
// ends, the inbound queue it fills, and a bounded wait for the next message; FaultyJournal, a journal
// whose writes the test can make fail.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "agent/pending_messages.h"
#include "agent/stored_ids.h"
#include "agent/gateway.h"
#include "support/faulty_file_system.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace zuvo::testing {

class RunningGateway {
 public:
  // `notices`: the record of the messages the channel answered by itself, as a running agent keeps it.
  // kTracked: the queue tracks answers as a running agent's does, so that a stop waits for
  // answers_ended() (or the time answers_end_by() gave) before the gateway closes.
  enum class Answers { kUntracked, kTracked };
  RunningGateway(std::shared_ptr<agent::Gateway> gateway, std::size_t capacity, Answers answers)
      : RunningGateway(std::move(gateway), capacity, nullptr, answers) {}
  explicit RunningGateway(std::shared_ptr<agent::Gateway> gateway, std::size_t capacity = agent::kInboundQueueCapacity,
                          std::shared_ptr<agent::StoredIds> notices = nullptr,
                          Answers answers = Answers::kUntracked)
      : RunningGateway(std::move(gateway), capacity, std::move(notices), answers, nullptr) {}
  // Each message kept in `journal` on its way in, as a running agent keeps it.
  RunningGateway(std::shared_ptr<agent::Gateway> gateway, std::shared_ptr<agent::PendingMessages> journal,
                 Answers answers = Answers::kUntracked)
      : RunningGateway(std::move(gateway), agent::kInboundQueueCapacity, nullptr, answers, std::move(journal)) {}
  ~RunningGateway() {
    inbound_.answers_ended();
    stop();
  }

  // The next message the gateway queued, or nullopt after `timeout`.
  std::optional<agent::Message> next(std::chrono::milliseconds timeout = kWait) {
    return inbound_.pop(Context::background().with_timeout(timeout));
  }
  // Ends the context without waiting: the stop has begun.
  void begin_stop() { ctx_.cancel(); }
  // Ends the context and waits for start() to return; its result.
  Status stop() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool ended() const { return ended_; }
  agent::InboundQueue& inbound() { return inbound_; }
  agent::Gateway& gateway() { return *gateway_; }

 private:
  RunningGateway(std::shared_ptr<agent::Gateway> gateway, std::size_t capacity, std::shared_ptr<agent::StoredIds> notices,
                 Answers answers, std::shared_ptr<agent::PendingMessages> journal)
      : gateway_(std::move(gateway)),
        inbound_(capacity, discard_logger(), std::move(journal), nullptr, std::move(notices)),
        ctx_(Context::background().with_cancel()) {
    if (answers == Answers::kTracked) inbound_.track_answers();
    thread_ = std::thread([this] {
      result_ = gateway_->start(ctx_, inbound_);
      ended_ = true;
    });
  }

  std::shared_ptr<agent::Gateway> gateway_;
  agent::InboundQueue inbound_;
  Context ctx_;
  Status result_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The agent's journal of inbound messages in a temporary folder, on a file system whose steps the
// test can make fail (fs.fail_write: no message can be kept).
struct FaultyJournal {
  FaultyJournal(Clock& clock, Logger& log)
      : journal(std::make_shared<agent::PendingMessages>(dir.path() / "pending", test_env(clock, log, fs))) {}

  TempDir dir;
  FaultyFileSystem fs;
  std::shared_ptr<agent::PendingMessages> journal;
};

}  // namespace zuvo::testing
