// DeferredChannel: a chat channel its platform kept from being built at the start (down, or refusing
// for now): its start builds it again with growing pauses for as long as the run lasts, tells the
// agent the channel is up, then runs it. Until then its sends fail, so that the agent keeps the
// answers and sends them once it is up. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/gateway.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"

namespace zuvo::gateway {

class DeferredChannel : public agent::Gateway {
 public:
  using Build = std::function<Result<std::shared_ptr<agent::Gateway>>()>;
  // `why` is what kept the first build from succeeding.
  DeferredChannel(std::string name, Error why, Build build, Clock& clock, Logger& log);

  Status health_check(const Context& ctx) override;
  std::string name() const override { return name_; }
  Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override;
  Status start(const Context& ctx, agent::InboundQueue& inbound) override;

 private:
  // The channel once built, or the error of the last build.
  Result<std::shared_ptr<agent::Gateway>> built() const;

  std::string name_;
  Build build_;
  Clock& clock_;
  Logger& log_;
  mutable std::mutex mu_;
  std::shared_ptr<agent::Gateway> channel_;  // guarded by mu_
  Error why_;                                // guarded by mu_
};

}  // namespace zuvo::gateway
