/*
 * Carries per-request values down the call chain inside a Context, under private string keys. Each
 * setter returns a child context and leaves the one it was given as it was, so the result must be
 * passed on for a reader to see the value. Readers ask for the type the setter stored, std::string
 * for ids and bool for notices, and fall back to an empty string or false.
 */
#include "agent/request_context.h"

#include <string_view>

namespace zuvo::agent {

namespace {

// Keys of the agent's own; no other component writes values under these names.
constexpr std::string_view kChatIdKey = "zuvo.agent.chat_id";
constexpr std::string_view kContactIdKey = "zuvo.agent.contact_id";
constexpr std::string_view kMessageIdKey = "zuvo.agent.message_id";
constexpr std::string_view kSourceKey = "zuvo.agent.source";
constexpr std::string_view kAnswerRecordIdKey = "zuvo.agent.answer_record_id";
constexpr std::string_view kStopNoticeKey = "zuvo.agent.stop_notice";
constexpr std::string_view kTaskNoticeKey = "zuvo.agent.task_notice";

}  // namespace

Context with_request_ids(const Context& ctx, const Message& message) {
  return ctx.with_value(std::string(kChatIdKey), message.chat_id)
      .with_value(std::string(kContactIdKey), message.contact_id)
      .with_value(std::string(kMessageIdKey), message.id)
      .with_value(std::string(kSourceKey), message.source);
}

std::string request_chat_id(const Context& ctx) {
  return ctx.value<std::string>(kChatIdKey).value_or("");
}

std::string request_contact_id(const Context& ctx) {
  return ctx.value<std::string>(kContactIdKey).value_or("");
}

std::string request_message_id(const Context& ctx) {
  return ctx.value<std::string>(kMessageIdKey).value_or("");
}

std::string request_source(const Context& ctx) {
  return ctx.value<std::string>(kSourceKey).value_or("");
}

// An empty id reads back the same as one never set, so readers need a single test for "not
// stored".
Context with_answer_record_id(const Context& ctx, const std::string& record_id) {
  return ctx.with_value(std::string(kAnswerRecordIdKey), record_id);
}

std::string answer_record_id(const Context& ctx) {
  return ctx.value<std::string>(kAnswerRecordIdKey).value_or("");
}

// Only true is ever stored; absence means false. Contexts derived from the result carry the mark
// too, so it belongs on the context of the notice alone.
Context with_stop_notice(const Context& ctx) { return ctx.with_value(std::string(kStopNoticeKey), true); }

bool is_stop_notice(const Context& ctx) { return ctx.value<bool>(kStopNoticeKey).value_or(false); }

Context with_task_notice(const Context& ctx) { return ctx.with_value(std::string(kTaskNoticeKey), true); }

bool is_task_notice(const Context& ctx) { return ctx.value<bool>(kTaskNoticeKey).value_or(false); }

}  // namespace zuvo::agent
