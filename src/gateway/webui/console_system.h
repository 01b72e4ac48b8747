// What the console's settings and security pages reach beyond the agent: the search router's
// channel names, the security namespace's reports and the file guard's folder allow-list. The
// composition root adapts the real components to them; tests supply fakes. Every method must be
// safe for concurrent calls.
#pragma once

#include <string>
#include <vector>

namespace zuvo::gateway::webui {

// The search router's channel names (for the search settings).
class SearchChannels {
 public:
  virtual ~SearchChannels() = default;
  virtual std::vector<std::string> available_channels() = 0;
};

// The security namespace as the console shows it: its status map and its latest audit events, each
// as a JSON text.
class SecurityReports {
 public:
  virtual ~SecurityReports() = default;
  virtual std::string status_json() = 0;
  virtual std::string audit_events_json(int count) = 0;
};

// The file guard's folder allow-list.
class FolderAllowList {
 public:
  virtual ~FolderAllowList() = default;
  virtual std::vector<std::string> allowed_dirs() = 0;
  virtual bool is_enabled() = 0;
  virtual void add_allowed_dir(const std::string& dir) = 0;
  virtual void remove_allowed_dir(const std::string& dir) = 0;
  virtual void set_allowed_dirs(const std::vector<std::string>& dirs) = 0;
  virtual void set_enabled(bool enabled) = 0;
};

}  // namespace zuvo::gateway::webui
