// The tracker's file (tasks.json): loading at start, the debounced save, flushing, and the list
// queries and statistics over the instant tasks.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/state_file_writer.h"
#include "core/tasks/task_schedule.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::core {

namespace {

constexpr std::string_view kRestartedError = "server restarted during execution";

// Reads the document form ({"tasks": [...], "scheduled": [...]}) or the older bare array of tasks.
// A record whose id is present with another type than text cannot be kept: it is left out, and the
// file goes aside before the next save. A missing or empty id is an ordinary record.
bool task_id_unreadable(const Json& item) {
  const Json* id = item.is_object() ? json_find(item, "id") : nullptr;
  return id != nullptr && !id->is_null() && !id->is_string();
}

Status decode_tasks_document(const Json& doc, std::vector<Task>& tasks, std::vector<ScheduledTask>& scheduled) {
  const Json* task_list = nullptr;
  const Json* scheduled_list = nullptr;
  if (doc.is_array()) {
    task_list = &doc;
  } else if (doc.is_object()) {
    task_list = json_find(doc, "tasks");
    scheduled_list = json_find(doc, "scheduled");
  } else {
    return fail("tasks file holds neither an object nor a list");
  }
  if (task_list != nullptr && !task_list->is_null()) {
    if (!task_list->is_array()) return fail("\"tasks\" is not a list");
    for (std::size_t i = 0; i < task_list->size(); ++i) {
      const Json& item = (*task_list)[i];
      if (task_id_unreadable(item)) {
        note_unreadable_record(fmt::format("tasks[{}]", i), "no readable id");
        continue;
      }
      auto t = task_from_json(item);
      if (!t) return fail(t.error());
      tasks.push_back(std::move(*t));
    }
  }
  if (scheduled_list != nullptr && !scheduled_list->is_null()) {
    if (!scheduled_list->is_array()) return fail("\"scheduled\" is not a list");
    for (std::size_t i = 0; i < scheduled_list->size(); ++i) {
      const Json& item = (*scheduled_list)[i];
      if (task_id_unreadable(item)) {
        note_unreadable_record(fmt::format("scheduled[{}]", i), "no readable id");
        continue;
      }
      auto t = scheduled_task_from_json(item);
      if (!t) return fail(t.error());
      scheduled.push_back(std::move(*t));
    }
  }
  return ok();
}

int task_status_rank(const OpenEnum<TaskStatus>& status) {
  if (status == TaskStatus::kRunning) return 0;
  if (status == TaskStatus::kPending) return 1;
  if (status == TaskStatus::kFailed) return 2;
  if (status == TaskStatus::kCompleted) return 3;
  return 4;
}

int task_resolution_rank(std::string_view resolution) {
  if (resolution == kResolutionUnresolved) return 0;
  if (resolution.empty()) return 1;
  if (resolution == kResolutionResolved) return 2;
  return 3;
}

// Sorts by `key`, highest first when `high_first`.
template <typename Key>
void sort_task_summaries(std::vector<TaskSummary>& list, Key key, bool high_first) {
  std::stable_sort(list.begin(), list.end(), [&](const TaskSummary& a, const TaskSummary& b) {
    return high_first ? key(a) > key(b) : key(a) < key(b);
  });
}

}  // namespace

std::unique_ptr<TaskTracker> TaskTracker::open(const std::filesystem::path& path, const Env& env, int64_t max_keep,
                                               SecretsSource secrets, std::optional<Time> program_started) {
  auto tracker = std::make_unique<TaskTracker>(max_keep, env, std::move(secrets));
  if (!path.empty()) {
    std::unique_lock lock(tracker->mu_);
    tracker->file_.set_path(path);
    tracker->load_from_file(program_started);
  }
  return tracker;
}

void TaskTracker::load_from_file(std::optional<Time> program_started) {
  const std::string path_text = file_.path().string();
  std::vector<Task> loaded;
  std::vector<ScheduledTask> loaded_scheduled;
  bool read = false;
  const StateFileLoad load = file_.load([&](std::string_view text) -> Status {
    read = true;
    auto doc = json_parse(text);
    Status decoded = doc ? decode_tasks_document(*doc, loaded, loaded_scheduled) : fail(doc.error());
    if (!decoded) log_.warn("failed to parse tasks file", {{"path", path_text}, {"error", decoded.error()}});
    return decoded;
  });
  if (load.error && !read) log_.warn("failed to load tasks file", {{"path", path_text}, {"error", *load.error}});
  // An unusable file still in place blocks the writer: this run keeps its changes in memory only.
  if (!load.present) return;  // missing, empty or unusable: start empty

  const Time now = clock_.now();
  const Time down_until = std::min(program_started.value_or(now), now);
  tasks_.clear();
  by_id_.clear();
  // Every record read is kept, in file order, so that the next save loses none: a record with an
  // empty id is held like any other, and of records sharing an id the later one is found by it.
  for (Task& t : loaded) {
    if (t.status == TaskStatus::kRunning || t.status == TaskStatus::kPending) {
      t.status = TaskStatus::kFailed;
      t.error = kRestartedError;
      t.completed_at = now;
      if (t.duration_ms == 0) {
        t.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.created_at).count();
      }
    }
    auto owned = std::make_unique<Task>(std::move(t));
    by_id_[owned->id] = owned.get();
    tasks_.push_back(std::move(owned));
  }
  if (max_keep_ >= 0 && static_cast<int64_t>(tasks_.size()) > max_keep_) {
    const auto excess = static_cast<std::ptrdiff_t>(tasks_.size() - static_cast<std::size_t>(max_keep_));
    for (auto it = tasks_.begin(); it != tasks_.begin() + excess; ++it) {
      auto indexed = by_id_.find((*it)->id);
      if (indexed != by_id_.end() && indexed->second == it->get()) by_id_.erase(indexed);
    }
    tasks_.erase(tasks_.begin(), tasks_.begin() + excess);
  }
  // Built now, so that no delete waits for it.
  build_step_index();

  scheduled_.clear();
  scheduled_by_id_.clear();
  // The patrol task is kept like any other: its runs and its next run outlive a restart.
  for (ScheduledTask& t : loaded_scheduled) {
    if (t.schedule == "once" && t.max_runs == 0) t.max_runs = 1;
    if (t.max_runs > 0 && t.run_count >= t.max_runs && t.status == ScheduledStatus::kActive) {
      t.status = ScheduledStatus::kPaused;
      t.next_run_at.reset();
    }
    // Runs missed while the program was down are not made up; a run due since this run began is
    // (the start may take a while to get here), and so is a run the last stop cut (it stays due, so
    // the first round of the scheduled tasks starts it).
    if (t.status == ScheduledStatus::kActive && t.next_run_at && *t.next_run_at < down_until && !t.rerun_after_start) {
      t.next_run_at = compute_schedule_next_run(t.schedule, now);
    }
    auto owned = std::make_unique<ScheduledTask>(std::move(t));
    scheduled_by_id_[owned->id] = owned.get();
    scheduled_.push_back(std::move(owned));
  }

  log_.info("tasks loaded from disk", {{"instant", static_cast<int64_t>(tasks_.size())},
                                       {"scheduled", static_cast<int64_t>(loaded_scheduled.size())},
                                       {"path", path_text}});
}

void TaskTracker::schedule_save() { file_.mark_changed(); }

std::string TaskTracker::file_text() const {
  Json doc = Json::object();
  Json tasks = Json::array();
  for (const auto& t : tasks_) tasks.push_back(*t);
  doc["tasks"] = std::move(tasks);
  Json scheduled = Json::array();
  for (const auto& t : scheduled_) scheduled.push_back(*t);
  if (!scheduled.empty()) doc["scheduled"] = std::move(scheduled);
  return json_dump_pretty(doc);
}

Status TaskTracker::flush() {
  // A file kept in place at the load (unreadable, and it could not be moved aside) takes no write:
  // what it holds stays, and a caller that needs it gone (a delete) must hear so.
  if (file_.blocked()) return failf(Errc::kIo, "{} was kept in place (it could not be read): changes are not saved", file_.path().string());
  return file_.flush();
}

void TaskTracker::close() { file_.close(); }

int64_t TaskTracker::saves_completed() const { return file_.saves_completed(); }

bool TaskTracker::wait_for_saves(int64_t count, std::chrono::milliseconds timeout) const {
  return file_.wait_for_saves(count, timeout);
}

// ---- queries ----

std::vector<TaskSummary> TaskTracker::get_tasks_filtered(const TaskFilter& filter) const {
  std::vector<TaskSummary> list;
  {
    std::shared_lock lock(mu_);
    for (const auto& t : tasks_) {
      if (!filter.status.empty() && filter.status != t->status.text()) continue;
      if (!filter.resolution.empty() && filter.resolution != t->resolution) continue;
      list.push_back(summarize(*t));
    }
  }
  const bool asc = filter.sort_asc;
  if (filter.sort_by == kSortScore) {
    sort_task_summaries(list, [](const TaskSummary& s) { return s.score; }, !asc);
  } else if (filter.sort_by == kSortStatus) {
    sort_task_summaries(list, [](const TaskSummary& s) { return task_status_rank(s.status); }, asc);
  } else if (filter.sort_by == kSortDuration) {
    sort_task_summaries(list, [](const TaskSummary& s) { return s.duration_ms; }, !asc);
  } else if (filter.sort_by == kSortResolution) {
    sort_task_summaries(list, [](const TaskSummary& s) { return task_resolution_rank(s.resolution); }, asc);
  } else {
    sort_task_summaries(list, [](const TaskSummary& s) { return s.created_at; }, !asc);
  }
  return list;
}

std::vector<TaskSummary> TaskTracker::tasks() const {
  return get_tasks_filtered(TaskFilter{.status = {}, .resolution = {}, .sort_by = std::string(kSortTime),
                                       .sort_asc = false});
}

std::vector<TaskSummary> TaskTracker::get_tasks_by_project(std::string_view project_id) const {
  std::shared_lock lock(mu_);
  std::vector<TaskSummary> list;
  for (const auto& t : tasks_) {
    if (t->project_id == project_id) list.push_back(summarize(*t));
  }
  return list;
}

std::map<std::string, int64_t> TaskTracker::stats() const {
  std::shared_lock lock(mu_);
  int64_t running = 0, completed = 0, failed = 0, resolved = 0, unresolved = 0, rated = 0, score_sum = 0;
  for (const auto& t : tasks_) {
    if (t->status == TaskStatus::kRunning) ++running;
    if (t->status == TaskStatus::kCompleted) ++completed;
    if (t->status == TaskStatus::kFailed) ++failed;
    if (t->resolution == kResolutionResolved) ++resolved;
    if (t->resolution == kResolutionUnresolved) ++unresolved;
    if (t->score > 0) {
      ++rated;
      score_sum += t->score;
    }
  }
  std::map<std::string, int64_t> out = {
      {"running", running},   {"completed", completed}, {"failed", failed},
      {"resolved", resolved}, {"unresolved", unresolved}, {"rated", rated},
      {"total", static_cast<int64_t>(tasks_.size())},
  };
  if (rated > 0) out["avg_score_x10"] = score_sum * 10 / rated;
  int64_t active = 0, paused = 0;
  for (const auto& t : scheduled_) {
    if (t->status == ScheduledStatus::kActive) ++active;
    if (t->status == ScheduledStatus::kPaused) ++paused;
  }
  out["scheduled_total"] = static_cast<int64_t>(scheduled_.size());
  if (active > 0) out["scheduled_active"] = active;
  if (paused > 0) out["scheduled_paused"] = paused;
  return out;
}

}  // namespace zuvo::core
