// Group discussions through the console: the discussion a page asks for over the live channel
// (its refusals to that page only, the discussion to every page) and the one started over HTTP
// (frames to every page). Both run under
// a time limit of 60 s per member plus 45 s, at most 300 s; events after it are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/group/group_discussion.h"
#include "agent/message.h"
#include "agent/ports/memory_service.h"
#include "agent/stream_events.h"
#include "base/clock.h"
#include "base/logger.h"
#include "core/contacts/contact_manager.h"
#include "gateway/webui/console_services.h"

namespace zuvo::gateway::webui {

// Runs one discussion (the agent's handle_group_message).
using GroupDiscussionFn = std::function<Result<std::vector<agent::GroupResponse>>(
    const Context& ctx, const agent::Message& message, const std::vector<core::Contact>& members,
    const agent::StreamCallback& on_event)>;

// members x 60 s + 45 s, at most 300 s.
Duration group_time_limit(std::size_t members);

struct GroupChatDeps {
  std::shared_ptr<core::ContactManager> contacts{};
  std::shared_ptr<agent::MemoryService> memory{};  // may be null: nothing recorded
  GroupDiscussionFn discuss{};
  // Hides the program's secrets in an error text shown to the owner (as the log hides them);
  // empty: shown as it is.
  std::function<std::string(std::string_view text)> hide_secrets{};
  Clock& clock;
  Logger& log;
};

// The live channel's runner for "chat" frames that name a group.
GroupDiscussionRunner make_group_chat_runner(GroupChatDeps deps);

}  // namespace zuvo::gateway::webui
