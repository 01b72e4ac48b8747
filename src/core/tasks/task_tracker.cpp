// Instant-task and scheduled-task operations of the tracker. The file, the save timer and the list
// queries are in task_store.cpp.
#include "core/tasks/task_tracker.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/ids.h"
#include "base/named_cut.h"
#include "base/text.h"
#include "core/tasks/task_schedule.h"

namespace zuvo::core {

namespace {

// These limits are bytes, applied through kept() when a text is stored; the full text is not held
// by the tracker.
constexpr std::size_t kUserMessageCut = 200;
constexpr std::size_t kStepArgsCut = 300;
constexpr std::size_t kStepResultCut = 500;
// Steps of dropped tasks the step index may name beyond as many as it holds live, before it is
// built again (at a task's creation, never at a delete).
constexpr std::size_t kStepIndexSlack = 1000;
constexpr std::size_t kResponseCut = 300;
constexpr std::size_t kNoteLimit = 500;
constexpr std::size_t kSummaryCut = 500;
constexpr std::size_t kCheckpointGoalCut = 500;
// collect_artifacts stops at this many paths, so one task with long listings cannot swell its
// report.
constexpr std::size_t kMaxArtifacts = 20;
// A checkpoint older than this is no longer offered for resuming.
constexpr auto kCheckpointMaxAge = std::chrono::minutes(30);
constexpr std::string_view kNotCompletedAssessment = "Task did not complete successfully";

// The fraction is dropped, so anything under a millisecond becomes 0, which the patrol leaves out
// of its average duration.
int64_t task_millis_between(Time from, Time to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Ends a step or a task at `now` with `status`, timed from its start.
void close_step(TaskStep& step, TaskStatus status, Time now) {
  step.status = status;
  step.ended_at = now;
  step.duration_ms = task_millis_between(step.started_at, now);
}

// Overwrites the end time and duration on each call, so ending a task twice keeps the later
// ending.
void close_task(Task& t, TaskStatus status, Time now) {
  t.status = status;
  t.completed_at = now;
  t.duration_ms = task_millis_between(t.created_at, now);
}

// Strips the carriage return too, so a path from a text with CRLF line ends is still recognised
// after the split at "\n".
std::string_view trim_artifact_line(std::string_view s) {
  const auto is_trim = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && is_trim(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the results line by line and keeps lines that are a file path on their own; a path inside
// a sentence is not picked out. The order of the steps is kept, and a path that occurs twice is
// listed twice.
std::vector<std::string> collect_artifacts(const std::vector<TaskStep>& steps) {
  std::vector<std::string> out;
  for (const TaskStep& step : steps) {
    if (step.result.empty()) continue;
    for (const std::string& raw : split(step.result, "\n")) {
      std::string_view line = trim_artifact_line(raw);
      if (!is_file_path(line)) continue;
      out.emplace_back(line);
      if (out.size() == kMaxArtifacts) return out;
    }
  }
  return out;
}

// The tests run from worst to best. Not completed gives 1 and completed with an error gives 2;
// after that fewer rounds score higher: 2 rounds give 5, 3 to 10 give 4, 11 give 3. Without a
// report the rounds count as 0.
int64_t self_score_of(const Task& t) {
  if (t.status != TaskStatus::kCompleted) return 1;
  if (!t.error.empty()) return 2;
  const int64_t rounds = t.report ? t.report->llm_rounds : 0;
  if (rounds <= 2) return 5;
  if (rounds <= 10) return 4;
  return 3;
}

}  // namespace

TaskTracker::TaskTracker(int64_t max_keep, const Env& env, SecretsSource secrets)
    : max_keep_(max_keep),
      secrets_(std::move(secrets)),
      clock_(env.clock),
      log_(env.log),
      file_(StateFileOptions{.path = {},
                             .what = "tasks file",
                             .mode = 0600,
                             .save_delay = kSaveDelay,
                             .save_ceiling = kSaveCeiling},
            [this] {
              // The writer calls this to get the text to save, and it takes mu_ shared. A flush
              // started while holding mu_ exclusively would therefore wait for itself.
              std::shared_lock read(mu_);
              return file_text();
            },
            env) {
  // Only for a positive limit: a negative one would turn into a huge size in the cast.
  if (max_keep > 0) tasks_.reserve(static_cast<std::size_t>(max_keep));
}

// Closes the writer while the members are still alive, because its text callback reads the task
// lists through `this`.
TaskTracker::~TaskTracker() { close(); }

// An empty callback switches notifications off; both senders of changes test for it first.
void TaskTracker::set_on_change(ChangeCallback callback) {
  std::unique_lock lock(mu_);
  on_change_ = std::move(callback);
}

// The caller must hold mu_, and the pointer is good only as long as it does. The record can be
// changed through it although the method is const.
Task* TaskTracker::find_task(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : it->second;
}

ScheduledTask* TaskTracker::find_scheduled(std::string_view id) const {
  auto it = scheduled_by_id_.find(std::string(id));
  return it == scheduled_by_id_.end() ? nullptr : it->second;
}

// Sends a copy of the record with the number of steps and, when asked, the one step that changed,
// so a long task does not have all its steps copied for each change. The caller holds mu_
// exclusively and the callback runs under it, so the callback must not call the tracker.
void TaskTracker::notify_change(Task& task, std::optional<std::size_t> step) {
  if (!on_change_) return;
  TaskChange change;
  {
    // The copy takes every field but the steps: they are set aside meanwhile (the lock is held
    // exclusively, nobody else sees the record) and put back whatever happens.
    std::vector<TaskStep> steps = std::move(task.steps);
    // Declared after `steps`, so it runs before that vector is destroyed; the steps return to the
    // task even if the copy throws.
    struct PutBack {
      Task& task;
      std::vector<TaskStep>& steps;
      ~PutBack() { task.steps = std::move(steps); }
    } put_back{task, steps};
    change.task = task;
  }
  // Read after the block, since the task has no steps until they are put back.
  change.step_count = static_cast<int64_t>(task.steps.size());
  if (step) change.step = task.steps[*step];
  tell_change(std::move(change));
}

// Stops any exception from the callback here, so that the change already made is still saved by
// the caller. The id is copied first because `change` is moved into the call.
void TaskTracker::tell_change(TaskChange change) {
  const std::string id = change.task.id;
  try {
    on_change_(std::move(change));
  } catch (const std::exception& e) {
    log_.error("task change callback failed", {{"id", id}, {"error", e.what()}});
  } catch (...) {
    log_.error("task change callback failed", {{"id", id}});
  }
}

// The shared path for changing one task: find, change, notify, save. The caller holds mu_
// exclusively. The result tells only whether the task exists; when `change` returns false nothing
// is notified or saved, yet the result is still true. `change` runs at most once, so callers may
// move their captured texts out in it.
template <typename F>
bool TaskTracker::change_task(std::string_view id, bool notify, F&& change) {
  Task* t = find_task(id);
  if (t == nullptr) return false;
  if (!change(*t)) return true;
  if (notify) notify_change(*t);
  schedule_save();
  return true;
}

// The steps are counted and the id is unindexed before the erase destroys the record they are read
// from. The count later tells compact_step_index how many stale entries there may be.
void TaskTracker::drop_task_at(std::size_t pos) {
  steps_dropped_ += tasks_[pos]->steps.size();
  by_id_.erase(tasks_[pos]->id);
  tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// The map entry goes first, because its key is read from the record that the second line destroys.
// `t` must not be used afterwards.
void TaskTracker::drop_scheduled(const ScheduledTask* t) {
  scheduled_by_id_.erase(t->id);
  std::erase_if(scheduled_, [t](const std::unique_ptr<ScheduledTask>& p) { return p.get() == t; });
}

// Shared by pausing and stopping. A trial task is refused, since it may leave trial only through
// approval or rejection.
bool TaskTracker::halt_scheduled(std::string_view id, ScheduledStatus status) {
  std::unique_lock lock(mu_);
  ScheduledTask* t = find_scheduled(id);
  if (t == nullptr || t->status == ScheduledStatus::kTrial) return false;
  t->status = status;
  // Resumed later, it waits for its regular time like any resumed task.
  t->rerun_after_start = false;
  t->rerun_record_id.clear();
  schedule_save();
  return true;
}

// Secrets are named before the cut: a secret cut in half would no longer be recognised. Callers do
// this before taking mu_, so that gathering secrets never holds up the other users of the tracker.
std::string TaskTracker::kept(std::string_view text, std::size_t bytes, bool ellipsis) const {
  if (ellipsis) return truncate_named(secrets_, text, bytes);
  return cut_named(secrets_, text, bytes);
}

std::string TaskTracker::named(std::string_view text) const { return names_masker(secrets_).masked(text); }

// Works on its own copy, through pointers to the texts to be masked. The schedule is passed
// through as given, because it is parsed later and an altered one would fall back to hourly.
ScheduledTaskText TaskTracker::named(ScheduledTaskText text) const {
  if (!secrets_) return text;
  const SecretMasker names = names_masker(secrets_);
  for (std::string* t : {&text.name, &text.description, &text.prompt}) *t = names.masked(*t);
  return text;
}

// ---- instant tasks ----

std::string TaskTracker::create_task(std::string_view source, std::string_view chat_id,
                                     std::string_view user_message, int64_t max_rounds, std::string_view wanted_id) {
  // Cut before the comparison below: the stored message is the cut one, so the full text of a long
  // message would never match it.
  const std::string cut_message = kept(user_message, kUserMessageCut);
  std::unique_lock lock(mu_);
  // The same id, chat and message mean the same work started again. The record is reset in place
  // and keeps its id, its place in the list and its linked messages, instead of a second record
  // being made.
  if (Task* earlier = wanted_id.empty() ? nullptr : find_task(wanted_id);
      earlier != nullptr && earlier->chat_id == chat_id && earlier->user_message == cut_message) {
    earlier->status = TaskStatus::kRunning;
    // The index still holds entries for the steps cleared next, so they count as dropped.
    steps_dropped_ += earlier->steps.size();
    earlier->steps.clear();
    earlier->round = 0;
    earlier->max_rounds = max_rounds;
    earlier->response.clear();
    earlier->error.clear();
    earlier->completed_at.reset();
    earlier->duration_ms = 0;
    earlier->report.reset();
    earlier->checkpoint.reset();
    notify_change(*earlier);
    schedule_save();
    return earlier->id;
  }
  // A wanted id that belongs to a different task is not reused: the loop replaces it with a fresh
  // short id. Callers must go on with the returned id, not the one they asked for.
  std::string id(wanted_id);
  while (id.empty() || by_id_.contains(id)) id = short_id();
  auto task = std::make_unique<Task>();
  task->id = id;
  task->user_message = cut_message;
  task->source = source;
  task->chat_id = chat_id;
  task->status = TaskStatus::kRunning;
  task->max_rounds = max_rounds;
  task->created_at = clock_.now();
  // The list owns the record through a pointer, so this address stays valid when the vector grows;
  // by_id_ and the step index rely on that.
  Task* raw = task.get();
  tasks_.push_back(std::move(task));
  by_id_[id] = raw;
  notify_change(*raw);
  // One creation drops at most the one oldest task, whatever its status.
  if (static_cast<int64_t>(tasks_.size()) > max_keep_) drop_task_at(0);
  // Comes after the drop, so the steps of the task just dropped are already counted.
  compact_step_index();
  schedule_save();
  return id;
}

std::optional<int64_t> TaskTracker::add_step(std::string_view task_id, std::string_view tool_name,
                                             std::string_view tool_call_id, std::string_view args) {
  std::string cut_args = kept(args, kStepArgsCut);
  std::unique_lock lock(mu_);
  Task* t = find_task(task_id);
  if (t == nullptr) return std::nullopt;
  // The index is the step's position. Single steps are blanked rather than removed, so it remains
  // right until the task is started again or dropped.
  const auto index = static_cast<int64_t>(t->steps.size());
  TaskStep step;
  step.index = index;
  step.tool_name = tool_name;
  step.tool_call_id = tool_call_id;
  step.status = TaskStatus::kRunning;
  step.args = std::move(cut_args);
  step.started_at = clock_.now();
  t->steps.push_back(std::move(step));
  // Reads the arguments back from the stored step, since the local ones have been moved away.
  step_index_.add(t, t->steps.size() - 1, t->steps.back().args, false);
  notify_change(*t, t->steps.size() - 1);
  schedule_save();
  return index;
}

// The shared path for ending a step; an unknown task or an index outside its steps is ignored.
// `fill` runs after the times are set and before the notification, so the callback sees the
// finished step with its result or error.
template <typename F>
void TaskTracker::end_step(std::string_view id, int64_t index, TaskStatus status, F&& fill) {
  std::unique_lock lock(mu_);
  Task* t = find_task(id);
  if (t == nullptr || index < 0 || index >= static_cast<int64_t>(t->steps.size())) return;
  const auto at = static_cast<std::size_t>(index);
  close_step(t->steps[at], status, clock_.now());
  fill(*t, at);
  notify_change(*t, at);
  schedule_save();
}

void TaskTracker::complete_step(std::string_view task_id, int64_t index, std::string_view result,
                                std::vector<RepeatedMessage> repeats) {
  // Cut and named before end_step takes the lock.
  std::string cut_result = kept(result, kStepResultCut);
  end_step(task_id, index, TaskStatus::kCompleted, [&](Task& t, std::size_t at) {
    TaskStep& step = t.steps[at];
    step.result = std::move(cut_result);
    step.repeats = std::move(repeats);
    // Indexes the text as stored, after the cut, because that is what a later search compares. The
    // flag marks steps that name repeated messages, which leave_out_repeated can then find without
    // any text.
    step_index_.add(&t, at, step.result, !step.repeats.empty());
  });
}

void TaskTracker::fail_step(std::string_view task_id, int64_t index, std::string_view error) {
  end_step(task_id, index, TaskStatus::kFailed, [&](Task& t, std::size_t at) { t.steps[at].error = error; });
}

// Notifies and saves even when the number is unchanged.
void TaskTracker::set_round(std::string_view task_id, int64_t round) {
  std::unique_lock lock(mu_);
  change_task(task_id, true, [&](Task& t) {
    t.round = round;
    return true;
  });
}

void TaskTracker::complete_task(std::string_view task_id, std::string_view response) {
  std::string cut_response = kept(response, kResponseCut);
  std::unique_lock lock(mu_);
  change_task(task_id, true, [&](Task& t) {
    close_task(t, TaskStatus::kCompleted, clock_.now());
    t.response = std::move(cut_response);
    // Filed under the slot for the task's own words, as the response belongs to no step.
    step_index_.add(&t, kTaskWords, t.response, false);
    return true;
  });
}

// The error has its secrets named but is not cut. The patrol ends stalled tasks through this as
// well.
void TaskTracker::fail_task(std::string_view task_id, std::string_view error) {
  std::string named_error = named(error);
  std::unique_lock lock(mu_);
  change_task(task_id, true, [&](Task& t) {
    close_task(t, TaskStatus::kFailed, clock_.now());
    t.error = std::move(named_error);
    return true;
  });
}

bool TaskTracker::set_score(std::string_view task_id, int64_t score) {
  std::unique_lock lock(mu_);
  return change_task(task_id, true, [&](Task& t) {
    // Out-of-range scores are pulled in: 7 becomes 5 and -1 becomes 0. A score of 0 counts as not
    // rated in stats().
    t.score = std::clamp<int64_t>(score, 0, 5);
    return true;
  });
}

// Any text is accepted. One that is neither resolved, unresolved nor empty sorts last by
// resolution and is counted in neither total of stats().
bool TaskTracker::set_resolution(std::string_view task_id, std::string_view resolution) {
  std::unique_lock lock(mu_);
  return change_task(task_id, true, [&](Task& t) {
    t.resolution = resolution;
    return true;
  });
}

bool TaskTracker::set_note(std::string_view task_id, std::string_view note) {
  // Cut without an ellipsis, unlike the other limited texts.
  std::string cut_note = kept(note, kNoteLimit, false);
  std::unique_lock lock(mu_);
  return change_task(task_id, true, [&](Task& t) {
    t.note = std::move(cut_note);
    return true;
  });
}

// Replaces the whole report, token counts and rounds included; what accumulate_tokens adds
// afterwards is added to the new one.
bool TaskTracker::set_report(std::string_view task_id, const DeliveryReport& report) {
  DeliveryReport kept_report = report;
  kept_report.summary = named(report.summary);
  kept_report.self_assessment = named(report.self_assessment);
  std::unique_lock lock(mu_);
  return change_task(task_id, true, [&](Task& t) {
    t.report = std::move(kept_report);
    step_index_.add(&t, kTaskWords, t.report->summary, false);
    return true;
  });
}

// Both texts are replaced together, so a caller that changes one must pass the other again.
bool TaskTracker::set_title(std::string_view task_id, std::string_view title, std::string_view description) {
  std::string named_title = named(title);
  std::string named_description = named(description);
  std::unique_lock lock(mu_);
  return change_task(task_id, true, [&](Task& t) {
    t.title = std::move(named_title);
    t.description = std::move(named_description);
    return true;
  });
}

bool TaskTracker::set_project_id(std::string_view task_id, std::string_view project_id) {
  std::unique_lock lock(mu_);
  return change_task(task_id, true, [&](Task& t) {
    t.project_id = project_id;
    return true;
  });
}

// Adds the usage of one model call. It neither notifies nor asks for a save, so the numbers reach
// the file with the next change that does.
void TaskTracker::accumulate_tokens(std::string_view task_id, int64_t prompt_tokens, int64_t completion_tokens,
                                    int64_t total_tokens, std::string_view model) {
  std::unique_lock lock(mu_);
  Task* t = find_task(task_id);
  if (t == nullptr) return;
  // The first call makes the report; finalize_report later fills in the rest of the same one.
  if (!t->report) t->report.emplace();
  DeliveryReport& r = *t->report;
  r.prompt_tokens += prompt_tokens;
  r.completion_tokens += completion_tokens;
  r.total_tokens += total_tokens;
  r.llm_rounds += 1;
  // A call without a model name keeps the last known one.
  if (!model.empty()) r.model_used = model;
}

void TaskTracker::finalize_report(std::string_view task_id, std::string_view summary, std::string_view provider,
                                  int64_t tool_call_count) {
  std::string cut_summary = kept(summary, kSummaryCut);
  std::unique_lock lock(mu_);
  // Call this after the task has been completed or failed: the score and the assessment are taken
  // from its status, and a task still running would score 1 as not completed.
  change_task(task_id, true, [&](Task& t) {
    if (!t.report) t.report.emplace();
    DeliveryReport& r = *t.report;
    r.summary = std::move(cut_summary);
    step_index_.add(&t, kTaskWords, r.summary, false);
    r.provider_used = provider;
    r.tool_call_count = tool_call_count;
    // Uses the rounds counted by accumulate_tokens, which stay 0 if it was never called.
    r.self_score = self_score_of(t);
    // For a completed task an assessment set earlier is left standing.
    if (t.status != TaskStatus::kCompleted) r.self_assessment = kNotCompletedAssessment;
    // Reads the results as stored, so a path beyond their cut is not found.
    r.artifacts = collect_artifacts(t.steps);
    return true;
  });
}

void TaskTracker::save_checkpoint(std::string_view task_id, const TaskCheckpoint& checkpoint) {
  TaskCheckpoint kept_checkpoint = checkpoint;
  kept_checkpoint.original_goal = kept(checkpoint.original_goal, kCheckpointGoalCut);
  std::unique_lock lock(mu_);
  // Saved without a notification, so listeners do not hear of checkpoints.
  change_task(task_id, false, [&](Task& t) {
    t.checkpoint = std::move(kept_checkpoint);
    return true;
  });
}

bool TaskTracker::delete_task(std::string_view task_id) {
  std::unique_lock lock(mu_);
  return drop_tasks_if([&](const Task& t) { return t.id == task_id; }) > 0;
}

// Every deletion by condition comes through here; the caller holds mu_ exclusively. The ids are
// collected while erasing, and listeners are told only once all matching records are gone, with a
// change that carries just the id and the removed mark. When nothing matches, nothing is saved or
// told.
template <typename F>
int64_t TaskTracker::drop_tasks_if(F&& drop) {
  std::vector<std::string> dropped;
  std::erase_if(tasks_, [&](const std::unique_ptr<Task>& t) {
    if (!drop(std::as_const(*t))) return false;
    // The step index is not cleaned here; its entries for this task are only counted as stale and
    // skipped by later searches.
    steps_dropped_ += t->steps.size();
    by_id_.erase(t->id);
    dropped.push_back(t->id);
    return true;
  });
  if (dropped.empty()) return 0;
  schedule_save();
  if (on_change_) {
    for (std::string& id : dropped) {
      TaskChange change;
      change.task.id = std::move(id);
      change.removed = true;
      tell_change(std::move(change));
    }
  }
  return static_cast<int64_t>(dropped.size());
}

void TaskTracker::link_message(std::string_view task_id, std::string_view message_id) {
  if (message_id.empty()) return;
  std::unique_lock lock(mu_);
  change_task(task_id, false, [&](Task& t) {
    // Returning false for a message already linked avoids a save that would change nothing.
    if (std::ranges::find(t.message_ids, message_id) != t.message_ids.end()) return false;
    t.message_ids.emplace_back(message_id);
    return true;
  });
}

// One shared message is enough to drop a whole task, running ones included.
int64_t TaskTracker::forget_messages(std::span<const std::string> message_ids) {
  std::unique_lock lock(mu_);
  return drop_tasks_if([&](const Task& t) {
    return std::ranges::any_of(t.message_ids, [&](const std::string& id) {
      return std::ranges::find(message_ids, id) != message_ids.end();
    });
  });
}

// Drops the tasks of the chat whatever their status.
int64_t TaskTracker::forget_chat(std::string_view chat_id) {
  std::unique_lock lock(mu_);
  return drop_tasks_if([&](const Task& t) { return t.chat_id == chat_id; });
}

// Replaces a result by the fixed line. Clearing the repeats keeps a second pass from matching and
// counting the same step again. The caller holds mu_ exclusively and asks for the save.
void TaskTracker::leave_out_result(Task& task, std::size_t at) {
  task.steps[at].result = std::string(kLeftOutResult);
  task.steps[at].repeats.clear();
  // The report's files were read from the results: those of the text left out go with it.
  if (task.report) task.report->artifacts = collect_artifacts(task.steps);
  notify_change(task, at);
}

// Blanks stored texts that repeat deleted messages, in two passes: first the steps that name a
// covered message or chat, then, if texts are given, the steps and task words whose stored text
// contains one. Returns the number of texts replaced, so a step with both arguments and result
// blanked in the second pass counts twice.
int64_t TaskTracker::leave_out_repeated(std::span<const std::string> message_ids, std::string_view chat_id,
                                        const RepeatedText* texts) {
  const auto covered = [&](const RepeatedMessage& m) {
    // An empty chat id means no chat is meant; without this test it would match messages that
    // carry no chat.
    return (!chat_id.empty() && m.chat_id == chat_id) || std::ranges::find(message_ids, m.id) != message_ids.end();
  };
  std::unique_lock lock(mu_);
  // The steps are found through the index, so that no other step is read; an entry of a task no
  // longer held, or of a step it no longer has, names nothing.
  std::vector<Task*> held;
  held.reserve(tasks_.size());
  for (const std::unique_ptr<Task>& t : tasks_) held.push_back(t.get());
  // Index entries may point to tasks already freed, so a pointer is looked up by value among the
  // live ones before it is followed. Sorting makes each lookup a binary search, and std::less
  // gives unrelated pointers a defined order.
  std::ranges::sort(held, std::less<>{});
  const auto task_held = [&](const Task* task) -> Task* {
    const auto it = std::ranges::lower_bound(held, task, std::less<>{});
    return it == held.end() || *it != task ? nullptr : *it;
  };
  const auto step_held = [&](const Task* task, std::size_t at) -> Task* {
    Task* t = task_held(task);
    // Also turns away a position beyond the present steps, as happens after a task was started
    // again with fewer of them.
    return t == nullptr || at >= t->steps.size() ? nullptr : t;
  };
  int64_t left_out = 0;
  for (const auto& [task, at] : step_index_.naming()) {
    Task* t = step_held(task, at);
    if (t == nullptr || !std::ranges::any_of(t->steps[at].repeats, covered)) continue;
    leave_out_result(*t, at);
    ++left_out;
  }
  if (texts != nullptr && !texts->empty()) {
    // The texts are kept cut short: one that ends with the start of a deleted message goes too.
    const auto repeats = [&](const std::string& text, std::string_view line) { return text != line && texts->found_in_cut(text); };
    // The index yields candidates only; each stored text is tested again before it is replaced, so
    // a stale entry changes nothing by itself.
    for (const auto& [task, at] : step_index_.candidates(*texts)) {
      if (at == kTaskWords) {
        Task* t = task_held(task);
        if (t == nullptr) continue;
        bool changed = false;
        // The summary is there only with a report, hence the null entry. One notification covers
        // both texts.
        for (std::string* words : {&t->response, t->report ? &t->report->summary : nullptr}) {
          if (words == nullptr || !repeats(*words, kLeftOutWords)) continue;
          *words = std::string(kLeftOutWords);
          changed = true;
          ++left_out;
        }
        if (changed) notify_change(*t);
        continue;
      }
      Task* t = step_held(task, at);
      if (t == nullptr) continue;
      TaskStep& step = t->steps[at];
      if (repeats(step.args, kLeftOutArgs)) {
        step.args = std::string(kLeftOutArgs);
        ++left_out;
        notify_change(*t, at);
      }
      if (repeats(step.result, kLeftOutResult)) {
        leave_out_result(*t, at);
        ++left_out;
      }
    }
  }
  if (left_out > 0) schedule_save();
  return left_out;
}

// Rebuilds the index from the live tasks alone. Everything add_step, complete_step, complete_task
// and the report methods would have entered must be entered here too, or a later search misses it
// after a restart.
void TaskTracker::build_step_index() {
  step_index_.clear();
  for (const std::unique_ptr<Task>& t : tasks_) {
    for (std::size_t at = 0; at < t->steps.size(); ++at) {
      step_index_.add(t.get(), at, t->steps[at].args, false);
      step_index_.add(t.get(), at, t->steps[at].result, !t->steps[at].repeats.empty());
    }
    step_index_.add(t.get(), kTaskWords, t->response, false);
    if (t->report) step_index_.add(t.get(), kTaskWords, t->report->summary, false);
  }
  // No stale entries are left, so the count starts over.
  steps_dropped_ = 0;
}

void TaskTracker::compact_step_index() {
  std::size_t held = 0;
  for (const std::unique_ptr<Task>& t : tasks_) held += t->steps.size();
  // With 200 live steps the rebuild comes once more than 1200 steps have been dropped, so its cost
  // is spread over many creations.
  if (steps_dropped_ > held + kStepIndexSlack) build_step_index();
}

// An unknown task or index is ignored. The step itself stays, so the positions of the others do
// not shift.
void TaskTracker::leave_out_step(std::string_view task_id, int64_t index) {
  std::unique_lock lock(mu_);
  Task* t = find_task(task_id);
  if (t == nullptr || index < 0 || index >= static_cast<int64_t>(t->steps.size())) return;
  leave_out_result(*t, static_cast<std::size_t>(index));
  schedule_save();
}

// Blanks the arguments only; the result and the report's files are untouched.
void TaskTracker::leave_out_args(std::string_view task_id, int64_t index) {
  std::unique_lock lock(mu_);
  Task* t = find_task(task_id);
  if (t == nullptr || index < 0 || index >= static_cast<int64_t>(t->steps.size())) return;
  t->steps[static_cast<std::size_t>(index)].args = std::string(kLeftOutArgs);
  notify_change(*t, static_cast<std::size_t>(index));
  schedule_save();
}

// Goes one step, not further. With tasks linked to {a, b} and {b, c}, asking for a gives a and b,
// while asking for b gives a, b and c. The message itself is in the answer as soon as one task
// links it.
std::vector<std::string> TaskTracker::messages_tied_with(std::string_view message_id) const {
  std::vector<std::string> out;
  if (message_id.empty()) return out;
  std::shared_lock lock(mu_);
  for (const std::unique_ptr<Task>& t : tasks_) {
    if (std::ranges::find(t->message_ids, message_id) == t->message_ids.end()) continue;
    for (const std::string& id : t->message_ids) {
      if (std::ranges::find(out, id) == out.end()) out.push_back(id);
    }
  }
  return out;
}

// No value means the task is unknown; an empty list means it has no linked messages.
std::optional<std::vector<std::string>> TaskTracker::task_messages(std::string_view task_id) const {
  std::shared_lock lock(mu_);
  const Task* t = find_task(task_id);
  if (t == nullptr) return std::nullopt;
  return t->message_ids;
}

int64_t TaskTracker::clear_completed() {
  std::unique_lock lock(mu_);
  // Tests for what must stay, so failed tasks and those with any other status go as well as
  // completed ones.
  return drop_tasks_if([](const Task& t) { return t.status != TaskStatus::kRunning && t.status != TaskStatus::kPending; });
}


// Hands out a copy with all steps, so the caller can read it without the lock.
std::optional<Task> TaskTracker::get_task(std::string_view task_id) const {
  std::shared_lock lock(mu_);
  const Task* t = find_task(task_id);
  if (t == nullptr) return std::nullopt;
  return *t;
}

// The same choice as get_resumable_checkpoint, without the message ids.
std::optional<TaskCheckpoint> TaskTracker::get_recent_checkpoint(std::string_view chat_id) const {
  auto found = get_resumable_checkpoint(chat_id);
  if (!found) return std::nullopt;
  return std::move(found->checkpoint);
}

// Picks the newest checkpoint among the failed tasks of the chat. Only failed ones count: a
// running task still uses its own, and the load turns interrupted tasks into failed ones.
std::optional<TaskTracker::ResumableCheckpoint> TaskTracker::get_resumable_checkpoint(std::string_view chat_id) const {
  std::shared_lock lock(mu_);
  const Time cutoff = clock_.now() - kCheckpointMaxAge;
  const Task* best = nullptr;
  for (const auto& t : tasks_) {
    if (t->chat_id != chat_id || t->status != TaskStatus::kFailed || !t->checkpoint) continue;
    // At 10:00 a checkpoint saved at 9:30 is still accepted, one saved at 9:29 is not.
    if (t->checkpoint->saved_at < cutoff) continue;
    if (best == nullptr || t->checkpoint->saved_at > best->checkpoint->saved_at) best = &*t;
  }
  if (best == nullptr) return std::nullopt;
  // Work of this chat that completed after the checkpoint was saved has moved past it.
  for (const auto& t : tasks_) {
    if (t->chat_id == chat_id && t->status == TaskStatus::kCompleted && t->completed_at &&
        *t->completed_at > best->checkpoint->saved_at) {
      return std::nullopt;
    }
  }
  return ResumableCheckpoint{.checkpoint = *best->checkpoint, .message_ids = best->message_ids};
}

// ---- scheduled tasks ----

std::string TaskTracker::create_scheduled_task(const ScheduledTaskText& given, std::string_view origin_contact_id,
                                               int64_t max_runs, const TaskPlatformChat& platform_chat) {
  const ScheduledTaskText text = named(given);
  const std::string& schedule = text.schedule;
  std::unique_lock lock(mu_);
  std::string id;
  // Repeats until the id is free, since a second record under one id would hide the first in the
  // map.
  do {
    id = short_id(kScheduledIdPrefix);
  } while (scheduled_by_id_.contains(id));
  const Time now = clock_.now();
  auto task = std::make_unique<ScheduledTask>();
  task->id = id;
  task->name = text.name;
  task->description = text.description;
  task->prompt = text.prompt;
  task->schedule = schedule;
  task->origin_contact_id = origin_contact_id;
  if (!platform_chat.empty()) {
    task->origin_channel = platform_chat.channel;
    task->origin_chat_id = platform_chat.chat_id;
  }
  // Starts in trial, which due_scheduled_tasks skips, so nothing runs before
  // approve_scheduled_task.
  task->status = ScheduledStatus::kTrial;
  task->created_at = now;
  // Never due while in trial; approval computes it again.
  task->next_run_at = compute_schedule_next_run(schedule, now);
  // 0 stands for no limit, and anything below 1 is stored as that.
  task->max_runs = max_runs >= 1 ? max_runs : 0;
  if (schedule == "once") task->max_runs = 1;  // compared untrimmed, on purpose
  scheduled_by_id_[id] = task.get();
  scheduled_.push_back(std::move(task));
  schedule_save();
  return id;
}

// Active at once, with no trial and no run limit. An id already held is left entirely as it is, so
// repeated calls do not reset its schedule or its counts.
void TaskTracker::create_scheduled_task_with_id(std::string_view id, const ScheduledTaskText& given) {
  const ScheduledTaskText text = named(given);
  const std::string& schedule = text.schedule;
  std::unique_lock lock(mu_);
  if (find_scheduled(id) != nullptr) return;
  const Time now = clock_.now();
  auto task = std::make_unique<ScheduledTask>();
  task->id = id;
  task->name = text.name;
  task->description = text.description;
  task->prompt = text.prompt;
  task->schedule = schedule;
  task->status = ScheduledStatus::kActive;
  task->created_at = now;
  task->next_run_at = compute_schedule_next_run(schedule, now);
  scheduled_by_id_[task->id] = task.get();
  scheduled_.push_back(std::move(task));
  schedule_save();
}

// Compares prompts exactly apart from white space at the ends. Stopped tasks do not stand in the
// way of a new one; trial and paused ones do. The first match in list order is returned.
std::optional<ScheduledTask> TaskTracker::find_duplicate_scheduled_task(std::string_view prompt) const {
  std::shared_lock lock(mu_);
  const std::string_view wanted = trim_space(prompt);
  for (const auto& t : scheduled_) {
    if (t->status == ScheduledStatus::kStopped) continue;
    if (trim_space(t->prompt) == wanted) return *t;
  }
  return std::nullopt;
}

std::vector<ScheduledTask> TaskTracker::due_scheduled_tasks() const {
  std::shared_lock lock(mu_);
  const Time now = clock_.now();
  std::vector<ScheduledTask> due;
  for (const auto& t : scheduled_) {
    // Strictly later: a task due exactly now is picked up at the next look. One without a next run
    // is never due.
    if (t->status == ScheduledStatus::kActive && t->next_run_at && now > *t->next_run_at) due.push_back(*t);
  }
  return due;
}

bool TaskTracker::is_scheduled_task_active(std::string_view id) const {
  std::shared_lock lock(mu_);
  const ScheduledTask* t = find_scheduled(id);
  return t != nullptr && t->status == ScheduledStatus::kActive;
}

// Adds one finished run to the totals and the history. It does not set the next run;
// advance_scheduled_task does that and must come afterwards, because it compares the run count
// raised here with the limit.
void TaskTracker::record_scheduled_run(std::string_view id, std::string_view instant_task_id,
                                       RunStatus run_status, int64_t duration_ms, int64_t rounds) {
  std::unique_lock lock(mu_);
  ScheduledTask* t = find_scheduled(id);
  if (t == nullptr) return;
  const Time now = clock_.now();
  t->run_count += 1;
  t->last_run_at = now;
  t->last_run_status = run_status;
  t->total_run_time_ms += duration_ms;
  t->total_rounds += rounds;
  ScheduledRunEntry entry;
  entry.task_id = instant_task_id;
  // Worked out backwards from the end: a run of 90000 ms recorded at 10:01:30 started at 10:00:00.
  entry.started_at = now - std::chrono::milliseconds(duration_ms);
  entry.ended_at = now;
  entry.status = run_status;
  entry.duration_ms = duration_ms;
  entry.rounds = rounds;
  t->run_history.push_back(std::move(entry));
  // Drops the oldest entries from the front and keeps the last kMaxRunHistory.
  if (t->run_history.size() > kMaxRunHistory) {
    t->run_history.erase(t->run_history.begin(),
                         t->run_history.end() - static_cast<std::ptrdiff_t>(kMaxRunHistory));
  }
  schedule_save();
}

void TaskTracker::advance_scheduled_task(std::string_view id) {
  std::unique_lock lock(mu_);
  ScheduledTask* t = find_scheduled(id);
  if (t == nullptr) return;
  t->rerun_after_start = false;
  t->rerun_record_id.clear();
  // A trial task is not paused here: it leaves trial only by approval or rejection.
  if (t->max_runs > 0 && t->run_count >= t->max_runs && t->status != ScheduledStatus::kTrial) {
    t->status = ScheduledStatus::kPaused;
    t->next_run_at.reset();
  } else {
    // Counted from when the run was due, not from when it ended: the run starts up to a tick after
    // its time and takes its own while, and counting from its end would put every run that much
    // later. A next run already past (the run outlasted its interval, or the program was down) is
    // counted from now, so missed runs are not made up one after the other.
    const Time now = clock_.now();
    // For "every 10m" due at 10:00 and finished at 10:03 the next run is 10:10, not 10:13. If it
    // finished at 10:25, 10:10 is already past, so the next run is 10:35.
    const Time due = t->next_run_at && *t->next_run_at <= now ? *t->next_run_at : now;
    Time next = compute_schedule_next_run(t->schedule, due);
    if (next <= now) next = compute_schedule_next_run(t->schedule, now);
    t->next_run_at = next;
  }
  schedule_save();
}

// Lists active tasks whose last run failed, so a paused or stopped one is not retried.
std::vector<ScheduledTask> TaskTracker::failed_scheduled_tasks() const {
  std::shared_lock lock(mu_);
  std::vector<ScheduledTask> failed;
  for (const auto& t : scheduled_) {
    if (t->status == ScheduledStatus::kActive && t->last_run_status == RunStatus::kFailed) failed.push_back(*t);
  }
  return failed;
}

// Only counts the attempt. The task stays in failed_scheduled_tasks until a later run is recorded
// as something else or the retry is reset.
void TaskTracker::increment_scheduled_retry(std::string_view id) {
  std::unique_lock lock(mu_);
  ScheduledTask* t = find_scheduled(id);
  if (t == nullptr) return;
  t->retry_count += 1;
  schedule_save();
}

void TaskTracker::reset_scheduled_retry(std::string_view id) {
  std::unique_lock lock(mu_);
  ScheduledTask* t = find_scheduled(id);
  if (t == nullptr) return;
  t->retry_count = 0;
  // Takes the task out of failed_scheduled_tasks, which goes by this status; zeroing the count
  // alone would leave it listed.
  t->last_run_status = RunStatus::kCompleted;
  schedule_save();
}

bool TaskTracker::approve_scheduled_task(std::string_view id) {
  std::unique_lock lock(mu_);
  ScheduledTask* t = find_scheduled(id);
  if (t == nullptr || t->status != ScheduledStatus::kTrial) return false;
  t->status = ScheduledStatus::kActive;
  // Counted from the approval: the time set at creation may have passed during the trial, and the
  // task would then be due at once.
  t->next_run_at = compute_schedule_next_run(t->schedule, clock_.now());
  schedule_save();
  return true;
}

// Removes the record entirely, and only from trial; tasks already approved are stopped or deleted
// instead.
bool TaskTracker::reject_scheduled_task(std::string_view id) {
  std::unique_lock lock(mu_);
  ScheduledTask* t = find_scheduled(id);
  if (t == nullptr || t->status != ScheduledStatus::kTrial) return false;
  drop_scheduled(t);
  schedule_save();
  return true;
}

std::vector<std::string> TaskTracker::reject_trial_scheduled_tasks() {
  std::unique_lock lock(mu_);
  // The ids are collected first, because drop_scheduled erases from the list this loop walks over.
  std::vector<std::string> rejected;
  for (const auto& t : scheduled_) {
    if (t->status == ScheduledStatus::kTrial) rejected.push_back(t->id);
  }
  for (const std::string& id : rejected) drop_scheduled(find_scheduled(id));
  if (!rejected.empty()) schedule_save();
  return rejected;
}

bool TaskTracker::pause_scheduled_task(std::string_view id) { return halt_scheduled(id, ScheduledStatus::kPaused); }

bool TaskTracker::resume_scheduled_task(std::string_view id) {
  std::unique_lock lock(mu_);
  ScheduledTask* t = find_scheduled(id);
  if (t == nullptr) return false;
  // Already active counts as success and needs no save. A trial task is refused below, so resuming
  // cannot take the place of approval.
  if (t->status == ScheduledStatus::kActive) return true;
  if (t->status != ScheduledStatus::kPaused && t->status != ScheduledStatus::kStopped) return false;
  t->status = ScheduledStatus::kActive;
  schedule_save();
  return true;
}

bool TaskTracker::stop_scheduled_task(std::string_view id) { return halt_scheduled(id, ScheduledStatus::kStopped); }

bool TaskTracker::delete_scheduled_task(std::string_view id) {
  // The built-in patrol task can be paused or stopped but not deleted.
  if (id == kPatrolTaskId) return false;
  std::unique_lock lock(mu_);
  ScheduledTask* t = find_scheduled(id);
  if (t == nullptr) return false;
  t->status = ScheduledStatus::kStopped;
  t->next_run_at.reset();
  drop_scheduled(t);
  schedule_save();
  return true;
}

// An empty text means leave as it is, so a field cannot be cleared this way. The status stays the
// same: a trial or paused task does not become active through a new schedule.
bool TaskTracker::update_scheduled_task(std::string_view id, const ScheduledTaskText& given) {
  const ScheduledTaskText change = named(given);
  std::unique_lock lock(mu_);
  ScheduledTask* t = find_scheduled(id);
  if (t == nullptr) return false;
  if (!change.name.empty()) t->name = change.name;
  if (!change.description.empty()) t->description = change.description;
  if (!change.prompt.empty()) t->prompt = change.prompt;
  if (!change.schedule.empty()) {
    t->schedule = change.schedule;
    // The old next run followed from the old schedule, so it is counted anew from now.
    t->next_run_at = compute_schedule_next_run(change.schedule, clock_.now());
  }
  schedule_save();
  return true;
}

std::optional<ScheduledTask> TaskTracker::get_scheduled_task(std::string_view id) const {
  std::shared_lock lock(mu_);
  const ScheduledTask* t = find_scheduled(id);
  if (t == nullptr) return std::nullopt;
  return *t;
}

std::vector<ScheduledTaskSummary> TaskTracker::scheduled_tasks() const {
  std::shared_lock lock(mu_);
  // One instant for the whole list, so the summaries agree with each other.
  const Time now = clock_.now();
  std::vector<ScheduledTaskSummary> out;
  out.reserve(scheduled_.size());
  for (const auto& t : scheduled_) out.push_back(summarize(*t, now));
  return out;
}

// Runs the caller's function on the live record with mu_ held exclusively, so the function must
// not call the tracker or keep the reference. Its result decides only about the save; the method
// returns true whenever the task exists.
bool TaskTracker::edit_scheduled_task(std::string_view id, const ScheduledEdit& edit) {
  std::unique_lock lock(mu_);
  ScheduledTask* t = find_scheduled(id);
  if (t == nullptr) return false;
  if (edit(*t)) schedule_save();
  return true;
}

}  // namespace zuvo::core
