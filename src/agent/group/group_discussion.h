// Group discussions: several AI contacts answer one message of the owner in turn, each in its own
// voice, each later member seeing what the earlier ones said.
//
// One discussion runs on the caller's task: it extracts the deliverable the owner asked for and
// gathers research for it (group_research.h), gives every member its turn with a prompt built from
// its persona, the goal, the owner's mood and the discussion so far, records the combined answers
// in memory, and has the discussion written up and judged against the goal (group_report.h).
// Progress goes to the caller's StreamCallback as "group_thinking", "group_response",
// "group_report" and "group_status" events, all from the calling task.
//
// A member whose model call fails still answers, with a failure text; the end of the caller's
// context makes every later call fail at once, so the remaining members get failure texts and the
// call still returns. Stateless: several discussions may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/message.h"
#include "agent/pending_messages.h"
#include "agent/question_copies.h"
#include "agent/ports/memory_service.h"
#include "agent/ports/search_services.h"
#include "agent/ports/skill_library.h"
#include "agent/stream_events.h"
#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "core/contacts/contact_manager.h"
#include "llm/provider.h"
#include "llm/retry.h"

namespace zuvo::core {
class TaskTracker;
}  // namespace zuvo::core

namespace zuvo::agent {

class Agent;

// One member's answer. JSON keys: contact_id, contact_name, avatar, text, mentions (left out when
// empty).
struct GroupResponse {
  std::string contact_id{};
  std::string contact_name{};
  std::string avatar{};
  std::string text{};  // the answer, or the failure text of the member's turn
  std::vector<std::string> mentions{};  // member names the answer addresses with "@"

  bool operator==(const GroupResponse&) const = default;
};
Json group_response_json(const GroupResponse& r);
// The JSON list of the answers ("null" for none).
std::string group_responses_json(const std::vector<GroupResponse>& responses);

// What a discussion uses of the agent; every member but the clock and the logger may be empty.
struct GroupDeps {
  std::function<std::shared_ptr<llm::Provider>()> model{};
  std::shared_ptr<MemoryService> memory{};
  std::shared_ptr<SkillLibrary> skills{};
  SearchServices search{};
  std::shared_ptr<core::TaskTracker> tasks{};
  // The agent's persona prompt, for members without a prompt of their own.
  std::function<std::string()> persona_prompt{};
  // Hides the program's secrets in a member's failure text, which quotes the service's words and is
  // shown, stored and given to the next members (AttachedServices::hide_secrets); empty: as it is.
  std::function<std::string(std::string_view text)> hide_secrets{};
  // Gathers the program's secrets, shown by name in the topic before it is cut
  // (AttachedServices::secrets); empty: cut as it is.
  SecretsSource secrets{};
  // Says whether the owner deleted the discussion's question: the discussion then stops where it
  // is and leaves no record, task, report or event of it. Null: no question is ever deleted.
  std::shared_ptr<PendingMessages> journal{};
  // The list of copies a delete walks: the chat's history the discussion read, and the persona
  // prompt it built, are held on it, so a message deleted during the discussion is in no later
  // member's turn. Null: they are not held. REQUIRES: outlives the discussion.
  QuestionCopies* copies = nullptr;
  Clock& clock;
  Logger& log;
};

// The dependencies of the agent's own discussion of `question`: nothing of it is asked of the
// model or stored once the owner deleted the question.
GroupDeps group_deps(Agent& agent, const Message& question);

// Runs the agent's own discussion of `question` (handle_group_message with group_deps) under a
// context that ends when the owner deletes the question.
Result<std::vector<GroupResponse>> discuss_question(Agent& agent, const Context& ctx, const Message& question,
                                                    const std::vector<core::Contact>& members,
                                                    const StreamCallback& on_event);

// The names that the text addresses with "@" followed by the name (in the order of `names`), and
// whether it addresses everyone ("@全体成员" or "@all").
struct Mentions {
  std::vector<std::string> names;
  bool everyone = false;
};
Mentions parse_mentions(std::string_view text, const std::vector<std::string>& names);

// The owner's impatience from 0 to 3: phrases in the text, more than two exclamation marks, and
// earlier user messages with such phrases.
int detect_frustration(std::string_view text, const std::vector<llm::ChatMessage>& history);

// The system prompt of one member's turn.
struct MemberPromptInput {
  const core::Contact& member;
  const std::vector<std::string>& names;  // every member, in order
  const Mentions& owner_mentions;
  const std::string& goal;
  int frustration = 0;
  const std::vector<GroupResponse>& earlier;  // this discussion's answers so far
  const std::string& persona_prompt;
};
std::string member_prompt(const MemberPromptInput& in);

// One model call of a discussion step with retries; no model gives a result without a response
// whose error says so.
llm::RetryResult call_group_model(const Context& ctx, const GroupDeps& deps, const llm::CompletionRequest& request,
                                  const llm::RetryConfig& config);

// The model call of a failed member's turn: "(调用失败: <reason>)", its secrets hidden with
// deps.hide_secrets.
std::string member_failure_text(const llm::RetryResult& result, const GroupDeps& deps);

// Runs one discussion. The only error is "no members in group" (nothing emitted or recorded). One
// whose question the owner deletes stops with no answers and nothing recorded, reported or emitted.
Result<std::vector<GroupResponse>> handle_group_message(const Context& ctx, const GroupDeps& deps,
                                                        const Message& message,
                                                        const std::vector<core::Contact>& members,
                                                        const StreamCallback& on_event);

}  // namespace zuvo::agent
