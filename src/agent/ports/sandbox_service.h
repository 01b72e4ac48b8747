// What the agent holds of the project sandbox: exactly the shut-down of its servers and a summary
// line for the persona prompt. The sandbox manager implements it through an adapter. Thread-safe.
#pragma once

#include <string>

namespace zuvo::agent {

class SandboxService {
 public:
  virtual ~SandboxService() = default;
  // Stops every development server and instant page; called once at shut-down.
  virtual void stop_all_servers() = 0;
  // One line: active projects, serving port and runtime versions.
  virtual std::string summary() = 0;
};

}  // namespace zuvo::agent
