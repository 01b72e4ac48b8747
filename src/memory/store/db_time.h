// The time text of the memory database and its readers.
//
// Times are stored as "2006-01-02 15:04:05.999999999 -0700 MST": date, time with the fraction
// (trailing zeros dropped, none when zero), the numeric offset and the zone's abbreviation, in the
// local zone. Stored texts sort in time order within one offset, which the queries rely on (a
// time without fraction sorts before the same second with one: the blank sorts before the point).
// A clock-reading suffix " m=±..." that other writers may leave is ignored by the readers.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::memory {

// Time{} is written as "0001-01-01 00:00:00 +0000 UTC".
std::string format_db_time(Time t);

// Reads a DATETIME column: the stored form, or ISO 8601 "date[ T]hh:mm:ss[.frac][±hh:mm]",
// "date[ T]hh:mm" and "date" alone, each optionally ending in "Z" (no offset or "Z" means UTC, as
// SQLite's CURRENT_TIMESTAMP writes). Any other text is an error.
Result<Time> parse_db_time(std::string_view text);

// The lenient reader of the decay columns: the stored form, RFC 3339, or "date hh:mm:ss" (UTC);
// empty text, "0001-01-01" and any other text give Time{}.
Time parse_db_time_lenient(std::string_view text);

}  // namespace zuvo::memory
