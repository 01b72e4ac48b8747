/*
 * Walks a multipart body from one boundary to the next and records each part's headers, names and
 * data range. locate_multipart() does the parsing and works with offsets into the body;
 * parse_multipart() runs it and then copies the data out. The same parameter splitter serves the
 * request's Content-Type, for the boundary, and each part's Content-Disposition, for the field and
 * file names. A malformed piece or a passed limit fails the whole body, so no partial list is
 * returned.
 */
#include "net/multipart.h"

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::net {

namespace {

// Splits "a; b=c; d=\"e;f\"" at semicolons outside quotes.
std::vector<std::string_view> split_header_params(std::string_view v) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // Inside quotes a backslash hides the next character, so an escaped quote does not end the
    // quoted text.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so the result has at least one element;
  // locate_multipart() relies on that when it takes front().
  out.push_back(v.substr(start));
  return out;
}

// Text without a pair of quotes comes back trimmed but otherwise unchanged; "a\"b" in quotes
// becomes a"b.
std::string unquote_param(std::string_view v) {
  v = trim_space(v);
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // The bound keeps the closing quote out of the result: a backslash right before it is kept as
    // a plain character.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

Status parse_part_headers(std::string_view block, Headers& headers) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t eol = block.find("\r\n", pos);
    // The last line may lack its CRLF; pos then lands beyond the block, which ends the loop.
    if (eol == std::string_view::npos) eol = block.size();
    std::string_view line = block.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("multipart: malformed part header", Errc::kInvalidArgument);
    headers.add(trim_space(line.substr(0, colon)), trim_space(line.substr(colon + 1)));
  }
  return ok();
}

// A boundary is "--boundary" followed by "--", padding or a line end; a line that merely starts
// with it ("--boundaryX") is part of the data.
bool ends_boundary(std::string_view body, std::size_t after) {
  if (after >= body.size()) return true;
  char c = body[after];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  return body.substr(after).starts_with("--");
}

// The next delimiter ("\r\n--boundary") at or after `from` that ends a boundary.
std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t from) {
  // A match that fails the check belongs to the data, so the search resumes one byte further on.
  for (std::size_t at = body.find(delimiter, from); at != std::string_view::npos; at = body.find(delimiter, at + 1)) {
    if (ends_boundary(body, at + delimiter.size())) return at;
  }
  return std::string_view::npos;
}

}  // namespace

// Starts at 1 because piece 0 is the value itself, such as "form-data". Names match in any case
// and the first match wins. filename="" gives an empty string, a missing parameter gives nullopt.
std::optional<std::string> header_param(std::string_view header_value, std::string_view param) {
  auto parts = split_header_params(header_value);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = trim_space(parts[i]);
    std::size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (equal_fold(trim_space(p.substr(0, eq)), param)) return unquote_param(p.substr(eq + 1));
  }
  return std::nullopt;
}

Result<std::vector<MultipartPart>> parse_multipart(std::string_view content_type, std::string_view body,
                                                   MultipartLimits limits) {
  auto parts = locate_multipart(content_type, body, limits);
  if (!parts) return parts;
  // The limits have been checked by now, so a body over them is refused before any part is copied.
  for (MultipartPart& part : *parts) part.data.assign(body.substr(part.data_offset, part.data_size));
  return parts;
}

// The offsets count from the start of `body` and mean something only together with those same
// bytes.
Result<std::vector<MultipartPart>> locate_multipart(std::string_view content_type, std::string_view body,
                                                    MultipartLimits limits) {
  std::string_view media = trim_space(split_header_params(content_type).front());
  if (!equal_fold(media, "multipart/form-data")) {
    return fail("multipart: request Content-Type isn't multipart/form-data", Errc::kInvalidArgument);
  }
  auto boundary = header_param(content_type, "boundary");
  // With an empty boundary the delimiter would be just "\r\n--", and any data line starting with
  // two dashes would end a part.
  if (!boundary || boundary->empty() || boundary->size() > 200) {
    return fail("multipart: no multipart boundary param in Content-Type", Errc::kInvalidArgument);
  }
  const std::string dash_boundary = "--" + *boundary;
  // The CRLF before a boundary belongs to the delimiter, so it is not counted as part data.
  const std::string delimiter = "\r\n" + dash_boundary;

  // The first boundary may follow a preamble; it starts the body or a line.
  std::size_t pos;
  // At the very start of the body no CRLF comes before the boundary, so the delimiter search would
  // miss it.
  if (body.starts_with(dash_boundary) && ends_boundary(body, dash_boundary.size())) {
    pos = dash_boundary.size();
  } else {
    std::size_t at = find_delimiter(body, delimiter, 0);
    if (at == std::string_view::npos) return fail("multipart: no boundary found", Errc::kInvalidArgument);
    pos = at + delimiter.size();
  }

  std::vector<MultipartPart> parts;
  std::size_t total = 0;
  // On each pass pos stands just behind a boundary, and it only moves forward.
  for (;;) {
    // After a boundary: "--" ends the body, otherwise optional whitespace and CRLF.
    if (body.substr(pos).starts_with("--")) return parts;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (!body.substr(pos).starts_with("\r\n")) return fail("multipart: malformed boundary line", Errc::kInvalidArgument);
    pos += 2;

    std::size_t header_end;
    if (body.substr(pos).starts_with("\r\n")) {
      header_end = pos;  // a part without headers
    } else {
      header_end = body.find("\r\n\r\n", pos);
      if (header_end == std::string_view::npos) return fail("multipart: unterminated part header", Errc::kInvalidArgument);
      // Keeps the last header's CRLF in the block and leaves header_end at the blank line, as in
      // the branch above, so the data starts 2 bytes later in both cases.
      header_end += 2;
    }
    MultipartPart part;
    if (auto st = parse_part_headers(body.substr(pos, header_end - pos), part.headers); !st) {
      return fail(st.error());
    }
    std::size_t data_start = header_end + 2;
    // Empty data is fine: the delimiter is then found at data_start itself and the size is 0.
    std::size_t data_end = find_delimiter(body, delimiter, data_start);
    if (data_end == std::string_view::npos) return fail("multipart: missing closing boundary", Errc::kInvalidArgument);

    // Tested before the part is added: with a limit of 2, the third part fails.
    if (parts.size() >= limits.max_parts) {
      return fail(fmt::format("multipart: too many parts (limit {})", limits.max_parts), Errc::kInvalidArgument);
    }
    // Only data counts towards max_bytes, not headers or boundaries.
    total += data_end - data_start;
    if (total > limits.max_bytes) {
      return fail(fmt::format("multipart: body too large (limit {} bytes)", limits.max_bytes), Errc::kInvalidArgument);
    }
    std::string disposition = part.headers.value("Content-Disposition");
    // A missing parameter and an empty one look the same in the part.
    part.name = header_param(disposition, "name").value_or("");
    part.filename = header_param(disposition, "filename").value_or("");
    part.content_type = part.headers.value("Content-Type");
    part.data_offset = data_start;
    part.data_size = data_end - data_start;
    parts.push_back(std::move(part));
    pos = data_end + delimiter.size();
  }
}

// The pointer leads into `parts` and holds only while that vector lives and is not changed. With
// repeated names the later ones are not reached.
const MultipartPart* find_part(const std::vector<MultipartPart>& parts, std::string_view name) {
  for (const MultipartPart& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace zuvo::net
