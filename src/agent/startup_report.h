// The start-up report: what changed in the machine since the previous start, as one text the agent
// keeps and shows in its persona prompt. Pure functions over the facts; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/hardware_facts.h"
#include "agent/ports/memory_service.h"
#include "base/context.h"

namespace zuvo::agent {

// The memory records that hold the previous start's facts.
inline constexpr std::string_view kLastHardwareProfileKey = "last_hw_profile";
inline constexpr std::string_view kLastBootTimeKey = "last_boot_time";

inline constexpr std::string_view kFirstBootReport = "First boot — no previous environment data.";
inline constexpr std::string_view kUnparsableProfileReport = "Could not parse previous hardware profile.";

// Compares the previous facts with the current ones: one line per change (memory size, memory use
// beyond 10 points, free disk beyond 5 GB, graphics card gained or lost, any score change, tier,
// network) under a header with the last boot time, or the "unchanged" line.
std::string startup_diff_report(const HardwareFacts& previous, const HardwareFacts& current,
                                std::string_view last_boot_time);

// Reads the stored profile as facts; nullopt when it does not parse.
using StoredProfileReader = std::function<std::optional<HardwareFacts>(const std::string& stored)>;

// The report for this start: the first-boot text when no previous profile is stored (or it cannot
// be read), the parse text when `read_profile` refuses it, else the comparison. Call before the
// new boot facts are stored.
std::string compute_startup_diff(const Context& ctx, MemoryService& memory, const HardwareFacts& current,
                                 const StoredProfileReader& read_profile);

}  // namespace zuvo::agent
