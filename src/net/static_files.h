// StaticFiles: serves files from a folder on disk or from an embedded file set, with content types
// by extension, Last-Modified / If-Modified-Since (304), single byte ranges (206 / 416) and
// folder index pages.
//
// Paths from requests never leave the folder: a leading "/" is stripped, the rest is cleaned, and
// the result is checked against the folder on canonical paths, so ".." and symbolic links that
// point outside are refused (404, as for a missing file). Immutable after construction:
// serve() may be called from many threads at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_message.h"

namespace zuvo::net {

// One file of an embedded set (generated at build time). The bytes live as long as the program.
struct EmbeddedFile {
  std::string_view data;
  std::chrono::system_clock::time_point mod_time;
};
// Relative path without a leading "/" ("index.html", "css/style.css") to file.
using EmbeddedFileSet = std::map<std::string, EmbeddedFile, std::less<>>;

class StaticFiles {
 public:
  struct Options {
    // A folder is answered with its index.html when it has one.
    bool index_html = true;
    // A folder without index.html is answered with a listing of its entries (404 otherwise).
    bool list_folders = false;
  };

  // The folder is canonicalised here; a folder that does not exist serves nothing (404).
  static StaticFiles from_folder(const std::filesystem::path& root, Options options);
  static StaticFiles from_folder(const std::filesystem::path& root) { return from_folder(root, Options{}); }
  // `files` must outlive every server using it (generated sets are static).
  static StaticFiles from_embedded(const EmbeddedFileSet& files, Options options);
  static StaticFiles from_embedded(const EmbeddedFileSet& files) { return from_embedded(files, Options{}); }

  // Answers `req` with the entry at `sub_path` (usually Request::route_rest). GET and HEAD only
  // matter to the caller; the answer is the same for every method.
  Response serve(const Request& req, std::string_view sub_path) const;
  // True when `sub_path` names a file or folder inside the set.
  bool exists(std::string_view sub_path) const;

  // Resolves `sub_path` under the canonical folder `root`: the canonical path of an existing
  // entry inside it, or an error (Errc::kNotFound for missing entries and escapes alike).
  static Result<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view sub_path);

 private:
  StaticFiles() = default;
  struct Entry;
  Entry lookup(std::string_view sub_path) const;
  Response serve_file(const Request& req, const Entry& entry) const;
  Response list_folder(const Entry& entry) const;

  std::filesystem::path root_;             // canonical; empty when serving an embedded set
  const EmbeddedFileSet* embedded_ = nullptr;
  bool root_ok_ = false;
  Options options_;
};

// The answer for a missing file: 404 "404 page not found".
Response not_found_response();

// Cleans a request sub-path into a relative path: leading "/" stripped, "." and ".." resolved
// lexically (never above the top). "" names the top itself.
std::string clean_relative_path(std::string_view sub_path);

}  // namespace zuvo::net
