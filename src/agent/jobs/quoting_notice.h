// The agent's own notices that quote an owner's question (the patrol's reminder of an unanswered
// message, its notice of stopped tasks, the welcome-back greeting naming a task, the notice that a
// kept answer's retries ended): each is stored as carrying the questions it quotes, so that a delete
// of one of them, or a clear of its chat, takes the notice with it, and what was made from it; open
// pages get it under its stored id, so that the delete takes it from their screens too. Stateless and
// thread-safe.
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
// and user "system"), carrying `quotes` on, so that a page drawing the history shows it as it was
// shown live. Gives `ctx` naming the id it is stored under, for the frame that shows it; `ctx` as it
// is when there is no memory or the store failed (only the history lacks it then).
Context record_notice(Agent& agent, const Context& ctx, const std::string& chat_id, const std::string& notice,
                      std::vector<memory::CarriedMessage> quotes = {});

// Records `notice` in chat `chat_id`'s memory as the agent's own word (role "assistant", source
// and user "system"), carrying `quotes` on, then sends it to every open page as a "chat_response"
// naming the id it is stored under (none when it could not be stored). Nothing is stored or sent
// when one of `quotes` was deleted already; a delete of one of them that begins meanwhile waits for
// the store and the send, so it finds the notice, and pages hear of the delete after the notice.
void send_quoting_notice(Agent& agent, const Context& ctx, const std::string& chat_id, const std::string& notice,
                         std::vector<memory::CarriedMessage> quotes);

}  // namespace zuvo::agent
