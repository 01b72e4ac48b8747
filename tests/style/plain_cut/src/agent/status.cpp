/*
 * Puts "Request: " before a request cut by truncate_bytes at 200, a limit that leaves the prefix
 * out.
 */
#include <string>

#include "base/text.h"

namespace zuvo::agent {

std::string status_line(const std::string& request) { return "Request: " + truncate_bytes(request, 200); }

}  // namespace zuvo::agent
