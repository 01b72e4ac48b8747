// task_scheduler: the model's way to create and manage scheduled (recurring) tasks. The tool knows
// the task tracker and the task coordinator only through the two small interfaces below; the
// composition root adapts the real ones. With a coordinator a new task starts in trial mode and is
// tried once in the background (on the coordinator's own context, so the trial outlives the call);
// without one it is created directly. The contact whose message led to the task is read from the
// request context. Stateless: calls may run in parallel; the services take their own locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kTaskSchedulerName = "task_scheduler";

// One listed scheduled task. JSON keys in declared order; description, max_runs, consec_fails and
// last_fail_error are left out when empty or 0.
struct ScheduledTaskInfo {
  std::string id{};
  std::string name{};
  std::string description{};
  std::string schedule{};
  std::string status{};  // "trial", "active", "paused", "stopped", ...
  int64_t run_count = 0;
  int64_t max_runs = 0;  // 0: unlimited
  int64_t consec_fails = 0;
  std::string last_fail_error{};

  bool operator==(const ScheduledTaskInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ScheduledTaskInfo& info);

// What the tool needs of the task tracker.
class TaskSchedulerInterface {
 public:
  virtual ~TaskSchedulerInterface() = default;
  // The new task's id. `max_runs` of 0 or less: unlimited.
  virtual std::string create_scheduled_task(const std::string& name, const std::string& description,
                                            const std::string& prompt, const std::string& schedule,
                                            const std::string& contact_id, int64_t max_runs) = 0;
  virtual bool delete_scheduled_task(const std::string& id) = 0;
  // In creation order; an empty list when there is none.
  virtual std::vector<ScheduledTaskInfo> scheduled_tasks() = 0;
  virtual bool pause_scheduled_task(const std::string& id) = 0;
  virtual bool resume_scheduled_task(const std::string& id) = 0;
  virtual bool stop_scheduled_task(const std::string& id) = 0;
};

// What the tool needs of the task coordinator: a task created in trial mode whose trial run goes
// on after the call returns.
class TaskCoordinatorInterface {
 public:
  virtual ~TaskCoordinatorInterface() = default;
  virtual Result<std::string> create_with_trial(const Context& ctx, const std::string& name,
                                                const std::string& description, const std::string& prompt,
                                                const std::string& schedule, const std::string& contact_id,
                                                int64_t max_runs) = 0;
  // Tells the owner `text` in the chat of contact `contact_id` (the default chat when empty), as
  // the coordinator tells a trial's outcome: kept in that chat's history. None by default.
  virtual void tell_owner(const Context& /*ctx*/, const std::string& /*contact_id*/, const std::string& /*text*/) {}
};

// The contact id of the request a call belongs to; empty when there is none.
using ContextContactIdFunc = std::function<std::string(const Context&)>;
// Where the request a call belongs to comes from: its message's id (empty when none is known) and
// whether it is a run of a scheduled task (a trial run included).
struct RequestOrigin {
  std::string message_id;
  bool scheduled_run = false;
};
using ContextOriginFunc = std::function<RequestOrigin(const Context&)>;

class TaskSchedulerTool final : public Tool {
 public:
  // `tracker` null: every call answers "Task scheduler not available.". `coordinator`,
  // `contact_id` and `origin` may be null. A scheduled task's run creates no scheduled task (each
  // would be tried at once, through the same model, which may create the next: a chain without
  // end), and one message creates one at most (the model loop repeats the message to the model in
  // every round); both may still list and change tasks.
  TaskSchedulerTool(std::shared_ptr<TaskSchedulerInterface> tracker,
                    std::shared_ptr<TaskCoordinatorInterface> coordinator = nullptr,
                    ContextContactIdFunc contact_id = nullptr, ContextOriginFunc origin = nullptr);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kTaskSchedulerName); }

 private:
  std::string create(const Context& ctx, const std::string& name, const std::string& description,
                     const std::string& prompt, const std::string& schedule, int64_t max_runs) const;
  std::string list() const;
  bool in_trial(const std::string& id) const;

  std::shared_ptr<TaskSchedulerInterface> tracker_;
  std::shared_ptr<TaskCoordinatorInterface> coordinator_;
  // Claims the one creation of the message `message_id` (none when it is empty): nullopt when
  // claimed, else the id of the task it created ("" while that one is being created).
  std::optional<std::string> claim_creation(const std::string& message_id) const;
  // True the first time the message `message_id` is refused a task named `name`.
  bool first_refusal(const std::string& message_id, const std::string& name) const;
  // The claimed creation made `id`; an empty `id` (it failed) gives the claim back.
  void settle_creation(const std::string& message_id, const std::string& id) const;

  ContextContactIdFunc contact_id_;
  ContextOriginFunc origin_;
  // The messages that created a task, newest last, with the task's id (a bounded list).
  mutable std::mutex created_mu_;
  mutable std::deque<std::pair<std::string, std::string>> created_;  // guarded by created_mu_
  // The tasks a message was refused, as "<message id>\n<name>" (a bounded list): each is told once,
  // however often the model asks again.
  mutable std::deque<std::string> refusals_told_;  // guarded by created_mu_
};

}  // namespace zuvo::tools
