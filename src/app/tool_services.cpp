/*
 * Adapts the program's components to the interfaces the tools declare, so that a tool call reaches
 * the task tracker, coordinator, model router, memory, market, skill hubs or sandbox without
 * knowing their types. An adapter shares ownership of its component, forwards calls to it and
 * converts records where the two sides differ; the factory functions return it as an interface
 * pointer. No adapter checks its pointer, so a component handed in must not be null. The list of
 * offered tools needs none of these components: it is built on a memory that refuses searches.
 */
#include "app/tool_services.h"

#include <utility>

#include "agent/request_context.h"
#include "core/tasks/scheduled_task.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_tracker.h"
#include "gateway/webui/web_ui_gateway.h"
#include "llm/router.h"
#include "market/marketplace.h"
#include "sandbox/sandbox_manager.h"
#include "skills/hub_registry.h"
#include "memory/memory_manager.h"
#include "tools/register_tools.h"
#include "tools/registry.h"

namespace zuvo::app {
namespace {

// Keeps no task state of its own: ids and bool results are the tracker's answers passed on, and
// the listing alone is converted, through scheduled_task_info.
class TrackerForScheduler final : public tools::TaskSchedulerInterface {
 public:
  explicit TrackerForScheduler(std::shared_ptr<core::TaskTracker> tasks) : tasks_(std::move(tasks)) {}
  std::string create_scheduled_task(const std::string& name, const std::string& description, const std::string& prompt,
                                    const std::string& schedule, const std::string& contact_id,
                                    int64_t max_runs) override {
    // The four texts fill one braced argument by position: name, description, prompt, schedule.
    // All are strings, so two swapped here would still compile and would, say, store the prompt as
    // the schedule.
    return tasks_->create_scheduled_task({name, description, prompt, schedule}, contact_id, max_runs);
  }
  bool delete_scheduled_task(const std::string& id) override { return tasks_->delete_scheduled_task(id); }
  std::vector<tools::ScheduledTaskInfo> scheduled_tasks() override {
    // Held in a local so that the reserved size and the loop go by the same list, even if a task
    // is added meanwhile.
    const auto summaries = tasks_->scheduled_tasks();
    std::vector<tools::ScheduledTaskInfo> out;
    out.reserve(summaries.size());
    for (const auto& s : summaries) out.push_back(scheduled_task_info(s));
    return out;
  }
  bool pause_scheduled_task(const std::string& id) override { return tasks_->pause_scheduled_task(id); }
  bool resume_scheduled_task(const std::string& id) override { return tasks_->resume_scheduled_task(id); }
  bool stop_scheduled_task(const std::string& id) override { return tasks_->stop_scheduled_task(id); }

 private:
  std::shared_ptr<core::TaskTracker> tasks_;
};

// The chat platform's chat the request comes from; none for the console, an instant page and the
// agent's own runs.
core::TaskPlatformChat request_platform_chat(const Context& ctx) {
  // The source names either a chat platform or one of the program's own origins, and whatever the
  // condition below does not list counts as a platform. A new internal origin must therefore be
  // added there, or its tasks would be tied to a chat on a channel of that name.
  const std::string source = agent::request_source(ctx);
  if (source.empty() || source == gateway::webui::kWebUIName || source == agent::kSourceScheduled ||
      source == agent::kSourceSystem || source == agent::kSourceEphemeral) {
    return {};
  }
  return {.channel = source, .chat_id = agent::request_chat_id(ctx)};
}

// Unlike the tracker's adapter, this one takes the request context, from which the platform chat
// is read; the contact id comes separately from the caller.
class CoordinatorForScheduler final : public tools::TaskCoordinatorInterface {
 public:
  explicit CoordinatorForScheduler(std::shared_ptr<core::TaskCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}
  // The coordinator runs the trial on its own task group, detached from `ctx`: it goes on after
  // the tool call (and the request) ended, and is joined when the coordinator closes.
  Result<std::string> create_with_trial(const Context& ctx, const std::string& name, const std::string& description,
                                        const std::string& prompt, const std::string& schedule,
                                        const std::string& contact_id, int64_t max_runs) override {
    // A task asked for in a chat platform's chat keeps it: its runs speak there too.
    return coordinator_->create_with_trial(ctx, {name, description, prompt, schedule}, contact_id, max_runs,
                                           request_platform_chat(ctx));
  }
  void tell_owner(const Context& ctx, const std::string& contact_id, const std::string& text) override {
    coordinator_->tell_owner(ctx, contact_id, text);
  }

 private:
  std::shared_ptr<core::TaskCoordinator> coordinator_;
};

// Asks the router at each call and caches nothing, so a tool sees the router's present figures,
// providers and routes.
class RouterUsageStats final : public tools::UsageStatsSource {
 public:
  explicit RouterUsageStats(std::shared_ptr<llm::Router> router) : router_(std::move(router)) {}
  std::optional<std::map<std::string, llm::ProviderStats>> all_stats() override {
    const auto& stats = router_->stats();
    // A router without statistics gives nullopt, which a caller can tell from an empty map, where
    // statistics exist but hold nothing yet.
    if (!stats) return std::nullopt;
    return stats->all_stats();
  }
  std::optional<std::vector<llm::ProviderInfo>> providers() override { return router_->providers(); }
  std::optional<std::map<std::string, std::string>> routes() override { return router_->routes(); }

 private:
  std::shared_ptr<llm::Router> router_;
};

class ManagerMemorySearch final : public tools::MemorySearcher {
 public:
  explicit ManagerMemorySearch(std::shared_ptr<memory::MemoryManager> memory) : memory_(std::move(memory)) {}
  Result<std::vector<memory::retrieval::RankedResult>> search_memory(const Context& ctx, std::string_view query,
                                                                     int limit) override {
    return memory_->search_memory(ctx, query, limit);
  }
  Result<std::vector<memory::retrieval::RankedResult>> search_memory_episodes(const Context& ctx,
                                                                              std::string_view query,
                                                                              int limit) override {
    return memory_->search_memory_episodes(ctx, query, limit);
  }
  // Asked of the manager at each call rather than remembered, so the answer follows the manager's
  // state; DescribedMemory below gives a fixed one instead.
  bool searches_by_meaning() const override { return memory_->vector_enabled(); }

 private:
  std::shared_ptr<memory::MemoryManager> memory_;
};

// Both methods hand on the market's JSON text as it is; nothing is parsed or checked on the way.
class MarketplaceCatalog final : public tools::MarketCatalogView {
 public:
  explicit MarketplaceCatalog(std::shared_ptr<market::Marketplace> market) : market_(std::move(market)) {}
  std::string catalog_json() override { return market_->catalog_json(); }
  std::string search_json(const std::string& query) override { return market_->search_json(query); }

 private:
  std::shared_ptr<market::Marketplace> market_;
};

// Converts between the tools' hub record and the registry's, field by field. A field added to both
// records must also be added in add() and in list(), or it is dropped on the way without an error.
class HubList final : public tools::SkillHubs {
 public:
  explicit HubList(std::shared_ptr<skills::HubRegistry> hubs) : hubs_(std::move(hubs)) {}
  Status add(tools::SkillHubEntry hub) override {
    // The entry was taken by value, so its strings can be moved on instead of copied a second
    // time.
    return hubs_->add(skills::SkillHub{.id = std::move(hub.id),
                                       .name = std::move(hub.name),
                                       .url = std::move(hub.url),
                                       .icon = std::move(hub.icon),
                                       .description = std::move(hub.description),
                                       .added_at = hub.added_at,
                                       .source = std::move(hub.source),
                                       .type = std::move(hub.type)});
  }
  Status remove(std::string_view id) override { return hubs_->remove(id); }
  std::vector<tools::SkillHubEntry> list() const override {
    std::vector<tools::SkillHubEntry> out;
    // Moving out of the elements relies on list() giving the caller a list of its own; if it gave
    // a mutable reference to the stored hubs, this loop would empty them.
    for (auto& h : hubs_->list()) {
      out.push_back({.id = std::move(h.id),
                     .name = std::move(h.name),
                     .url = std::move(h.url),
                     .icon = std::move(h.icon),
                     .description = std::move(h.description),
                     .added_at = h.added_at,
                     .source = std::move(h.source),
                     .type = std::move(h.type)});
    }
    return out;
  }
  std::size_t count() const override { return hubs_->count(); }

 private:
  std::shared_ptr<skills::HubRegistry> hubs_;
};

class ManagerProjects final : public tools::SandboxProjects {
 public:
  explicit ManagerProjects(std::shared_ptr<sandbox::SandboxManager> manager) : manager_(std::move(manager)) {}
  Result<tools::SandboxProjectView> create_project(const std::string& name, const std::string& type,
                                                   const std::string& description) override {
    auto p = manager_->create_project(name, type, description);
    // The error is passed on unchanged. The check must come before view(), since a failed result
    // holds no project to read.
    if (!p) return fail(p.error());
    return view(*p);
  }
  Status link_task(const std::string& project_id, const std::string& task_id) override {
    return manager_->link_task(project_id, task_id);
  }
  void refresh_project_stats(const std::string& project_id) override { manager_->refresh_project_stats(project_id); }
  Result<std::string> project_info(const std::string& project_id) override {
    return manager_->project_info(project_id);
  }
  std::vector<tools::SandboxProjectView> list_projects() override {
    std::vector<tools::SandboxProjectView> out;
    for (const auto& p : manager_->list_projects()) out.push_back(view(p));
    return out;
  }
  Result<std::string> run_in_project(const Context& ctx, const std::string& project_id, const std::string& command,
                                     Duration timeout) override {
    return manager_->run_in_project(ctx, project_id, command, timeout);
  }
  Result<std::string> start_dev_server(const std::string& project_id) override {
    return manager_->start_dev_server(project_id);
  }
  Status stop_dev_server(const std::string& project_id) override { return manager_->stop_dev_server(project_id); }
  std::map<std::string, tools::SandboxRuntimeView> runtimes() override {
    std::map<std::string, tools::SandboxRuntimeView> out;
    // Just the path and version are carried over, under the runtime's name; should a name come
    // twice, the later entry replaces the earlier one.
    for (const auto& [name, r] : manager_->runtimes()) out[name] = {.path = r.path, .version = r.version};
    return out;
  }
  Status archive_project(const std::string& id) override { return manager_->archive_project(id); }
  Status delete_project(const std::string& id) override { return manager_->delete_project(id); }
  Status open_folder(const std::string& id) override { return manager_->open_folder(id); }

 private:
  // Shared by create_project and list_projects, so a project looks the same from both. The status
  // becomes text, and the tools need not know the sandbox's own status type.
  static tools::SandboxProjectView view(const sandbox::Project& p) {
    return {.id = p.id,
            .name = p.name,
            .type = p.type,
            .description = p.description,
            .status = std::string(p.status.text()),
            .path = p.path,
            .port = p.port};
  }
  std::shared_ptr<sandbox::SandboxManager> manager_;
};

}  // namespace

// Copies a summary into the tools' own record, with the status as text. The failure count and last
// error go along, so a listing can show why a task is failing as well as its state.
tools::ScheduledTaskInfo scheduled_task_info(const core::ScheduledTaskSummary& summary) {
  return {
      .id = summary.id,
      .name = summary.name,
      .description = summary.description,
      .schedule = summary.schedule,
      .status = std::string(summary.status.text()),
      .run_count = summary.run_count,
      .max_runs = summary.max_runs,
      .consec_fails = summary.consec_fails,
      .last_fail_error = summary.last_fail_error,
  };
}

// The adapter holds a share of the tracker, which therefore lives at least as long as the adapter;
// the other factories below work the same way.
std::shared_ptr<tools::TaskSchedulerInterface> task_scheduler_tracker(std::shared_ptr<core::TaskTracker> tasks) {
  return std::make_shared<TrackerForScheduler>(std::move(tasks));
}
std::shared_ptr<tools::TaskCoordinatorInterface> task_scheduler_coordinator(
    std::shared_ptr<core::TaskCoordinator> coordinator) {
  return std::make_shared<CoordinatorForScheduler>(std::move(coordinator));
}
std::string context_contact_id(const Context& ctx) { return agent::request_contact_id(ctx); }
tools::RequestOrigin context_request_origin(const Context& ctx) {
  // True for the scheduled source alone: the system and ephemeral sources, which
  // request_platform_chat also treats as the agent's own, give false here.
  return {.message_id = agent::request_message_id(ctx),
          .scheduled_run = agent::request_source(ctx) == agent::kSourceScheduled};
}
std::shared_ptr<tools::UsageStatsSource> usage_stats_source(std::shared_ptr<llm::Router> router) {
  return std::make_shared<RouterUsageStats>(std::move(router));
}
std::shared_ptr<tools::MemorySearcher> memory_searcher(std::shared_ptr<memory::MemoryManager> memory) {
  return std::make_shared<ManagerMemorySearch>(std::move(memory));
}

std::shared_ptr<tools::MarketCatalogView> market_catalog_view(std::shared_ptr<market::Marketplace> market) {
  return std::make_shared<MarketplaceCatalog>(std::move(market));
}

std::shared_ptr<tools::SkillHubs> skill_hubs(std::shared_ptr<skills::HubRegistry> hubs) {
  return std::make_shared<HubList>(std::move(hubs));
}

std::shared_ptr<tools::SandboxProjects> sandbox_projects(std::shared_ptr<sandbox::SandboxManager> manager) {
  return std::make_shared<ManagerProjects>(std::move(manager));
}

// The rule for offering the usage tool, kept in one function so that whoever builds a tool list
// can apply the same one: it is offered exactly when there is a model router.
bool offers_usage_stats(bool model_router) { return model_router; }

namespace {
// A memory that is only described: it tells how the start's searches would match; none is run.
class DescribedMemory final : public tools::MemorySearcher {
 public:
  explicit DescribedMemory(bool by_meaning) : by_meaning_(by_meaning) {}
  // Fails rather than returning an empty list, so a search made by mistake cannot be read as
  // "nothing found".
  Result<std::vector<memory::retrieval::RankedResult>> search_memory(const Context&, std::string_view, int) override {
    return fail("memory search is only described here");
  }
  Result<std::vector<memory::retrieval::RankedResult>> search_memory_episodes(const Context&, std::string_view,
                                                                              int) override {
    return fail("memory search is only described here");
  }
  bool searches_by_meaning() const override { return by_meaning_; }

 private:
  bool by_meaning_;
};
}  // namespace

// Lists the tools without the services behind them: register_tools fills a registry that lives for
// this call alone, in describe_only mode, with a memory that can tell nothing but whether it
// searches by meaning. With `model_router` true the definitions are returned as registered; with
// false the usage tool is left out.
std::vector<llm::ToolDef> offered_tool_definitions(bool model_router, bool memory_by_meaning, Clock& clock) {
  tools::Registry registry;
  tools::register_tools(
      registry,
      tools::ToolsOptions{.memory = std::make_shared<DescribedMemory>(memory_by_meaning), .describe_only = true}, clock);
  // Taken into a vector of its own, so the erasing below does not touch the registry and the
  // result outlives it.
  std::vector<llm::ToolDef> defs = registry.definitions();
  if (!offers_usage_stats(model_router)) {
    // Matched by function name; the other definitions keep their order, and nothing happens when
    // none bears that name.
    std::erase_if(defs, [](const llm::ToolDef& d) { return d.function.name == tools::kSelfStatsName; });
  }
  return defs;
}

}  // namespace zuvo::app
