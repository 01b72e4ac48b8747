// Agent, part 2 of 5: the run loop (gateways started and stopped, the timer jobs, the shut-down).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "agent/agent.h"
#include "agent/request_context.h"
#include "agent/pipeline/question_memory.h"
#include "agent/stored_once.h"
#include "base/crash_guard.h"
#include "core/identity/identity.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_patrol.h"

namespace zuvo::agent {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr Duration kMaintenanceInterval = minutes(30);
constexpr Duration kStatusInterval = seconds(30);
constexpr Duration kLearningInterval = minutes(10);
constexpr Duration kLearningIdle = minutes(10);
constexpr Duration kScheduledInterval = seconds(30);
constexpr Duration kDefaultPatrolInterval = seconds(60);
constexpr Duration kHeartbeatInterval = minutes(10);
constexpr Duration kAliveInterval = minutes(5);
constexpr Duration kConsolidationInterval = hours(1);
// A message thread idle this long ends; a person's messages minutes apart still find theirs.
constexpr std::chrono::milliseconds kMessageWorkerIdle = minutes(15);
constexpr int kDefaultConsolidationHour = 3;

constexpr std::string_view kStatsFile = "llm_stats.json";
constexpr std::string_view kWhyReplayedTooOften = "message not handled: handed over too often";
// What the chat hears, and the history keeps as the answer, of a message whose handling ended the
// program at every start it was handed over to.
constexpr std::string_view kNotAnsweredReply =
    "⚠️ 这条消息没能得到回答：程序每次处理它时都意外中断了，已不再重试。请换一种说法再发一次。";
// The stored reply of such a message takes its question's id with this suffix: a start that
// stored it but not its record's removal finds it instead of storing it twice.
constexpr std::string_view kNotAnsweredIdSuffix = "-unanswered";
// A channel whose start failed (its platform down, a connection refused) is started again with
// growing pauses for as long as the program runs; one that ran this long before it failed starts
// over from the first pause.
constexpr Duration kRestartFirstPause = seconds(1);
constexpr Duration kRestartMaxPause = minutes(5);

// Progress lines for the person at the console.
void run_loop_print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string banner_rule() {
  std::string rule;
  for (int i = 0; i < 47; ++i) rule += "═";
  return rule;
}

int local_hour(Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_hour;
}

}  // namespace

std::string_view timer_job_name(TimerJob job) {
  switch (job) {
    case TimerJob::kMaintenance: return "maintenance";
    case TimerJob::kWriteStatus: return "writeStatus";
    case TimerJob::kAutonomousLearning: return "autonomousLearning";
    case TimerJob::kScheduledTasks: return "scheduledTasks";
    case TimerJob::kTaskPatrol: return "taskPatrol";
    case TimerJob::kHeartbeat: return "heartbeat";
    case TimerJob::kAliveLoop: return "aliveLoop";
    case TimerJob::kConsolidation: return "consolidation";
  }
  return "unknown";
}

DailyConsolidationGate::DailyConsolidationGate(int configured_hour)
    : hour_(configured_hour < 1 ? kDefaultConsolidationHour : configured_hour) {}

bool DailyConsolidationGate::on_tick(int local_hour) {
  if (local_hour == 0) done_today_ = false;
  if (local_hour != hour_ || done_today_) return false;
  done_today_ = true;
  return true;
}

void Agent::install_builtin_jobs() {
  set_timer_job(TimerJob::kMaintenance, [this](const Context& ctx) {
    if (!components_.memory) return;
    if (auto st = components_.memory->run_maintenance(ctx); !st) {
      log_.warn("maintenance error", {{"error", st.error()}});
    }
  });
  set_timer_job(TimerJob::kTaskPatrol, [this](const Context& ctx) {
    if (components_.patrol) components_.patrol->check(ctx);
  });
  set_timer_job(TimerJob::kConsolidation, [this](const Context& ctx) {
    if (!components_.memory) return;
    auto result = components_.memory->run_consolidation(ctx);
    if (!result) {
      log_.warn("consolidation failed", {{"error", result.error()}});
      return;
    }
    log_.info("consolidation completed", {{"merged", result->episodes_merged},
                                          {"triples", result->triples_created},
                                          {"errors", result->errors}});
  });
}

Status Agent::run(const Context& ctx) {
  std::vector<std::shared_ptr<Gateway>> gateways;
  {
    std::unique_lock lock(mu_);
    if (running_) return fail("agent already running", Errc::kInvalidArgument);
    start_time_ = clock_.now();
    // Everything a gateway task or a hot start reads exists before the first task starts.
    InboundQueue::StoredCheck stored;
    if (auto memory = components_.memory) {
      stored = [memory](const Context& c, const Message& m) { return stored_in_chat(c, *memory, m.chat_id, m.record_id); };
    }
    inbound_ = std::make_unique<InboundQueue>(kInboundQueueCapacity, log_, components_.pending, std::move(stored),
                                              components_.answered_notices);
    inbound_->track_answers();
    inbound_->use_sends_context(sends_);
    gateway_tasks_ = std::make_unique<TaskGroup>(ctx, log_);
    timer_tasks_ = std::make_unique<TaskGroup>(ctx, log_);
    work_ = std::make_unique<TaskGroup>(ctx, log_);
    message_workers_ = std::make_unique<net::WorkerPool>(
        net::WorkerPool::Options{.max_threads = settings_.max_concurrency < 1 ? 1 : settings_.max_concurrency,
                                 .idle_exit = kMessageWorkerIdle},
        log_);
    run_ctx_ = ctx;
    running_ = true;
    gateways = gateways_;
  }
  const std::string name = components_.identity ? components_.identity->name() : "";
  log_.info("agent starting", {{"name", name},
                               {"tier", settings_.tier},
                               {"tier_name", settings_.tier_name},
                               {"gateways", static_cast<int64_t>(gateways.size())}});

  // What the last run took in but never stored comes first. Taken over before any gateway runs, so
  // that none of this run's messages is among them.
  if (components_.pending) {
    std::vector<PendingMessages::Entry> left = components_.pending->take_over();
    if (!left.empty()) {
      gateway_tasks_->spawn("pending messages",
                            [this, ctx, left = std::move(left)](const Context&) { replay_pending(ctx, left); });
    }
  }
  run_loop_print(fmt::format("[agent] starting {} gateway(s)...\n", gateways.size()));
  for (const auto& gateway : gateways) launch_gateway(gateway, ctx, *inbound_, false);

  const Duration patrol_interval =
      components_.patrol ? components_.patrol->patrol_interval() : kDefaultPatrolInterval;
  const TimerSpec timers[] = {
      {TimerJob::kMaintenance, kMaintenanceInterval}, {TimerJob::kWriteStatus, kStatusInterval},
      {TimerJob::kAutonomousLearning, kLearningInterval}, {TimerJob::kScheduledTasks, kScheduledInterval},
      {TimerJob::kTaskPatrol, patrol_interval}, {TimerJob::kHeartbeat, kHeartbeatInterval},
      {TimerJob::kAliveLoop, kAliveInterval}, {TimerJob::kConsolidation, kConsolidationInterval},
  };
  for (const TimerSpec& spec : timers) {
    timer_tasks_->spawn(fmt::format("timer {}", timer_job_name(spec.job)),
                        [this, spec](const Context& timer_ctx) { run_timer(timer_ctx, spec); });
  }

  {
    std::unique_lock lock(mu_);
    last_msg_time_ = clock_.now();
  }
  const std::string rule = banner_rule();
  run_loop_print(fmt::format("\n{}\n  🐱 ZUVOLANT is READY — waiting for messages\n{}\n\n", rule, rule));
  log_.info("agent ready", {{"zuvo_id", components_.identity ? components_.identity->zuvo_id() : ""}});

  // The loop only dispatches: anything longer than copying a message runs on another task.
  while (auto message = inbound_->pop(ctx)) {
    if (ctx.done()) {  // once the end is seen, queued messages are left for the next start
      leave_for_next_start(*message);
      break;
    }
    {
      std::unique_lock lock(mu_);
      last_msg_time_ = clock_.now();
    }
    // A concurrency slot before the worker starts: messages beyond the limit wait in the queue
    // (whose senders hear when it is full), not each on a thread of its own.
    if (!sem_.acquire(ctx)) {
      leave_for_next_start(*message);
      break;
    }
    // A slot freed just as the run ended is no licence to start: the end wins.
    if (ctx.done()) {
      sem_.release();
      leave_for_next_start(*message);
      break;
    }
    auto task = [this, copy = *message, root = work_->context()] {
      struct Slot {
        Semaphore& sem;
        ~Slot() { sem.release(); }
      } slot{sem_};
      run_guarded("processMessage", [&] { process_message(root, copy); }, log_);
    };
    if (!message_workers_->post(std::move(task))) {
      sem_.release();
      leave_for_next_start(*message);
    }
  }
  shut_down();
  return ok();
}

void Agent::launch_gateway(const std::shared_ptr<Gateway>& gateway, const Context& run_ctx, InboundQueue& inbound,
                           bool hot) {
  const std::string name = gateway->name();
  const bool spawned = gateway_tasks_->spawn(
      "gateway " + name, [this, gateway, name, run_ctx, &inbound, hot](const Context&) {
        if (hot) {
          log_.info("hot-starting gateway", {{"name", name}});
          run_loop_print(fmt::format("[gateway] 🔥 hot-starting: {}\n", name));
        } else {
          log_.info("gateway goroutine starting", {{"name", name}});
        }
        Duration pause = kRestartFirstPause;
        for (;;) {
          const Time began = clock_.now();
          const Status st = gateway->start(run_ctx, inbound);
          if (st || run_ctx.done()) break;
          log_.error(hot ? "hot-started gateway error" : "gateway error", {{"gateway", name}, {"error", st.error()}});
          run_loop_print(fmt::format("[gateway] ❌ {} FAILED: {}\n", name, st.error().text()));
          if (clock_.now() - began >= kRestartMaxPause) pause = kRestartFirstPause;
          log_.info("gateway started again after a pause",
                    {{"gateway", name}, {"pause_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()}});
          if (!clock_.sleep_for(run_ctx, pause)) break;
          pause = std::min(pause * 2, kRestartMaxPause);
        }
      });
  if (!spawned || hot) return;
  log_.info("gateway started", {{"name", name}});
  run_loop_print(fmt::format("[agent] ✅ gateway launched: {}\n", name));
}

Status Agent::hot_start_gateway(std::shared_ptr<Gateway> gateway) {
  Context run_ctx = Context::background();
  {
    std::unique_lock lock(mu_);
    if (!running_) return fail("agent not running yet", Errc::kClosed);
    const std::string name = gateway->name();
    for (const auto& registered : gateways_) {
      if (registered->name() == name) return failf(Errc::kInvalidArgument, "gateway {} already active", name);
    }
    gateways_.push_back(gateway);
    run_ctx = run_ctx_;
  }
  launch_gateway(gateway, run_ctx, *inbound_, true);
  return ok();
}

void Agent::run_timer(const Context& ctx, TimerSpec spec) {
  DailyConsolidationGate gate(settings_.consolidation_hour);
  Time next = clock_.now() + spec.interval;
  while (clock_.sleep_until(ctx, next)) {
    on_tick(spec.job, gate);
    // Ticks missed while a tick was handled are dropped, as a ticker does.
    const Time now = clock_.now();
    do {
      next += spec.interval;
    } while (next <= now);
  }
}

void Agent::on_tick(TimerJob job, DailyConsolidationGate& gate) {
  switch (job) {
    case TimerJob::kAutonomousLearning: {
      const Time now = clock_.now();
      std::shared_lock lock(mu_);
      if (now - last_msg_time_ < kLearningIdle) return;
      break;
    }
    case TimerJob::kConsolidation: {
      if (!gate.on_tick(local_hour(clock_.now()))) return;
      log_.info("sleep consolidation triggered", {{"hour", gate.hour()}});
      break;
    }
    default:
      break;
  }
  start_job(job);
}

void Agent::start_job(TimerJob job) {
  const JobFn& fn = jobs_[static_cast<std::size_t>(job)];
  if (!fn) return;
  // The nightly consolidation must not be cut short by the run context ending.
  const bool detached = job == TimerJob::kConsolidation;
  work_->spawn(std::string(timer_job_name(job)),
               [fn, detached](const Context& ctx) { fn(detached ? Context::background() : ctx); });
}

void Agent::shut_down() {
  log_.info("agent shutting down");
  run_loop_print("\n[shutdown] ZUVOLANT shutting down gracefully...\n");
  inbound_->close();
  while (auto message = inbound_->try_pop()) leave_for_next_start(*message);
  // Trial runs of new scheduled tasks use this agent: the waiting ones are dropped and the running
  // ones cancelled and joined before anything they use goes away.
  if (components_.coordinator) components_.coordinator->close();
  if (services_.sandbox) {
    log_.info("stopping all dev servers");
    run_loop_print("[shutdown] stopping dev servers...\n");
    services_.sandbox->stop_all_servers();
  }
  if (const auto& router = components_.router) {
    if (router->has_quota_manager()) {
      if (auto st = router->save_quotas(); !st) {
        log_.warn("failed to save daily quotas on shutdown", {{"error", st.error()}});
      }
    }
    if (router->has_stats()) {
      if (auto st = router->save_stats(settings_.data_dir / kStatsFile); !st) {
        log_.warn("failed to save llm stats on shutdown", {{"error", st.error()}});
      }
    }
  }
  // Bounded wait for the timers, the work still running and the gateways, in that order; the
  // memory closes only then (running work still records its messages).
  const auto bound = stop_bound();
  const auto deadline = bound - kStopStepGrace * static_cast<int>(stop_steps_.size());
  // The channels stay open for the notices of what the stop cuts, for as long as that may take.
  inbound_->answers_end_by(bound);
  const auto left = [&] {
    const auto d = deadline - std::chrono::steady_clock::now();
    return d < Duration::zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(d);
  };
  timer_tasks_->close(left());
  if (!work_->close(left())) log_.warn("work still running after shutdown wait", {{"count", work_->running()}});
  if (!message_workers_->shutdown(left())) {
    log_.warn("work still running after shutdown wait", {{"count", message_workers_->busy()}});
  }
  for (const auto& step : stop_steps_) step(left());
  // Every interrupted message has told its chat: channels may close their connections now.
  inbound_->answers_ended();
  gateway_tasks_->close(left());
  // Messages a gateway handed over while the run ended.
  while (auto message = inbound_->try_pop()) leave_for_next_start(*message);
  if (components_.memory) (void)components_.memory->close();
}

std::chrono::steady_clock::time_point Agent::stop_bound() {
  std::lock_guard lock(stop_bound_mu_);
  if (!stop_bound_) {
    stop_bound_ = std::chrono::steady_clock::now() + settings_.shutdown_wait +
                  kStopStepGrace * static_cast<int>(stop_steps_.size());
    // Every send still held then is given up: the stop keeps its bound whatever a platform does.
    sends_bound_ = Context::background().with_deadline(*stop_bound_);
    sends_cut_.emplace(sends_bound_->stop_token(), [sends = sends_] { sends.cancel(); });
  }
  return *stop_bound_;
}

Context Agent::stop_notice_context(const Context& base) { return base.with_deadline(stop_bound()); }

void Agent::log_stop_notice_failure(std::string_view gateway, const std::string& chat_id, const Error& error,
                                    const Context& notice_ctx) const {
  if (notice_ctx.done()) {
    log_.warn("stop notice given up", {{"gateway", gateway}, {"chat_id", chat_id}, {"error", error},
                                       {"reason", "not sent within the stop's bound"}});
    return;
  }
  if (error.is(Errc::kClosed)) {
    // The platform's connection went away with the notice: it may never have arrived.
    log_.warn("stop notice lost: the connection closed", {{"gateway", gateway}, {"chat_id", chat_id}, {"error", error}});
    return;
  }
  log_.warn("send response error", {{"gateway", gateway}, {"error", error}});
}

void Agent::set_aside_unhandled(const Message& message, std::string_view why) {
  if (components_.pending && components_.pending->withdrawn(message)) return;  // deleted by the owner
  log_.warn(why, {{"id", message.id}, {"source", message.source}, {"chat_id", message.chat_id}});
  if (const auto memory = question_memory(components_.memory, components_.pending, message)) {
    // Under its record id: a message stored before it was handed over again is found, not stored
    // a second time.
    if (auto st = store_question_once(*memory, message, message.text); !st) {
      // Its pending record stays: the next run hands it over again.
      log_store_failure(log_, components_.pending.get(), message, "failed to record an unhandled message",
                        {{"id", message.id}, {"error", st.error()}});
      return;
    }
    settle_pending(message);
  }
}

void Agent::give_up_replaying(const Context& ctx, const Message& message) {
  log_.warn(kWhyReplayedTooOften, {{"id", message.id}, {"source", message.source}, {"chat_id", message.chat_id}});
  const auto memory = question_memory(components_.memory, components_.pending, message);
  if (!memory) return;
  const std::string reply_id = message.record_id.empty() ? std::string() : message.record_id + std::string(kNotAnsweredIdSuffix);
  Status st = store_question_once(*memory, message, message.text);
  if (st) {
    st = store_once(*memory, {.role = "assistant",
                              .content = std::string(kNotAnsweredReply),
                              .source = message.source,
                              .chat_id = message.chat_id,
                              .id = reply_id});
  }
  if (!st) {
    // Its pending record stays: the next run tries again (it is not handed over to the model).
    log_store_failure(log_, components_.pending.get(), message, "failed to record an unhandled message", {{"id", message.id}, {"error", st.error()}});
    return;
  }
  const std::shared_ptr<Gateway> gateway = gateway_named(message.source);
  if (!gateway) return settle_pending(message);
  // Its record says from now on that the reply is to be sent (a crash or a stop sends it again).
  if (components_.pending) components_.pending->answering(message, std::string(kNotAnsweredReply), reply_id);
  send_answer(ctx, message, gateway, with_request_ids(sends_, message), reply_id, std::string(kNotAnsweredReply));
}

void Agent::leave_for_next_start(const Message& message) {
  if (!components_.pending || message.pending_key.empty()) return set_aside_unhandled(message);
  log_.info("message kept for the next start: shutting down", {{"id", message.id}, {"chat_id", message.chat_id}});
}

void Agent::settle_pending(const Message& message) {
  if (components_.pending && !message.pending_key.empty()) components_.pending->settle(message.pending_key);
}

void Agent::replay_pending(const Context& ctx, const std::vector<PendingMessages::Entry>& left) {
  log_.warn("messages left pending by the last run", {{"count", static_cast<int64_t>(left.size())}});
  // Answers to send again join their chats' lines before the questions are handed over: a newer
  // answer of a chat goes after them, and their retries hold up no one.
  for (const PendingMessages::Entry& entry : left) {
    if (!entry.answered || !store_answered(entry) || entry.answered->unsent.empty()) continue;
    const PendingMessages::Answered& sends = *entry.answered;
    // Its mark says truly why it comes again: never tried, every try failed before reaching the
    // chat, a try failed, or a stop or a crash may have cut its send.
    const KeptBecause because = sends.send_waiting      ? KeptBecause::kInLine
                                : sends.send_not_taken  ? KeptBecause::kNotTaken
                                : !sends.send_failed.empty() ? KeptBecause::kSendFailed
                                                             : KeptBecause::kCutByStop;
    keep_answer(KeptAnswer{.message = entry.message,
                           .answer_id = sends.answer_id,
                           .text = sends.unsent,
                           .because = because,
                           .failure = sends.send_failed,
                           .from_last_run = true,
                           .unconfirmed_tries = sends.unconfirmed_sends});
  }
  for (const PendingMessages::Entry& entry : left) {
    if (entry.answered) continue;
    if (entry.replays >= PendingMessages::kMaxReplays) {
      give_up_replaying(ctx, entry.message);
      continue;
    }
    log_.info("handing over a pending message again",
              {{"id", entry.message.id}, {"source", entry.message.source}, {"chat_id", entry.message.chat_id}});
    // A refused push (the run ended) keeps the record for the next run.
    if (!inbound_->push(ctx, entry.message)) return;
  }
}

std::shared_ptr<Gateway> Agent::gateway_named(const std::string& name) const {
  for (const auto& gateway : gateways()) {
    if (gateway->name() == name) return gateway;
  }
  return nullptr;
}

bool Agent::store_answered(const PendingMessages::Entry& entry) {
  const Message& message = entry.message;
  const PendingMessages::Answered& left = *entry.answered;
  const auto memory = question_memory(components_.memory, components_.pending, message);
  if (!memory) return false;
  log_.info("storing a message answered by the last run",
            {{"id", message.id}, {"source", message.source}, {"chat_id", message.chat_id}});
  Status st = ok();
  if (!left.question_stored) st = store_question_once(*memory, message, left.question);
  // An answer the owner deleted is neither stored again nor sent.
  if (answer_withdrawn(components_.pending.get(), left.answer_id)) {
    if (!st) {
      log_store_failure(log_, components_.pending.get(), message, "message answered by the last run still not stored",
                        {{"id", message.id}, {"error", st.error()}});
      return false;
    }
    settle_pending(message);
    return false;
  }
  if (st && !left.answer.empty()) {
    st = store_once(*memory, {.role = "assistant",
                              .content = left.answer,
                              .source = message.source,
                              .chat_id = message.chat_id,
                              .id = left.answer_id,
                              .created_at = left.answered_at});
  }
  if (!st) {
    // Still not stored: its record stays for the start after this one.
    log_store_failure(log_, components_.pending.get(), message, "message answered by the last run still not stored",
                      {{"id", message.id}, {"error", st.error()}});
    return false;
  }
  if (left.unsent.empty()) settle_pending(message);
  return true;
}

}  // namespace zuvo::agent
