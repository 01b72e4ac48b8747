/*
 * Turns the text that Linux exposes under /proc, /sys and etc into typed readings, with statvfs()
 * and uname() for what those files do not give. The helpers in the unnamed namespace split, trim
 * and convert text; the LinuxSystemInfo methods read a file, pick the values they need and decide
 * which absences are errors and which leave a default. Files are read again on each call, and the
 * options set at construction are the only state the methods share. The free functions at the end
 * describe this build and the running program, so they ignore the configured root.
 */
#include "platform/system_info.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/files.h"

namespace zuvo::platform {
namespace {

namespace fs = std::filesystem;
// Cap for the small system files read here (/sys entries, os-release).
constexpr std::size_t kFileMaxBytes = 1u << 20;

using SysEntry = std::map<std::string, std::string, std::less<>>;

// "key\t: value" blocks separated by blank lines; a block starts at its "processor" line.
std::vector<SysEntry> sys_parse_cpuinfo(std::string_view text) {
  std::vector<SysEntry> entries;
  // A new entry opens at each "processor" line, and later lines go into the last one opened. Blank
  // lines need no handling, since they hold no colon. emplace() keeps the first value if a key
  // repeats within a block.
  for (const std::string& line : split(text, "\n")) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key(trim_space(std::string_view(line).substr(0, colon)));
    std::string value(trim_space(std::string_view(line).substr(colon + 1)));
    if (key == "processor") entries.emplace_back();
    if (entries.empty()) continue;  // lines before the first processor (some ARM kernels)
    entries.back().emplace(std::move(key), std::move(value));
  }
  return entries;
}

std::string sys_field(const SysEntry& entry, std::string_view key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::string() : it->second;
}

// Succeeds only when the whole trimmed text is one number: "12abc" and "-1" both fail. Use `out`
// only after a true result, because "12abc" still stores 12 before the end check rejects it.
bool sys_parse_u64(std::string_view text, std::uint64_t& out, int base = 10) {
  text = trim_space(text);
  // from_chars() takes no "0x" prefix even in base 16; left in place, "0x10de" would parse as 0
  // and stop at the "x".
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Same whole-text rule as sys_parse_u64. Empty text returns before `out` is touched, so a caller's
// default survives a missing field.
bool sys_parse_double(std::string_view text, double& out) {
  text = trim_space(text);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// A small sysfs/proc file's trimmed content.
Result<std::string> sys_read_value(const fs::path& path) {
  auto text = read_regular_file(path, 4096);
  if (!text) return fail(text.error());
  return std::string(trim_space(*text));
}

// "/proc/meminfo": "MemTotal:       24682152 kB" -> bytes.
Result<std::map<std::string, std::uint64_t, std::less<>>> sys_read_meminfo(const fs::path& path) {
  auto text = read_regular_file(path, kFileMaxBytes);
  if (!text) return fail(text.error());
  std::map<std::string, std::uint64_t, std::less<>> values;
  for (const std::string& line : split(*text, "\n")) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> parts = fields(std::string_view(line).substr(colon + 1));
    std::uint64_t n = 0;
    if (parts.empty() || !sys_parse_u64(parts[0], n)) continue;
    // 24682152 kB becomes 24682152 * 1024 = 25274523648 bytes. Lines without a unit are plain
    // counts and stay as they are.
    if (parts.size() > 1 && parts[1] == "kB") n *= 1024;
    values.emplace(line.substr(0, colon), n);
  }
  return values;
}

// Octal escapes of the mount table ("\040" for a blank).
std::string sys_unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs three characters after the backslash, all octal digits, with a value that
    // fits one byte: "\040" gives 32, a blank. Anything else, such as "\04" at the end or "\777"
    // (511), is copied literally, starting with its backslash.
    if (s[i] == '\\' && i + 3 < s.size()) {
      unsigned v = 0;
      const auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 4, v, 8);
      if (ec == std::errc{} && end == s.data() + i + 4 && v < 256) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// True when `mount` is `path` or one of its parent folders.
bool sys_mount_covers(std::string_view mount, std::string_view path) {
  // The root needs its own case: its slash is already part of the prefix, so the separator test
  // below would reject "/home".
  if (mount == "/") return path.starts_with('/');
  if (!path.starts_with(mount)) return false;
  // The character after the prefix must be a separator, so "/data" covers "/data/x" but not
  // "/database".
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

LinuxSystemInfo::LinuxSystemInfo(LinuxSystemInfoOptions options) : options_(std::move(options)) {}

// `relative` must not start with a slash: joining an absolute path with operator/ discards the
// left side, and the reading would leave the configured root.
fs::path LinuxSystemInfo::under_root(std::string_view relative) const { return options_.root / relative; }

Result<std::vector<ProcessorEntry>> LinuxSystemInfo::processors() const {
  auto text = read_regular_file(under_root("proc/cpuinfo"), 4u << 20);
  if (!text) return fail(text.error());
  std::vector<ProcessorEntry> out;
  for (const SysEntry& e : sys_parse_cpuinfo(*text)) {
    ProcessorEntry p;
    p.model_name = sys_field(e, "model name");
    // The result is ignored on purpose of the default: an entry without a "cpu MHz" line keeps mhz
    // at 0 and still counts as a processor.
    sys_parse_double(sys_field(e, "cpu MHz"), p.mhz);
    out.push_back(std::move(p));
  }
  if (out.empty()) return fail("proc/cpuinfo: no processor entries");
  return out;
}

Result<std::int64_t> LinuxSystemInfo::logical_processors() const {
  auto list = processors();
  if (!list) return fail(list.error());
  return static_cast<std::int64_t>(list->size());
}

// Counts cores by collecting id pairs in a set, so hardware threads of one core collapse. Four
// processors with (package, core) ids (0,0), (0,0), (0,1), (0,1) give 2. The package belongs in
// the pair because core ids can repeat from one package to the next.
Result<std::int64_t> LinuxSystemInfo::physical_cores() const {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  // If the folder cannot be opened, the iterator equals `end`, the set stays empty and the cpuinfo
  // fallback below takes over.
  for (fs::directory_iterator it(under_root("sys/devices/system/cpu"), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Accepts "cpu0" or "cpu12" and passes over siblings such as "cpufreq". The length test must
    // come first: it makes begin() + 3 valid and rejects a bare "cpu", for which all_of() over no
    // characters would be true.
    if (name.size() < 4 || !name.starts_with("cpu") ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto package = sys_read_value(it->path() / "topology" / "physical_package_id");
    auto core = sys_read_value(it->path() / "topology" / "core_id");
    if (package && core) cores.emplace(*package, *core);  // an offline processor has no topology
  }
  if (cores.empty()) {
    // No topology in sysfs: the processor list's own ids.
    auto text = read_regular_file(under_root("proc/cpuinfo"), 4u << 20);
    if (!text) return fail(text.error());
    for (const SysEntry& e : sys_parse_cpuinfo(*text)) {
      std::string package = sys_field(e, "physical id");
      std::string core = sys_field(e, "core id");
      // A missing "physical id" is tolerated and pairs as an empty package, but an entry without
      // "core id" is left out. If no entry has one, the call fails rather than report logical
      // processors as cores.
      if (!core.empty()) cores.emplace(std::move(package), std::move(core));
    }
  }
  if (cores.empty()) return fail("physical core count unavailable");
  return static_cast<std::int64_t>(cores.size());
}

Result<VirtualMemory> LinuxSystemInfo::memory() const {
  auto values = sys_read_meminfo(under_root("proc/meminfo"));
  if (!values) return fail(values.error());
  auto get = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto it = values->find(key);
    if (it == values->end()) return std::nullopt;
    return it->second;
  };
  const auto total = get("MemTotal");
  // A zero total is refused as well, since it is the divisor of the percentage below.
  if (!total || *total == 0) return fail("proc/meminfo: no MemTotal");
  VirtualMemory m;
  m.total_bytes = *total;
  if (auto available = get("MemAvailable")) {
    m.available_bytes = *available;
  } else {
    m.available_bytes = get("MemFree").value_or(0) + get("Buffers").value_or(0) + get("Cached").value_or(0);
  }
  // Both figures are unsigned, so an available value above the total would wrap in the
  // subtraction. With the cap, used_percent stays within 0 to 100: 8 GiB total and 2 GiB available
  // give 75.
  m.available_bytes = std::min(m.available_bytes, m.total_bytes);
  m.used_percent = static_cast<double>(m.total_bytes - m.available_bytes) / static_cast<double>(m.total_bytes) * 100.0;
  return m;
}

Result<SwapMemory> LinuxSystemInfo::swap() const {
  auto values = sys_read_meminfo(under_root("proc/meminfo"));
  if (!values) return fail(values.error());
  auto total = values->find("SwapTotal");
  auto free = values->find("SwapFree");
  // Only missing lines are an error; a machine without swap that reports 0 for both gets a valid
  // reading of zeros.
  if (total == values->end() || free == values->end()) return fail("proc/meminfo: no swap figures");
  return SwapMemory{.total_bytes = total->second, .free_bytes = free->second};
}

Result<std::vector<DisplayDevice>> LinuxSystemInfo::display_devices() const {
  const fs::path bus = under_root("sys/bus/pci/devices");
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(bus, ec);
  if (ec) return failf(errno_code(ec.value()), "read {}: {}", bus.string(), ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return failf(errno_code(ec.value()), "read {}: {}", bus.string(), ec.message());
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified. The parts of an address like "0000:01:00.0" are zero-padded,
  // so text order follows the bus address.
  std::sort(names.begin(), names.end());

  std::vector<DisplayDevice> out;
  for (const std::string& name : names) {
    const fs::path dir = bus / name;
    std::uint64_t cls = 0, vendor = 0, device = 0;
    auto cls_text = sys_read_value(dir / "class");
    auto vendor_text = sys_read_value(dir / "vendor");
    auto device_text = sys_read_value(dir / "device");
    // One unreadable device is skipped instead of failing the list. The range checks keep the
    // 16-bit casts below from cutting an id short.
    if (!cls_text || !vendor_text || !device_text || !sys_parse_u64(*cls_text, cls, 16) ||
        !sys_parse_u64(*vendor_text, vendor, 16) || !sys_parse_u64(*device_text, device, 16) ||
        vendor > 0xffff || device > 0xffff) {
      continue;  // not a readable PCI function
    }
    // The class value holds base class, subclass and interface in one byte each, so the shift
    // leaves the base class: 0x030200 gives 0x03 and is kept, 0x040300 gives 0x04 and is not.
    if ((cls >> 16) != 0x03) continue;  // display controllers only
    out.push_back(DisplayDevice{.address = name,
                                .vendor_id = static_cast<std::uint16_t>(vendor),
                                .device_id = static_cast<std::uint16_t>(device)});
  }
  // A machine with no display controller therefore succeeds with an empty list even where the PCI
  // database is absent.
  if (out.empty()) return out;

  // The database is read only when there is something to name.
  auto db = PciIds::load(options_.pci_ids);
  if (!db) return wrap("pci.ids", db.error());
  for (DisplayDevice& d : out) {
    if (const std::string* v = db->vendor_name(d.vendor_id)) d.vendor_name = *v;
    if (const std::string* p = db->device_name(d.vendor_id, d.device_id)) d.product_name = *p;
  }
  return out;
}

Result<DiskUsage> LinuxSystemInfo::system_drive() const {
  struct statvfs st {};
  if (::statvfs(options_.system_drive.c_str(), &st) != 0) {
    return fail(file_error("statvfs", options_.system_drive, errno));
  }
  DiskUsage usage;
  // Block counts are in units of f_frsize, not f_bsize. The cast comes before the multiplication
  // so that the product is computed in 64 bits.
  usage.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  usage.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;

  // The type of the innermost mount holding the drive; the last of equal mount points is on top.
  std::error_code ec;
  // The mount table lists resolved paths, so links in the configured folder are followed before
  // comparing; if that fails, the path is used as given.
  fs::path canonical = fs::weakly_canonical(options_.system_drive, ec);
  const std::string drive = ec ? options_.system_drive.string() : canonical.string();
  if (auto mounts = read_regular_file(under_root("proc/self/mounts"), 4u << 20)) {
    std::size_t best = 0;
    for (const std::string& line : split(*mounts, "\n")) {
      std::vector<std::string> parts = fields(line);
      if (parts.size() < 3) continue;
      // Unescaping has to follow the split into fields, or a blank in a mount point would shift
      // the type out of parts[2].
      const std::string mount = sys_unescape_mount(parts[1]);
      // For the drive "/data/app", "/" sets best to 1 and "/data" then raises it to 5. The >= lets
      // a later line with the same mount point win.
      if (sys_mount_covers(mount, drive) && mount.size() >= best) {
        best = mount.size();
        usage.fs_type = parts[2];
      }
    }
  }
  return usage;
}

Result<HostPlatform> LinuxSystemInfo::host() const {
  auto text = read_regular_file(under_root("etc/os-release"), kFileMaxBytes);
  // Only a missing file leads to the second location; another read error is returned as it is.
  if (!text && text.error().is(Errc::kNotFound)) {
    text = read_regular_file(under_root("usr/lib/os-release"), kFileMaxBytes);
  }
  if (!text) return fail(text.error());
  HostPlatform host;
  for (const std::string& line : split(*text, "\n")) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view value = trim_space(std::string_view(line).substr(eq + 1));
    // The length test keeps a lone quote from counting as both its own opening and closing mark. A
    // pair must match: "12" in quotes becomes 12.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    const std::string_view key = trim_space(std::string_view(line).substr(0, eq));
    if (key == "ID") host.platform = value;
    if (key == "VERSION_ID") host.version = value;
  }
  if (host.platform.empty()) return fail("os-release: no ID");
  if (auto arch = sys_read_value(under_root("proc/sys/kernel/arch")); arch && !arch->empty()) {
    host.kernel_arch = *arch;
  } else {
    struct utsname u {};
    if (::uname(&u) != 0) return failf(Errc::kIo, "uname: {}", errno_text(errno));
    host.kernel_arch = u.machine;
  }
  return host;
}

std::string_view os_name() { return "linux"; }

std::string toolchain_version() {
#if defined(__clang__)
  std::string text = fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#else
  std::string text = fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
#if defined(__GLIBCXX__)
  text += fmt::format(", libstdc++ {}", __GLIBCXX__);
#endif
  return text;
}

// Reads the link of the real /proc, and returns an empty path when the link cannot be read.
std::filesystem::path running_executable_path() {
  constexpr std::string_view kReplaced = " (deleted)";
  std::error_code ec;
  std::string text = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  if (text.ends_with(kReplaced)) text.resize(text.size() - kReplaced.size());
  return text;
}

// Chosen at compile time from the target's macros, so a 32-bit x86 build answers "386" even under
// a 64-bit kernel. Big-endian 64-bit PowerPC and 32-bit RISC-V fall through to "unknown".
std::string_view arch_name() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

}  // namespace zuvo::platform
