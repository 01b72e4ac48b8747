/*
 * Has the model review an answered question that took enough rounds, and keeps the lesson as an
 * entry in a Markdown log. The reply is parsed by labelled lines, formatted, and appended only
 * while the question still stands. ExperienceLog keeps two files in step: the readable log, and a
 * list that ties the SHA-256 of an entry to the chat and messages it was made from. That list lets
 * forget() find and cut out entries when their sources are deleted. `mu_` covers a whole append or
 * forget, and `records_mu_`, taken after it, covers the list alone.
 */
#include "agent/jobs/experience_review.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "agent/jobs/background_work.h"
#include "agent/pipeline/output_cleaning.h"
#include "agent/pipeline/question_memory.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kSystemPrompt = "你是经验复盘助手。只输出指定格式的内容，不要有其他文字。用中文回答。";
// The order of the placeholders must match the arguments in experience_review, and the labels must
// match those in parse_experience_review.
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
// The word the prompt asks for when there is no project knowledge; such an entry leaves that line
// out.
constexpr std::string_view kNoKnowledge = "无";
constexpr Duration kTimeLimit = std::chrono::seconds(30);
constexpr std::size_t kRequestBytes = 500;
constexpr std::size_t kAnswerBytes = 1000;
constexpr int64_t kReviewMaxTokens = 400;
constexpr double kReviewTemperature = 0.3;
constexpr mode_t kLogFileMode = 0644;
constexpr mode_t kSourcesFileMode = 0600;
// How every entry begins (format_experience_entry); a review's fields never hold a line break.
constexpr std::string_view kEntryStart = "\n### ";

// A missing key and a value that is not a string both give an empty text, so callers must treat
// empty as "no value".
std::string text_field(const Json& record, std::string_view key) {
  const Json* value = json_find(record, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}


std::string tool_chain(Agent& agent, const std::string& task_id) {
  const auto& tasks = agent.components().tasks;
  if (!tasks) return {};
  const auto task = tasks->get_task(task_id);
  // Without a tracker or a stored task the chain stays empty and the review goes on without it.
  if (!task) return {};
  std::vector<std::string> names;
  for (const auto& step : task->steps) names.push_back(step.tool_name);
  return join(names, " → ");
}

// What an entry of the question's task is made from: its chat and every stored message of the task.
EntrySources entry_sources(Agent& agent, const Message& question, const std::string& task_id) {
  EntrySources sources{.chat_id = question.chat_id, .message_ids = {}};
  // The question, and the answer its review quotes.
  for (std::string& id : withdrawn_by(question)) sources.message_ids.push_back(std::move(id));
  if (const auto& tasks = agent.components().tasks) {
    if (const auto task = tasks->get_task(task_id)) {
      // The chat stored with the task takes precedence; the question's own chat is used only when
      // the task has none.
      if (!task->chat_id.empty()) sources.chat_id = task->chat_id;
      for (const std::string& id : task->message_ids) {
        // Ids already taken from the question are not added twice.
        if (std::ranges::find(sources.message_ids, id) == sources.message_ids.end()) sources.message_ids.push_back(id);
      }
    }
  }
  return sources;
}

}  // namespace

ExperienceReview parse_experience_review(std::string_view content) {
  ExperienceReview r;
  // Labels must stand at the start of a trimmed line in this exact case. None is the beginning of
  // another, so their order does not matter.
  const std::pair<std::string_view, std::string*> labels[] = {
      {"CATEGORY:", &r.category}, {"TITLE:", &r.title},           {"PROBLEM:", &r.problem},
      {"OPTIMAL:", &r.optimal},   {"ROUNDS:", &r.rounds},         {"LEARNINGS:", &r.learnings},
      {"SOLUTION:", &r.solution}, {"PROJECT_KNOWLEDGE:", &r.project_knowledge},
  };
  // Read from what the reply shows: a reasoning model's thinking is no part of the entry.
  for (const std::string& raw : split(sanitize_response(content), "\n")) {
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
  // The text must keep beginning with kEntryStart, because forget() finds the borders between
  // entries by it.
  std::string entry = fmt::format("\n### {} - {}: {}\n", format_time(now, "2006-01-02 15:04"), r.category, r.title);
  entry += fmt::format("**问题**: {}\n", r.problem);
  // The optimal count is the model's own text and is not checked to be a number; the actual count
  // comes from the caller.
  entry += fmt::format("**实际轮数**: {} | **最优轮数**: {}\n", actual_rounds, r.rounds);
  entry += fmt::format("**最优路径**: {}\n", r.optimal);
  entry += "**关键经验**:\n";
  for (const std::string& piece : split(r.learnings, "|")) {
    const std::string_view learning = trim_space(piece);
    // Empty pieces give no bullet: "a| |b" gives two, "a" and "b".
    if (!learning.empty()) entry += fmt::format("- {}\n", learning);
  }
  entry += fmt::format("**快速解决方案**: {}\n", r.solution);
  if (!r.project_knowledge.empty() && r.project_knowledge != kNoKnowledge) {
    entry += fmt::format("**项目知识**: {}\n", r.project_knowledge);
  }
  entry += "---\n";
  return entry;
}

ExperienceLog::ExperienceLog(std::filesystem::path path, const Env& env)
    : path_(std::move(path)),
      log_(env.log),
      sources_(StateFileOptions{.path = path_.parent_path() / kExperienceSourcesFile,
                                .what = "experience sources file",
                                .mode = kSourcesFileMode},
               [this] {
                 // Takes records_mu_ itself, so sources_ must never be flushed while that mutex is
                 // held.
                 std::lock_guard lock(records_mu_);
                 return json_dump(records_);
               },
               env) {
  (void)sources_.load([this](std::string_view text) -> Status {
    auto records = json_parse(text);
    // Text that is not a JSON array is refused before records_ is touched.
    if (!records || !records->is_array()) return fail("not a list of records", Errc::kCorrupt);
    std::lock_guard lock(records_mu_);
    records_ = std::move(*records);
    return ok();
  });
}

void ExperienceLog::append(std::string_view entry, const EntrySources& sources) {
  // Held to the end, so no forget() can run between saving the record and writing the entry.
  std::lock_guard lock(mu_);
  // The sources first: an entry that a delete could not find is never written.
  {
    std::lock_guard records(records_mu_);
    // The hash covers the exact bytes of the entry without the file header; forget() hashes the
    // same stretch of the log to recognise it.
    records_.push_back(Json{{"entry", sha256_hex(entry)}, {"chat_id", sources.chat_id}, {"message_ids", sources.message_ids}});
  }
  sources_.mark_changed();
  if (!sources_.flush()) {
    {
      std::lock_guard records(records_mu_);
      // The new record is still the last one because mu_ is held. Taking it back keeps the list in
      // memory free of an entry that was never written.
      records_.erase(records_.end() - 1);
    }
    log_.warn("experience entry not recorded: its sources could not be saved", {{"path", path_.string()}});
    return;
  }
  struct stat st{};
  // A missing file and an empty one both get the header in front of their first entry.
  const bool header_due = ::stat(path_.c_str(), &st) != 0 || st.st_size == 0;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    // The saved record stays without an entry. A later forget() that matches it finds no text to
    // cut and just drops the record.
    log_.warn("failed to open experience file", {{"path", path_.string()}, {"error", errno_text(errno)}});
    return;
  }
  // One write for the whole entry (and the header), so a reader never sees half an entry.
  std::string data = header_due ? std::string(kExperienceHeader) : std::string();
  data += entry;
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A signal may interrupt the write before a byte is taken, and a write may take only part of
    // the data; the loop goes on with what is left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

Result<int> ExperienceLog::forget(std::span<const std::string> message_ids, std::string_view chat_id) {
  std::lock_guard lock(mu_);
  const std::set<std::string, std::less<>> ids(message_ids.begin(), message_ids.end());
  std::set<std::string, std::less<>> gone_entries;
  Json kept = Json::array();
  {
    std::lock_guard records(records_mu_);
    for (const Json& record : records_) {
      if (!record.is_object()) continue;  // not a record of this program's: dropped with the rewrite
      // An empty chat_id means "by message ids only"; without that test it would match records
      // that have no chat. Either kind of match is enough to remove the entry.
      bool made_of_deleted = !chat_id.empty() && text_field(record, "chat_id") == chat_id;
      if (const Json* from = json_find(record, "message_ids"); from != nullptr && from->is_array()) {
        for (const Json& id : *from) made_of_deleted = made_of_deleted || (id.is_string() && ids.contains(id.get<std::string>()));
      }
      if (made_of_deleted) {
        gone_entries.insert(text_field(record, "entry"));
      } else {
        kept.push_back(record);
      }
    }
  }
  // Nothing matched, so neither file is touched.
  if (gone_entries.empty()) return 0;
  auto text = read_file(path_);
  // A missing log counts as empty, so its matching records are still dropped. Any other read error
  // returns before either file is changed, and the call can be repeated.
  if (!text && text.error().code() != Errc::kNotFound) return wrap("forget experience entries", text.error());
  const std::string log_text = text.value_or(std::string());
  // Every entry begins with its heading line; what comes before the first is the header.
  std::string rewritten;
  int removed = 0;
  std::size_t at = log_text.find(kEntryStart);
  // With no entry in the log `at` is npos, and the minimum then copies the whole text as header.
  rewritten.append(log_text, 0, std::min(at, log_text.size()));
  while (at != std::string::npos) {
    const std::size_t next = log_text.find(kEntryStart, at + kEntryStart.size());
    // Runs from one heading up to the next, or to the end of the text: with headings at 120 and
    // 300 the first slice is bytes 120 to 299. An entry edited by hand hashes differently and is
    // therefore kept.
    const std::string_view entry = std::string_view(log_text).substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (gone_entries.contains(sha256_hex(entry))) {
      ++removed;
    } else {
      rewritten += entry;
    }
    at = next;
  }
  if (removed > 0) {
    // The log is rewritten before the records are dropped. If this write fails, the records still
    // name the entries and a later call can find them again.
    if (auto st = write_file_atomic(path_, rewritten, kLogFileMode); !st) return wrap("forget experience entries", st.error());
  }
  {
    std::lock_guard records(records_mu_);
    records_ = std::move(kept);
  }
  sources_.mark_changed();
  if (auto st = sources_.flush(); !st) return wrap("forget experience entries", st.error());
  if (removed > 0) log_.info("experience entries of deleted messages removed", {{"entries", removed}});
  // Counts entries cut from the log, which can be fewer than the records that matched.
  return removed;
}

void experience_review(Agent& agent, ExperienceLog& log_file, const Message& question, const std::string& task_id,
                       const std::string& user_request, const std::string& answer, int rounds, int64_t tool_calls) {
  if (rounds < kMinReviewRounds) return;
  // Secrets are hidden before the texts are shortened; the other way round, a cut could leave part
  // of a secret that is no longer recognised as one.
  const llm::CompletionRequest request = one_question_request(
      std::string(kSystemPrompt),
      fmt::format(kReviewPrompt, truncate_bytes(secrets_hidden_text(agent.services(), user_request), kRequestBytes),
                  truncate_bytes(secrets_hidden_text(agent.services(), answer), kAnswerBytes), rounds, tool_calls, tool_chain(agent, task_id)),
      kReviewMaxTokens, kReviewTemperature);

  auto reply = ask_after_question(agent, question, "experience review", request, kTimeLimit);
  // The outer optional is empty when nothing was asked or the question was deleted, which is no
  // error; a failed model call is the inner result, handled next.
  if (!reply) return;
  Logger& log = agent.logger();
  if (!*reply) {
    log.warn("experience review LLM call failed", {{"task_id", task_id}, {"error", reply->error()}});
    return;
  }
  if ((*reply)->content.empty()) return;
  const ExperienceReview review = parse_experience_review((*reply)->content);
  // Title and solution are the two required fields; any other may be empty and still be written.
  if (review.title.empty() || review.solution.empty()) {
    log.debug("experience review: incomplete response, skipping", {{"task_id", task_id}});
    return;
  }
  // Kept only while the question is: a delete waits for an append under way.
  if (!deliver_unless_withdrawn(agent.components().pending.get(), question, [&] {
        // The sources are read at this point, after the model has replied, so messages added to
        // the task during the review are included.
        log_file.append(format_experience_entry(review, rounds, agent.clock().now()),
                        entry_sources(agent, question, task_id));
      })) {
    return;
  }
  log.info("experience review recorded", {{"task_id", task_id},
                                          {"category", review.category},
                                          {"title", review.title},
                                          {"actual_rounds", rounds},
                                          {"optimal_rounds", review.rounds}});
}

ReviewHook make_review_hook(Agent& agent, std::shared_ptr<ExperienceLog> log_file) {
  // The hook shares ownership of the log but only refers to the agent, so the agent must outlive
  // it.
  return [&agent, log_file](const Message& question, const std::string& task_id, const std::string& prepared_text,
                            const std::string& content, int round, int64_t tool_calls) {
    experience_review(agent, *log_file, question, task_id, prepared_text, content, round, tool_calls);
  };
}

}  // namespace zuvo::agent
