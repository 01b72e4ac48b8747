// The agent's side of the task coordinator and the task patrol: the coordinator's trial runs and
// notices, and the patrol's notices about stopped tasks and unanswered messages. The coordinator
// and the patrol know nothing of models or channels; install_task_callbacks hands them these
// operations. Stateless; each operation is safe to call from any thread and holds the agent's lock
// only while it copies the gateway list.
#pragma once

#include <string>
#include <vector>

#include "agent/agent.h"
#include "core/identity/prompt_data.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_patrol.h"

namespace zuvo::agent {

// Runs a scheduled task's prompt once as a trial, relaying the stream to the first streaming
// gateway; gives the reply text, else the streamed text, else "执行完成". Pipeline errors are
// returned unchanged.
Result<std::string> execute_prompt_for_coordinator(Agent& agent, const Context& ctx, const std::string& task_id,
                                                   const std::string& prompt, const std::string& chat_id,
                                                   const std::string& contact_id);
// Sends (event type, content) to `chat_id` on every streaming gateway; errors are ignored.
void notify_user_for_coordinator(Agent& agent, const Context& ctx, const std::string& chat_id,
                                 const std::string& event_type, const std::string& content);
// Sends `content` to the chat platform's chat a scheduled task was made from, through its channel
// (none when the channel is not registered, or is a streaming one: the console has it already);
// under the sends' context, so that the stop's bound ends it. A failure is logged, not retried.
void notify_platform_for_task(Agent& agent, const core::TaskPlatformChat& chat, const std::string& content);
// Tells every open page which running tasks the patrol stopped and records the notice in the
// default chat.
void on_stalled_tasks(Agent& agent, const std::vector<core::StalledTaskInfo>& tasks);
// Reminds the owner of the first contact chat whose newest message is the owner's, 3 to 30 minutes
// old, while no task runs; true when a reminder went out.
bool on_check_unanswered(Agent& agent, const Context& ctx);

// Installs these operations as the coordinator's and the patrol's callbacks (those present).
void install_task_callbacks(Agent& agent);

}  // namespace zuvo::agent
