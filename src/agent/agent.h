// The agent: the one object every channel, job and tool reaches. It holds the components built at
// start-up, the registered gateways and tools, and runs the main loop: run() starts every gateway,
// takes inbound messages from one queue of 32, hands each to a message worker on a task of its own,
// and drives eight periodic background jobs from timers on the injected clock until the run
// context ends; then it shuts its resources down in a fixed order and waits a bounded time for the
// work still running. It also gives read-only views of itself: the status snapshot and the data the
// persona's prompt template is filled with.
//
// Life cycle: construct → attach_services / set_message_handler / set_timer_job / add_gateway /
// set_tools (the start command, before run) → run(ctx) on one thread → run returns after the
// context ended. Every worker, timer job and gateway task belongs to a task group the agent owns;
// the destructor cancels and joins them, so none outlives the agent.
//
// Thread-safety: after run() started, every public method may be called from any thread. `mu_`
// guards the gateway list, the tools, the adopted model entry point, the start and last-message
// times and the run state. Walks over the gateway list copy it under the lock and call gateways
// without holding it. The components and attached services guard themselves.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_status.h"
#include "agent/ports/emotion_advisor.h"
#include "agent/gateway.h"
#include "agent/hardware_facts.h"
#include "agent/kept_answer_lines.h"
#include "agent/ports/memory_service.h"
#include "agent/message.h"
#include "agent/pending_messages.h"
#include "agent/ports/model_router.h"
#include "agent/ports/sandbox_service.h"
#include "agent/ports/search_services.h"
#include "agent/ports/skill_library.h"
#include "agent/stream_events.h"
#include "agent/ports/tool_executor.h"
#include "agent/question_copies.h"
#include "agent/question_gate.h"
#include "agent/stored_ids.h"
#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/semaphore.h"
#include "base/task_group.h"
#include "llm/provider.h"
#include "net/worker_pool.h"

namespace zuvo::config {
struct AppConfig;
}  // namespace zuvo::config

namespace zuvo::genome {
class GeneRegistry;
}
namespace zuvo::market {
class Marketplace;
}
namespace zuvo::security {
class SecurityNamespace;
}

namespace zuvo::core {
class ContactManager;
class GrowthTracker;
class Identity;
struct PromptData;
class TaskCoordinator;
class TaskPatrol;
class TaskTracker;
}  // namespace zuvo::core

namespace zuvo::agent {

// The settings the agent takes from the configuration, the capability tier and the probe.
struct AgentSettings {
  std::filesystem::path data_dir{};  // usage statistics and the experience log live here
  std::string workspace_dir{};       // shown in the persona prompt
  std::string llm_model{};           // the `model` setting of the llm section; may be empty
  std::string llm_provider{};        // the `provider` setting of the llm section (its kind); may be empty
  int consolidation_hour = 3;      // local hour of the nightly consolidation; below 1 means 3
  int tier = 0;
  std::string tier_name{};
  std::string tier_emoji{};
  std::vector<std::string> tier_features{};
  int max_concurrency = 1;  // user messages handled at once; below 1 means 1
  HardwareFacts hardware{};  // the facts of `hw_profile` the runtime reads
  std::shared_ptr<const evolution::HardwareProfile> hw_profile{};  // this start's probe; may be null
  std::shared_ptr<const config::AppConfig> config{};  // the configuration the agent was built with; may be null
  std::string startup_report{};  // what changed since the previous start
  // How long shut-down waits for workers, jobs and gateways still running.
  Duration shutdown_wait = std::chrono::seconds(5);
  // How long a kept answer whose send the platform took without confirming it in time waits before
  // it is sent again (a slow server has most likely carried it out).
  Duration unconfirmed_send_pause = std::chrono::minutes(1);
};

// The components built with the agent. Each may be null except `memory` in a running system.
struct AgentComponents {
  std::shared_ptr<core::Identity> identity{};
  std::shared_ptr<llm::Provider> llm{};  // the model entry point when one was built directly
  std::shared_ptr<ModelRouter> router{};
  std::shared_ptr<MemoryService> memory{};
  std::shared_ptr<SkillLibrary> skills{};
  std::shared_ptr<core::TaskTracker> tasks{};
  std::shared_ptr<core::GrowthTracker> growth{};
  std::shared_ptr<core::TaskPatrol> patrol{};
  std::shared_ptr<core::TaskCoordinator> coordinator{};
  // Inbound messages kept on disk until they are stored; handed over again at the next run.
  std::shared_ptr<PendingMessages> pending{};
  // Platform messages the channels answered by themselves, so a copy delivered again is not.
  std::shared_ptr<StoredIds> answered_notices{};
};

// The services the start command builds after the agent and attaches before run(). Each may be
// null. The gene registry, marketplace and security namespace are only held: the web console gets
// them through the composition root.
struct AttachedServices {
  std::shared_ptr<SandboxService> sandbox{};
  std::shared_ptr<core::ContactManager> contacts{};
  SearchServices reach{};
  std::shared_ptr<EmotionAdvisor> eq{};
  std::shared_ptr<genome::GeneRegistry> genome{};
  std::shared_ptr<market::Marketplace> market{};
  std::shared_ptr<security::SecurityNamespace> security{};
  // Hides the program's secrets in a text the owner is shown, as the log hides them in its lines:
  // an error answer quotes a service's words, which may carry a key or an address's password.
  // Empty: the text is shown as it is.
  std::function<std::string(std::string_view text)> hide_secrets{};
  // Gathers the program's secrets: a text that may hold the owner's words or a stored text is cut
  // only through the cuts of base/named_cut.h with it. Empty: cut as it is.
  SecretsSource secrets{};
};

// `text` with the program's secrets hidden by `services.hide_secrets` (as it is without one). A
// text is hidden whole, before any cut of it.
std::string secrets_hidden_text(const AttachedServices& services, std::string_view text);

// The periodic jobs, in the order their timers start.
enum class TimerJob {
  kMaintenance,         // every 30 minutes: compress old messages into episodes
  kWriteStatus,         // every 30 seconds: write the status record
  kAutonomousLearning,  // every 10 minutes, only after 10 quiet minutes
  kScheduledTasks,      // every 30 seconds: start the due scheduled tasks
  kTaskPatrol,          // at the patrol's interval: one patrol pass
  kHeartbeat,           // every 10 minutes: the heartbeat check
  kAliveLoop,           // every 5 minutes: the alive loop
  kConsolidation,       // looked at hourly, run once a day at the configured hour
};
inline constexpr int kTimerJobCount = 8;

// What a step of the stop may take beyond the shut-down wait left to it (Agent::add_stop_step).
inline constexpr Duration kStopStepGrace = std::chrono::seconds(3);

// The job's name as crash reports show it ("maintenance", "writeStatus", ...).
std::string_view timer_job_name(TimerJob job);

// A timer job. It gets the run context (the consolidation a background context).
using JobFn = std::function<void(const Context& ctx)>;

// Answers one message end to end; `on_event` may be empty (nothing is streamed).
using MessageHandler =
    std::function<Result<Response>(const Context& ctx, const Message& message, const StreamCallback& on_event)>;

// The daily rule of the nightly consolidation. On each hourly tick: local hour 0 clears the day's
// flag; the configured hour (below 1 means 3) with the flag clear starts the job and sets the flag.
// So the job runs at most once per local day; an hour above 23 never matches. Not thread-safe: one
// timer owns it.
class DailyConsolidationGate {
 public:
  explicit DailyConsolidationGate(int configured_hour);
  // True when the tick at `local_hour` starts the consolidation.
  bool on_tick(int local_hour);
  int hour() const { return hour_; }

 private:
  int hour_;
  bool done_today_ = false;
};

class Agent {
 public:
  Agent(AgentSettings settings, AgentComponents components, Clock& clock, Logger& logger);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- set-up (REQUIRES: run() not started) ----

  void attach_services(AttachedServices services);
  // Installs the message pipeline that handle_message runs.
  void set_message_handler(MessageHandler handler);
  // Replaces the job a timer runs. Maintenance, patrol and consolidation have built-in jobs over
  // the memory and the patrol; the other timers do nothing until a job is installed.
  void set_timer_job(TimerJob job, JobFn fn);
  // Adds a step of the stop: steps run in order once the messages being answered have ended and
  // before the channels close, with what is left of the shut-down wait, so that internal runs the
  // stop cuts still tell their chats. A step may take kStopStepGrace beyond what it was left, to
  // cut what still runs then and let it tell its chat; the channels stay open that long.
  void add_stop_step(std::function<void(Duration left)> step);

  // Appends the gateway; no check of names. Registration order is the order of every walk.
  void add_gateway(std::shared_ptr<Gateway> gateway);
  // Stores the tools offered to the model and logs their names.
  void set_tools(std::shared_ptr<ToolExecutor> tools);

  // ---- running ----

  // Runs until `ctx` ends, then shuts down. Call once.
  Status run(const Context& ctx);
  // Adds and starts one gateway while the agent runs: "agent not running yet" before run(),
  // "gateway <name> already active" when a registered gateway has the same name. Does not wait for
  // the gateway's start. After shut-down the gateway is registered but not started.
  Status hot_start_gateway(std::shared_ptr<Gateway> gateway);
  // The model entry point: the one set at construction, else the router once it has a provider
  // (adopted once), else null.
  std::shared_ptr<llm::Provider> model();
  // The model entry point as the work for `question` reaches it: no request is sent once the owner
  // deleted the question (QuestionGate). Null when there is no model.
  std::shared_ptr<llm::Provider> model_for(const Message& question);
  // Where the work for a question runs: its context ends when the owner deletes the question.
  QuestionGate& question_gate() const { return *questions_; }
  // The copies made from the owner's messages, which every delete walks (set up keepers before run).
  QuestionCopies& question_copies() const { return *copies_; }
  // The same list, for those that may outlive the agent (a console route ending a delete).
  std::weak_ptr<QuestionCopies> question_copies_handle() const { return copies_; }
  // Answers one message through the installed pipeline, with the message's chat id and contact id
  // in the request context. Internal jobs call it directly (no concurrency slot, no delivery). A
  // handling whose question the owner deletes meanwhile ends as a stop ends it.
  Result<Response> handle_message(const Context& ctx, const Message& message, const StreamCallback& on_event);
  // Sends one event to every open chat ("*") of every streaming gateway, in registration order;
  // errors are ignored and gateways that do not stream get nothing.
  void broadcast_to_all(const Context& ctx, const std::string& event_type, const std::string& content);
  // The same for one chat.
  void send_to_streaming(const Context& ctx, const std::string& chat_id, const std::string& event_type,
                         const std::string& content);
  memory::MemoryStats get_memory_stats(const Context& ctx);
  // The message is stored (or answered): its pending record, if any, is no longer needed.
  void settle_pending(const Message& message);
  // While the message is handled: its question (as it was to be stored), or its answer (to be
  // stored under `answer_id`), could not be stored. Its pending record then keeps it until both are
  // stored (message worker, next start).
  void note_unstored_question(const Message& message, std::string question, Error why);
  void note_unstored_answer(const Message& message, std::string answer, std::string answer_id, Error why);
  // The time since the newest inbound message (since the start of run() before the first one).
  Duration idle_duration() const;
  // Sets the last-message time to now, as an inbound message does (the idle greeting uses it so
  // that pages connecting right after do not greet again).
  void mark_active();

  // A snapshot for the console and the status record; nothing is cached.
  AgentStatus status();
  // The values the persona's prompt template is filled with, gathered afresh on every call.
  core::PromptData build_prompt_data();

  std::vector<std::shared_ptr<Gateway>> gateways() const;
  // The registered gateway named `name` (the first one), or null.
  std::shared_ptr<Gateway> gateway_named(const std::string& name) const;
  std::shared_ptr<ToolExecutor> tools() const;
  // The hardware profile of this start, unchanged; null when the agent was built without one.
  const std::shared_ptr<const evolution::HardwareProfile>& hw_profile() const { return settings_.hw_profile; }
  // The configuration the agent was built with, unchanged; null when built without one.
  const std::shared_ptr<const config::AppConfig>& config() const { return settings_.config; }
  const AgentSettings& settings() const { return settings_; }
  const AgentComponents& components() const { return components_; }
  const AttachedServices& services() const { return services_; }
  // `base` with the stop's bound as its deadline, for the notices that tell a chat its message or
  // run was cut by the stop: however long a platform holds such a send, it ends by the bound the
  // stop announced (its shut-down wait and every step's grace), and the stop with it. The bound is
  // fixed by the first call after the run began to end (or by the stop itself).
  Context stop_notice_context(const Context& base);
  // What every send to a chat runs under: cancelled at the stop's bound.
  const Context& sends_context() const { return sends_; }
  // Logs a stop notice that was not sent: "stop notice given up" at warning level when the stop's
  // bound ended it, "send response error" otherwise.
  void log_stop_notice_failure(std::string_view gateway, const std::string& chat_id, const Error& error,
                               const Context& notice_ctx) const;
  // A context for internal work that the end of the run loop must not cut short (scheduled runs,
  // resumes, retries); it ends when the agent is destroyed, so no such work outlives the agent.
  const Context& detached_context() const { return detached_ctx_; }
  Clock& clock() const { return clock_; }
  Logger& logger() const { return log_; }

 private:
  struct TimerSpec {
    TimerJob job;
    Duration interval;
  };

  // The message worker: source gateway, stream relay, pipeline, delivery. REQUIRES: the caller
  // holds a concurrency slot (sem_) for the call.
  void process_message(const Context& root, const Message& message);
  void launch_gateway(const std::shared_ptr<Gateway>& gateway, const Context& run_ctx, InboundQueue& inbound,
                      bool hot);
  void run_timer(const Context& ctx, TimerSpec spec);
  // Evaluates the tick's guard and starts the job on a task of its own.
  void on_tick(TimerJob job, DailyConsolidationGate& gate);
  void start_job(TimerJob job);
  void shut_down();
  // The moment by which every wait of the stop ends: fixed when first asked for.
  std::chrono::steady_clock::time_point stop_bound();
  // A message taken from its sender that is not handled (the run ends first without a pending
  // record to keep it, or it was handed over too often): stored as the user's message under its
  // record id (so the chat's history keeps it once) and named in a warning that says why.
  void set_aside_unhandled(const Message& message, std::string_view why = kWhyShuttingDown);
  static constexpr std::string_view kWhyShuttingDown = "message not handled: shutting down";
  // A message whose handling began too often after a start, a crash ending each: stored with a
  // reply that tells the owner it could not be answered, and that reply sent to its chat as every
  // answer is (send_answer). `ctx` is the run's.
  void give_up_replaying(const Context& ctx, const Message& message);
  // Sends `text`, the answer to `message` stored under `answer_id`, to its chat through `source`:
  // after the chat's kept answers (it joins their line), kept and sent again when its send fails
  // outside a stop, left to the next start when the stop (`root` ended) cut it (the caller marked
  // its record answered with `text`); the message's pending record goes once it is sent.
  void send_answer(const Context& root, const Message& message, const std::shared_ptr<Gateway>& source,
                   const Context& reply_ctx, const std::string& answer_id, const std::string& text);
  // A message the run ends before it is answered: its pending record hands it over at the next
  // start, as after a crash; one without a record is set aside.
  void leave_for_next_start(const Message& message);
  // Hands the messages the last run left pending (`left`, oldest first) to the queue again; those
  // answered before stores what was left to store, without asking the model again.
  void replay_pending(const Context& ctx, const std::vector<PendingMessages::Entry>& left);
  // Stores what an answered message left to store; true when all of it is stored. Its record goes
  // then, unless its answer is still to be sent (resend_answer).
  bool store_answered(const PendingMessages::Entry& entry);
  // Kept answers (kept_answers.cpp). An answer to send again joins its chat's line; the line's
  // sender (a task of its own, one per chat) sends them in their order, marked as possibly repeated
  // and saying why, in rounds with growing pauses for as long as the run lasts (a channel that
  // connects after the start, or is down, or is started later); each record goes once its answer
  // is sent (or its message was deleted, or the platform refused it for good: the owner is told on
  // the console), and stays for the next start when the run ends first.
  void keep_answer(KeptAnswer answer);
  // An answer whose send failed outside a stop with `why`: kept and sent again marked (its record
  // says so), unless the platform refused it for good.
  void keep_failed_send(const Message& message, const std::string& answer_id, const std::string& text, const Error& why);
  // A new answer of a chat whose kept answers still wait: it joins their line (true) and goes after
  // them; false when the chat has none (it is sent at once).
  bool wait_behind_kept_answers(const Message& message, const std::string& answer_id, const std::string& text);
  void send_kept_answers(const Context& ctx, const std::string& line);
  // One try of the first answer of a line (what it learns is kept in `answer`); true when done with.
  bool try_kept_answer(const Context& ctx, KeptAnswer& answer, int tries);
  bool done_with_kept_answer(const KeptAnswer& answer, const std::shared_ptr<Gateway>& gateway);
  // Ends the retries of an answer the platform refused for good (or never confirmed): logged, and
  // the owner told on the console which chat, which answer and why.
  void give_up_kept_answer(const KeptAnswer& answer, const std::shared_ptr<Gateway>& gateway);
  // The run ends before the line's answers go: their records stay for the next start.
  void leave_kept_answers(const std::string& line);
  // The worker's end of a message that was answered: its pending record goes once the question is
  // stored, else it stays, and the owner hears (log and chat) that it could not be stored.
  void finish_pending(const Message& message, const std::shared_ptr<Gateway>& source, const Context& reply_ctx);
  // Ends the handling of a message the owner deleted meanwhile: nothing of it is kept.
  void drop_withdrawn(const Message& message);
  // The worker's end of a message whose handling the stop interrupted.
  void interrupted_by_stop(const Message& message, const std::shared_ptr<Gateway>& source, const Context& reply_ctx);
  void install_builtin_jobs();

  const AgentSettings settings_;
  const AgentComponents components_;
  // Told by the journal of each delete; shared with the work it watches, which may outlive a call.
  const std::shared_ptr<QuestionGate> questions_;
  // Walked by the journal after each delete, after the gate.
  const std::shared_ptr<QuestionCopies> copies_;
  AttachedServices services_;  // set before run(), read-only afterwards
  Clock& clock_;
  Logger& log_;
  Semaphore sem_;
  MessageHandler handler_;                  // set before run()
  std::array<JobFn, kTimerJobCount> jobs_;  // set before run()
  std::vector<std::function<void(Duration)>> stop_steps_;  // set before run()
  KeptAnswerLines kept_answers_;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Gateway>> gateways_;  // guarded by mu_
  std::shared_ptr<ToolExecutor> tools_;             // guarded by mu_
  std::shared_ptr<llm::Provider> llm_;              // guarded by mu_
  Time start_time_{};                               // guarded by mu_
  Time last_msg_time_{};                            // guarded by mu_
  Context run_ctx_ = Context::background();         // guarded by mu_; set once by run()
  bool running_ = false;                            // guarded by mu_; set once by run()
  const Context detached_ctx_ = Context::background().with_cancel();  // cancelled first by the destructor
  // Every send to a chat runs under it (answers, notices, the stream relay): cancelled at the stop's
  // bound, so that no platform holds a send, and the stop with it, beyond that bound.
  const Context sends_ = Context::background().with_cancel();
  std::mutex stop_bound_mu_;
  std::optional<std::chrono::steady_clock::time_point> stop_bound_;  // guarded by stop_bound_mu_
  std::optional<Context> sends_bound_;                                // guarded by stop_bound_mu_
  // Cancels sends_ when sends_bound_ ends; set with the bound.
  std::optional<std::stop_callback<std::function<void()>>> sends_cut_;  // guarded by stop_bound_mu_

  // Declared last: destroyed first, so their tasks end while everything they use still exists.
  std::unique_ptr<InboundQueue> inbound_;  // made by run() before any task starts
  std::unique_ptr<TaskGroup> gateway_tasks_;
  std::unique_ptr<TaskGroup> timer_tasks_;
  std::unique_ptr<TaskGroup> work_;  // timer jobs; its context is the one messages are handled in
  // The threads that handle messages, kept between messages (no thread is started per message);
  // at most one per concurrency slot.
  std::unique_ptr<net::WorkerPool> message_workers_;
};

}  // namespace zuvo::agent
