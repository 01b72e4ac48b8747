/*
 * Runs one check as a straight sequence: read the checklist, wrap it in a prompt, pass it through
 * the agent's message handling as a system message, then judge the reply by its text. Each stage
 * that leaves nothing to act on returns early, so an alert goes out only for a non-empty reply
 * without the OK marker. No state is carried from one check to the next.
 */
#include "agent/jobs/heartbeat.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/jobs/background_work.h"
#include "base/files.h"
#include "base/text.h"

namespace zuvo::agent {

const std::string_view kDefaultHeartbeat =
    "# 心跳检查清单\n"
    "\n"
    "以下是你需要定期检查的项目。逐项检查，如果一切正常回复 HEARTBEAT_OK。\n"
    "\n"
    "## 检查项\n"
    "- [ ] 检查是否有定时任务执行失败（使用 task_scheduler 工具查看）\n"
    "- [ ] 检查 LLM 服务是否可用（使用 self_stats 工具）\n"
    "- [ ] 检查是否有未完成的高优先级任务\n";

namespace {

// Compared with the whole trimmed file, so it has to stay equal to the first line of
// kDefaultHeartbeat; otherwise a default checklist cut down to its title would still go to the
// model.
constexpr std::string_view kTitleLine = "# 心跳检查清单";
constexpr std::string_view kHeartbeatChat = "system-heartbeat";
constexpr std::string_view kHeartbeatPrompt =
    "你是系统后台的心跳检查进程。请阅读以下检查清单并逐项检查。\n如果一切正常，只回复: HEARTBEAT_OK\n"
    "如果发现需要处理的问题，简要描述问题和建议的操作。\n不要输出多余内容，保持简洁。\n\n--- HEARTBEAT.md ---\n{}\n---";
constexpr std::size_t kAlertBytes = 500;

}  // namespace

void ensure_heartbeat_file(const std::filesystem::path& path, Logger& log) {
  if (auto st = write_file(path, kDefaultHeartbeat, 0644); !st) {
    log.warn("failed to create default HEARTBEAT.md", {{"error", st.error()}});
    return;
  }
  log.info("default HEARTBEAT.md created", {{"path", path.string()}});
}

void run_heartbeat(Agent& agent, const Context& ctx) {
  Logger& log = agent.logger();
  const std::filesystem::path path = agent.settings().data_dir / kHeartbeatFile;
  auto content = read_file(path);
  if (!content) {
    // Only a missing file is replaced; after another read error the owner's file is left as it is,
    // not overwritten.
    if (content.error().code() == Errc::kNotFound) ensure_heartbeat_file(path, log);
    return;
  }
  const std::string checklist(trim_space(*content));
  if (checklist.empty() || checklist == kTitleLine) return;

  log.info("heartbeat check starting");
  const Time now = agent.clock().now();
  Message message;
  message.id = internal_message_id("heartbeat", now);
  message.source = std::string(kSourceSystem);
  message.chat_id = std::string(kHeartbeatChat);
  message.user_id = "system";
  message.user_name = "Heartbeat";
  message.text = fmt::format(kHeartbeatPrompt, checklist);
  message.timestamp = now;

  auto reply = agent.handle_message(ctx, message, {});
  if (!reply) {
    log.warn("heartbeat check failed", {{"error", reply.error()}});
    return;
  }
  const std::string text(trim_space(reply->text));
  log.info("heartbeat check completed", {{"response_len", static_cast<int64_t>(text.size())}});
  // The marker counts anywhere in the reply and in any letter case: "All fine: heartbeat_ok"
  // raises no alert.
  if (contains(to_upper(text), kHeartbeatOk)) {
    log.info("heartbeat OK — all clear");
    return;
  }
  if (text.empty()) return;
  // Only the pushed text is cut; alert_len below logs the length of the whole reply.
  const std::string alert = truncate_bytes(text, kAlertBytes);
  agent.send_to_streaming(ctx, std::string(kHeartbeatChat), std::string(kEventHeartbeatAlert), alert);
  log.warn("heartbeat alert sent", {{"alert_len", static_cast<int64_t>(text.size())}});
}

void install_heartbeat(Agent& agent) {
  agent.set_timer_job(TimerJob::kHeartbeat, [&agent](const Context& ctx) { run_heartbeat(agent, ctx); });
}

}  // namespace zuvo::agent
