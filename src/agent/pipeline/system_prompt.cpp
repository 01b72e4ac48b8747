/*
 * Assembles prompt texts by filling fixed templates and appending optional pieces, and picks tools
 * by exact name. The functions share only the constants below and keep no state, so they need no
 * call order among themselves. Some pieces bring their own leading blank line while others get it
 * when joined, so spacing depends on both the templates and the joining code.
 */
#include "agent/pipeline/system_prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "core/tasks/task.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kSystemChatPrefix = "system-";
// Filled in order with the quoted role, the quoted text and the new message; the placeholders must
// stay in step with the arguments in with_quote_prefix.
constexpr std::string_view kQuoteFormat = "[Replying to {}'s message: \"{}\"]\n\n{}";
constexpr std::string_view kResumeHeader =
    "[SYSTEM: Previous task in this chat timed out. Here's what was already done — do NOT repeat completed steps.]\n";
constexpr std::string_view kResumeGoal = "Previous goal: ";
constexpr std::string_view kResumeSteps = "Completed steps: ";
constexpr std::string_view kResumePartial = "Partial result: ";
constexpr std::string_view kResumeFooter = "Continue from where this left off.\n";
constexpr std::string_view kEpisodeLineFormat = "- {} (topics: {})";
constexpr std::string_view kEpisodeFactsFormat = "\n  Facts: {}";
constexpr std::string_view kEpisodeDecisionsFormat = "\n  Decisions: {}";
constexpr std::string_view kEpisodeRecallHeader = "\n\nRelevant memories from past conversations:\n";
constexpr std::string_view kSystemTaskPromptFormat =
    "You are {}, an AI assistant. This is an internal system task (chat: {}). Respond concisely. Use tools when "
    "needed. Do not use personality flourishes or emoji.";
constexpr std::string_view kDigestHeader =
    "\n\n## Earlier Conversation History (compressed)\nBelow is a brief summary of older messages that have left the "
    "recent window:\n";

// Compared exactly and case-sensitively with the offered names: a tool renamed elsewhere but not
// here silently drops out of system chats.
constexpr std::array<std::string_view, 5> kSystemChatToolNames = {"self_stats", "task_scheduler", "project_sandbox",
                                                                  "web_search", "send_message"};
// Searched as plain substrings of the prepared text, so they must match its wording byte for byte.
// The last one reports failed frame extraction, so a video without usable frames still counts as
// media.
constexpr std::array<std::string_view, 4> kMediaMarks = {"用户上传的图片:", "用户上传了图片", "用户上传的视频:",
                                                         "帧提取失败"};
constexpr std::string_view kScreenCaptureTool = "screen_capture";

// The lists arrive as text, so an empty one may read "null" or "[]"; without this check the prompt
// would show lines such as "Facts: []".
bool meaningful_list(const std::string& value) { return !value.empty() && value != "null" && value != "[]"; }

}  // namespace

bool is_system_chat(std::string_view chat_id) { return chat_id.starts_with(kSystemChatPrefix); }

std::string with_quote_prefix(const std::string& text, const std::map<std::string, std::string>& metadata) {
  const auto quote = metadata.find("quote_text");
  if (quote == metadata.end() || quote->second.empty()) return text;
  const auto role = metadata.find("quote_role");
  // A missing role, or one other than "user", counts as the assistant. With quote_text "Hi", no
  // role and text "Why?", the result is `[Replying to assistant's message: "Hi"]`, a blank line,
  // then "Why?".
  const bool from_user = role != metadata.end() && role->second == "user";
  return fmt::format(kQuoteFormat, from_user ? "user" : "assistant", quote->second, text);
}

std::string resume_note(const core::TaskCheckpoint& checkpoint) {
  std::string note(kResumeHeader);
  // The goal line is written even when the goal is empty; the steps and the partial result appear
  // only when present.
  note += std::string(kResumeGoal) + checkpoint.original_goal + "\n";
  if (!checkpoint.completed_steps.empty()) {
    note += std::string(kResumeSteps) + join(checkpoint.completed_steps, ", ") + "\n";
  }
  if (!checkpoint.partial_result.empty()) note += std::string(kResumePartial) + checkpoint.partial_result + "\n";
  note += kResumeFooter;
  return note;
}

std::string episode_recall_block(const std::vector<memory::Episode>& episodes) {
  // Returning early keeps the header from standing over an empty list.
  if (episodes.empty()) return {};
  std::vector<std::string> lines;
  lines.reserve(episodes.size());
  for (const auto& e : episodes) {
    std::string line = fmt::format(kEpisodeLineFormat, e.summary, e.key_topics);
    // Facts and decisions are judged separately: facts "[]" with decisions "[x]" adds only the
    // Decisions line.
    if (meaningful_list(e.facts)) line += fmt::format(kEpisodeFactsFormat, e.facts);
    if (meaningful_list(e.decisions)) line += fmt::format(kEpisodeDecisionsFormat, e.decisions);
    lines.push_back(std::move(line));
  }
  return std::string(kEpisodeRecallHeader) + join(lines, "\n");
}

std::string system_task_prompt(std::string_view agent_name, std::string_view chat_id) {
  return fmt::format(kSystemTaskPromptFormat, agent_name, chat_id);
}

std::string user_prompt(const UserPromptParts& parts) {
  std::string prompt = parts.base;
  if (!parts.emotion.empty()) prompt += "\n\n" + parts.emotion;
  // Recall and skill are appended as they are, so each must carry its own separator; adding one
  // here would double the blank line episode_recall_block starts with.
  prompt += parts.recall;
  prompt += parts.skill;
  if (!parts.history_digest.empty()) prompt += std::string(kDigestHeader) + parts.history_digest;
  return prompt;
}

std::vector<llm::ToolDef> system_chat_tools(const std::vector<llm::ToolDef>& tools) {
  std::vector<llm::ToolDef> kept;
  // Walking the input rather than the name list keeps the caller's order and skips listed tools
  // that are not offered.
  for (const auto& def : tools) {
    if (std::find(kSystemChatToolNames.begin(), kSystemChatToolNames.end(), def.function.name) !=
        kSystemChatToolNames.end()) {
      kept.push_back(def);
    }
  }
  return kept;
}

bool has_media_attachment(std::string_view prepared_text) {
  return std::any_of(kMediaMarks.begin(), kMediaMarks.end(),
                     [&](std::string_view mark) { return prepared_text.find(mark) != std::string_view::npos; });
}

std::vector<llm::ToolDef> without_screen_capture(std::vector<llm::ToolDef> tools) {
  // Erases from the by-value parameter, so a caller that passes a copy keeps its own list intact.
  std::erase_if(tools, [](const llm::ToolDef& def) { return def.function.name == kScreenCaptureTool; });
  return tools;
}

}  // namespace zuvo::agent
