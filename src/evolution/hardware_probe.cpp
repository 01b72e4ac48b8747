/*
 * Collects a hardware profile step by step from the platform's SystemInfo and one HTTP request,
 * then has it rated. probe_with_context() runs the steps in a fixed order and looks at the Context
 * before each, while the private probe functions turn a failed reading into zero fields. The
 * rating calls come last because they work on the filled profile. The vendor rules at the top
 * decide which display device counts as the graphics card.
 */
#include "evolution/hardware_probe.h"

#include <fmt/format.h>

#include "base/text.h"
#include "evolution/tier_evaluator.h"
#include "net/http_client.h"

namespace zuvo::evolution {
namespace {

// ASCII-only lower-casing: every byte outside A-Z stays as it is.
std::string hw_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The words must be given in lower case, as callers pass text that is already lower-cased.
bool hw_contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

constexpr double kHwBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

bool is_nvidia(std::string_view vendor) {
  return hw_contains_any(hw_ascii_lower(vendor), {"nvidia", "geforce", "quadro", "tesla"});
}

// Both names have to match, because the vendor test is broad: "ati" also occurs inside
// "corporation". The product test for "radeon" narrows it down, and "integrated" rules a card out
// again.
bool is_amd_discrete(std::string_view vendor, std::string_view product) {
  const std::string v = hw_ascii_lower(vendor);
  const std::string p = hw_ascii_lower(product);
  return hw_contains_any(v, {"amd", "ati"}) && contains(p, "radeon") && !contains(p, "integrated");
}

bool is_discrete_gpu(std::string_view vendor, std::string_view product) {
  return is_nvidia(vendor) || is_amd_discrete(vendor, product);
}

HardwareProbe::HardwareProbe(const platform::SystemInfo& info, Clock& clock, Logger& log,
                             HardwareProbeOptions options)
    : info_(info), clock_(clock), log_(log), options_(std::move(options)) {}

// An ended Context discards everything measured so far. The last check comes before the
// connectivity request, so a Context that ends during that request gives has_internet = false in a
// successful profile, not an error.
Result<HardwareProfile> HardwareProbe::probe_with_context(const Context& ctx) const {
  HardwareProfile p;
  p.probed_at = clock_.now();
  p.os = platform::os_name();
  p.arch = platform::arch_name();

  if (auto err = ctx.err()) return fail(*err);
  p.cpu = probe_cpu();
  if (auto err = ctx.err()) return fail(*err);
  p.ram = probe_memory();
  if (auto err = ctx.err()) return fail(*err);
  p.gpu = probe_gpu();
  if (auto err = ctx.err()) return fail(*err);
  p.storage = probe_storage();
  if (auto err = ctx.err()) return fail(*err);
  p.network.has_internet = check_connectivity(ctx);

  evaluate_tier(p);
  p.score = compute_score(p);
  p.bottleneck = identify_bottleneck(p);
  return p;
}

// Dereferencing without a check relies on the background Context never ending, since an ended
// Context is the only source of an error in probe_with_context().
HardwareProfile HardwareProbe::probe() const { return *probe_with_context(Context::background()); }

// The three readings are independent: when the core count fails, the model name and thread count
// are still filled in.
CPUInfo HardwareProbe::probe_cpu() const {
  CPUInfo cpu;
  if (auto list = info_.processors(); list && !list->empty()) {
    cpu.model_name = list->front().model_name;
    cpu.freq_mhz = list->front().mhz;
  }
  if (auto cores = info_.physical_cores()) cpu.cores = *cores;
  if (auto threads = info_.logical_processors()) cpu.threads = *threads;
  cpu.architecture = platform::arch_name();
  return cpu;
}

MemoryInfo HardwareProbe::probe_memory() const {
  MemoryInfo m;
  auto vm = info_.memory();
  if (!vm) {
    log_.warn("failed to probe RAM", {{"error", vm.error()}});
    return m;
  }
  // The shift divides by 1048576 and drops the remainder: 17179869184 bytes become 16384.
  m.total_mb = vm->total_bytes >> 20;
  m.available_mb = vm->available_bytes >> 20;
  m.used_percent = vm->used_percent;
  // A failed swap reading is not logged and keeps the memory figures already set.
  if (auto swap = info_.swap()) {
    m.swap_total_mb = swap->total_bytes >> 20;
    m.swap_free_mb = swap->free_bytes >> 20;
  }
  return m;
}

GPUInfo HardwareProbe::probe_gpu() const {
  GPUInfo gpu;
  auto cards = info_.display_devices();
  if (!cards) {
    log_.debug("failed to probe GPU", {{"error", cards.error()}});
    return gpu;
  }
  for (const platform::DisplayDevice& card : *cards) {
    // A card without a vendor name cannot be classified and is passed over. A missing product name
    // still lets an NVIDIA card through, with an empty gpu.name, but never an AMD one, whose rule
    // needs "radeon" in the product.
    if (!card.vendor_name) continue;
    const std::string& vendor = *card.vendor_name;
    const std::string product = card.product_name.value_or("");
    if (!is_discrete_gpu(vendor, product)) continue;
    gpu.available = true;
    gpu.name = product;
    gpu.vendor = vendor;
    // Derived from the vendor name alone; no driver or CUDA library is looked for.
    gpu.cuda_support = is_nvidia(vendor);
    break;
  }
  return gpu;
}

StorageInfo HardwareProbe::probe_storage() const {
  StorageInfo s;
  auto usage = info_.system_drive();
  if (!usage) {
    log_.warn("failed to probe storage", {{"error", usage.error()}});
    return s;
  }
  // Dividing as double keeps the fraction: 500000000000 bytes give about 465.66.
  s.total_gb = static_cast<double>(usage->total_bytes) / kHwBytesPerGiB;
  s.free_gb = static_cast<double>(usage->free_bytes) / kHwBytesPerGiB;
  s.fs_type = usage->fs_type;
  return s;
}

bool HardwareProbe::check_connectivity(const Context& ctx) const {
  net::HttpClient client(net::HttpOptions{.timeout = options_.connectivity_timeout});
  auto resp = client.send(ctx, net::HttpRequest{.method = "HEAD", .url = options_.connectivity_check_url});
  // No response, for whatever reason, counts as offline; the cause is neither logged nor returned.
  if (!resp) return false;
  return resp->status == 204 || resp->status == 200;
}

std::string host_info(const platform::SystemInfo& info) {
  auto host = info.host();
  if (!host) return fmt::format("{}/{}", platform::os_name(), platform::arch_name());
  return fmt::format("{} {} ({})", host->platform, host->version, host->kernel_arch);
}

}  // namespace zuvo::evolution
