/*
 * Picks a content type for a file, first by its name and then by its bytes. The extension is
 * looked up in a fixed table; when that yields an empty view, the data is tested for binary
 * signatures, then HTML, then plain text, with a generic binary type as the last resort. The views
 * returned point at string literals, so they stay valid for the whole run.
 */
#include "net/mime_types.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace zuvo::net {

namespace {

// Keys need the dot and lower case, since the lookup compares them with a lower-cased ".ext". The
// size must grow with a new entry, or the table does not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> kMimeByExtension{{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "text/yaml; charset=utf-8"},
    {".yml", "text/yaml; charset=utf-8"},
    {".zip", "application/zip"},
}};

}  // namespace

// Only the last extension counts: "a.tar.gz" is looked up as ".gz".
std::string_view mime_type_for_extension(std::string_view filename) {
  // The folder part goes first; otherwise "v1.2/README" would yield the extension ".2/readme".
  std::size_t sep = filename.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? filename : filename.substr(sep + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = to_lower(base.substr(dot));
  for (const auto& [e, type] : kMimeByExtension) {
    if (e == ext) return type;
  }
  return {};
}

std::string_view sniff_content_type(std::string_view data) {
  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr Signature kSignatures[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"}, {"\xff\xd8\xff", "image/jpeg"}, {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},           {"%PDF-", "application/pdf"},   {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
  };
  // Signatures are compared with the untrimmed data, as they must stand at its very first byte.
  for (const Signature& s : kSignatures) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  // Blanks before the first tag are skipped. 14 bytes are enough for the longest prefix tested,
  // "<!doctype html".
  std::string_view head = trim_space(data.substr(0, 512));
  std::string lower = to_lower(head.substr(0, 14));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html") || lower.starts_with("<head") ||
      lower.starts_with("<body")) {
    return "text/html; charset=utf-8";
  }
  std::string_view sample = data.substr(0, 512);
  bool binary = false;
  for (char c : sample) {
    auto u = static_cast<unsigned char>(c);
    // Control bytes that occur in text, among them escape as used by terminal colour codes, are
    // let through; another one, such as NUL, marks the data as binary.
    if (u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\x1b') binary = true;
  }
  // A cut in the middle of a character at the end of the sample is not a reason to call it binary.
  if (!binary && (valid_utf8(sample) || (sample.size() == 512 && valid_utf8(sample.substr(0, 508))))) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

// The name outranks the content: PNG bytes in "a.txt" are still served as text/plain.
std::string content_type_for(std::string_view filename, std::string_view head) {
  std::string_view by_ext = mime_type_for_extension(filename);
  if (!by_ext.empty()) return std::string(by_ext);
  return std::string(sniff_content_type(head));
}

}  // namespace zuvo::net
