#include "agent/jobs/experience_review.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agent/jobs/background_work.h"
#include "agent/pipeline/question_memory.h"
#include "base/text.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kSystemPrompt = "你是经验复盘助手。只输出指定格式的内容，不要有其他文字。用中文回答。";
constexpr std::string_view kReviewPrompt =
    "你是一个经验复盘分析器。请分析以下任务执行过程，提取可复用的经验。\n"
    "\n"
    "用户请求: {}\n"
    "AI回答(摘要): {}\n"
    "实际轮数: {}\n"
    "工具调用次数: {}\n"
    "工具调用链: {}\n"
    "\n"
    "请用以下格式输出（严格遵循，不要多余内容）：\n"
    "CATEGORY: [任务类别，如：文件搜索/代码修改/调试/配置/安装/查询]\n"
    "TITLE: [简短标题，5-10字]\n"
    "PROBLEM: [用户实际需要解决的问题，1句话]\n"
    "OPTIMAL: [最优解决路径，用→连接步骤，如: file_search(*.go) → read_file → write_file]\n"
    "ROUNDS: [最优轮数，数字]\n"
    "LEARNINGS: [关键经验，用|分隔，每条10字以内]\n"
    "SOLUTION: [如果下次遇到类似问题，应该怎么做，1-2句话]\n"
    "PROJECT_KNOWLEDGE: [本次获得的项目相关知识，如无则写\"无\"]";
constexpr std::string_view kExperienceHeader =
    "# 经验记录 (Experience Log)\n\n> 自动生成的经验复盘记录。每次对话后系统会分析执行过程，提取可复用的经验。\n"
    "> 目标：将常见任务的工具调用轮数降低到 1-3 轮。\n\n---\n";
constexpr std::string_view kNoKnowledge = "无";
constexpr Duration kTimeLimit = std::chrono::seconds(30);
constexpr std::size_t kRequestBytes = 500;
constexpr std::size_t kAnswerBytes = 1000;
constexpr int64_t kReviewMaxTokens = 400;
constexpr double kReviewTemperature = 0.3;

std::string tool_chain(Agent& agent, const std::string& task_id) {
  const auto& tasks = agent.components().tasks;
  if (!tasks) return {};
  const auto task = tasks->get_task(task_id);
  if (!task) return {};
  std::vector<std::string> names;
  for (const auto& step : task->steps) names.push_back(step.tool_name);
  return join(names, " → ");
}

}  // namespace

ExperienceReview parse_experience_review(std::string_view content) {
  ExperienceReview r;
  const std::pair<std::string_view, std::string*> labels[] = {
      {"CATEGORY:", &r.category}, {"TITLE:", &r.title},           {"PROBLEM:", &r.problem},
      {"OPTIMAL:", &r.optimal},   {"ROUNDS:", &r.rounds},         {"LEARNINGS:", &r.learnings},
      {"SOLUTION:", &r.solution}, {"PROJECT_KNOWLEDGE:", &r.project_knowledge},
  };
  for (const std::string& raw : split(content, "\n")) {
    const std::string_view line = trim_space(raw);
    for (const auto& [label, field] : labels) {
      if (line.starts_with(label)) {
        *field = std::string(trim_space(line.substr(label.size())));
        break;
      }
    }
  }
  return r;
}

std::string format_experience_entry(const ExperienceReview& r, int actual_rounds, Time now) {
  std::string entry = fmt::format("\n### {} - {}: {}\n", format_time(now, "2006-01-02 15:04"), r.category, r.title);
  entry += fmt::format("**问题**: {}\n", r.problem);
  entry += fmt::format("**实际轮数**: {} | **最优轮数**: {}\n", actual_rounds, r.rounds);
  entry += fmt::format("**最优路径**: {}\n", r.optimal);
  entry += "**关键经验**:\n";
  for (const std::string& piece : split(r.learnings, "|")) {
    const std::string_view learning = trim_space(piece);
    if (!learning.empty()) entry += fmt::format("- {}\n", learning);
  }
  entry += fmt::format("**快速解决方案**: {}\n", r.solution);
  if (!r.project_knowledge.empty() && r.project_knowledge != kNoKnowledge) {
    entry += fmt::format("**项目知识**: {}\n", r.project_knowledge);
  }
  entry += "---\n";
  return entry;
}

ExperienceLog::ExperienceLog(std::filesystem::path path, Logger& log) : path_(std::move(path)), log_(log) {}

void ExperienceLog::append(std::string_view entry) {
  std::lock_guard lock(mu_);
  struct stat st{};
  const bool header_due = ::stat(path_.c_str(), &st) != 0 || st.st_size == 0;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_.warn("failed to open experience file", {{"path", path_.string()}, {"error", errno_text(errno)}});
    return;
  }
  // One write for the whole entry (and the header), so a reader never sees half an entry.
  std::string data = header_due ? std::string(kExperienceHeader) : std::string();
  data += entry;
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void experience_review(Agent& agent, ExperienceLog& log_file, const Message& question, const std::string& task_id,
                       const std::string& user_request, const std::string& answer, int rounds, int64_t tool_calls) {
  if (rounds < kMinReviewRounds) return;
  const llm::CompletionRequest request = one_question_request(
      std::string(kSystemPrompt),
      fmt::format(kReviewPrompt, truncate_bytes(secrets_hidden_text(agent.services(), user_request), kRequestBytes),
                  truncate_bytes(secrets_hidden_text(agent.services(), answer), kAnswerBytes), rounds, tool_calls, tool_chain(agent, task_id)),
      kReviewMaxTokens, kReviewTemperature);

  auto reply = ask_after_question(agent, question, "experience review", request, kTimeLimit);
  if (!reply) return;
  Logger& log = agent.logger();
  if (!*reply) {
    log.warn("experience review LLM call failed", {{"task_id", task_id}, {"error", reply->error()}});
    return;
  }
  if ((*reply)->content.empty()) return;
  const ExperienceReview review = parse_experience_review((*reply)->content);
  if (review.title.empty() || review.solution.empty()) {
    log.debug("experience review: incomplete response, skipping", {{"task_id", task_id}});
    return;
  }
  // Kept only while the question is: a delete waits for an append under way.
  if (!deliver_unless_withdrawn(agent.components().pending.get(), question, [&] {
        log_file.append(format_experience_entry(review, rounds, agent.clock().now()));
      })) {
    return;
  }
  log.info("experience review recorded", {{"task_id", task_id},
                                          {"category", review.category},
                                          {"title", review.title},
                                          {"actual_rounds", rounds},
                                          {"optimal_rounds", review.rounds}});
}

ReviewHook make_review_hook(Agent& agent) {
  auto log_file = std::make_shared<ExperienceLog>(agent.settings().data_dir / kExperienceLogFile, agent.logger());
  return [&agent, log_file](const Message& question, const std::string& task_id, const std::string& prepared_text,
                            const std::string& content, int round, int64_t tool_calls) {
    experience_review(agent, *log_file, question, task_id, prepared_text, content, round, tool_calls);
  };
}

}  // namespace zuvo::agent
