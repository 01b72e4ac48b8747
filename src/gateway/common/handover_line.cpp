#include "gateway/common/handover_line.h"

#include "gateway/common/gateway_support.h"

namespace zuvo::gateway {

HandoverLine::HandoverLine(Context ctx, agent::InboundQueue& inbound, std::size_t capacity)
    : ctx_(std::move(ctx)), inbound_(inbound), line_(capacity), worker_([this] { run(); }) {}

HandoverLine::~HandoverLine() {
  line_.close();
  worker_.join();
}

void HandoverLine::hand_over(agent::Message message) {
  if (line_.try_push_from(message)) return;
  if (line_.push(ctx_, message)) return;
  gateway::hand_over(ctx_, inbound_, std::move(message));
}

void HandoverLine::run() {
  // Ends once the line is closed and empty: nothing in it is dropped.
  while (auto message = line_.pop(Context::background())) gateway::hand_over(ctx_, inbound_, std::move(*message));
}

}  // namespace zuvo::gateway
