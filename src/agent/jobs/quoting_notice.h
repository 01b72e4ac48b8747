// The agent's own notices that quote an owner's question (the patrol's reminder of an unanswered
// message, its notice of stopped tasks, the welcome-back greeting naming a task): each is stored as
// carrying the questions it quotes, so that a delete of one of them, or a clear of its chat, takes
// the notice with it, and what was made from it. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "memory/message_to_record.h"

namespace zuvo::agent {

// The question of task `task_id` (the first message tied to it) in its chat, as a notice quotes it;
// none when the agent has no tracker or the task holds no stored message.
std::vector<memory::CarriedMessage> task_question(Agent& agent, std::string_view task_id);

// Records `notice` in chat `chat_id`'s memory as the agent's own word (role "assistant", source
// and user "system"), carrying `quotes` on. Nothing is stored when one of them was deleted already;
// a delete of one of them that begins meanwhile waits for the store, so it finds the notice.
void record_quoting_notice(Agent& agent, const Context& ctx, const std::string& chat_id, const std::string& notice,
                           std::vector<memory::CarriedMessage> quotes);

}  // namespace zuvo::agent
