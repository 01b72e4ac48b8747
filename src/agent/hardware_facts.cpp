/*
 * Flattens the nested hardware profile into one plain record by copying its values, so that users
 * of the facts need not know the profile's layout.
 */
#include "agent/hardware_facts.h"

#include "evolution/hardware_profile.h"
#include "evolution/software_capabilities.h"

namespace zuvo::agent {

HardwareFacts hardware_facts_of(const evolution::HardwareProfile& p) {
  HardwareFacts f;
  f.cpu_model = p.cpu.model_name;
  f.cpu_cores = p.cpu.cores;
  f.cpu_threads = p.cpu.threads;
  f.ram_total_mb = static_cast<int64_t>(p.ram.total_mb);
  f.ram_available_mb = static_cast<int64_t>(p.ram.available_mb);
  f.ram_used_percent = p.ram.used_percent;
  f.gpu_available = p.gpu.available;
  f.gpu_name = p.gpu.name;
  f.os = p.os;
  f.arch = p.arch;
  f.disk_free_gb = p.storage.free_gb;
  f.score = p.score;
  f.tier = p.tier;
  f.bottleneck = p.bottleneck;
  f.internet = p.network.has_internet;
  // The software part is optional and must be tested before it is dereferenced.
  if (p.software) f.media_capabilities = evolution::format_for_prompt(*p.software);
  return f;
}

}  // namespace zuvo::agent
