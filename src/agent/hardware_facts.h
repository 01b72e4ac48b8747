// The facts of the machine that the agent reports: the start-up report compares them with the
// previous start, and the persona prompt shows them. They are taken from the hardware profile (with
// its software capabilities) once, when the agent is built, by `hardware_facts_of`; the agent also
// keeps the profile itself for the console. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace zuvo::evolution {
struct HardwareProfile;
}  // namespace zuvo::evolution

namespace zuvo::agent {

struct HardwareFacts {
  std::string cpu_model{};  // empty when unknown
  int64_t cpu_cores = 0;
  int64_t cpu_threads = 0;
  int64_t ram_total_mb = 0;  // 0 when unknown
  int64_t ram_available_mb = 0;
  double ram_used_percent = 0;
  bool gpu_available = false;
  std::string gpu_name{};
  std::string os{};    // "linux"
  std::string arch{};  // "amd64", "arm64"
  double disk_free_gb = 0;
  double score = 0;  // the hardware score
  int tier = 0;
  std::string bottleneck{};
  bool internet = false;
  std::string media_capabilities{};  // the software capabilities' prompt text; empty without them

  bool operator==(const HardwareFacts&) const = default;
};

// The facts of one probe; `media_capabilities` is the software capabilities' prompt text, empty
// when the profile has none.
HardwareFacts hardware_facts_of(const evolution::HardwareProfile& p);

}  // namespace zuvo::agent
