/*
 * Formats kNotice with an id, so 7 gives "task 7 started"; fmt::runtime leaves the pattern to be
 * checked at the call.
 */
#include <fmt/format.h>
#include <string>
constexpr const char* kNotice = "task {} started";
std::string notice(int id) { return fmt::format(fmt::runtime(kNotice), id); }
