/*
 * Runs the HardwareProbe against made-up Linux machines and checks the profile, its text and JSON
 * forms, and the log lines. Helpers write proc, sys and etc files under a temporary folder,
 * FixtureInfo points the Linux backend at that folder, and a local FakeServer answers the
 * connectivity check. A test therefore writes its files first, then probes, then compares. Files
 * stay in place between probes of one test, so a test that describes several machines has to
 * remove what the next one must not see.
 */
#include "support/fake_clock.h"
#include "evolution/hardware_probe.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/logger.h"
#include "base/text.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace zuvo::evolution {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::FakeServer;

// In this format a vendor starts in the first column, its devices have one tab and subsystems two.
// The subsystem line lies between the two NVIDIA devices, so a search for 10de:1eb8 has to get
// past it. The class section at the end also has a one-tab line, which is not an Intel device.
constexpr const char* kPciIds =
    "# fixture of the PCI ID database\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "\t1638  Cezanne [Radeon Vega Series / Radeon Integrated Graphics]\n"
    "\t15d8  Picasso/Raven 2 [Radeon Vega Series / Radeon INTEGRATED Vega Mobile]\n"
    "10de  NVIDIA Corporation\n"
    "\t2204  GA102 [GeForce RTX 3090]\n"
    "\t\t1043 87b5  ROG Strix RTX 3090\n"
    "\t1eb8  TU104GL [Tesla T4]\n"
    "1af4  Red Hat, Inc.\n"
    "\t1050  Virtio 1.0 GPU\n"
    "8086  Intel Corporation\n"
    "\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

// One display controller (or other PCI function) of a fixture machine.
struct PciFunction {
  // Becomes the folder name under sys/bus/pci/devices, and decides which of several cards is
  // reported.
  std::string address;
  std::string cls;  // "0x030000"
  // Carries the 0x prefix as sysfs does, while the database text lists the bare digits, so the two
  // must be brought to one form before a lookup.
  std::string vendor;
  std::string device;
};

// A fixture machine: a tree of proc/, sys/ and etc/ files under a temporary folder, read by the
// real Linux backend; only the drive figures are fixed values.
class FixtureInfo : public platform::LinuxSystemInfo {
 public:
  explicit FixtureInfo(const fs::path& root)
      : LinuxSystemInfo({.root = root, .pci_ids = root / "pci.ids", .system_drive = root}) {}
  // Returns whatever the public member holds at the time of the call, so a test can swap in other
  // figures, or an error, after building the object and before probing.
  Result<platform::DiskUsage> system_drive() const override { return disk; }

  // Shifting by 30 gives multiples of 1024^3 bytes; the profile divides by the same unit, so
  // 500ull << 30 reads back as exactly 500.0 GB.
  Result<platform::DiskUsage> disk = platform::DiskUsage{
      .total_bytes = 500ull << 30, .free_bytes = 120ull << 30, .fs_type = "ext4"};
};

// GoogleTest creates a new fixture object for each TEST_F, so the folder, the server's request
// list and the collected log lines start out empty every time.
class HardwareProbeTest : public zuvo::testing::TempDirTest {
 protected:
  void write(const std::string& relative, const std::string& text) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of the statement, so the text is on disk before a probe
    // reads it. An existing file is overwritten, not extended.
    std::ofstream(path) << text;
  }

  // `cpus` processors of "Test CPU @ 3.00GHz", `cores` of them physical, with sysfs topology.
  void cpus(int cpus, int cores, bool sysfs_topology = true) {
    // Processors are dealt out to cores by i % cores: with 8 and 4, processors 0 and 4 share core
    // 0. The core count must not be zero. Only the first entry gets the 2995.125 clock, so a test
    // can tell whether the first entry or another one was used.
    std::string cpuinfo;
    for (int i = 0; i < cpus; ++i) {
      cpuinfo += fmt::format(
          "processor\t: {}\nvendor_id\t: GenuineTest\nmodel name\t: Test CPU @ 3.00GHz\ncpu MHz\t\t: {}\n"
          "physical id\t: 0\ncore id\t\t: {}\n\n",
          i, i == 0 ? "2995.125" : "1200.000", i % cores);
      // Without this flag the core ids appear in cpuinfo alone. Topology files written by an
      // earlier call are not removed.
      if (sysfs_topology) {
        write(fmt::format("sys/devices/system/cpu/cpu{}/topology/physical_package_id", i), "0\n");
        write(fmt::format("sys/devices/system/cpu/cpu{}/topology/core_id", i), fmt::format("{}\n", i % cores));
      }
    }
    write("proc/cpuinfo", cpuinfo);
  }

  // Amounts are in units of 1024 bytes, so 16777216 becomes 16384 MB. Half the swap is reported
  // free: the default gives 2048 MB total and 1024 MB free, and 0 describes a machine without
  // swap.
  void memory(std::uint64_t total_kb, std::uint64_t available_kb, std::uint64_t swap_kb = 2097152) {
    write("proc/meminfo", fmt::format("MemTotal:       {} kB\nMemFree:         1000 kB\n"
                                      "MemAvailable:   {} kB\nBuffers:          100 kB\n"
                                      "SwapTotal:      {} kB\nSwapFree:       {} kB\n",
                                      total_kb, available_kb, swap_kb, swap_kb / 2));
  }

  void pci(const std::vector<PciFunction>& functions) {
    // The folder is made even for an empty list, because an empty bus and a missing one differ:
    // the first means no card, the second is a failed reading that gets logged. Functions from
    // earlier calls stay in the folder.
    fs::create_directories(dir_.path() / "sys/bus/pci/devices");
    for (const PciFunction& f : functions) {
      const std::string base = "sys/bus/pci/devices/" + f.address + "/";
      write(base + "class", f.cls + "\n");
      write(base + "vendor", f.vendor + "\n");
      write(base + "device", f.device + "\n");
    }
    write("pci.ids", kPciIds);
  }

  // A desktop: 16 GiB, 8 threads on 4 cores, a host bridge, a virtual network card and Intel graphics.
  void desktop(std::vector<PciFunction> extra = {}) {
    cpus(8, 4);
    memory(16777216, 8388608);
    // The Intel graphics sits at a lower address than the extra cards in these tests, so picking
    // the first display controller without checking that it is discrete would find the wrong one.
    std::vector<PciFunction> functions = {
        {"0000:00:00.0", "0x060000", "0x8086", "0x9a14"},
        {"0000:00:02.0", "0x030000", "0x8086", "0x9a49"},
        {"0000:00:03.0", "0x020000", "0x1af4", "0x1041"},
    };
    functions.insert(functions.end(), extra.begin(), extra.end());
    pci(functions);
  }

  HardwareProfile probe(const FixtureInfo& info, const std::string& check_url) {
    HardwareProbe probe(info, clock_, log_, {.connectivity_check_url = check_url});
    return probe.probe();
  }

  // Searches all lines collected since the last lines_.clear(), so a test with several phases must
  // clear them to avoid matching a line from an earlier phase.
  bool logged(std::string_view part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // A connectivity check that answers 204, and an address where nothing listens.
  std::string online_url() {
    online_.on_status("HEAD", "/generate_204", 204);
    return online_.url("/generate_204");
  }
  // Starting a server first yields a real port number; the URL has to be taken before the stop,
  // after which connections to it fail.
  std::string offline_url() {
    FakeServer gone;
    std::string url = gone.url("/generate_204");
    gone.stop();
    return url;
  }

  FakeServer online_;
  FakeClock clock_;
  // Declared before log_, whose sink appends to it: members are destroyed in reverse order, so the
  // list outlives the logger that writes into it.
  std::vector<std::string> lines_;
  Logger log_{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view l) { lines_.emplace_back(l); }};
};

// The baseline machine, with every reading present. Memory shows the conversion: 16777216 kB is
// 16384 MB, 8388608 kB available is 8192 MB, and so 50 percent is in use. The missing discrete
// card is what holds it at tier 2 and makes gpu the bottleneck.
TEST_F(HardwareProbeTest, MachineWithoutDiscreteCard) {
  desktop();
  FixtureInfo info(dir_.path());
  const HardwareProfile p = probe(info, online_url());

  EXPECT_EQ(p.os, "linux");
  EXPECT_EQ(p.arch, platform::arch_name());
  EXPECT_EQ(p.probed_at, clock_.now());
  EXPECT_EQ(p.cpu.model_name, "Test CPU @ 3.00GHz");
  EXPECT_DOUBLE_EQ(p.cpu.freq_mhz, 2995.125) << "the first entry's clock";
  EXPECT_EQ(p.cpu.cores, 4);
  EXPECT_EQ(p.cpu.threads, 8);
  EXPECT_EQ(p.cpu.architecture, platform::arch_name());
  EXPECT_EQ(p.ram.total_mb, 16384u);
  EXPECT_EQ(p.ram.available_mb, 8192u);
  EXPECT_DOUBLE_EQ(p.ram.used_percent, 50.0);
  EXPECT_EQ(p.ram.swap_total_mb, 2048u);
  EXPECT_EQ(p.ram.swap_free_mb, 1024u);
  EXPECT_FALSE(p.gpu.available) << "Intel graphics is not a discrete card";
  EXPECT_EQ(p.gpu.name, "");
  EXPECT_DOUBLE_EQ(p.storage.total_gb, 500.0);
  EXPECT_DOUBLE_EQ(p.storage.free_gb, 120.0);
  EXPECT_EQ(p.storage.fs_type, "ext4");
  EXPECT_TRUE(p.network.has_internet);
  EXPECT_EQ(p.tier, 2);
  EXPECT_DOUBLE_EQ(p.score, 60);
  EXPECT_EQ(p.bottleneck, "gpu");
  // One probe must cost exactly one request, and a HEAD, so no body is transferred.
  EXPECT_EQ(online_.request_count(), 1u);
  EXPECT_EQ(online_.requests()[0].method, "HEAD");

  EXPECT_EQ(format_profile(p),
            "OS: linux/" + std::string(platform::arch_name()) +
                "\n"
                "CPU: Test CPU @ 3.00GHz (4 cores, 8 threads)\n"
                "RAM: 16384 MB total, 8192 MB available\n"
                "GPU: None\n"
                "Storage: 120.0 GB free / 500.0 GB total\n"
                "Internet: Yes\n"
                "Tier: 2 | Score: 60 | Bottleneck: gpu");
  EXPECT_FALSE(logged("level=WARN"));
}

TEST_F(HardwareProbeTest, DiscreteCardsAndTheirNames) {
  struct Case {
    const char* what;
    std::vector<PciFunction> cards;
    bool available;
    std::string name;
    std::string vendor;
    bool cuda;
  };
  // An NVIDIA vendor is enough even without a product name, while an AMD card needs a product that
  // says Radeon and does not say integrated. Class 0x0302 counts as a display controller just like
  // 0x0300; 0x0403 does not. Device 2204 under the unknown vendor 1234 must not borrow NVIDIA's
  // entry. In the two-card row the higher address is listed first, so list order cannot explain
  // the result.
  const Case cases[] = {
      {"NVIDIA card", {{"0000:01:00.0", "0x030000", "0x10de", "0x2204"}},
       true, "GA102 [GeForce RTX 3090]", "NVIDIA Corporation", true},
      {"AMD Radeon card", {{"0000:03:00.0", "0x030000", "0x1002", "0x73bf"}},
       true, "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", "Advanced Micro Devices, Inc. [AMD/ATI]", false},
      {"AMD integrated Radeon (any case) is skipped",
       {{"0000:03:00.0", "0x030000", "0x1002", "0x1638"}, {"0000:04:00.0", "0x030000", "0x1002", "0x15d8"}},
       false, "", "", false},
      {"NVIDIA without a device entry still counts",
       {{"0000:01:00.0", "0x030200", "0x10de", "0xffff"}}, true, "", "NVIDIA Corporation", true},
      {"AMD without a device entry does not", {{"0000:03:00.0", "0x030000", "0x1002", "0xffff"}},
       false, "", "", false},
      {"a vendor the database lacks is skipped", {{"0000:05:00.0", "0x030000", "0x1234", "0x2204"}},
       false, "", "", false},
      {"of two cards the first by address wins",
       {{"0000:09:00.0", "0x030000", "0x1002", "0x73bf"}, {"0000:01:00.0", "0x030000", "0x10de", "0x1eb8"}},
       true, "TU104GL [Tesla T4]", "NVIDIA Corporation", true},
      {"only display controllers count", {{"0000:01:00.0", "0x040300", "0x10de", "0x2204"}},
       false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // pci() adds folders without removing any, so the NVIDIA card of the first row would otherwise
    // still be there, and win, in the AMD row.
    fs::remove_all(dir_.path() / "sys/bus");
    desktop(c.cards);
    FixtureInfo info(dir_.path());
    const HardwareProfile p = probe(info, offline_url());
    EXPECT_EQ(p.gpu.available, c.available);
    EXPECT_EQ(p.gpu.name, c.name);
    EXPECT_EQ(p.gpu.vendor, c.vendor);
    EXPECT_EQ(p.gpu.cuda_support, c.cuda);
    // The memory size stays 0 even for a recognised card, so code that reads the profile cannot
    // take 0 to mean that there is no card.
    EXPECT_EQ(p.gpu.memory_mb, 0u);
    // The check URL is unreachable here, yet the machine without a card still gets the same tier 2
    // as in the online test: for this machine the tier does not hang on connectivity.
    EXPECT_EQ(p.tier, c.available ? 3 : 2);
  }
}

TEST_F(HardwareProbeTest, CardWithoutProductNameShowsEmptyName) {
  desktop({{"0000:01:00.0", "0x030000", "0x10de", "0xffff"}});
  FixtureInfo info(dir_.path());
  const HardwareProfile p = probe(info, offline_url());
  const std::string text = format_profile(p);
  // The two spaces are expected: the name between them is empty, and the vendor still follows in
  // brackets.
  EXPECT_NE(text.find("\nGPU:  (NVIDIA Corporation)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nInternet: No\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Tier: 3 | Score: 75 | Bottleneck: none"), std::string::npos) << text;
}

// The low end of the scale: 524288 kB is 512 MB, and the virtio display is in the database but is
// not a discrete card. The score is written as a sum, 2 + 5 + 2 = 9, to keep its parts visible.
TEST_F(HardwareProbeTest, SmallMemoryMachine) {
  cpus(1, 1);
  memory(524288, 100000, 0);  // 512 MiB, no swap
  pci({{"0000:00:01.0", "0x030000", "0x1af4", "0x1050"}});
  FixtureInfo info(dir_.path());
  info.disk = platform::DiskUsage{.total_bytes = 8ull << 30, .free_bytes = 3ull << 30, .fs_type = "ext4"};
  const HardwareProfile p = probe(info, offline_url());
  EXPECT_EQ(p.ram.total_mb, 512u);
  EXPECT_EQ(p.ram.swap_total_mb, 0u);
  EXPECT_EQ(p.cpu.threads, 1);
  EXPECT_EQ(p.cpu.cores, 1);
  EXPECT_FALSE(p.gpu.available);
  EXPECT_FALSE(p.network.has_internet);
  EXPECT_EQ(p.tier, 0);
  EXPECT_DOUBLE_EQ(p.score, 2 + 5 + 2);
  EXPECT_EQ(p.bottleneck, "memory");
}

// The three blocks share one folder and each removes more of what the block before left, so their
// order matters. A failed reading leaves its own part of the profile at zero and must not stop the
// others.
TEST_F(HardwareProbeTest, MissingEntriesLeaveZerosAndTheRestMeasured) {
  // No CPU topology in sysfs: the core count comes from the processor list's ids.
  {
    // The four entries carry core ids 0, 1, 0, 1, so counting distinct ids gives 2 cores and
    // counting entries gives 4 threads.
    cpus(4, 2, /*sysfs_topology=*/false);
    memory(4194304, 2097152);
    pci({});
    FixtureInfo info(dir_.path());
    const HardwareProfile p = probe(info, offline_url());
    EXPECT_EQ(p.cpu.cores, 2);
    EXPECT_EQ(p.cpu.threads, 4);
    EXPECT_EQ(p.ram.total_mb, 4096u);
    EXPECT_FALSE(logged("failed to probe"));
  }
  // No PCI bus in sysfs and no meminfo: the GPU is zero with a debug line, memory zero with a
  // warning, and the tier rules run on the zeros.
  {
    lines_.clear();
    // Removing sys takes away both the PCI bus and the CPU topology, while proc/cpuinfo survives
    // and still supplies both counts.
    fs::remove_all(dir_.path() / "sys");
    fs::remove(dir_.path() / "proc/meminfo");
    FixtureInfo info(dir_.path());
    const HardwareProfile p = probe(info, offline_url());
    EXPECT_EQ(p.cpu.threads, 4);
    EXPECT_EQ(p.cpu.cores, 2) << "the processor list still has core ids";
    EXPECT_EQ(p.ram.total_mb, 0u);
    EXPECT_EQ(p.ram.swap_total_mb, 0u) << "swap is not read after a memory failure";
    EXPECT_FALSE(p.gpu.available);
    EXPECT_TRUE(logged("level=WARN msg=\"failed to probe RAM\" error="));
    EXPECT_TRUE(logged("level=DEBUG msg=\"failed to probe GPU\" error="));
    EXPECT_EQ(p.tier, 0);
    EXPECT_EQ(p.bottleneck, "memory");
  }
  // Unreadable drive and processor list.
  {
    lines_.clear();
    fs::remove(dir_.path() / "proc/cpuinfo");
    FixtureInfo info(dir_.path());
    // Replaces the fixed figures with an error, whose text must reach the log line unchanged.
    info.disk = fail("statvfs /: permission denied");
    const HardwareProfile p = probe(info, offline_url());
    EXPECT_EQ(p.cpu.model_name, "");
    EXPECT_EQ(p.cpu.threads, 0);
    EXPECT_EQ(p.cpu.cores, 0);
    EXPECT_DOUBLE_EQ(p.storage.total_gb, 0);
    EXPECT_EQ(p.storage.fs_type, "");
    EXPECT_TRUE(logged("level=WARN msg=\"failed to probe storage\" error=\"statvfs /: permission denied\""));
  }
}

TEST_F(HardwareProbeTest, ConnectivityAnswers) {
  FakeServer server;
  // 200 and 204 count as online, 403 and 500 do not, so merely getting an answer is not enough.
  // The redirects show that the final answer decides: /moved-ok ends at 204 and /moved-bad at 500.
  for (int status : {204, 200, 403, 500}) {
    server.on_status("HEAD", "/s" + std::to_string(status), status);
  }
  server.on("HEAD", "/moved-ok", [](net::Request&) { return net::Response::redirect(302, "/s204"); });
  server.on("HEAD", "/moved-bad", [](net::Request&) { return net::Response::redirect(301, "/s500"); });
  struct Case {
    std::string url;
    bool internet;
  };
  const Case cases[] = {
      {server.url("/s204"), true},      {server.url("/s200"), true},      {server.url("/s403"), false},
      {server.url("/s500"), false},     {server.url("/moved-ok"), true},  {server.url("/moved-bad"), false},
      {offline_url(), false},           {"not a url", false},
  };
  // Nothing has been written to this folder; check_connectivity is called directly and works
  // without any machine reading.
  FixtureInfo info(dir_.path());
  for (const Case& c : cases) {
    HardwareProbe probe(info, clock_, log_, {.connectivity_check_url = c.url});
    EXPECT_EQ(probe.check_connectivity(Context::background()), c.internet) << c.url;
  }
  // Covers the followed redirects too: the second request must still be a HEAD.
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "HEAD");
}

TEST_F(HardwareProbeTest, EndedContextStopsBeforeAnyReading) {
  // Every reading fails the test: none may happen.
  struct UntouchableInfo : platform::SystemInfo {
    // All readings go through touched(), whose std::unexpected converts to a Result of any value
    // type, so one function serves every override.
    Result<std::vector<platform::ProcessorEntry>> processors() const override { return touched(); }
    Result<std::int64_t> physical_cores() const override { return touched(); }
    Result<std::int64_t> logical_processors() const override { return touched(); }
    Result<platform::VirtualMemory> memory() const override { return touched(); }
    Result<platform::SwapMemory> swap() const override { return touched(); }
    Result<std::vector<platform::DisplayDevice>> display_devices() const override { return touched(); }
    Result<platform::DiskUsage> system_drive() const override { return touched(); }
    Result<platform::HostPlatform> host() const override { return touched(); }
    static std::unexpected<Error> touched() {
      ADD_FAILURE() << "read after the context ended";
      return fail("touched");
    }
  } info;
  Context ctx = Context::background().with_cancel();
  ctx.cancel();
  // The URL would answer 204, so zero requests at the end shows that the cancelled context stopped
  // the check, not an unreachable server.
  HardwareProbe probe(info, clock_, log_, {.connectivity_check_url = online_url()});
  auto p = probe.probe_with_context(ctx);
  // Has to end the test on failure, since error() may not be called on a result that holds a
  // value.
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "context canceled");
  EXPECT_TRUE(p.error().is(Errc::kCanceled));
  EXPECT_EQ(online_.request_count(), 0u);
}

TEST_F(HardwareProbeTest, HostInfoLine) {
  // The line is built from ID, VERSION_ID and the kernel's arch file; PRETTY_NAME plays no part.
  write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
  write("proc/sys/kernel/arch", "x86_64\n");
  FixtureInfo info(dir_.path());
  EXPECT_EQ(host_info(info), "debian 12 (x86_64)");

  // With the file in etc gone, the one under usr/lib is read. It has no VERSION_ID, which leaves
  // two spaces in the result, and the single quotes around the ID are dropped.
  fs::remove(dir_.path() / "etc/os-release");
  write("usr/lib/os-release", "ID='arch'\nBUILD_ID=rolling\n");
  EXPECT_EQ(host_info(info), "arch  (x86_64)");

  // With neither release file the line falls back to the os/arch form, although the kernel's arch
  // file is still there.
  fs::remove(dir_.path() / "usr/lib/os-release");
  EXPECT_EQ(host_info(info), "linux/" + std::string(platform::arch_name()));
}

// The keys are spelled and ordered exactly as shown, and the whole dump is compared, so an added
// or renamed field breaks the test. It also proves that a profile whose software pointer is null
// has no software key at all.
TEST_F(HardwareProbeTest, JsonFormUsesFieldNames) {
  HardwareProfile p;
  p.cpu = {.cores = 4, .threads = 8, .freq_mhz = 2995.5, .model_name = "X", .architecture = "amd64"};
  p.ram.total_mb = 16384;
  p.gpu = {.available = true, .name = "N", .vendor = "V", .memory_mb = 0, .cuda_support = true};
  p.storage = {.total_gb = 500, .free_gb = 120.5, .fs_type = "ext4"};
  p.network.has_internet = true;
  p.tier = 3;
  p.score = 80;
  p.bottleneck = "none";
  p.os = "linux";
  p.arch = "amd64";
  p.probed_at = Time{} + std::chrono::seconds(1767225600) + std::chrono::milliseconds(250);
  Json j = p;
  EXPECT_EQ(json_dump(j),
            R"({"CPU":{"Cores":4,"Threads":8,"FreqMHz":2995.5,"ModelName":"X","Architecture":"amd64"},)"
            R"("RAM":{"TotalMB":16384,"AvailableMB":0,"UsedPercent":0,"SwapTotalMB":0,"SwapFreeMB":0},)"
            R"("GPU":{"Available":true,"Name":"N","Vendor":"V","MemoryMB":0,"CUDASupport":true},)"
            R"("Storage":{"TotalGB":500,"FreeGB":120.5,"FSType":"ext4"},"Network":{"HasInternet":true},)"
            R"("Tier":3,"Score":80,"Bottleneck":"none","OS":"linux","Arch":"amd64",)"
            R"("ProbedAt":")" + format_rfc3339_nano(p.probed_at) + R"("})");

  // A default-constructed object is enough to make the key appear. Its list that was never filled
  // is written as null, not as an empty array.
  p.software = std::make_shared<SoftwareCapabilities>();
  j = p;
  ASSERT_TRUE(j.contains("software"));
  EXPECT_EQ(j["software"]["platform"]["os"], "");
  EXPECT_TRUE(j["software"]["active_capabilities"].is_null());
}

// Matching is by substring and ignores case: nvidia, geforce, quadro or tesla in the vendor text
// is enough. Otherwise the vendor must look like AMD or ATI and the product must say radeon
// without integrated, so "Navi 21" alone fails, and so does a Radeon product from Matrox.
TEST(DiscreteCardRuleTest, VendorAndProductWords) {
  struct Case {
    const char* vendor;
    const char* product;
    bool nvidia;
    bool discrete;
  };
  const Case cases[] = {
      {"NVIDIA Corporation", "", true, true},
      {"nvidia", "anything", true, true},
      {"Some GeForce reseller", "", true, true},
      {"QUADRO maker", "", true, true},
      {"Tesla Inc", "", true, true},
      {"Advanced Micro Devices, Inc. [AMD/ATI]", "Navi 21 [Radeon RX 6800]", false, true},
      {"ATI Technologies Inc", "RADEON 9700", false, true},
      {"Advanced Micro Devices, Inc. [AMD/ATI]", "Radeon Integrated", false, false},
      {"Advanced Micro Devices, Inc. [AMD/ATI]", "Navi 21", false, false},
      {"Intel Corporation", "Iris Xe Graphics", false, false},
      {"Intel Corporation", "Radeon-branded", false, true},  // "Corporation" holds "ati"
      {"Matrox", "G200 [Radeon]", false, false},
      {"", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_nvidia(c.vendor), c.nvidia) << c.vendor;
    EXPECT_EQ(is_discrete_gpu(c.vendor, c.product), c.discrete) << c.vendor << " / " << c.product;
  }
}

}  // namespace
}  // namespace zuvo::evolution
