// Adapters from the agent's components to the small interfaces the tools declare: the task
// tracker and coordinator for the task scheduler, the request's contact id, the model router's
// usage figures and the memory manager's search. Each holds its component by shared_ptr and adds
// no state, so its thread-safety is the component's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "llm/provider.h"
#include "tools/memory_search.h"
#include "tools/project_sandbox.h"
#include "tools/self_stats.h"
#include "tools/skill_manager.h"
#include "tools/skill_market.h"
#include "tools/task_scheduler.h"

namespace zuvo::core {
class TaskCoordinator;
class TaskTracker;
struct ScheduledTaskSummary;
}  // namespace zuvo::core
namespace zuvo::llm {
class Router;
}
namespace zuvo::memory {
class MemoryManager;
}
namespace zuvo::market {
class Marketplace;
}
namespace zuvo::skills {
class HubRegistry;
}
namespace zuvo::sandbox {
class SandboxManager;
}

namespace zuvo::app {

// The tracker's summary as the task scheduler lists it (creation and run times, next run, run time,
// rounds and up-time are not carried over).
tools::ScheduledTaskInfo scheduled_task_info(const core::ScheduledTaskSummary& summary);

std::shared_ptr<tools::TaskSchedulerInterface> task_scheduler_tracker(std::shared_ptr<core::TaskTracker> tasks);
std::shared_ptr<tools::TaskCoordinatorInterface> task_scheduler_coordinator(
    std::shared_ptr<core::TaskCoordinator> coordinator);
// The contact id the agent put into the request's context; empty when there is none.
std::string context_contact_id(const Context& ctx);
// The request's message id, and whether it is a scheduled task's run, a trial run included (its
// message's source).
tools::RequestOrigin context_request_origin(const Context& ctx);
std::shared_ptr<tools::UsageStatsSource> usage_stats_source(std::shared_ptr<llm::Router> router);
std::shared_ptr<tools::MemorySearcher> memory_searcher(std::shared_ptr<memory::MemoryManager> memory);
std::shared_ptr<tools::MarketCatalogView> market_catalog_view(std::shared_ptr<market::Marketplace> market);
std::shared_ptr<tools::SkillHubs> skill_hubs(std::shared_ptr<skills::HubRegistry> hubs);
// The sandbox manager's project operations for the project sandbox tool.
std::shared_ptr<tools::SandboxProjects> sandbox_projects(std::shared_ptr<sandbox::SandboxManager> manager);

// Whether the start offers the model its usage figures: only a model router keeps them.
bool offers_usage_stats(bool model_router);

// The definitions of the tools the start registers for the model, built without their services
// (described, never run): what the agent's questions are offered, for a check of a model made by a
// command outside the running program. `model_router`: the start answers through a model router;
// `memory_by_meaning`: the start's memory search finds memories by meaning (an embedding service
// answers), which its tool's description says.
std::vector<llm::ToolDef> offered_tool_definitions(bool model_router, bool memory_by_meaning, Clock& clock);

}  // namespace zuvo::app
