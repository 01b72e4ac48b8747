/*
 * Checks system figures against files of known content in a temporary folder. LinuxSystemInfo
 * takes that folder as its root and finds proc/ and etc/ below it, so a test writes its files
 * before it asks. The memory and host tests then rewrite a file and ask the same object again, so
 * answers must not be kept between calls. The PCI ID parser gets its text straight from a string.
 */
#include "platform/system_info.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zuvo::platform {
namespace {

namespace fs = std::filesystem;

// Tabs carry the structure: none starts a vendor, one a device, two a subsystem. Device 2204
// stands under both vendors with different names, and the class section comes right after the last
// vendor's devices.
constexpr const char* kSysPciIds =
    "# fixture of the PCI ID database\n"
    "10de  NVIDIA Corporation\n"
    "\t2204  GA102 [GeForce RTX 3090]\n"
    "\t\t1043 87b5  ROG Strix RTX 3090\n"
    "8086  Intel Corporation\n"
    "\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
    "\t2204  Not a real Intel device\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

class SystemInfoTest : public zuvo::testing::TempDirTest {
 protected:
  void write(const std::string& relative, const std::string& text) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the code under test reads it. A second write replaces the file.
    std::ofstream(path) << text;
  }
};

TEST_F(SystemInfoTest, MemoryWithoutAvailableFigureUsesFreeBuffersAndCache) {
  write("proc/meminfo",
        "MemTotal: 2097152 kB\nMemFree: 524288 kB\nBuffers: 262144 kB\nCached: 262144 kB\n"
        "SwapTotal: 0 kB\nSwapFree: 0 kB\n");
  LinuxSystemInfo info({.root = dir_.path()});
  auto m = info.memory();
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->total_bytes >> 20, 2048u);
  // Free 524288, buffers 262144 and cached 262144 kB add up to 1048576 kB, which is 1024 MiB or
  // half of the total.
  EXPECT_EQ(m->available_bytes >> 20, 1024u);
  EXPECT_DOUBLE_EQ(m->used_percent, 50.0);

  // Without MemTotal no percentage can be formed, so the call has to fail.
  write("proc/meminfo", "MemFree: 1 kB\n");
  EXPECT_FALSE(info.memory().has_value());
}

TEST_F(SystemInfoTest, SystemDriveTypeComesFromTheInnermostMount) {
  const fs::path drive = dir_.path() / "data";
  fs::create_directories(drive);
  const std::string canonical = fs::canonical(drive).string();
  // The last mount point is the drive's path with a 2 appended: it shares the whole text but is a
  // sibling, so comparing plain prefixes would not do.
  write("proc/self/mounts", "/dev/vda / ext4 rw 0 0\n"
                            "tmpfs " + canonical + " tmpfs rw 0 0\n"
                            "/dev/vdb " + canonical + "2 xfs rw 0 0\n");
  LinuxSystemInfo info({.root = dir_.path(), .system_drive = drive});
  auto usage = info.system_drive();
  ASSERT_TRUE(usage.has_value()) << usage.error().text();
  EXPECT_EQ(usage->fs_type, "tmpfs") << "a longer mount point that is not a parent folder does not count";
  EXPECT_GT(usage->total_bytes, 0u);

  LinuxSystemInfo missing({.root = dir_.path(), .system_drive = dir_.path() / "nowhere"});
  EXPECT_FALSE(missing.system_drive().has_value());
}

TEST(PciIdsTest, ParsesVendorsAndDevicesOnly) {
  const PciIds db = PciIds::parse(kSysPciIds);
  ASSERT_NE(db.vendor_name(0x10de), nullptr);
  EXPECT_EQ(*db.vendor_name(0x10de), "NVIDIA Corporation");
  ASSERT_NE(db.device_name(0x10de, 0x2204), nullptr);
  EXPECT_EQ(*db.device_name(0x10de, 0x2204), "GA102 [GeForce RTX 3090]") << "subsystem lines are not devices";
  EXPECT_EQ(*db.device_name(0x8086, 0x2204), "Not a real Intel device") << "devices belong to their vendor";
  EXPECT_EQ(db.device_name(0x10de, 0x1043), nullptr);
  EXPECT_EQ(db.vendor_name(0x1234), nullptr);
  EXPECT_EQ(db.device_name(0x8086, 0x0000), nullptr) << "the class section is not read as devices";
  EXPECT_FALSE(PciIds::load("/nonexistent/pci.ids").has_value());
}

TEST_F(SystemInfoTest, HostFromOsRelease) {
  write("etc/os-release", "NAME=\"Fedora Linux\"\nID=fedora\nVERSION_ID=40\n");
  write("proc/sys/kernel/arch", "aarch64\n");
  LinuxSystemInfo info({.root = dir_.path()});
  auto host = info.host();
  ASSERT_TRUE(host.has_value()) << host.error().text();
  EXPECT_EQ(host->platform, "fedora");
  EXPECT_EQ(host->version, "40");
  EXPECT_EQ(host->kernel_arch, "aarch64");

  write("etc/os-release", "NAME=nothing\n");
  EXPECT_FALSE(info.host().has_value()) << "a release file without an ID";
}

}  // namespace
}  // namespace zuvo::platform
