/*
 * Sends a fixed learning prompt through the agent's own pipeline and turns the reply into a growth
 * record. A run checks and renews the stored start time, hands the prompt over as an ordinary
 * message, shows a short notice and, when there is a growth tracker, passes the whole reply to the
 * parser. The prompt and the parser depend on each other: the headings and "- dimension: N reason"
 * lines asked for in the one are what the other searches for. Records of new skills take a
 * separate path, where the scores follow from the category instead of being parsed.
 */
#include "agent/jobs/autonomous_learning.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "agent/jobs/background_work.h"
#include "base/text.h"

namespace zuvo::agent {

namespace {

// A changed report heading or assessment heading here needs the same change in the markers below,
// or the parser falls back to its defaults. A dimension is read only when
// core::growth_dimensions() lists its name.
constexpr std::string_view kLearningPrompt =
    "You are in autonomous learning mode. Your master is away right now.\n"
    "Pick ONE of the following tasks and carry it out:\n"
    "\n"
    "1. Search GitHub for trending AI/ML projects and summarize the most interesting one\n"
    "2. Explore your workspace folder and organize or document what you find\n"
    "3. Review your own memory and conversation history and extract useful patterns\n"
    "\n"
    "Rules:\n"
    "- Pick only ONE task and keep it short (2-3 minutes max)\n"
    "- Use your tools (github_search, shell_exec) to actually do research\n"
    "- After the task, ALWAYS save what you learned as a skill with skill_manager\n"
    "- At the end, write a learning report in this EXACT format:\n"
    "\n"
    "📚 Learning Report: [topic]\n"
    "[2-3 sentence summary of what you learned]\n"
    "\n"
    "Growth Self-Assessment (score 0-10 for each):\n"
    "- knowledge: [score] [one-line reason]\n"
    "- reasoning: [score] [one-line reason]\n"
    "- coding: [score] [one-line reason]\n"
    "- tool: [score] [one-line reason]\n"
    "- creativity: [score] [one-line reason]\n"
    "- memory: [score] [one-line reason]\n"
    "\n"
    "Be brief: your master will see this report when they return.";
constexpr std::string_view kLearningChat = "system-learning";
constexpr std::string_view kLearningNotice = "💡 自主学习完成:\n{}";
// Counted in bytes, not characters: a Chinese character takes three bytes in UTF-8, so 200 bytes
// hold about 66 of them.
constexpr std::size_t kNoticeBytes = 200;
// Measured from the start of one run to the start of the next, however long the run itself takes.
constexpr Duration kLearningGuard = std::chrono::minutes(30);

constexpr std::string_view kReportMarker = "Learning Report:";
// Both spellings of the heading are searched for because the match is case-sensitive and a model
// may write either.
constexpr std::string_view kAssessmentMarker = "Growth Self-Assessment";
constexpr std::string_view kAssessmentMarkerLower = "Growth self-assessment";
constexpr std::size_t kTitleBytes = 60;
// Blank lines count towards this limit, although they are left out of the summary.
constexpr std::size_t kSummaryFallbackLines = 5;
constexpr std::string_view kSkillTitle = "学习技能: {}";
constexpr std::string_view kSkillSummary = "获得新技能 [{}] {} (来源: {})";

std::string trim_copy(std::string_view s) { return std::string(trim_space(s)); }

std::string_view strip_prefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// A decimal integer (optionally signed) at the start of `s`.
std::optional<int64_t> leading_integer(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const std::size_t digits_at = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // A lone sign or a word gives no value. Text after the digits is ignored, so "8/10 good" gives 8
  // and "-3 points" gives -3.
  if (i == digits_at) return std::nullopt;
  int64_t value = 0;
  // At most 12 digits are read, so the value always fits in an int64_t. The sign is left out
  // because from_chars does not accept a leading '+'; a '-' is applied at the end.
  const std::string_view digits = s.substr(digits_at, std::min<std::size_t>(i - digits_at, 12));
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return s[0] == '-' ? -value : value;
}

std::string model_used(Agent& agent) {
  // Read when the record is made; without a router the configured model name stands in.
  if (const auto& router = agent.components().router) return router->active_model_info().model;
  return agent.settings().llm_model;
}

std::string growth_id(Time now) {
  return fmt::format("growth-{}",
                     std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

}  // namespace

core::GrowthRecord parse_learning_report(std::string_view answer) {
  core::GrowthRecord record;
  std::vector<std::string> lines;
  // Trimmed once here, so indentation in the reply matters to none of the searches below.
  for (const std::string& line : split(answer, "\n")) lines.push_back(trim_copy(line));

  // Title: the text after the first ":" of the first report line.
  for (const std::string& line : lines) {
    // The marker itself ends with a colon, so the search for ':' always finds one. "📚 Learning
    // Report: Vector search" gives the title "Vector search".
    if (!contains(line, kReportMarker)) continue;
    record.title = trim_copy(std::string_view(line).substr(line.find(':') + 1));
    break;
  }
  // Taken from the untrimmed answer when there is no report line, or when nothing follows its
  // colon.
  if (record.title.empty()) record.title = truncate_bytes(answer, kTitleBytes);

  // Summary: the lines between the latest report line and the assessment heading.
  std::optional<std::size_t> after_report;
  std::optional<std::size_t> stop;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A later report line replaces an earlier one until the assessment heading ends the search, so
    // the summary belongs to the last report line before that heading, while the title comes from
    // the first one.
    if (contains(lines[i], kReportMarker)) after_report = i + 1;
    if (contains(lines[i], kAssessmentMarker) || contains(lines[i], kAssessmentMarkerLower)) {
      stop = i;
      break;
    }
  }
  if (after_report) {
    std::size_t end = std::min(lines.size(), *after_report + kSummaryFallbackLines);
    if (stop && *stop > *after_report) end = *stop;
    std::vector<std::string> parts;
    for (std::size_t i = *after_report; i < end; ++i) {
      if (!lines[i].empty()) parts.push_back(lines[i]);
    }
    record.summary = join(parts, " ");
  }

  // Scores: "- dimension: N reason" lines, in order.
  for (const std::string& raw : lines) {
    // Both list marks are accepted, and so is a line with none.
    const std::string_view line = strip_prefix(strip_prefix(raw, "- "), "* ");
    const std::string lower = to_lower(line);
    for (std::string_view dim : core::growth_dimensions()) {
      const std::string prefix = std::string(dim) + ":";
      if (!lower.starts_with(prefix)) continue;
      // The name is matched on the lowered copy but the text is cut from the original, so the note
      // keeps its case: "- Coding: 7 Wrote a parser" gives coding, 7 and "Wrote a parser".
      const std::string rest = trim_copy(line.substr(prefix.size()));
      const auto value = leading_integer(rest);
      // A dimension line with no number right after the colon adds no score, and the scan goes on
      // with the next line.
      if (!value) break;
      const std::size_t space = rest.find(' ');
      // The score is held to 0..10, so 12 becomes 10 and -3 becomes 0. The note starts after the
      // first space: "8/10 solid" gives 8 and "solid".
      record.scores.push_back(core::DimensionScore{
          .dimension = std::string(dim),
          .score = std::clamp<int64_t>(*value, 0, 10),
          .note = space == std::string::npos ? std::string() : trim_copy(std::string_view(rest).substr(space + 1))});
      break;
    }
  }
  // record_learning_growth divides by the number of scores, so the list must not leave here empty.
  if (record.scores.empty()) {
    record.scores.push_back(core::DimensionScore{
        .dimension = std::string(core::kDimKnowledge), .score = 3, .note = "auto-scored: learning completed"});
  }
  return record;
}

std::vector<core::DimensionScore> skill_growth_scores(std::string_view category) {
  using core::DimensionScore;
  const auto score = [](std::string_view dim, int64_t value, std::string note) {
    return DimensionScore{.dimension = std::string(dim), .score = value, .note = std::move(note)};
  };
  if (category == "tool") {
    return {score(core::kDimTool, 6, "learned new tool"), score(core::kDimKnowledge, 3, "tool documentation")};
  }
  if (category == "coding") {
    return {score(core::kDimCoding, 5, "coding skill acquired"), score(core::kDimReasoning, 3, "code logic")};
  }
  if (category == "project") {
    return {score(core::kDimKnowledge, 5, "project analysis"),
            score(core::kDimReasoning, 3, "understanding architecture")};
  }
  if (category == "workflow") {
    return {score(core::kDimReasoning, 4, "workflow design"), score(core::kDimCreativity, 3, "process optimization")};
  }
  // Reached by an unknown or empty category too, so a skill record always has at least one score.
  return {score(core::kDimKnowledge, 5, "new knowledge")};
}

void autonomous_learning(Agent& agent, const Context& ctx) {
  Logger& log = agent.logger();
  const auto& memory = agent.components().memory;
  const Time now = agent.clock().now();
  if (memory) {
    if (auto last = memory->get_kv(ctx, std::string(kLastLearningKey)); last && !last->empty()) {
      // A missing, empty or unreadable time does not block the run. With a stored 10:00, a pass at
      // 10:29 returns and one at 10:30 runs. Without a memory component there is no such limit.
      if (auto at = parse_rfc3339(*last); at && now - *at < kLearningGuard) return;
    }
  }
  log.info("starting autonomous learning session");
  // Stored before the run, so a failed run counts as well.
  if (memory) (void)memory->set_kv(ctx, std::string(kLastLearningKey), format_rfc3339(now));

  Message message;
  // The guard record, the id and the timestamp share one clock reading, so they agree with each
  // other.
  message.id = internal_message_id("learn", now);
  message.source = std::string(kSourceSystem);
  message.chat_id = std::string(kLearningChat);
  message.user_id = "system";
  message.user_name = "System";
  message.text = std::string(kLearningPrompt);
  message.timestamp = now;
  auto reply = agent.handle_message(ctx, message, {});
  if (!reply) {
    log.warn("autonomous learning failed", {{"error", reply.error()}});
    return;
  }
  // An empty reply gives neither a notice nor a growth record, but still counts as a completed
  // run.
  if (!reply->text.empty()) {
    // Only the notice is shortened; the growth record is parsed from the full text, since the
    // scores stand at its end.
    const std::string notice = fmt::format(kLearningNotice, truncate_bytes(reply->text, kNoticeBytes));
    agent.send_to_streaming(ctx, std::string(kLearningChat), std::string(kEventScheduledResult), notice);
    if (agent.components().growth) record_learning_growth(agent, reply->text);
  }
  log.info("autonomous learning completed", {{"response_len", static_cast<int64_t>(reply->text.size())}});
}

void record_learning_growth(Agent& agent, const std::string& answer) {
  const auto& growth = agent.components().growth;
  if (!growth) return;
  const Time now = agent.clock().now();
  core::GrowthRecord record = parse_learning_report(answer);
  record.id = growth_id(now);
  record.timestamp = now;
  record.type = "self_learning";
  record.source = "autonomous_learning";
  record.model_used = model_used(agent);
  // Copied out for the log line below, because the record is moved into the tracker before that
  // line is written.
  const std::string id = record.id;
  const std::string title = record.title;
  const auto score_count = static_cast<int64_t>(record.scores.size());
  // The tracker's overall score is the mean of the scores.
  double overall = 0;
  // Computed here for the log only: scores 6 and 3 give 4.5.
  for (const auto& s : record.scores) overall += static_cast<double>(s.score);
  overall /= static_cast<double>(record.scores.size());
  growth->add_record(std::move(record));
  agent.logger().info("growth record created",
                      {{"id", id}, {"title", title}, {"scores", score_count}, {"overall", overall}});
}

void record_skill_growth(Agent& agent, const std::string& skill_id, const std::string& skill_name,
                         const std::string& category, const std::string& source) {
  const auto& growth = agent.components().growth;
  if (!growth) return;
  const Time now = agent.clock().now();
  core::GrowthRecord record;
  record.id = growth_id(now);
  record.timestamp = now;
  record.type = "skill_learned";
  record.title = fmt::format(kSkillTitle, skill_name);
  record.summary = fmt::format(kSkillSummary, category, skill_name, source);
  record.skill_id = skill_id;
  record.skill_name = skill_name;
  record.skill_category = category;
  record.source = source;
  // The category serves twice, as text in the summary and as the key that picks the scores.
  record.scores = skill_growth_scores(category);
  record.model_used = model_used(agent);
  growth->add_record(std::move(record));
  agent.logger().info("skill growth recorded", {{"skill_id", skill_id}, {"skill_name", skill_name}});
}

void install_autonomous_learning(Agent& agent) {
  // The agent itself holds this job, so the captured reference points to the job's own holder.
  agent.set_timer_job(TimerJob::kAutonomousLearning, [&agent](const Context& ctx) { autonomous_learning(agent, ctx); });
}

}  // namespace zuvo::agent
