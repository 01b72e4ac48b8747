// HardwareProfile: one measurement of the machine (processor, memory, first discrete graphics card,
// system drive, internet access) with its capability tier, hardware score and bottleneck, and
// optionally the software capabilities the agent attaches after the probe.
//
// Plain values: a field that could not be measured keeps its zero value. In JSON every field is
// written under its type's field name ("CPU", "TotalMB", "HasInternet", ...), the software part under
// "software" (left out when absent). Sizes: memory in MiB (bytes >> 20), drive in GiB (bytes / 2^30).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "evolution/software_capabilities.h"

namespace zuvo::evolution {

struct CPUInfo {
  std::int64_t cores = 0;    // physical cores
  std::int64_t threads = 0;  // logical processors
  double freq_mhz = 0;       // of the first processor entry
  std::string model_name;    // of the first processor entry
  std::string architecture;
};

struct MemoryInfo {
  std::uint64_t total_mb = 0;
  std::uint64_t available_mb = 0;
  double used_percent = 0;
  std::uint64_t swap_total_mb = 0;
  std::uint64_t swap_free_mb = 0;
};

// The first discrete card found; all zero without one.
struct GPUInfo {
  bool available = false;
  std::string name;    // product name from the PCI database; empty without a device entry
  std::string vendor;  // vendor name from the PCI database
  std::uint64_t memory_mb = 0;  // never measured; the score still reads it
  bool cuda_support = false;
};

struct StorageInfo {
  double total_gb = 0;
  double free_gb = 0;
  std::string fs_type;
};

struct NetworkInfo {
  bool has_internet = false;
};

struct HardwareProfile {
  CPUInfo cpu;
  MemoryInfo ram;
  GPUInfo gpu;
  StorageInfo storage;
  NetworkInfo network;
  int tier = 0;
  double score = 0;
  std::string bottleneck;  // "memory", "cpu", "gpu", "storage" or "none"
  std::string os;
  std::string arch;
  Time probed_at{};
  // Attached by the agent after the probe; shared because image handling may later record a
  // vision model it found.
  std::shared_ptr<SoftwareCapabilities> software;
};

// Seven lines, no line feed at the end:
// "OS: linux/amd64", "CPU: ...", "RAM: ...", "GPU: ...", "Storage: ...", "Internet: ...",
// "Tier: 2 | Score: 60 | Bottleneck: gpu".
std::string format_profile(const HardwareProfile& p);

void to_json(nlohmann::ordered_json& j, const CPUInfo& c);
void to_json(nlohmann::ordered_json& j, const MemoryInfo& m);
void to_json(nlohmann::ordered_json& j, const GPUInfo& g);
void to_json(nlohmann::ordered_json& j, const StorageInfo& s);
void to_json(nlohmann::ordered_json& j, const NetworkInfo& n);
void to_json(nlohmann::ordered_json& j, const HardwareProfile& p);

}  // namespace zuvo::evolution
