// TaskTracker: the record of every piece of work the agent does (instant tasks) and of the prompts
// it runs on a schedule (scheduled tasks), kept in tasks.json.
//
// Thread-safety: every method may be called from any thread. One reader-writer lock guards every
// record, instant and scheduled: changing operations hold it exclusively from the lookup to the
// return (the change callback and the arming of the save run inside that step), queries hold it
// shared and hand out copies. The file is written 500 ms after the last change of a burst by the
// state-file writer's timer, which reads the records under the shared lock; writes never overlap.
// flush() writes pending changes at once; close() (also run by the destructor) stops the timer and
// flushes. Neither may be called while holding the tracker's lock (there is no way to from outside).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "base/repeated_text.h"
#include "base/state_file_writer.h"
#include "core/tasks/scheduled_task.h"
#include "core/tasks/step_text_index.h"
#include "core/tasks/task.h"

namespace zuvo::core {

// The texts that describe a scheduled task, by name. Creating a task takes them as they are; an
// update replaces only the fields given non-empty.
struct ScheduledTaskText {
  std::string name{};
  std::string description{};
  std::string prompt{};
  std::string schedule{};
};

// One change of an instant task, as the change callback is told of it. It never carries the task's
// step list, so that telling of a change costs the same however many steps the task has: `task`
// holds every other field as it now stands (its `steps` is empty), `step_count` the number of
// steps, and `step` the step the change added or ended, when it was a step change. A task the owner
// deleted, or whose messages they deleted, left the tracker: `removed`, and `task` holds its id alone.
struct TaskChange {
  Task task;
  int64_t step_count = 0;
  std::optional<TaskStep> step;
  bool removed = false;
};

class TaskTracker {
 public:
  // Told of each change of an instant task right after it happened.
  using ChangeCallback = std::function<void(TaskChange)>;
  // Edits a stored scheduled task in place; returns true when the change must be saved.
  using ScheduledEdit = std::function<bool(ScheduledTask&)>;

  // Quiet period after the last change before the file is written, and the longest a task that
  // keeps changing (an answer of many tool calls) goes unsaved.
  static constexpr std::chrono::milliseconds kSaveDelay{500};
  static constexpr std::chrono::seconds kSaveCeiling{2};

  // An empty tracker held in memory only, keeping at most `max_keep` instant tasks (the agent
  // uses 200). The texts it keeps cut (the request, a step's arguments and result, the answer, the
  // note, the report's summary, a checkpoint's goal) show the secrets `secrets` gathers by their
  // names, named before the cut (base/named_cut.h), so no piece of one is kept or shown; so do the
  // texts it keeps whole (a report set whole, an error, a title, a scheduled task's name,
  // description and prompt).
  TaskTracker(int64_t max_keep, const Env& env, SecretsSource secrets = {});
  // The tracker kept in `path` (tasks.json), loaded from it. A file that exists but cannot be read
  // or parsed is renamed aside ("<path>.corrupt-YYYYMMDD-HHMMSS") so that no later save replaces
  // it; the tracker then starts empty. An empty path is the same as the constructor.
  // `program_started` is when this run of the program began (now when not given): a scheduled run
  // due before it was missed while the program was down and moves to its next time; one due since
  // then is kept due, however long the start took to load the file.
  static std::unique_ptr<TaskTracker> open(const std::filesystem::path& path, const Env& env, int64_t max_keep,
                                           SecretsSource secrets = {},
                                           std::optional<Time> program_started = std::nullopt);
  ~TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;

  // Replaces the change callback. It runs with the tracker's exclusive lock held, once per change
  // of an instant task and in the order of the changes: it must never call back into the tracker
  // (the lock is not re-entrant and the call would deadlock) and should return quickly (hand the
  // change on, encode nothing), since every other caller waits for it. Scheduled-task changes do
  // not call it.
  void set_on_change(ChangeCallback callback);

  // ---- instant tasks ----
  // Returns the new task's id. When more than max_keep tasks are held, the oldest is dropped.
  // With `id` (taken from the question, so that a question asked again after a stop or a crash
  // finds its task): the task held under it for the same chat and message starts again (running,
  // its earlier steps, result and error cleared) instead of a new one; when another task holds the
  // id, or it is empty, the new task gets a random one.
  std::string create_task(std::string_view source, std::string_view chat_id, std::string_view user_message,
                          int64_t max_rounds, std::string_view id = {});
  // The new step's index; nullopt when the task is not held.
  std::optional<int64_t> add_step(std::string_view task_id, std::string_view tool_name, std::string_view tool_call_id,
                   std::string_view args);
  // `repeats`: the stored messages the result repeats (a delete of one leaves the result out).
  void complete_step(std::string_view task_id, int64_t index, std::string_view result,
                     std::vector<RepeatedMessage> repeats = {});
  void fail_step(std::string_view task_id, int64_t index, std::string_view error);
  void set_round(std::string_view task_id, int64_t round);
  void complete_task(std::string_view task_id, std::string_view response);
  void fail_task(std::string_view task_id, std::string_view error);
  // These return false when the task is not held.
  bool set_score(std::string_view task_id, int64_t score);  // clamped to 0..5
  bool set_resolution(std::string_view task_id, std::string_view resolution);
  bool set_note(std::string_view task_id, std::string_view note);  // first 500 bytes
  bool set_report(std::string_view task_id, const DeliveryReport& report);
  bool set_title(std::string_view task_id, std::string_view title, std::string_view description);
  bool set_project_id(std::string_view task_id, std::string_view project_id);
  // Adds one model call's tokens to the task's report. Neither calls the change callback nor saves:
  // the counts travel with the task's next change.
  void accumulate_tokens(std::string_view task_id, int64_t prompt_tokens, int64_t completion_tokens,
                         int64_t total_tokens, std::string_view model);
  // Completes the report: summary, provider, tool-call count, self score and artifacts.
  void finalize_report(std::string_view task_id, std::string_view summary, std::string_view provider,
                       int64_t tool_call_count);
  // Stores `checkpoint` on the task (replacing any earlier one), its goal cut at 500 bytes; saves,
  // no callback.
  void save_checkpoint(std::string_view task_id, const TaskCheckpoint& checkpoint);
  bool delete_task(std::string_view task_id);
  // Ties the stored message `message_id` (the task's question or an answer) to the task; saves, no
  // callback. An unknown task or an empty id changes nothing.
  void link_message(std::string_view task_id, std::string_view message_id);
  // The owner deleted messages: removes every task tied to one of `message_ids`, since its
  // question, answer, steps, report and checkpoint repeat their text; the callback is told of each
  // removal. The number removed.
  int64_t forget_messages(std::span<const std::string> message_ids);
  // The owner cleared a chat: removes every task of `chat_id` (the callback told as above). The
  // number removed.
  int64_t forget_chat(std::string_view chat_id);
  // The owner deleted the messages `message_ids` (and, with a `chat_id`, cleared that chat): each
  // step result of another task that repeats one of them (names it, or holds its text when the
  // delete read the texts: `texts`, may be null) is left out (kLeftOutResult, the callback told of
  // the step); so are, when it holds their text, a step's arguments (kLeftOutArgs) and the task's
  // answer and report summary (kLeftOutWords). A text kept cut short that ends with the start of
  // one goes too. The number of texts left out.
  int64_t leave_out_repeated(std::span<const std::string> message_ids, std::string_view chat_id,
                             const RepeatedText* texts = nullptr);
  // Leaves the result of one step out (kLeftOutResult): a delete covered what it repeats while the
  // step was being recorded.
  void leave_out_step(std::string_view task_id, int64_t index);
  // The same for the arguments of one step (kLeftOutArgs): the call repeated a deleted text.
  void leave_out_args(std::string_view task_id, int64_t index);
  // The stored messages tied to the tasks that `message_id` is tied to (its question's task: the
  // question and its answers), `message_id` among them when one is.
  std::vector<std::string> messages_tied_with(std::string_view message_id) const;
  // The stored messages tied to the task (link_message); nullopt when the task is not held.
  std::optional<std::vector<std::string>> task_messages(std::string_view task_id) const;
  // Removes every task that is neither running nor pending; the number removed.
  int64_t clear_completed();
  std::optional<Task> get_task(std::string_view task_id) const;
  // The latest checkpoint saved within the last 30 minutes on a failed task of `chat_id`; none once
  // a task of that chat completed after it was saved.
  std::optional<TaskCheckpoint> get_recent_checkpoint(std::string_view chat_id) const;
  // The same checkpoint with the ids of the stored messages its task repeats (its question first),
  // so that work resumed from it ends when the owner deletes that question.
  struct ResumableCheckpoint {
    TaskCheckpoint checkpoint;
    std::vector<std::string> message_ids;
  };
  std::optional<ResumableCheckpoint> get_resumable_checkpoint(std::string_view chat_id) const;

  // ---- queries over instant tasks ----
  // Always a list (empty when nothing matches).
  std::vector<TaskSummary> get_tasks_filtered(const TaskFilter& filter) const;
  // Every task, newest first.
  std::vector<TaskSummary> tasks() const;
  // Tasks of one project, oldest first.
  std::vector<TaskSummary> get_tasks_by_project(std::string_view project_id) const;
  std::map<std::string, int64_t> stats() const;

  // ---- scheduled tasks (none of these calls the change callback) ----
  // A new task in "trial"; `max_runs` counts when 1 or more, and the schedule "once" forces 1.
  // `platform_chat`: the chat platform's chat it was made from, if any.
  std::string create_scheduled_task(const ScheduledTaskText& text, std::string_view origin_contact_id,
                                    int64_t max_runs = 0, const TaskPlatformChat& platform_chat = {});
  // A new "active" task with a fixed id (the patrol's own task); nothing when the id is held.
  void create_scheduled_task_with_id(std::string_view id, const ScheduledTaskText& text);
  // A task that is not stopped whose prompt, trimmed, equals the trimmed `prompt` exactly.
  std::optional<ScheduledTask> find_duplicate_scheduled_task(std::string_view prompt) const;
  // Active tasks whose next run is strictly before now, in list order.
  std::vector<ScheduledTask> due_scheduled_tasks() const;
  bool is_scheduled_task_active(std::string_view id) const;
  void record_scheduled_run(std::string_view id, std::string_view instant_task_id, RunStatus run_status,
                            int64_t duration_ms, int64_t rounds);
  // After a run: pauses a task that reached max_runs (no next run), else computes its next run from
  // the time the run was due (from now when that next run would already be past); either way a
  // rerun after the next start is no longer owed.
  void advance_scheduled_task(std::string_view id);
  std::vector<ScheduledTask> failed_scheduled_tasks() const;
  void increment_scheduled_retry(std::string_view id);
  void reset_scheduled_retry(std::string_view id);
  // State changes; false when the task is not held or the change is not allowed in its state.
  // A task in "trial" leaves that state only through approve or reject (or is deleted): pause,
  // resume and stop refuse it, so nothing but the owner's approval makes a trial task run.
  bool approve_scheduled_task(std::string_view id);
  bool reject_scheduled_task(std::string_view id);
  // Rejects every task still in "trial" at once (those waiting for the owner, and those whose trial
  // run goes on); gives their ids.
  std::vector<std::string> reject_trial_scheduled_tasks();
  bool pause_scheduled_task(std::string_view id);
  bool resume_scheduled_task(std::string_view id);  // "paused" or "stopped" to "active"
  bool stop_scheduled_task(std::string_view id);
  bool delete_scheduled_task(std::string_view id);  // refuses the patrol's task
  // Each non-empty field of `change` replaces its field; a new schedule also recomputes the next run.
  bool update_scheduled_task(std::string_view id, const ScheduledTaskText& change);
  std::optional<ScheduledTask> get_scheduled_task(std::string_view id) const;
  std::vector<ScheduledTaskSummary> scheduled_tasks() const;
  // Runs `edit` on the stored task under the exclusive lock and schedules a save when it returns
  // true; false when the task is not held. For the fields the scheduled-task runner and the task
  // coordinator keep directly (last_run_result, consec_fails, last_fail_error, rerun_after_start). `edit` must not call
  // into the tracker.
  bool edit_scheduled_task(std::string_view id, const ScheduledEdit& edit);

  // ---- the store ----
  // Writes pending changes now (nothing when clean) and cancels the pending timed save; the write's
  // error (logged) when tasks.json could not be written: the changes stay pending.
  Status flush();
  // Stops the save timer and flushes. Later changes stay in memory until the next flush().
  // Idempotent; the destructor calls it.
  void close();
  // Completed writes of the file, and a bounded wait for a number of them (diagnostics, tests).
  int64_t saves_completed() const;
  bool wait_for_saves(int64_t count, std::chrono::milliseconds timeout) const;

 private:
  Task* find_task(std::string_view id) const;                  // REQUIRES: mu_ held
  ScheduledTask* find_scheduled(std::string_view id) const;    // REQUIRES: mu_ held
  // Runs `change` on a held task; then the callback (when `notify`) and a save.
  // REQUIRES: mu_ held exclusively. False when the task is not held.
  template <typename F>
  bool change_task(std::string_view id, bool notify, F&& change);
  // Ends step `index` of a held task with `status` and `fill(task, step)` (the result or the error); then the
  // callback and a save. Nothing when the task or the step is not held.
  template <typename F>
  void end_step(std::string_view id, int64_t index, TaskStatus status, F&& fill);
  // Builds the step index from the steps held. REQUIRES: mu_ is held exclusively (or the tracker
  // is not shared yet).
  void build_step_index();
  // Builds it again once the steps of dropped tasks it names outnumber those held. REQUIRES: mu_
  // is held exclusively.
  void compact_step_index();
  // Tells the callback of a change of `task`, with the step at `step` when it was a step change.
  // REQUIRES: mu_ held exclusively.
  void notify_change(Task& task, std::optional<std::size_t> step = std::nullopt);
  // Puts kLeftOutResult in place of the result of step `at` of `task` (its report's files read
  // again from the steps) and tells the change; mu_ held exclusively.
  void leave_out_result(Task& task, std::size_t at);
  // Hands `change` to the callback (set); a callback that throws is logged. REQUIRES: mu_ held
  // exclusively.
  void tell_change(TaskChange change);
  void schedule_save();                  // REQUIRES: mu_ held exclusively
  std::string file_text() const;         // REQUIRES: mu_ held (shared is enough)
  void load_from_file(std::optional<Time> program_started);                 // REQUIRES: mu_ held exclusively
  void drop_task_at(std::size_t pos);  // REQUIRES: mu_ held exclusively
  // Removes the instant tasks `drop` picks, tells the callback of each and schedules a save when
  // any went; the number removed.
  template <typename F>
  int64_t drop_tasks_if(F&& drop);  // REQUIRES: mu_ held exclusively
  void drop_scheduled(const ScheduledTask* t);  // REQUIRES: mu_ held exclusively
  // Moves a scheduled task that is not on trial to `status` and saves; false when it is not held
  // or on trial. REQUIRES: mu_ not held.
  bool halt_scheduled(std::string_view id, ScheduledStatus status);

  // `text` as the tracker keeps it: the secrets named, then cut at `bytes` (with "..." when
  // `ellipsis`). Gathers the secrets: REQUIRES: mu_ not held.
  std::string kept(std::string_view text, std::size_t bytes, bool ellipsis = true) const;
  // `text` whole, as the tracker keeps a copy: the secrets named. Gathers the secrets: REQUIRES:
  // mu_ not held.
  std::string named(std::string_view text) const;
  ScheduledTaskText named(ScheduledTaskText text) const;

  const int64_t max_keep_;
  const SecretsSource secrets_;
  Clock& clock_;
  Logger& log_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_: the instant tasks oldest first, their index, the scheduled tasks in creation
  // order and their index, and the callback.
  std::vector<std::unique_ptr<Task>> tasks_;
  std::unordered_map<std::string, Task*> by_id_;
  std::vector<std::unique_ptr<ScheduledTask>> scheduled_;
  std::unordered_map<std::string, ScheduledTask*> scheduled_by_id_;
  ChangeCallback on_change_;
  // Guarded by mu_: the step results by what a delete's text search looks at (built when the file
  // is read, added to as steps end), and how many steps of tasks dropped since it names.
  StepTextIndex step_index_;
  std::size_t steps_dropped_ = 0;

  // tasks.json: path, blocked state, the debounced save. Declared last: it reads the records above
  // until it is closed. Lock order: its save lock, then mu_, then its own state lock.
  StateFileWriter file_;
};

}  // namespace zuvo::core
