// The welcome-back greeting: when the owner returns after a long absence (the console decides), the
// model writes a short greeting with a status report in the persona's voice; it is pushed to every
// open console page and recorded in memory. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "memory/message_to_record.h"

namespace zuvo::agent {

// The status lines of the greeting prompt, joined with "\n", and the question of the task they
// name (its title or question), which the greeting may repeat.
struct IdleStatus {
  std::string lines;
  std::vector<memory::CarriedMessage> quotes;
};
IdleStatus idle_status(Agent& agent, int64_t idle_minutes);
// Resets the idle time, then asks the model once and broadcasts the answer as "chat_response".
void generate_idle_greeting(Agent& agent, const Context& ctx, int64_t idle_minutes);
// generate_idle_greeting bound to `agent`, as the web console's greeter.
std::function<void(const Context& ctx, int64_t idle_minutes)> idle_greeter(Agent& agent);

}  // namespace zuvo::agent
