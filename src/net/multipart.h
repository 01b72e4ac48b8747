// Parser for multipart/form-data request bodies (file uploads and forms).
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_message.h"

namespace zuvo::net {

struct MultipartPart {
  std::string name;          // the form field name
  std::string filename;      // empty for plain fields
  std::string content_type;  // the part's Content-Type, "" when absent
  Headers headers;
  std::string data;
  std::size_t data_offset = 0;  // where the data lies in the body
  std::size_t data_size = 0;
};

struct MultipartLimits {
  std::size_t max_bytes = 32u << 20;  // sum of all parts' data
  std::size_t max_parts = 1000;
};

// Parses `body` as multipart/form-data with the boundary from `content_type` (the request's
// Content-Type header). Errors: not multipart, no boundary, malformed body, over a limit
// ("multipart: ..."; over-limit errors carry Errc::kInvalidArgument and say "too large").
Result<std::vector<MultipartPart>> parse_multipart(std::string_view content_type, std::string_view body,
                                                   MultipartLimits limits = {});

// As parse_multipart, but the parts' data is not copied: each part tells only where its data lies
// in `body` (data_offset, data_size), so a body mapped from a file is never copied whole.
Result<std::vector<MultipartPart>> locate_multipart(std::string_view content_type, std::string_view body,
                                                    MultipartLimits limits = {});

// One parameter of a header value such as `form-data; name="file"; filename="a.txt"`, unquoted.
std::optional<std::string> header_param(std::string_view header_value, std::string_view param);

// The first part with field name `name`, or null.
const MultipartPart* find_part(const std::vector<MultipartPart>& parts, std::string_view name);

}  // namespace zuvo::net
