// The small interfaces through which the web console reaches the agent's services. The console
// declares only what it uses; the composition root adapts the real components (the agent, the
// marketplace, the updater) to them. A service that is absent is a null pointer and the console
// leaves out what depends on it.
//
// Every implementation must be safe for concurrent calls: the console calls them from request
// workers, the status loop and connection tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_status.h"
#include "agent/gateway.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/app_config.h"
#include "gateway/webui/ws_message.h"
#include "llm/provider.h"

namespace zuvo::config {
class ConfigStore;
}
namespace zuvo::evolution {
struct HardwareProfile;
}
namespace zuvo::llm {
class Provider;
}

namespace zuvo::gateway::webui {

// What the console needs of the agent runtime: the greeting's model check and idle time, the
// status pushed to every page, and what the system, settings and health endpoints read.
class ConsoleAgent {
 public:
  virtual ~ConsoleAgent() = default;
  // True when a model provider is available (the first-run greeting is sent only without one).
  virtual bool has_model() = 0;
  // The time since the last message, or since start when none came yet.
  virtual Duration idle_duration() = 0;
  // Writes a welcome-back greeting with the model and sends it to every streaming channel; marks
  // now as the last message time. Returns nothing; failures are the agent's to log.
  virtual void generate_idle_greeting(const Context& ctx, int64_t idle_minutes) = 0;
  // The agent's status record as JSON text (the "status" frame's data).
  virtual std::string status_json() = 0;

  virtual agent::AgentStatus status() = 0;
  // The model entry point (the router once it has a provider); null without one.
  virtual std::shared_ptr<llm::Provider> model() = 0;
  // The registered channels, in the agent's order.
  virtual std::vector<std::shared_ptr<agent::Gateway>> gateways() = 0;
  // Null when the agent was built without one.
  virtual std::shared_ptr<const evolution::HardwareProfile> hw_profile() = 0;
  // The configuration tree the agent was built with; null when built without one.
  virtual std::shared_ptr<const config::AppConfig> config() = 0;
  virtual int64_t tool_count() = 0;
  // The tools the owner's questions offer the model; a provider's check offers the same.
  virtual std::vector<llm::ToolDef> tool_definitions() { return {}; }
  virtual int64_t skill_count() = 0;
};

// The marketplace as the console's catalog endpoints use it.
class MarketCatalog {
 public:
  virtual ~MarketCatalog() = default;
  // Every catalog entry as a JSON array text; "null" when the catalog is empty.
  virtual std::string catalog_json() = 0;
  // The entries matching `query` in the same form.
  virtual std::string search_json(const std::string& query) = 0;
};

// One update offer of the update service, as the console announces it.
struct UpdateInfo {
  std::string version;
  std::string channel;
  int64_t filesize = 0;  // bytes
  std::string release_notes;
  std::string published_at;
};

// What the console reads of the updater.
class ConsoleUpdater {
 public:
  virtual ~ConsoleUpdater() = default;
  // Whether found updates are downloaded and applied without asking.
  virtual bool auto_apply() = 0;
};

// A question put to a group, stored under `message_id`: asked from a page (`client_id`, its
// connection) or, with no client, started over HTTP by an outside scheduler.
struct GroupQuestion {
  std::string message_id;
  std::string group_id;
  std::string text;
  std::string client_id;  // empty: started over HTTP

  // Put by an outside scheduler: stored and shown as a scheduled run's prompt, not the owner's words.
  bool scheduled() const { return client_id.empty(); }
};

// Where a discussion is told. Its refusals go to the asking page alone (`asker`: one encoded frame
// per call; the write's outcome; empty when no page asked). Once the discussion goes ahead (the
// group is there, with members) the runner calls `asked`, before its first frame, so that the other
// open pages show the question; from then on each frame of it goes through `told`, to the asking
// page (the outcome of that write) and every other open page. Without `told`, `asker` hears it all.
struct DiscussionPages {
  std::function<Status(const std::string& frame)> asker;
  std::function<void()> asked;
  std::function<Status(const WsMessage& frame)> told;
};

// The group discussion runner (contacts and groups); absent while the agent has no contact
// manager. The console notes the uploads the question carries under its id first.
using GroupDiscussionRunner =
    std::function<void(const Context& ctx, const GroupQuestion& question, const DiscussionPages& pages)>;

// What the channel page needs: the agent's running channels, its hot start, and the settings
// store the channels are built from.
class ConsoleChannels {
 public:
  virtual ~ConsoleChannels() = default;
  // The agent's registered channels, in order.
  virtual std::vector<std::shared_ptr<agent::Gateway>> running() = 0;
  // Adds and starts one channel while the agent runs ("agent not running yet", "gateway <name>
  // already active").
  virtual Status hot_start(std::shared_ptr<agent::Gateway> gateway) = 0;
  // The process's settings store, and writing it to its file.
  virtual config::ConfigStore& settings() = 0;
  virtual Status save_settings() = 0;
  // The gateway section the program was started with.
  virtual config::GatewayConfig started_with() = 0;
};

}  // namespace zuvo::gateway::webui
