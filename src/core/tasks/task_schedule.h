// Schedule strings of scheduled tasks and the next run time that follows from them.
//
// Forms (after trimming white space; exact, case-sensitive): "once" (one second from now);
// "every <duration>" with Go duration text above zero ("every 30s", "every 1h30m"); "daily HH:MM"
// or "daily:HH:MM" (the next such local time of day, today if still ahead, else tomorrow; hours and
// minutes out of range roll over); "daily" (24 hours from now); "weekly" (168 hours from now);
// anything else, "hourly" and an unreadable "every" included, one hour from now. Intervals are exact
// durations, not calendar steps. Pure functions, thread-safe.
#pragma once

#include <string_view>

#include "base/clock.h"

namespace zuvo::core {

// The next run of `schedule` counted from `now` (local time for the "daily HH:MM" form).
Time compute_schedule_next_run(std::string_view schedule, Time now);

}  // namespace zuvo::core
