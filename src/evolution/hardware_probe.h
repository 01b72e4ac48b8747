// HardwareProbe: measures the machine once per call (processor, memory and swap, the first
// discrete graphics card, the system drive, internet access) and returns a HardwareProfile with
// its tier, score and bottleneck already set.
//
// Measuring failures are never errors: the affected fields stay zero, memory and drive failures
// log a warning ("failed to probe RAM", "failed to probe storage"), an unreadable card list a debug
// line ("failed to probe GPU"). Only a Context that has ended before a measuring step stops the
// probe, with the Context's own error. The probe keeps no state between calls and writes no files;
// concurrent calls are independent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "evolution/hardware_profile.h"
#include "platform/system_info.h"

namespace zuvo::evolution {

// The public connectivity check; a HEAD answered 204 (or 200) means the internet is reachable.
inline constexpr std::string_view kDefaultConnectivityCheckUrl = "http://connectivitycheck.gstatic.com/generate_204";

struct HardwareProbeOptions {
  // The connectivity-check address (a setting; tests point it at a loopback fake).
  std::string connectivity_check_url{kDefaultConnectivityCheckUrl};
  // The whole check, redirects included.
  Duration connectivity_timeout = std::chrono::seconds(3);
};

// The card rules. Lower-casing is ASCII only; "contains" is a plain substring test.
// The vendor name contains "nvidia", "geforce", "quadro" or "tesla".
bool is_nvidia(std::string_view vendor);
// The vendor contains "amd" or "ati", and the product contains "radeon" but not "integrated".
bool is_amd_discrete(std::string_view vendor, std::string_view product);
bool is_discrete_gpu(std::string_view vendor, std::string_view product);

class HardwareProbe {
 public:
  // `info`, `clock` and `log` must outlive the probe.
  HardwareProbe(const platform::SystemInfo& info, Clock& clock, Logger& log, HardwareProbeOptions options = {});

  // The profile, or the Context's error when it ended before a measuring step.
  Result<HardwareProfile> probe_with_context(const Context& ctx) const;
  // probe_with_context with a Context that never ends; always succeeds.
  HardwareProfile probe() const;

  // True when a HEAD of the check address ends (after redirects) in 204 or 200.
  bool check_connectivity(const Context& ctx) const;

 private:
  CPUInfo probe_cpu() const;
  MemoryInfo probe_memory() const;
  GPUInfo probe_gpu() const;
  StorageInfo probe_storage() const;

  const platform::SystemInfo& info_;
  Clock& clock_;
  Logger& log_;
  HardwareProbeOptions options_;
};

// "debian 12 (x86_64)": the host's platform name, version and kernel architecture; "linux/amd64"
// (this build's system and architecture) when they cannot be read.
std::string host_info(const platform::SystemInfo& info);

}  // namespace zuvo::evolution
