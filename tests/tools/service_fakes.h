// Fakes of the services the service tools call: each records its calls and answers from fields the
// test sets. Not synchronised: one test thread at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "memory/store/search_cut.h"
#include "tools/memory_search.h"
#include "tools/project_sandbox.h"
#include "tools/self_stats.h"
#include "tools/skill_manager.h"
#include "tools/skill_market.h"
#include "tools/task_scheduler.h"

namespace zuvo::tools::testing {

// Creations are stored field by field in created, while the operations on an existing task go
// through answer and leave one line each in calls. Neither touches tasks, so a test fills that
// list itself.
struct FakeTaskTracker final : TaskSchedulerInterface {
  struct Created {
    std::string name, description, prompt, schedule, contact_id;
    int64_t max_runs = 0;
  };
  std::string create_scheduled_task(const std::string& name, const std::string& description, const std::string& prompt,
                                    const std::string& schedule, const std::string& contact_id,
                                    int64_t max_runs) override {
    // Recording comes first, so size() already counts this task and the first id is
    // zuvo-sched-00000001. Ids made here are not accepted by the other operations unless known_id
    // is set to match.
    created.push_back({name, description, prompt, schedule, contact_id, max_runs});
    return "zuvo-sched-0000000" + std::to_string(created.size());
  }
  bool delete_scheduled_task(const std::string& id) override { return answer("delete", id); }
  std::vector<ScheduledTaskInfo> scheduled_tasks() override { return tasks; }
  bool pause_scheduled_task(const std::string& id) override { return answer("pause", id); }
  bool resume_scheduled_task(const std::string& id) override { return answer("resume", id); }
  bool stop_scheduled_task(const std::string& id) override { return answer("stop", id); }

  // Logs before deciding, so a call with an unknown id leaves a line as well, such as "pause x",
  // and still returns false.
  bool answer(const std::string& op, const std::string& id) {
    calls.push_back(op + " " + id);
    return id == known_id;
  }

  std::vector<Created> created;
  std::vector<std::string> calls;
  std::vector<ScheduledTaskInfo> tasks;
  std::string known_id = "zuvo-sched-abc";
};

struct FakeCoordinator final : TaskCoordinatorInterface {
  // Logs name, prompt, contact and run limit, as in "n|p|c|3"; the two unnamed strings are
  // dropped. The line is written before refuse is looked at, so refused calls can be counted too.
  Result<std::string> create_with_trial(const Context&, const std::string& name, const std::string&,
                                        const std::string& prompt, const std::string&, const std::string& contact_id,
                                        int64_t max_runs) override {
    calls.push_back(name + "|" + prompt + "|" + contact_id + "|" + std::to_string(max_runs));
    if (refuse) return fail(*refuse);
    return std::string("zuvo-sched-trial01");
  }
  void tell_owner(const Context&, const std::string& contact_id, const std::string& text) override {
    told.push_back(contact_id + "|" + text);
  }
  std::vector<std::string> calls;
  std::vector<std::string> told;
  // When set, every create_with_trial fails with this text; when empty, it succeeds with one fixed
  // id.
  std::optional<std::string> refuse;
};

struct FakeMemorySearcher final : MemorySearcher {
  using Results = Result<std::vector<memory::retrieval::RankedResult>>;
  // The cut is reported through the context and not in the result, so the results look the same
  // with and without it. The limit is logged but not applied to the list returned.
  Results search_memory(const Context& ctx, std::string_view query, int limit) override {
    calls.push_back("messages " + std::string(query) + " " + std::to_string(limit));
    if (messages_cut) memory::note_search_cut(ctx);
    return messages;
  }
  Results search_memory_episodes(const Context&, std::string_view query, int limit) override {
    calls.push_back("episodes " + std::string(query) + " " + std::to_string(limit));
    return episodes;
  }
  bool searches_by_meaning() const override { return by_meaning; }
  // The default is a successful search with no hits; assigning a failure makes the search fail.
  Results messages = std::vector<memory::retrieval::RankedResult>{};
  bool by_meaning = true;
  Results episodes = std::vector<memory::retrieval::RankedResult>{};
  bool messages_cut = false;  // the message search ranked only part of the store
  std::vector<std::string> calls;
};

struct FakeUsageStats final : UsageStatsSource {
  std::optional<std::map<std::string, llm::ProviderStats>> all_stats() override { return stats; }
  std::optional<std::vector<llm::ProviderInfo>> providers() override { return provider_list; }
  std::optional<std::map<std::string, std::string>> routes() override { return route_table; }
  // Starts as present but empty; reset() makes it absent, which stands for a source that has no
  // tracker to ask.
  std::optional<std::map<std::string, llm::ProviderStats>> stats = std::map<std::string, llm::ProviderStats>{};
  std::optional<std::vector<llm::ProviderInfo>> provider_list = std::vector<llm::ProviderInfo>{};
  std::optional<std::map<std::string, std::string>> route_table = std::map<std::string, std::string>{};
};

struct FakeMarket final : MarketCatalogView {
  std::string catalog_json() override { return catalog; }
  // Only the exact query "pdf" finds something. Everything else returns the four characters null,
  // a JSON value and not an empty string.
  std::string search_json(const std::string& query) override {
    searched.push_back(query);
    return query == "pdf" ? catalog : "null";
  }
  std::string catalog = "[\n  {\n    \"gene_id\": \"g1\"\n  }\n]";
  std::vector<std::string> searched;
};

struct FakeHubs final : SkillHubs {
  // The duplicate check on the URL runs before any default is filled in, so a refused hub changes
  // nothing. Missing fields are then derived: a hub added without an id to an empty list becomes
  // hub-1, and a missing name takes the URL.
  Status add(SkillHubEntry hub) override {
    for (const auto& h : hubs) {
      if (h.url == hub.url) return fail("hub with URL \"" + hub.url + "\" already exists (id=" + h.id + ")");
    }
    if (hub.id.empty()) hub.id = "hub-" + std::to_string(hubs.size() + 1);
    if (hub.name.empty()) hub.name = hub.url;
    if (hub.icon.empty()) hub.icon = "📦";
    hubs.push_back(hub);
    return ok();
  }
  Status remove(std::string_view id) override {
    for (auto it = hubs.begin(); it != hubs.end(); ++it) {
      if (it->id == id) {
        // erase invalidates the iterator, so the loop must end here.
        hubs.erase(it);
        return ok();
      }
    }
    return fail("hub \"" + std::string(id) + "\" not found");
  }
  std::vector<SkillHubEntry> list() const override { return hubs; }
  std::size_t count() const override { return hubs.size(); }
  std::vector<SkillHubEntry> hubs;
};

struct FakeSandboxProjects final : SandboxProjects {
  // The call is logged even when refused, but a refusal leaves projects unchanged. The id is the
  // same for each project created, so a test that needs distinct ids must fill projects itself.
  Result<SandboxProjectView> create_project(const std::string& name, const std::string& type,
                                            const std::string& description) override {
    calls.push_back("create " + name + " " + type);
    if (refuse_create) return fail("create project dir: permission denied");
    SandboxProjectView p{"a1b2c3d4", name, type, description, "active", "/sandbox/a1b2c3d4-" + name, 0};
    projects.push_back(p);
    return p;
  }
  // Accepts any pair of ids without looking them up; the line in calls is the only trace of the
  // link.
  Status link_task(const std::string& project_id, const std::string& task_id) override {
    calls.push_back("link " + project_id + " " + task_id);
    return ok();
  }
  void refresh_project_stats(const std::string& project_id) override { calls.push_back("refresh " + project_id); }
  Result<std::string> project_info(const std::string& project_id) override {
    if (!known(project_id)) return not_found(project_id);
    return std::string("Project: demo\nStatus: active\nFiles: 2\n  index.html\n  style.css\n");
  }
  std::vector<SandboxProjectView> list_projects() override { return projects; }
  // Logged before the id is checked, as in "run a1b2c3d4 make 120". The timeout is written in
  // whole seconds, so 1500 ms appears as 1.
  Result<std::string> run_in_project(const Context&, const std::string& project_id, const std::string& command,
                                     Duration timeout) override {
    calls.push_back("run " + project_id + " " + command + " " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    if (!known(project_id)) return not_found(project_id);
    return run_output;
  }
  Result<std::string> start_dev_server(const std::string& project_id) override {
    if (!known(project_id)) return not_found(project_id);
    // The console's preview address, as the manager gives it: relative, under the preview key.
    return std::string("/project/" + project_id + "/0123456789abcdef0123456789abcdef/");
  }
  // start_dev_server does not set serving, so a test that expects stopping to succeed must set it.
  Status stop_dev_server(const std::string& project_id) override {
    if (!known(project_id) || !serving) return fail("no dev server for project \"" + project_id + "\"");
    return ok();
  }
  std::map<std::string, SandboxRuntimeView> runtimes() override { return runtime_table; }
  // not_found gives a Result<std::string>, so its error is wrapped again to fit Status. The
  // project stays in the list after archiving or deleting.
  Status archive_project(const std::string& id) override { return known(id) ? ok() : fail(not_found(id).error()); }
  Status delete_project(const std::string& id) override { return known(id) ? ok() : fail(not_found(id).error()); }
  Status open_folder(const std::string& id) override { return known(id) ? ok() : fail(not_found(id).error()); }

  bool known(const std::string& id) const {
    for (const auto& p : projects) {
      if (p.id == id) return true;
    }
    return false;
  }
  static Result<std::string> not_found(const std::string& id) { return fail("project \"" + id + "\" not found"); }

  std::vector<SandboxProjectView> projects;
  std::vector<std::string> calls;
  std::map<std::string, SandboxRuntimeView> runtime_table;
  std::string run_output = "built\n";
  bool serving = false;
  bool refuse_create = false;
};

}  // namespace zuvo::tools::testing
