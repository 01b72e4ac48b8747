// The per-message stream callback and the vocabulary of stream events.
//
// The agent calls a StreamCallback for every stream event of one message, from every task that
// works on that message (the model loop, the tool calls of a turn, the notice timers), so calls may
// overlap: a callback must accept concurrent calls and return quickly, since the model's token
// stream waits on it. An empty callback means nothing is streamed. The content is always text.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zuvo::agent {

using StreamCallback = std::function<void(const std::string& event_type, const std::string& content)>;

// Opens a live answer; the content is the number of tool calls made before it, in decimal, when
// it follows any (empty otherwise).
inline constexpr std::string_view kEventChatStreamStart = "chat_stream_start";
// The content of a "chat_stream_start" after `tool_calls` tool calls, and the count read back from
// one (0 when it names none).
inline std::string stream_start_content(int64_t tool_calls) {
  return tool_calls > 0 ? std::to_string(tool_calls) : std::string();
}
inline int64_t stream_start_steps(std::string_view content) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(content.data(), content.data() + content.size(), n);
  return ec == std::errc() && end == content.data() + content.size() && n > 0 ? n : 0;
}
// The next piece of visible answer text, to be appended.
inline constexpr std::string_view kEventChatStream = "chat_stream";
// Closes a live answer; sent once its text is stored, the content is the id it is stored under
// (empty when it is not stored, or not known to the sender).
inline constexpr std::string_view kEventChatStreamEnd = "chat_stream_end";
// Closes a live answer and withdraws its text: the attempt that streamed it failed, so the text is
// no answer; a retry or the error follows (empty content).
inline constexpr std::string_view kEventChatStreamDiscard = "chat_stream_discard";
// A progress line for the person.
inline constexpr std::string_view kEventThinking = "thinking";
// A complete message outside any stream.
inline constexpr std::string_view kEventChatResponse = "chat_response";
// Group discussion: the member who answers next, or a progress line.
inline constexpr std::string_view kEventGroupThinking = "group_thinking";
// Group discussion: one member's answer as a JSON object.
inline constexpr std::string_view kEventGroupResponse = "group_response";
// Group discussion: the report as JSON.
inline constexpr std::string_view kEventGroupReport = "group_report";
// Group discussion: the goal verdict line.
inline constexpr std::string_view kEventGroupStatus = "group_status";
// The heartbeat check's answer when it needs the owner's attention.
inline constexpr std::string_view kEventHeartbeatAlert = "heartbeat_alert";
// The result of an autonomous learning run.
inline constexpr std::string_view kEventScheduledResult = "scheduled_result";

}  // namespace zuvo::agent
