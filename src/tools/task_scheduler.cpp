/*
 * Lets the model create, list and change scheduled tasks through a tracker. Creation goes through
 * the coordinator when there is one, which starts a trial run, and otherwise straight to the
 * tracker. One message may create one task: create claims the message id first, makes the task,
 * then settles the claim with the new id or releases it on failure. The claims and the refusals
 * already reported are kept in two bounded lists under one mutex. Pause, resume, stop and delete
 * share one path driven by a table.
 */
#include "tools/task_scheduler.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fields.h"

namespace zuvo::tools {
namespace {

// This text is what the model knows about schedules. The schedule is passed on as a string without
// being parsed here, so the formats listed must be ones the scheduler behind the interfaces
// understands.
constexpr std::string_view kSchedulerDescription =
    "Create and manage scheduled (recurring) tasks. Use this when the user asks you to do something periodically or "
    "on a schedule.\n"
    "\n"
    "Actions:\n"
    "- create: Create a new scheduled task (requires: name, prompt, schedule; optional: description, max_runs)\n"
    "- list: List all scheduled tasks\n"
    "- pause: Pause a scheduled task (requires: id)\n"
    "- resume: Resume a paused task (requires: id)\n"
    "- stop: Permanently stop a scheduled task (requires: id)\n"
    "- delete: Delete a scheduled task (requires: id)\n"
    "\n"
    "Schedule formats:\n"
    "- \"once\" - run once immediately, then auto-pause\n"
    "- \"every 5m\" - every 5 minutes\n"
    "- \"every 1h\" - every hour\n"
    "- \"every 30s\" - every 30 seconds\n"
    "- \"daily 08:00\" - daily at 8:00 AM\n"
    "- \"hourly\" - every hour\n"
    "- \"daily\" - once a day\n"
    "- \"weekly\" - once a week\n"
    "\n"
    "max_runs limits how many times the task runs before it auto-pauses (e.g., max_runs: 3 runs 3 times then "
    "auto-pauses). For one-time tasks use the schedule \"once\".\n"
    "\n"
    "Example: the user says \"every 5 minutes fetch the latest news and save to a file\" -> action \"create\", name "
    "\"Latest News Fetcher\", prompt \"Fetch the latest US news headlines and save them to a markdown file in the "
    "workspace\", schedule \"every 5m\".";

constexpr std::string_view kSchedulerUnavailable = "Task scheduler not available.";
constexpr std::string_view kNoTasks = "No scheduled tasks found.";
constexpr std::string_view kNameRequired = "Error: 'name' is required for creating a scheduled task.";
constexpr std::string_view kPromptRequired =
    "Error: 'prompt' is required — this is the instruction that will be executed on each run.";
constexpr std::string_view kScheduleRequired =
    "Error: 'schedule' is required. Examples: 'every 5m', 'daily 08:00', 'hourly'";
constexpr std::string_view kCreateFailed = "任务创建失败: {}";
// Tells the user that the task is in its trial run and will follow its schedule only after they
// confirm it. The three gaps take id, name and schedule.
constexpr std::string_view kTrialCreated =
    "定时任务已创建并开始试运行!\nID: {}\nName: {}\nSchedule: "
    "{}\n\n任务正在进行试运行，试运行完成后会通知用户确认。用户确认后任务才"
    "会正式按计划运行。";
constexpr std::string_view kNoTaskFromARun =
    "Error: a scheduled task cannot be created while a scheduled task runs (or is tried). Do the task's own work "
    "now; if more should be scheduled, say so in the answer and the user will create it.";
constexpr std::string_view kOneTaskPerMessage =
    "Error: this request already created its scheduled task (ID: {}). One message creates one scheduled task; "
    "the user confirms it after its trial run.";
// The owner's word on a task the message asked for beyond its one: the model may not retell it.
constexpr std::string_view kSecondTaskNotCreated =
    "⚠️ 定时任务 [{}] ({}) 没有创建：一条消息只创建一个定时任务。如仍需要它，请单独发一条消息来创建。";
// How many creating messages are remembered: far more than run at once.
constexpr std::size_t kCreatorsKept = 256;
// Used when there is no coordinator, so it mentions no trial run or confirmation.
constexpr std::string_view kSchedulerCreated = "Scheduled task created successfully!\nID: {}\nName: {}\nSchedule: {}";
// pause, resume or stop of a task whose trial run has not been confirmed yet.
constexpr std::string_view kStillInTrial =
    "Failed to {} task '{}' — the task is still in its trial run; it can be changed once the user has confirmed it.";
// Compared with the status the tracker reports in in_trial, so both must use the same word.
constexpr std::string_view kTrialStatus = "trial";
constexpr std::string_view kSchedulerUnknownAction =
    "Unknown action: {}. Available actions: create, list, pause, resume, stop, delete";

// Sets the keys and their order in the JSON form of a task. The fields marked kWhenEmpty are left
// out when they hold nothing. The text made by list does not use this table.
constexpr JsonField<ScheduledTaskInfo> kScheduledTaskInfoFields[] = {
    json_field<&ScheduledTaskInfo::id>("id"),
    json_field<&ScheduledTaskInfo::name>("name"),
    json_field<&ScheduledTaskInfo::description>("description", JsonOmit::kWhenEmpty),
    json_field<&ScheduledTaskInfo::schedule>("schedule"),
    json_field<&ScheduledTaskInfo::status>("status"),
    json_field<&ScheduledTaskInfo::run_count>("run_count"),
    json_field<&ScheduledTaskInfo::max_runs>("max_runs", JsonOmit::kWhenEmpty),
    json_field<&ScheduledTaskInfo::consec_fails>("consec_fails", JsonOmit::kWhenEmpty),
    json_field<&ScheduledTaskInfo::last_fail_error>("last_fail_error", JsonOmit::kWhenEmpty),
};

// The four actions that change one task by id: their tracker call and their three texts.
struct SchedulerIdAction {
  // Compared with the requested action, and also put into the trial message as its verb.
  std::string_view action;
  // A pointer to a member function, so each row picks its tracker method. False means the tracker
  // did not carry out the change.
  bool (TaskSchedulerInterface::*call)(const std::string&);
  // The answer when no id was given.
  std::string_view missing;
  // Plain function pointers suffice because the lambdas in the table capture nothing.
  std::string (*done)(const std::string& id);
  std::string (*failed)(const std::string& id);
};

// Adding an action that takes only an id needs a row here and an entry in the schema and texts;
// execute itself stays as it is.
const SchedulerIdAction kIdActions[] = {
    {"pause", &TaskSchedulerInterface::pause_scheduled_task, "Error: 'id' is required for pausing a scheduled task.",
     [](const std::string& id) { return fmt::format("Scheduled task '{}' has been paused.", id); },
     [](const std::string& id) { return fmt::format("Failed to pause task '{}' — task not found.", id); }},
    {"resume", &TaskSchedulerInterface::resume_scheduled_task, "Error: 'id' is required for resuming a scheduled task.",
     [](const std::string& id) { return fmt::format("Scheduled task '{}' has been resumed.", id); },
     [](const std::string& id) { return fmt::format("Failed to resume task '{}' — task not found.", id); }},
    {"stop", &TaskSchedulerInterface::stop_scheduled_task, "Error: 'id' is required for stopping a scheduled task.",
     [](const std::string& id) { return fmt::format("Scheduled task '{}' has been permanently stopped.", id); },
     [](const std::string& id) { return fmt::format("Failed to stop task '{}' — task not found.", id); }},
    {"delete", &TaskSchedulerInterface::delete_scheduled_task, "Error: 'id' is required for deleting a scheduled task.",
     [](const std::string& id) { return fmt::format("Scheduled task '{}' has been deleted.", id); },
     [](const std::string& id) {
       // Deleting has one more reason to fail than the other three, so its text names both.
       return fmt::format("Failed to delete task '{}' — task not found or is a system task.", id);
     }},
};

// Only the action is required in the schema, since what else is needed depends on it. The methods
// check the rest.
Json scheduler_schema() {
  Json action = schema_property("string", "Action to perform on scheduled tasks");
  action["enum"] = {"create", "list", "pause", "resume", "stop", "delete"};
  return Json{
      {"type", "object"},
      {"properties",
       {{"action", action},
        {"id", schema_property("string", "Scheduled task ID (required for pause/resume/stop/delete)")},
        {"name", schema_property("string", "Task name (required for create)")},
        {"description", schema_property("string", "Task description (optional for create)")},
        {"prompt",
         schema_property("string",
                         "The instruction/prompt to execute on each run (required for create). This is what the AI "
                         "will do each time the task triggers.")},
        {"schedule",
         schema_property("string",
                         "Schedule expression (required for create). Formats: 'once' (run once then auto-pause), "
                         "'every 5m', 'every 1h', 'every 30s', 'daily 08:00', 'hourly', 'daily', 'weekly'")},
        {"max_runs",
         schema_property("integer",
                         "Maximum number of runs before auto-pausing (optional, 0 = infinite). Use 1 for one-time "
                         "tasks.")}}},
      {"required", {"action"}},
  };
}

}  // namespace

// The JSON library finds this function by argument-dependent lookup, so it has to stay in the
// namespace of ScheduledTaskInfo.
void to_json(nlohmann::ordered_json& j, const ScheduledTaskInfo& info) {
  j = json_object(info, kScheduledTaskInfoFields);
}

// Every argument may be empty: without a tracker each action answers that the scheduler is
// unavailable, and create tests the other three before using them.
TaskSchedulerTool::TaskSchedulerTool(std::shared_ptr<TaskSchedulerInterface> tracker,
                                     std::shared_ptr<TaskCoordinatorInterface> coordinator,
                                     ContextContactIdFunc contact_id, ContextOriginFunc origin)
    : tracker_(std::move(tracker)),
      coordinator_(std::move(coordinator)),
      contact_id_(std::move(contact_id)),
      origin_(std::move(origin)) {}

llm::ToolDef TaskSchedulerTool::definition() const {
  return make_tool_def(name(), std::string(kSchedulerDescription), schema_text(scheduler_schema()));
}

Result<std::string> TaskSchedulerTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string action, id, task_name, description, prompt, schedule;
  // Zero stands for no limit and is what remains when the argument is omitted.
  int64_t max_runs = 0;
  if (auto s = decode_args(arguments, {{"action", &action},
                                       {"id", &id},
                                       {"name", &task_name},
                                       {"description", &description},
                                       {"prompt", &prompt},
                                       {"schedule", &schedule},
                                       {"max_runs", &max_runs}});
      !s) {
    return wrap(kInvalidParametersStep, s.error());
  }
  // The one null check for the tracker. The methods called below rely on it and use the pointer
  // directly.
  if (!tracker_) return std::string(kSchedulerUnavailable);
  if (action == "create") return create(ctx, task_name, description, prompt, schedule, max_runs);
  if (action == "list") return list();
  for (const SchedulerIdAction& row : kIdActions) {
    if (action != row.action) continue;
    if (id.empty()) return std::string(row.missing);
    // The inner parentheses are needed because a call binds more tightly than the member pointer
    // operator.
    if (((*tracker_).*row.call)(id)) return row.done(id);
    // A task in its trial run exists (list shows it) but waits for the user's confirmation: say so.
    if (row.action != "delete" && in_trial(id)) return fmt::format(kStillInTrial, row.action, id);
    return row.failed(id);
  }
  return fmt::format(kSchedulerUnknownAction, action);
}

// The order of the checks matters. Missing arguments and calls from a scheduled run are refused
// before the message is claimed, so a faulty first attempt does not use up the message's one task.
std::string TaskSchedulerTool::create(const Context& ctx, const std::string& task_name, const std::string& description,
                                      const std::string& prompt, const std::string& schedule, int64_t max_runs) const {
  if (task_name.empty()) return std::string(kNameRequired);
  if (prompt.empty()) return std::string(kPromptRequired);
  if (schedule.empty()) return std::string(kScheduleRequired);
  // Without an origin function a default origin is used.
  const RequestOrigin origin = origin_ ? origin_(ctx) : RequestOrigin{};
  if (origin.scheduled_run) return std::string(kNoTaskFromARun);
  const std::string contact_id = contact_id_ ? contact_id_(ctx) : std::string();
  // A returned value means the message was claimed earlier. Once the claim is won, both ways of
  // creating below have to call settle_creation, or the message would stay blocked.
  if (auto made = claim_creation(origin.message_id)) {
    // The coordinator is tested first, so a refusal is recorded as told only when there is someone
    // to tell it through.
    if (coordinator_ && first_refusal(origin.message_id, task_name)) {
      coordinator_->tell_owner(ctx, contact_id, fmt::format(kSecondTaskNotCreated, task_name, schedule));
    }
    return fmt::format(kOneTaskPerMessage, *made);
  }
  if (coordinator_) {
    auto id = coordinator_->create_with_trial(ctx, task_name, description, prompt, schedule, contact_id, max_runs);
    // Settled before the result is examined, so a failure releases the claim with an empty id and
    // the model can try again within the same message.
    settle_creation(origin.message_id, id ? *id : std::string());
    if (!id) return fmt::format(kCreateFailed, id.error().text());
    return fmt::format(kTrialCreated, *id, task_name, schedule);
  }
  // The direct way without a trial. An empty id from the tracker likewise releases the claim.
  const std::string id =
      tracker_->create_scheduled_task(task_name, description, prompt, schedule, contact_id, max_runs);
  settle_creation(origin.message_id, id);
  return fmt::format(kSchedulerCreated, id, task_name, schedule);
}

// Returns nothing when the caller may go on, or the id recorded for the message when it may not.
// That id is empty while the first creation is still under way. A request without a message id
// can't be tracked and is not limited.
std::optional<std::string> TaskSchedulerTool::claim_creation(const std::string& message_id) const {
  if (message_id.empty()) return std::nullopt;
  // Held over both the search and the insertion, so two parallel calls for one message can't both
  // find it unclaimed.
  std::lock_guard lock(created_mu_);
  for (const auto& [creator, task] : created_) {
    if (creator == message_id) return task;
  }
  // Enters the message before its task exists; the empty id is filled in by settle_creation.
  created_.emplace_back(message_id, std::string());
  // The 257th entry pushes out the oldest, which keeps the list bounded. A message dropped this
  // way is no longer recognised.
  if (created_.size() > kCreatorsKept) created_.pop_front();
  return std::nullopt;
}

// True once for each pair of message and task name. If a message that already has its task asks
// twice for "B" and once for "C", the owner is told once about each, however often the model
// retries.
bool TaskSchedulerTool::first_refusal(const std::string& message_id, const std::string& name) const {
  const std::string key = message_id + "\n" + name;
  std::lock_guard lock(created_mu_);
  if (std::ranges::find(refusals_told_, key) != refusals_told_.end()) return false;
  refusals_told_.push_back(key);
  if (refusals_told_.size() > kCreatorsKept) refusals_told_.pop_front();
  return true;
}

// Finishes what claim_creation began: an id is stored for later refusals, and an empty one removes
// the entry. If the entry has been pushed out in the meantime, nothing happens.
void TaskSchedulerTool::settle_creation(const std::string& message_id, const std::string& id) const {
  if (message_id.empty()) return;
  std::lock_guard lock(created_mu_);
  for (auto it = created_.begin(); it != created_.end(); ++it) {
    if (it->first != message_id) continue;
    if (id.empty()) {
      created_.erase(it);
    } else {
      it->second = id;
    }
    // Needed after the erase, which invalidates the iterator the loop would go on to advance.
    return;
  }
}

// Reads the tracker's current list on each call instead of remembering trials. An id that isn't
// listed gives false, so the caller falls back to its "not found" text.
bool TaskSchedulerTool::in_trial(const std::string& id) const {
  for (const ScheduledTaskInfo& t : tracker_->scheduled_tasks()) {
    if (t.id == id) return t.status == kTrialStatus;
  }
  return false;
}

std::string TaskSchedulerTool::list() const {
  const std::vector<ScheduledTaskInfo> tasks = tracker_->scheduled_tasks();
  if (tasks.empty()) return std::string(kNoTasks);
  std::string out = fmt::format("Found {} scheduled task(s):\n\n", tasks.size());
  for (const ScheduledTaskInfo& t : tasks) {
    out += fmt::format("- [{}] {} (ID: {})\n", t.status, t.name, t.id);
    // A limit of zero or less is shown as endless, so a task that ran three times without one
    // reads "Runs: 3/∞".
    const std::string max = t.max_runs > 0 ? std::to_string(t.max_runs) : std::string("∞");
    out += fmt::format("  Schedule: {} | Runs: {}/{}\n", t.schedule, t.run_count, max);
    if (!t.description.empty()) out += fmt::format("  Description: {}\n", t.description);
    out += "\n";
  }
  return out;
}

}  // namespace zuvo::tools
