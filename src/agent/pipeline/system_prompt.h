// The texts request preparation puts together before the first model call: the quote prefix, the
// resume note of a failed task, the recall blocks, the system prompts of user and system chats,
// and the filters of the tool list. Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"
#include "memory/store/memory_records.h"

namespace zuvo::core {
struct TaskCheckpoint;
}

namespace zuvo::agent {

// True for the agent's own chats ("system-" prefix): short English prompt, few tools, no time-out.
bool is_system_chat(std::string_view chat_id);

// `text` with the quoted message in front when the metadata carries a non-empty "quote_text".
std::string with_quote_prefix(const std::string& text, const std::map<std::string, std::string>& metadata);

// The system message that tells the model what a timed-out task of this chat already did.
std::string resume_note(const core::TaskCheckpoint& checkpoint);

// The recall block built from episodes of the fallback search; "" for none.
std::string episode_recall_block(const std::vector<memory::Episode>& episodes);

// The prompt of a system chat, before the recall block.
std::string system_task_prompt(std::string_view agent_name, std::string_view chat_id);

// The pieces of a user chat's prompt after the persona (or contact) prompt, in order; empty pieces
// are left out.
struct UserPromptParts {
  std::string base;            // the persona prompt, or the addressed contact's own prompt
  std::string emotion;         // the engine's guidance
  std::string recall;          // the recall block, with its leading blank line
  std::string skill;           // the pre-matched skill block
  std::string history_digest;  // the digest of messages that left the recent window
};
std::string user_prompt(const UserPromptParts& parts);

// The tools a system chat may use, in the executor's order.
std::vector<llm::ToolDef> system_chat_tools(const std::vector<llm::ToolDef>& tools);
// True when the prepared text carries an image or video the person uploaded.
bool has_media_attachment(std::string_view prepared_text);
// `tools` without "screen_capture".
std::vector<llm::ToolDef> without_screen_capture(std::vector<llm::ToolDef> tools);

}  // namespace zuvo::agent
