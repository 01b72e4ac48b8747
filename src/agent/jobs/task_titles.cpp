/*
 * Turns a finished question and answer into a short title and description for the task's record.
 * The hook from make_title_hook calls generate_task_title, which sends shortened, secret-free
 * texts to the model, has parse_title_reply read the reply and stores the result in the task
 * tracker. A failure leaves the task's title as it was and is at most logged.
 */
#include "agent/jobs/task_titles.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/jobs/background_work.h"
#include "agent/pipeline/output_cleaning.h"
#include "base/text.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kTitleSystemPrompt =
    "You are a task summarizer. Output ONLY the title and description lines, nothing else.";
// The two slots take the request and then the answer. The labels asked for here are the ones
// parse_title_reply searches for, so change both together.
constexpr std::string_view kTitlePrompt =
    "Generate a concise task title and description based on this user request and AI response.\n"
    "\n"
    "User request: {}\n"
    "AI response: {}\n"
    "\n"
    "Reply in EXACTLY this format (2 lines only):\n"
    "TITLE: [concise title in 3-8 words, same language as user's message]\n"
    "DESC: [one-sentence description of what was accomplished, same language as user's message]";
constexpr Duration kTitleTimeLimit = std::chrono::seconds(15);
// These limits count bytes, not characters: Chinese text at three bytes a character in UTF-8 gets
// about 100 characters of the request.
constexpr std::size_t kTitleRequestBytes = 300;
constexpr std::size_t kTitleAnswerBytes = 500;
constexpr std::size_t kTitleFallbackBytes = 60;
constexpr int64_t kTitleMaxTokens = 100;
constexpr double kTitleTemperature = 0.3;

}  // namespace

TaskTitle parse_title_reply(std::string_view content) {
  TaskTitle out;
  // Read from what the reply shows: a reasoning model's thinking is no title.
  const std::vector<std::string> lines = split(sanitize_response(content), "\n");
  for (const std::string& raw : lines) {
    const std::string_view line = trim_space(raw);
    // 6 is the length of "TITLE:" and 5 below that of "DESC:". "TITLE:  Fix login" gives "Fix
    // login", whatever the number of blanks after the label.
    if (line.starts_with("TITLE:")) out.title = std::string(trim_space(line.substr(6)));
    if (line.starts_with("DESC:")) out.description = std::string(trim_space(line.substr(5)));
  }
  if (out.title.empty() && !lines.empty()) out.title = truncate_bytes(trim_space(lines.front()), kTitleFallbackBytes);
  // Invisible characters or bare markup are no title.
  if (!answer_shows(out.title)) out.title.clear();
  if (!answer_shows(out.description)) out.description.clear();
  return out;
}

void generate_task_title(Agent& agent, const Message& question, const std::string& task_id,
                         const std::string& user_request, const std::string& answer) {
  const llm::CompletionRequest request = one_question_request(
      std::string(kTitleSystemPrompt),
      fmt::format(kTitlePrompt, truncate_bytes(secrets_hidden_text(agent.services(), user_request), kTitleRequestBytes),
                  truncate_bytes(secrets_hidden_text(agent.services(), answer), kTitleAnswerBytes)),
      kTitleMaxTokens, kTitleTemperature);

  auto reply = ask_after_question(agent, question, "task title", request, kTitleTimeLimit);
  // The reply has two layers: an empty outer value means there is no result to handle and ends
  // quietly, while an inner error is a failed request and is logged.
  if (!reply) return;
  Logger& log = agent.logger();
  if (!*reply) {
    log.warn("failed to generate task title", {{"task_id", task_id}, {"error", reply->error()}});
    return;
  }
  const TaskTitle parsed = parse_title_reply((*reply)->content);
  if (parsed.title.empty()) return;
  // The description may be empty here; only the title is required.
  if (const auto& tasks = agent.components().tasks) tasks->set_title(task_id, parsed.title, parsed.description);
  log.info("task title generated", {{"task_id", task_id}, {"title", parsed.title}});
}

// The hook keeps a reference to the agent, which must outlive it.
TitleHook make_title_hook(Agent& agent) {
  return [&agent](const Message& question, const std::string& task_id, const std::string& prepared_text,
                  const std::string& content) { generate_task_title(agent, question, task_id, prepared_text, content); };
}

}  // namespace zuvo::agent
