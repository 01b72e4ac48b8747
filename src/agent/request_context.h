// The values the agent puts into the context of a request before anything else, so that the model
// loop and the tools can tell which chat and which AI contact they work for, and a streaming channel
// which message an event answers. The task-scheduler tool reads the contact id to record the origin
// of a task it creates.
#pragma once

#include <string>

#include "agent/message.h"
#include "base/context.h"

namespace zuvo::agent {

// A child of `ctx` carrying the message's chat id, contact id, id and source.
Context with_request_ids(const Context& ctx, const Message& message);
// The chat id of the request, empty when none was set.
std::string request_chat_id(const Context& ctx);
// The contact id of the request, empty when none was set.
std::string request_contact_id(const Context& ctx);
// The id of the message the request answers, empty when none was set. A streaming channel reads it
// from the context of each stream event to tell the answers of one chat apart.
std::string request_message_id(const Context& ctx);
// The source of the message the request answers ("webui", "scheduled", ...), empty when none was
// set. A scheduled or trial run is told by it.
std::string request_source(const Context& ctx);
// A child of `ctx` naming the id an answer sent whole is stored under (empty: not stored), so that
// a channel can tell its page which stored message a "chat_response" is.
Context with_answer_record_id(const Context& ctx, const std::string& record_id);
// That id, empty when none was set.
std::string answer_record_id(const Context& ctx);
// A child of `ctx` marking what is sent with it as a stop's word on the question it cut (no answer),
// so that a channel can tell its page the question was not replied to.
Context with_stop_notice(const Context& ctx);
bool is_stop_notice(const Context& ctx);
// A child of `ctx` marking what is sent with it as a scheduled task's own word (its trial run's
// start, result or cut), which answers no question, so that a channel can tell its page so.
Context with_task_notice(const Context& ctx);
bool is_task_notice(const Context& ctx);

}  // namespace zuvo::agent
