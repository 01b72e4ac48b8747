/*
 * Turns the database text into a two-level map, vendor id to name and devices, and answers lookups
 * from it. parse goes through the text once and remembers the vendor last seen, because a device
 * line does not name its vendor. The names are copied, so the text may go away after parsing.
 */
#include "platform/pci_ids.h"

#include <charconv>

#include "base/text.h"
#include "base/files.h"

namespace zuvo::platform {
namespace {

constexpr std::size_t kMaxBytes = 16u << 20;

// "1af4  Red Hat, Inc." -> id 0x1af4 and the name after the blanks; false for any other shape.
bool pci_split_entry(std::string_view line, std::uint16_t& id, std::string_view& name) {
  // Four digits, one blank and at least one character of name.
  if (line.size() < 6) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + 4, value, 16);
  // All four characters must be hex digits: "1a 4" stops the conversion after two and is refused.
  // Four digits are at most 0xFFFF, so the cast below loses nothing.
  if (ec != std::errc{} || end != line.data() + 4 || (line[4] != ' ' && line[4] != '\t')) return false;
  id = static_cast<std::uint16_t>(value);
  name = trim_space(line.substr(5));
  return !name.empty();
}

}  // namespace

Result<PciIds> PciIds::load(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxBytes);
  if (!text) return fail(text.error());
  return parse(*text);
}

PciIds PciIds::parse(std::string_view text) {
  PciIds db;
  Vendor* current = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    // For a last line without a line feed this lands one past the end, which ends the loop.
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;

    std::uint16_t id = 0;
    std::string_view name;
    if (line[0] == '\t') {
      // A device of the current vendor; subsystem lines start with two tabs.
      if (current == nullptr || line.size() < 2 || line[1] == '\t') continue;
      // For an id listed twice under one vendor, emplace keeps the first name.
      if (pci_split_entry(line.substr(1), id, name)) current->devices.emplace(id, std::string(name));
      continue;
    }
    // The class section ("C 00  Unclassified device") ends the vendor list.
    if (line.starts_with("C ")) break;
    if (pci_split_entry(line, id, name)) {
      // A std::map does not move its elements, so the pointer stays good as more vendors are
      // added. A repeated vendor takes the later name and keeps the devices gathered before.
      current = &db.vendors_[id];
      current->name = std::string(name);
    } else {
      // Devices below an unreadable vendor line are skipped rather than credited to the vendor
      // before it.
      current = nullptr;
    }
  }
  return db;
}

// The pointer leads into this object's map and must not outlive it.
const std::string* PciIds::vendor_name(std::uint16_t vendor) const {
  auto it = vendors_.find(vendor);
  return it == vendors_.end() ? nullptr : &it->second.name;
}

const std::string* PciIds::device_name(std::uint16_t vendor, std::uint16_t device) const {
  auto it = vendors_.find(vendor);
  if (it == vendors_.end()) return nullptr;
  auto d = it->second.devices.find(device);
  return d == it->second.devices.end() ? nullptr : &d->second;
}

}  // namespace zuvo::platform
