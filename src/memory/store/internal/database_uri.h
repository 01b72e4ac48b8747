// Private to the memory area: a SQLite URI naming a database file, for the opens that need URI
// parameters (a read-only or immutable open of a file another process may have).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace zuvo::memory::internal {

// "file:<absolute path>?<parameters>", the characters a URI path reserves escaped.
inline std::string database_uri(const std::filesystem::path& p, std::string_view parameters) {
  std::string uri = "file:";
  for (char c : std::filesystem::absolute(p).string()) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  uri += '?';
  uri += parameters;
  return uri;
}

}  // namespace zuvo::memory::internal
