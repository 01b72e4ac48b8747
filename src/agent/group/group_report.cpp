/*
 * Turns the finished answers into a report, has the model score them against the goal, and files
 * the outcome as a task. generate_group_report masks its inputs first and uses the masked copies
 * for the JSON event, the markdown and the review. It opens the task before the review and settles
 * it afterwards as completed or failed. The review yields a verdict even when the model or its
 * JSON fails, so an opened task does not stay undecided for that reason. Deletion of the question
 * is checked when the task is opened and again after the review.
 */
#include "agent/group/group_report.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/pipeline/question_memory.h"
#include "base/named_cut.h"
#include "base/text.h"
#include "llm/answer_reading.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::agent {
namespace {

// These limits count bytes, not characters. Common Chinese characters take three bytes in UTF-8,
// so 150 bytes hold about 50 of them.
constexpr std::size_t kKeyPointBytes = 150;
constexpr std::size_t kTaskTopicBytes = 80;
constexpr std::size_t kReviewTextBytes = 500;
constexpr int64_t kVerdictMaxTokens = 200;
constexpr double kVerdictTemperature = 0.1;
constexpr int kMetScore = 3;
constexpr int kMaxScore = 5;
// Lies below kMetScore, so a discussion that could not be judged is filed as not having met its
// goal.
constexpr int kFallbackScore = 2;

constexpr std::string_view kReviewerSystem = "You are a strict quality evaluator. Output ONLY valid JSON, no explanation.";

// A fmt format string: the three {} take the topic, the goal and the discussion in that order, and
// the literal braces of the JSON sample are doubled. The threshold in its last line repeats
// kMetScore and has to change with it.
constexpr std::string_view kDiscussionReviewPrompt =
    "你是一个严格的质量评审员。请评估以下群聊讨论是否达成了用户要求的目标。\n"
    "\n"
    "## 用户原始问题\n{}\n"
    "\n"
    "## 提取的核心目标/交付物\n{}\n"
    "\n"
    "## 群聊讨论内容\n{}\n"
    "\n"
    "## 评估规则\n"
    "1. **交付物检查**: 用户要求的具体交付物是否真的给出了？\n"
    "   - 如果用户要名单，是否给出了具体的名称（公司名、股票代码等）？\n"
    "   - 如果用户要方案，是否给出了可执行的步骤？\n"
    "   - 如果用户要分析，是否有实质性的论点和数据？\n"
    "   - 如果用户要对比，是否有明确的多维度对比？\n"
    "2. **空洞检查**: 回复是否只有泛泛而谈/废话/免责声明，没有实质内容？\n"
    "3. **数据检查**: 涉及数据的话题（股票/财报/技术指标），是否引用了具体数据？\n"
    "\n"
    "## 输出格式（严格JSON）\n"
    "{{\"score\": <0-5>, \"met\": <true/false>, \"reason\": \"<一句话说明评估理由>\"}}\n"
    "\n"
    "评分标准:\n"
    "- 5: 完美达成，交付物完整、具体、有数据支撑\n"
    "- 4: 基本达成，交付物存在但稍有欠缺\n"
    "- 3: 部分达成，有相关讨论但交付物不完整\n"
    "- 2: 勉强相关，讨论偏题或交付物缺失严重\n"
    "- 1: 基本未达成，大部分是废话/偏题\n"
    "- 0: 完全未达成，答非所问\n"
    "\n"
    "met=true 当且仅当 score >= 3";

// The reviewer's answer without a code fence around it.
std::string unfence(std::string_view answer) {
  // Strips a fence at the very start and end, with or without the "json" tag. Words before an
  // opening fence leave it in place, and the parse then fails.
  std::string_view s = trim_space(answer);
  if (s.size() > 6 && s.starts_with("```json")) s.remove_prefix(7);
  if (s.size() > 2 && s.starts_with("```")) s.remove_prefix(3);
  if (s.size() > 2 && s.ends_with("```")) s.remove_suffix(3);
  return std::string(trim_space(s));
}

struct Verdict {
  int64_t score = 0;
  bool met = false;
  std::string reason;
};

Result<Verdict> read_verdict(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("json: cannot unmarshal into the verdict");
  Verdict v;
  // A missing or null score stays 0, which counts as a poor result. A fraction such as 3.5 is an
  // error instead and leads to the fallback score.
  if (const Json* score = json_find(*doc, "score"); score != nullptr && !score->is_null()) {
    if (!score->is_number_integer()) return fail("json: score is not an integer");
    v.score = score->get<int64_t>();
  }
  json_read(*doc, "met", v.met);
  json_read(*doc, "reason", v.reason);
  return v;
}

}  // namespace

std::string key_point(std::string_view text) {
  std::size_t end = std::string_view::npos;
  std::size_t end_len = 0;
  for (std::string_view mark : {".", "!", "。", "！"}) {
    const std::size_t at = text.find(mark);
    // The earliest of the four marks wins whatever their order in the list; npos is the largest
    // value, so a mark that is absent cannot win. The mark's length is kept because the full-width
    // ones take three bytes: in "好的。明天" the mark is at 6 and the cut at 9, giving "好的。".
    if (at < end) end = at, end_len = mark.size();
  }
  // Text without an end mark is taken whole, so the byte limit alone shortens it.
  const std::string_view sentence = end == std::string_view::npos ? text : text.substr(0, end + end_len);
  return truncate_bytes(sentence, kKeyPointBytes);
}

GoalVerdict evaluate_goal_completion(const Context& ctx, const GroupDeps& deps, const std::string& goal,
                                     const std::string& topic, const std::vector<GroupResponse>& responses) {
  const std::size_t n = responses.size();
  // With no goal there is nothing to judge: the discussion passes with the lowest passing score
  // and no model call. `n` counts the failed turns as well.
  if (goal.empty()) return {true, kMetScore, fmt::format("群聊讨论完成，{}位成员参与", n)};
  std::string discussion;
  for (const GroupResponse& r : responses) {
    // Each answer is shortened separately, so one long answer cannot push the others out of the
    // review; the reviewer judges the beginnings of long answers.
    discussion += fmt::format("[{}]: {}\n\n", r.contact_name, truncate_bytes(r.text, kReviewTextBytes));
  }
  llm::CompletionRequest req;
  req.system_prompt = std::string(kReviewerSystem);
  req.messages.push_back(llm::ChatMessage{.role = "user", .content = fmt::format(kDiscussionReviewPrompt, topic, goal, discussion)});
  req.max_tokens = kVerdictMaxTokens;
  req.temperature = kVerdictTemperature;
  const auto result = call_group_model(ctx, deps, req, llm::quick_retry_config());
  if (!result.response || result.response->content.empty()) {
    deps.log.warn("goal evaluation LLM call failed, defaulting to score 2");
    return {false, kFallbackScore, fmt::format("群聊讨论完成但无法自动评估目标达成度，{}位成员参与", n)};
  }
  // The verdict is in what the answer shows, its reasoning set aside.
  const std::string cleaned = unfence(llm::without_reasoning(result.response->content));
  auto verdict = read_verdict(cleaned);
  // The fallback has the same score as a failed call but different wording, so the task's
  // assessment shows which step went wrong.
  if (!verdict) {
    deps.log.warn("goal evaluation JSON parse failed", {{"error", verdict.error()}, {"content", cleaned}});
    return {false, kFallbackScore, fmt::format("群聊讨论完成，评估解析失败，{}位成员参与", n)};
  }
  // Clamped while still 64 bits wide, before narrowing to int: 9 becomes 5 and -1 becomes 0.
  const int score = static_cast<int>(std::clamp<int64_t>(verdict->score, 0, kMaxScore));
  // Derived from the score, not from the model's own "met", so the two cannot disagree: a reply
  // with score 2 and met true counts as not met.
  const bool met = score >= kMetScore;
  std::string assessment = verdict->reason;
  if (assessment.empty()) {
    assessment = met ? fmt::format("讨论达成目标(评分{}/5)，{}位成员参与", score, n)
                     : fmt::format("目标未充分达成(评分{}/5)，{}位成员参与", score, n);
  }
  deps.log.info("goal evaluation complete", {{"score", score}, {"met", met}, {"reason", verdict->reason}});
  return {met, score, assessment};
}

void generate_group_report(const Context& ctx, const GroupDeps& deps, const std::vector<GroupResponse>& answers,
                           const Message& message, bool research_used, const std::string& asked_goal,
                           const StreamCallback& on_event) {
  // Without a task tracker there is no review and no report event either, since both depend on the
  // task.
  if (!deps.tasks || answers.empty()) return;
  // The report, its task record and its frame show the program's secrets by their names, named
  // before any key point is cut.
  const SecretMasker names = names_masker(deps.secrets);
  const std::string topic = names.masked(message.text);
  const std::string goal = names.masked(asked_goal);
  // Works on a copy, because the caller still returns the original answers.
  std::vector<GroupResponse> responses = answers;
  for (GroupResponse& r : responses) r.text = names.masked(r.text);
  std::vector<std::string> participants;
  std::vector<std::string> key_points;
  for (const GroupResponse& r : responses) {
    participants.push_back(r.contact_name + " " + r.avatar);
    key_points.push_back(r.contact_name + ": " + key_point(r.text));
  }
  // This object is the event payload; the task stores the markdown built further down, so a new
  // report field has to be added in both places to appear in both.
  Json report = Json::object();
  report["topic"] = topic;
  report["participants"] = participants;
  report["key_points"] = key_points;
  Json list = Json::array();
  for (const GroupResponse& r : responses) list.push_back(group_response_json(r));
  report["responses"] = std::move(list);
  report["research_used"] = research_used;
  report["generated_at"] = format_rfc3339_nano(deps.clock.now());

  // The group's question is stored under the message's id: deleting it removes the report too. The
  // record is opened only while the question is not deleted (a delete waits for it, then removes it).
  std::string task_id;
  // Creating and linking the task happen in one guarded step, so a deletion cannot fall between
  // them and miss a task not yet tied to the message.
  const bool opened = deliver_unless_withdrawn(deps.journal.get(), message, [&] {
    task_id = deps.tasks->create_task("webui", message.chat_id,
                                      "群聊讨论: " + truncate_named(deps.secrets, topic, kTaskTopicBytes), 1);
    deps.tasks->link_message(task_id, message.id);
  });
  // Returning here also saves the review's model call.
  if (!opened) return;

  std::string md = "## 📋 群聊讨论报告\n\n";
  md += "**话题:** " + topic + "\n\n";
  if (!goal.empty()) md += "**🎯 目标:** " + goal + "\n\n";
  md += "**参与者:** " + join(participants, "、") + "\n\n";
  if (research_used) md += "**📊 已使用网络搜索数据辅助讨论**\n\n";
  md += "### 要点汇总\n";
  for (std::size_t i = 0; i < key_points.size(); ++i) md += fmt::format("{}. {}\n", i + 1, key_points[i]);
  md += "\n### 完整讨论\n";
  for (const GroupResponse& r : responses) md += fmt::format("\n**{} {}:**\n{}\n", r.avatar, r.contact_name, r.text);

  // The review receives the masked topic, goal and answers, so the reason it writes is based on
  // the same text the report shows. It may take several attempts, which is why deletion is checked
  // again afterwards.
  const GoalVerdict verdict = evaluate_goal_completion(ctx, deps, goal, topic, responses);
  // Deleted meanwhile: the record goes with the question (the delete removes it too).
  if (deps.journal && deps.journal->withdrawn(message)) {
    (void)deps.tasks->delete_task(task_id);
    return;
  }
  core::DeliveryReport delivery;
  delivery.summary = md;
  delivery.llm_rounds = static_cast<int64_t>(responses.size());
  delivery.self_score = verdict.score;
  delivery.self_assessment = verdict.assessment;
  // The report is attached before the task is settled, and in both outcomes, so a failed task also
  // carries the full discussion and its score.
  deps.tasks->set_report(task_id, delivery);
  if (verdict.met) {
    deps.tasks->complete_task(task_id, md);
    deps.log.info("group discussion goal achieved", {{"task_id", task_id},
                                                      {"score", verdict.score},
                                                      {"participants", static_cast<int64_t>(responses.size())}});
  } else {
    deps.tasks->fail_task(task_id, "目标未达成: " + verdict.assessment);
    deps.log.warn("group discussion goal NOT achieved",
                   {{"task_id", task_id}, {"score", verdict.score}, {"goal", goal}, {"assessment", verdict.assessment}});
  }
  // Sent after the task is settled, with the report ahead of the status line that sums up its
  // verdict.
  if (on_event) {
    on_event(std::string(kEventGroupReport), json_dump(report));
    on_event(std::string(kEventGroupStatus), verdict.met
                                                 ? fmt::format("✅ 目标达成 ({}/5): {}", verdict.score, verdict.assessment)
                                                 : fmt::format("⚠️ 目标未完全达成 ({}/5): {}", verdict.score,
                                                               verdict.assessment));
  }
}

}  // namespace zuvo::agent
