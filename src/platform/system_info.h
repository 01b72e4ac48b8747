// SystemInfo: what the hardware probe reads about the machine (processors, memory and swap, the
// display controllers on the PCI bus with their database names, the system drive and the host
// platform), behind an interface so callers can be tested with fixed readings.
//
// LinuxSystemInfo reads /proc/cpuinfo, /sys/devices/system/cpu/cpu*/topology, /proc/meminfo,
// /sys/bus/pci/devices with names from pci.ids, statvfs() of the system drive with its type from
// /proc/self/mounts, /etc/os-release and the kernel architecture. Every path except the pci.ids file
// and the system drive is taken below a root folder, so tests run it on fixture trees.
// Each reading is independent: one that fails returns its error and leaves the others usable.
// LinuxSystemInfo keeps no state between calls; its methods are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/pci_ids.h"

namespace zuvo::platform {

// One "processor" entry of the processor list.
struct ProcessorEntry {
  std::string model_name;
  double mhz = 0;
};

struct VirtualMemory {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  double used_percent = 0;  // (total - available) / total * 100
};

struct SwapMemory {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};

// A display controller (PCI class 0x03) with its names from the PCI database.
struct DisplayDevice {
  std::string address;  // "0000:01:00.0"
  std::uint16_t vendor_id = 0;
  std::uint16_t device_id = 0;
  std::optional<std::string> vendor_name{};   // nullopt: the database has no vendor entry
  std::optional<std::string> product_name{};  // nullopt: the database has no device entry
};

struct DiskUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // available to unprivileged users
  std::string fs_type;           // "" when the mount table does not name it
};

struct HostPlatform {
  std::string platform;      // os-release ID: "debian"
  std::string version;       // os-release VERSION_ID: "12" (may be empty)
  std::string kernel_arch;   // "x86_64"
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // Processor entries in the system's order; an empty list is an error.
  virtual Result<std::vector<ProcessorEntry>> processors() const = 0;
  virtual Result<std::int64_t> physical_cores() const = 0;
  virtual Result<std::int64_t> logical_processors() const = 0;
  virtual Result<VirtualMemory> memory() const = 0;
  virtual Result<SwapMemory> swap() const = 0;
  // Display controllers in bus-address order. Fails when the device list or the PCI database
  // cannot be read.
  virtual Result<std::vector<DisplayDevice>> display_devices() const = 0;
  virtual Result<DiskUsage> system_drive() const = 0;
  virtual Result<HostPlatform> host() const = 0;
};

struct LinuxSystemInfoOptions {
  // Folder holding proc/, sys/ and etc/; "/" on a real machine.
  std::filesystem::path root = "/";
  std::filesystem::path pci_ids{std::string(kDefaultPciIdsPath)};
  // The folder whose file system counts as the system drive.
  std::filesystem::path system_drive = "/";
};

class LinuxSystemInfo : public SystemInfo {
 public:
  explicit LinuxSystemInfo(LinuxSystemInfoOptions options = {});

  Result<std::vector<ProcessorEntry>> processors() const override;
  // Distinct (package, core) pairs of the CPU topology in sysfs; without it, distinct
  // ("physical id", "core id") pairs of the processor list.
  Result<std::int64_t> physical_cores() const override;
  // The number of processor entries.
  Result<std::int64_t> logical_processors() const override;
  // MemTotal and MemAvailable (MemFree + Buffers + Cached on kernels without it).
  Result<VirtualMemory> memory() const override;
  Result<SwapMemory> swap() const override;
  Result<std::vector<DisplayDevice>> display_devices() const override;
  Result<DiskUsage> system_drive() const override;
  // ID and VERSION_ID of etc/os-release (or usr/lib/os-release); the architecture from
  // proc/sys/kernel/arch, else uname().
  Result<HostPlatform> host() const override;

 private:
  std::filesystem::path under_root(std::string_view relative) const;

  LinuxSystemInfoOptions options_;
};

// This build's operating system and architecture in Go's words: "linux"; "amd64", "arm64", "386",
// "arm", "riscv64", "ppc64le", "s390x", "loong64" or "unknown".
std::string_view os_name();
std::string_view arch_name();

// The compiler and C++ library this build was made with: "g++ 12.2.0, libstdc++ 20230528".
std::string toolchain_version();

// The path of the running program as the system reports it, without the " (deleted)" the system
// adds once the file was replaced (an installed update stands at the same path); empty when unknown.
std::filesystem::path running_executable_path();

}  // namespace zuvo::platform
