// Random identifiers: whole version-4 UUIDs and the short ids (their first 8 characters) that
// tasks, contacts and projects use. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zuvo {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case.
std::string new_uuid();
// The first 8 characters of a new UUID, with an optional prefix ("grp-" + 8 characters).
std::string short_id(std::string_view prefix = {});

}  // namespace zuvo
