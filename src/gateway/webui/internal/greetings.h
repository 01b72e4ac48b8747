// The first-run greeting texts of the live channel.
#pragma once

#include <cstdint>
#include <string>

namespace zuvo::gateway::webui {

// One of the three greetings, picked by `nanos` (the time in nanoseconds since the epoch) modulo 3
// (0 the first); it ends with the quick-start address when one is set, else the help line is left
// out.
std::string first_run_greeting_text(int64_t nanos, const std::string& quick_start_url);

}  // namespace zuvo::gateway::webui
