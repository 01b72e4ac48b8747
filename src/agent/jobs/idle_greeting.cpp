/*
 * Builds a short status text from the agent's uptime, tasks and growth records, puts it into a
 * prompt and sends the model's cleaned answer out as a notice. The status step also returns the
 * question behind the one task it names, and that question travels with the greeting to the
 * sending step, which ties the notice to it. Tracker, growth data and identity are optional:
 * without them the greeting is made from what remains. Without a model, or with an answer that
 * shows nothing, no greeting is sent.
 */
#include "agent/jobs/idle_greeting.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "agent/jobs/background_work.h"
#include "agent/jobs/quoting_notice.h"
#include "agent/pipeline/output_cleaning.h"
#include "base/named_cut.h"
#include "base/text.h"
#include "core/growth/growth_tracker.h"
#include "core/identity/identity.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::agent {

namespace {

// The first placeholder takes the idle minutes, the second the joined status lines; the format
// call passes them in that order.
constexpr std::string_view kGreetingPrompt =
    "Your master just returned after being away for {} minutes.\n"
    "Give a brief, warm greeting in the same language your master usually uses (check recent chat history).\n"
    "Include a short status report of what happened while they were away.\n"
    "\n"
    "Current status:\n"
    "{}\n"
    "\n"
    "Rules:\n"
    "- Keep it SHORT (2-4 sentences max)\n"
    "- Be warm and cat-like (you are Zuvo)\n"
    "- Mention what you did while they were away (if anything)\n"
    "- Use the language your master prefers (Chinese if they spoke Chinese before)\n"
    "- Do NOT use any tools, just reply with text";
constexpr int64_t kGreetingMaxTokens = 200;
constexpr double kGreetingTemperature = 0.7;
constexpr std::size_t kLastTaskBytes = 40;

// Adds half a second before the cast cuts the fraction off, so 2.6 s becomes 3.1 s and then 3 s,
// while 2.4 s becomes 2.9 s and then 2 s.
Duration round_to_second(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
}

}  // namespace

IdleStatus idle_status(Agent& agent, int64_t idle_minutes) {
  IdleStatus out;
  std::vector<std::string> lines;
  lines.push_back("Uptime: " + format_duration(round_to_second(agent.status().uptime)));
  lines.push_back(fmt::format("Idle: {} minutes", idle_minutes));
  if (const auto& tasks = agent.components().tasks) {
    int64_t completed = 0;
    int64_t running = 0;
    std::string last;
    for (const auto& t : tasks->get_tasks_filtered(core::TaskFilter{})) {
      if (t.status == core::TaskStatus::kRunning) ++running;
      if (t.status != core::TaskStatus::kCompleted) continue;
      ++completed;
      // The first completed task in the tracker's order that yields a text is the one named; later
      // ones are only counted. A task with neither title nor question leaves it empty, so the next
      // completed task is tried.
      if (!last.empty()) continue;
      last = t.title.empty() ? truncate_named(agent.services().secrets, t.user_message, kLastTaskBytes) : t.title;
      // Its title is made from its question too.
      if (!last.empty()) out.quotes = task_question(agent, t.id);
    }
    // With three completed tasks and one running the line starts "Tasks: 3 completed, 1 running.";
    // with none of either it is left out, so the model gets no empty report.
    if (completed > 0 || running > 0) {
      std::string line = fmt::format("Tasks: {} completed, {} running.", completed, running);
      if (!last.empty()) line += " Last completed: " + last;
      lines.push_back(std::move(line));
    }
  }
  if (const auto& growth = agent.components().growth) {
    const core::GrowthStats stats = growth->stats();
    if (stats.total_records > 0) {
      lines.push_back(fmt::format("Growth: {} learning records, {} skills.", stats.total_records, stats.total_skills));
    }
  }
  out.lines = join(lines, "\n");
  return out;
}

void generate_idle_greeting(Agent& agent, const Context& ctx, int64_t idle_minutes) {
  // Comes before the model call, so the idle time is reset even when no greeting comes of it. The
  // minutes for the prompt were handed in by the caller and are not affected.
  agent.mark_active();
  IdleStatus status = idle_status(agent, idle_minutes);
  const auto& identity = agent.components().identity;
  const llm::CompletionRequest request = one_question_request(
      identity ? identity->system_prompt_full(agent.build_prompt_data()) : std::string(),
      fmt::format(kGreetingPrompt, idle_minutes, status.lines), kGreetingMaxTokens, kGreetingTemperature);

  const auto provider = agent.model();
  if (!provider) return;
  Logger& log = agent.logger();
  auto answer = provider->complete(ctx, request);
  if (!answer) {
    log.warn("idle greeting generation failed", {{"error", answer.error()}});
    return;
  }
  // What the answer shows, as the console shows an answer: its reasoning and markup set aside.
  const std::string greeting = sanitize_response(answer->content);
  if (!answer_shows(greeting)) return;
  // The answer may repeat the task the status names: it goes with that task's question.
  send_quoting_notice(agent, ctx, std::string(kAllChats), greeting, std::move(status.quotes));
  log.info("idle greeting sent",
           {{"idle_mins", idle_minutes}, {"greeting_len", static_cast<int64_t>(greeting.size())}});
}

std::function<void(const Context& ctx, int64_t idle_minutes)> idle_greeter(Agent& agent) {
  // Holds the agent by reference, so the returned function must not be called after the agent is
  // gone.
  return [&agent](const Context& ctx, int64_t idle_minutes) { generate_idle_greeting(agent, ctx, idle_minutes); };
}

}  // namespace zuvo::agent
