/*
 * Renders a HardwareProfile in two forms: a short text for people and JSON for programs. The text
 * comes from one format string, the JSON from constant tables that tie each struct member to its
 * key. The profile's table embeds the tables of its parts, so a key changed in a part's table
 * changes both the part written alone and the part inside a profile.
 */
#include "evolution/hardware_profile.h"

#include <fmt/format.h>

#include "base/json_fields.h"

namespace zuvo::evolution {

std::string format_profile(const HardwareProfile& p) {
  // The name and vendor are used only when a card was found; otherwise the line reads "GPU: None"
  // instead of showing empty brackets.
  const std::string gpu = p.gpu.available ? fmt::format("{} ({})", p.gpu.name, p.gpu.vendor) : std::string("None");
  // The placeholders are filled by position, so a new one needs its argument at the same place in
  // the list. Drive sizes keep one decimal and the score none: 465.66 prints as 465.7, and a score
  // of 59.6 as 60.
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

namespace {

// Readers of the JSON depend on these key strings. They are independent of the member names, so
// renaming a member leaves the output alone, while editing a string changes it.
constexpr JsonField<CPUInfo> kCPUFields[] = {
    json_field<&CPUInfo::cores>("Cores"),
    json_field<&CPUInfo::threads>("Threads"),
    json_field<&CPUInfo::freq_mhz>("FreqMHz"),
    json_field<&CPUInfo::model_name>("ModelName"),
    json_field<&CPUInfo::architecture>("Architecture"),
};

constexpr JsonField<MemoryInfo> kMemoryFields[] = {
    json_field<&MemoryInfo::total_mb>("TotalMB"),
    json_field<&MemoryInfo::available_mb>("AvailableMB"),
    json_field<&MemoryInfo::used_percent>("UsedPercent"),
    json_field<&MemoryInfo::swap_total_mb>("SwapTotalMB"),
    json_field<&MemoryInfo::swap_free_mb>("SwapFreeMB"),
};

constexpr JsonField<GPUInfo> kGPUFields[] = {
    json_field<&GPUInfo::available>("Available"),
    json_field<&GPUInfo::name>("Name"),
    json_field<&GPUInfo::vendor>("Vendor"),
    json_field<&GPUInfo::memory_mb>("MemoryMB"),
    json_field<&GPUInfo::cuda_support>("CUDASupport"),
};

constexpr JsonField<StorageInfo> kStorageFields[] = {
    json_field<&StorageInfo::total_gb>("TotalGB"),
    json_field<&StorageInfo::free_gb>("FreeGB"),
    json_field<&StorageInfo::fs_type>("FSType"),
};

constexpr JsonField<NetworkInfo> kNetworkFields[] = {
    json_field<&NetworkInfo::has_internet>("HasInternet"),
};

// The part tables are template arguments here and must therefore be declared above this one. A new
// part needs its own table as well as an entry here; a plain value needs only the entry.
constexpr JsonField<HardwareProfile> kProfileFields[] = {
    json_nested<&HardwareProfile::cpu, kCPUFields>("CPU"),
    json_nested<&HardwareProfile::ram, kMemoryFields>("RAM"),
    json_nested<&HardwareProfile::gpu, kGPUFields>("GPU"),
    json_nested<&HardwareProfile::storage, kStorageFields>("Storage"),
    json_nested<&HardwareProfile::network, kNetworkFields>("Network"),
    json_field<&HardwareProfile::tier>("Tier"),
    json_field<&HardwareProfile::score>("Score"),
    json_field<&HardwareProfile::bottleneck>("Bottleneck"),
    json_field<&HardwareProfile::os>("OS"),
    json_field<&HardwareProfile::arch>("Arch"),
    json_field<&HardwareProfile::probed_at>("ProbedAt"),
    json_written<&HardwareProfile::software>("software", JsonOmit::kWhenEmpty),  // shared, optional
};

}  // namespace

// The JSON library finds these overloads by argument type, which is why they sit in the namespace
// of the structs and not in the unnamed one.
void to_json(Json& j, const CPUInfo& c) { j = json_object(c, kCPUFields); }
void to_json(Json& j, const MemoryInfo& m) { j = json_object(m, kMemoryFields); }
void to_json(Json& j, const GPUInfo& g) { j = json_object(g, kGPUFields); }
void to_json(Json& j, const StorageInfo& s) { j = json_object(s, kStorageFields); }
void to_json(Json& j, const NetworkInfo& n) { j = json_object(n, kNetworkFields); }

void to_json(Json& j, const HardwareProfile& p) { j = json_object(p, kProfileFields); }

}  // namespace zuvo::evolution
