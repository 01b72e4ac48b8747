/*
 * Stands in for a gateway that could not be built and retries the build from start(). Until that
 * succeeds, the other calls fail with the latest reason; afterwards they are passed on to the real
 * gateway.
 */
#include "gateway/common/deferred_channel.h"

#include "gateway/common/gateway_support.h"

namespace zuvo::gateway {

namespace {

constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::minutes kMaxPause{5};

}  // namespace

DeferredChannel::DeferredChannel(std::string name, Error why, Build build, Clock& clock, Logger& log)
    : name_(std::move(name)), build_(std::move(build)), clock_(clock), log_(log), why_(std::move(why)) {}

// Returns a shared copy, so callers use the channel after mu_ is released and a slow send does not
// block the others.
Result<std::shared_ptr<agent::Gateway>> DeferredChannel::built() const {
  std::lock_guard lock(mu_);
  // Nothing can have left through a channel not built yet: a send to it is surely not taken.
  if (!channel_) return failf(Errc::kUnavailable, "{} channel not started yet: {}", name_, why_.text());
  return channel_;
}

Status DeferredChannel::health_check(const Context& ctx) {
  auto channel = built();
  if (!channel) return fail(channel.error());
  return (*channel)->health_check(ctx);
}

Status DeferredChannel::send(const Context& ctx, const std::string& chat_id, const std::string& text) {
  auto channel = built();
  if (!channel) return fail(channel.error());
  return (*channel)->send(ctx, chat_id, text);
}

Status DeferredChannel::start(const Context& ctx, agent::InboundQueue& inbound) {
  Backoff backoff(kFirstPause, kMaxPause);
  std::shared_ptr<agent::Gateway> channel;
  while (!(channel = built().value_or(nullptr))) {
    // The pause comes before the first try too, since a build has only just failed. A wait that is
    // cut short ends start() without an error.
    if (!clock_.sleep_for(ctx, backoff.next())) return ok();
    // Built before mu_ is taken, so send() and health_check() can answer at once during a slow
    // attempt.
    auto made = build_();
    std::lock_guard lock(mu_);
    if (made) {
      channel_ = std::move(*made);
      log_.info("gateway built after its platform came back", {{"gateway", name_}});
    } else {
      // Later send() errors then name the newest reason instead of the first one.
      why_ = made.error();
      log_.warn("gateway still not built: tried again later", {{"gateway", name_}, {"error", why_}});
    }
  }
  inbound.channel_up();
  return channel->start(ctx, inbound);
}

}  // namespace zuvo::gateway
