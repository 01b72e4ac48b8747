// PciIds: vendor and device names from the PCI ID database (`pci.ids`, the text file that Debian's
// pci.ids package installs at /usr/share/misc/pci.ids).
//
// The file lists each vendor on a line "vvvv  Vendor name" followed by its devices on lines
// "\tdddd  Device name" (subsystem lines with two tabs and the class section at the end are
// ignored). A loaded database is immutable; const methods are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zuvo::platform {

// The database's place on Debian.
inline constexpr std::string_view kDefaultPciIdsPath = "/usr/share/misc/pci.ids";

class PciIds {
 public:
  // Reads and parses the file (at most 16 MiB). A missing or unreadable file is an error.
  static Result<PciIds> load(const std::filesystem::path& path);
  // Parses database text; malformed lines are skipped.
  static PciIds parse(std::string_view text);

  // The vendor's name; null when the database has no entry for it.
  const std::string* vendor_name(std::uint16_t vendor) const;
  // The device's name; null when the database has no entry for it.
  const std::string* device_name(std::uint16_t vendor, std::uint16_t device) const;

 private:
  struct Vendor {
    std::string name;
    std::map<std::uint16_t, std::string> devices;
  };
  std::map<std::uint16_t, Vendor> vendors_;
};

}  // namespace zuvo::platform
