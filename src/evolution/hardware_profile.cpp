#include "evolution/hardware_profile.h"

#include <fmt/format.h>

#include "base/json.h"

namespace zuvo::evolution {

std::string format_profile(const HardwareProfile& p) {
  const std::string gpu = p.gpu.available ? fmt::format("{} ({})", p.gpu.name, p.gpu.vendor) : std::string("None");
  return fmt::format(
      "OS: {}/{}\n"
      "CPU: {} ({} cores, {} threads)\n"
      "RAM: {} MB total, {} MB available\n"
      "GPU: {}\n"
      "Storage: {:.1f} GB free / {:.1f} GB total\n"
      "Internet: {}\n"
      "Tier: {} | Score: {:.0f} | Bottleneck: {}",
      p.os, p.arch, p.cpu.model_name, p.cpu.cores, p.cpu.threads, p.ram.total_mb, p.ram.available_mb, gpu,
      p.storage.free_gb, p.storage.total_gb, p.network.has_internet ? "Yes" : "No", p.tier, p.score, p.bottleneck);
}

void to_json(Json& j, const CPUInfo& c) {
  j = Json::object();
  j["Cores"] = c.cores;
  j["Threads"] = c.threads;
  j["FreqMHz"] = c.freq_mhz;
  j["ModelName"] = c.model_name;
  j["Architecture"] = c.architecture;
}

void to_json(Json& j, const MemoryInfo& m) {
  j = Json::object();
  j["TotalMB"] = m.total_mb;
  j["AvailableMB"] = m.available_mb;
  j["UsedPercent"] = m.used_percent;
  j["SwapTotalMB"] = m.swap_total_mb;
  j["SwapFreeMB"] = m.swap_free_mb;
}

void to_json(Json& j, const GPUInfo& g) {
  j = Json::object();
  j["Available"] = g.available;
  j["Name"] = g.name;
  j["Vendor"] = g.vendor;
  j["MemoryMB"] = g.memory_mb;
  j["CUDASupport"] = g.cuda_support;
}

void to_json(Json& j, const StorageInfo& s) {
  j = Json::object();
  j["TotalGB"] = s.total_gb;
  j["FreeGB"] = s.free_gb;
  j["FSType"] = s.fs_type;
}

void to_json(Json& j, const NetworkInfo& n) {
  j = Json::object();
  j["HasInternet"] = n.has_internet;
}

void to_json(Json& j, const HardwareProfile& p) {
  j = Json::object();
  j["CPU"] = p.cpu;
  j["RAM"] = p.ram;
  j["GPU"] = p.gpu;
  j["Storage"] = p.storage;
  j["Network"] = p.network;
  j["Tier"] = p.tier;
  j["Score"] = p.score;
  j["Bottleneck"] = p.bottleneck;
  j["OS"] = p.os;
  j["Arch"] = p.arch;
  j["ProbedAt"] = json_time(p.probed_at);
  if (p.software) j["software"] = *p.software;
}

}  // namespace zuvo::evolution
