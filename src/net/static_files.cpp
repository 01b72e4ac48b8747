/*
 * Maps a request path to a file or folder, on disk or in an embedded set, and builds the HTTP
 * answer. serve() has lookup() classify the path; files go to serve_file(), folders to a redirect,
 * their index page or a listing. On disk, lookup() relies on resolve_inside(), which compares
 * canonical paths, so root_ must be canonical itself. serve_file() settles the conditional check
 * first, then content type, range and bytes. A large file is left to a producer that opens it
 * again when the body is written. Disk entries are looked up anew for each request.
 */
#include "net/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/html_text.h"
#include "net/byte_range.h"
#include "net/mime_types.h"
#include "net/route_table.h"

namespace zuvo::net {

namespace fs = std::filesystem;

namespace {

// Bodies up to this size are read into memory; larger ones are streamed from the file.
constexpr std::uint64_t kInMemoryLimit = 4u << 20;
constexpr std::size_t kStaticChunk = 64u << 10;

// An open file descriptor closed on scope exit.
struct StaticFd {
  int fd = -1;
  explicit StaticFd(int f) : fd(f) {}
  // A copy would close the same descriptor a second time, by then perhaps reused for another file.
  StaticFd(const StaticFd&) = delete;
  StaticFd& operator=(const StaticFd&) = delete;
  ~StaticFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns fewer than `length` bytes when the file ends early; only a failed open or read is an
// error.
Result<std::string> read_file_range(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  StaticFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail(file_error("open", path, errno));
  std::string out(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(f.fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(file_error("read", path, errno));
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return out;
}

// Drops the fraction of a second, which HTTP dates cannot carry.
std::chrono::system_clock::time_point file_mod_time(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
}

// Both paths must be canonical, since this compares text only. With root "/srv/www", "/srv/www/a"
// passes, while "/srv/www2" shares the prefix but fails the separator test.
bool inside_root(const fs::path& root, const fs::path& p) {
  const std::string& r = root.native();
  const std::string& s = p.native();
  if (s == r) return true;
  if (!s.starts_with(r)) return false;
  // The index is in range: `s` starts with `r` and differs from it, so it is longer. A root of "/"
  // already ends with the separator.
  return r.ends_with('/') || s[r.size()] == '/';
}

std::string url_escape_name(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Through unsigned char, a byte above 0x7F is valid input for isalnum and prints as two hex
    // digits; "é" in UTF-8 becomes "%C3%A9".
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  // "./" keeps a name like "a:b" from reading as a scheme.
  return out.find(':') == std::string::npos ? out : "./" + out;
}

std::string with_query(std::string location, const Request& req) {
  if (!req.query.empty()) location += "?" + req.query;
  return location;
}

}  // namespace

// `embedded` is set only for a file of an embedded set, and `path` only for an entry found on
// disk. `rel` is filled in both cases because the content type is chosen from it.
struct StaticFiles::Entry {
  enum class Kind { kMissing, kFile, kFolder };
  Kind kind = Kind::kMissing;
  std::string rel;                 // cleaned relative path
  fs::path path;                   // on disk
  const EmbeddedFile* embedded = nullptr;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point mod_time{};
};

Response not_found_response() { return Response::error(404, "404 page not found"); }

std::string clean_relative_path(std::string_view sub_path) {
  std::string cleaned = clean_path(std::string("/") + std::string(sub_path));
  std::string_view rel = cleaned;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  while (rel.ends_with('/')) rel.remove_suffix(1);
  return std::string(rel);
}

StaticFiles StaticFiles::from_folder(const fs::path& root, Options options) {
  StaticFiles s;
  s.options_ = options;
  std::error_code ec;
  // canonical() fails for a folder that does not exist. root_ok_ then stays false and lookup()
  // reports every path as missing.
  fs::path canon = fs::canonical(root, ec);
  if (!ec && fs::is_directory(canon, ec)) {
    s.root_ = canon;
    s.root_ok_ = true;
  }
  return s;
}

StaticFiles StaticFiles::from_embedded(const EmbeddedFileSet& files, Options options) {
  StaticFiles s;
  s.options_ = options;
  s.embedded_ = &files;
  s.root_ok_ = true;
  return s;
}

// Cleaning the text handles ".." but knows nothing of symbolic links; canonical() follows those,
// so the containment check has to come after it and look at its result.
Result<fs::path> StaticFiles::resolve_inside(const fs::path& root, std::string_view sub_path) {
  // System calls end a path at the first NUL, so the name opened would be shorter than the name
  // checked.
  if (sub_path.find('\0') != std::string_view::npos) return fail("invalid path", Errc::kNotFound);
  std::string rel = clean_relative_path(sub_path);
  fs::path joined = rel.empty() ? root : root / rel;
  std::error_code ec;
  fs::path canon = fs::canonical(joined, ec);
  if (ec) return fail(fmt::format("{}: not found", rel), Errc::kNotFound);
  if (!inside_root(root, canon)) return fail(fmt::format("{}: outside the served folder", rel), Errc::kNotFound);
  return canon;
}

StaticFiles::Entry StaticFiles::lookup(std::string_view sub_path) const {
  Entry e;
  if (!root_ok_ || sub_path.find('\0') != std::string_view::npos) return e;
  e.rel = clean_relative_path(sub_path);
  if (embedded_ != nullptr) {
    if (e.rel.empty()) {
      e.kind = Entry::Kind::kFolder;
      return e;
    }
    if (auto it = embedded_->find(e.rel); it != embedded_->end()) {
      e.kind = Entry::Kind::kFile;
      e.embedded = &it->second;
      e.size = it->second.data.size();
      e.mod_time = it->second.mod_time;
      return e;
    }
    // An embedded set stores files only, so a folder exists when some key starts with its name and
    // a slash. lower_bound finds the first such key, as keys sharing a prefix sort together. The
    // slash keeps "css" from matching "css-old/a.css".
    std::string prefix = e.rel + "/";
    auto it = embedded_->lower_bound(prefix);
    if (it != embedded_->end() && it->first.starts_with(prefix)) e.kind = Entry::Kind::kFolder;
    return e;
  }
  auto resolved = resolve_inside(root_, sub_path);
  if (!resolved) return e;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return e;
  e.path = *resolved;
  e.mod_time = file_mod_time(st);
  // Sockets, pipes and devices match neither branch, stay kMissing and get a 404.
  if (S_ISDIR(st.st_mode)) {
    e.kind = Entry::Kind::kFolder;
  } else if (S_ISREG(st.st_mode)) {
    e.kind = Entry::Kind::kFile;
    e.size = static_cast<std::uint64_t>(st.st_size);
  }
  return e;
}

bool StaticFiles::exists(std::string_view sub_path) const {
  return lookup(sub_path).kind != Entry::Kind::kMissing;
}

Response StaticFiles::serve(const Request& req, std::string_view sub_path) const {
  // "/x/index.html" is shown as "/x/".
  if (options_.index_html && req.path.ends_with("/index.html")) {
    // Relative to "/x/index.html", "./" resolves to "/x/", whatever prefix the files are mounted
    // under.
    return Response::redirect(301, with_query("./", req));
  }
  Entry entry = lookup(sub_path);
  switch (entry.kind) {
    case Entry::Kind::kMissing:
      return not_found_response();
    case Entry::Kind::kFile:
      return serve_file(req, entry);
    case Entry::Kind::kFolder:
      break;
  }
  // A folder is addressed with a trailing "/" so that relative links inside it resolve.
  if (!req.path.ends_with('/')) {
    std::string_view p = req.path;
    std::size_t slash = p.rfind('/');
    std::string last(slash == std::string_view::npos ? p : p.substr(slash + 1));
    // The browser resolves the last segment against the parent: "/a/docs" with Location "docs/"
    // leads to "/a/docs/".
    return Response::redirect(301, with_query(url_escape_name(last) + "/", req));
  }
  if (options_.index_html) {
    std::string index_rel = entry.rel.empty() ? "index.html" : entry.rel + "/index.html";
    Entry index = lookup(index_rel);
    if (index.kind == Entry::Kind::kFile) return serve_file(req, index);
  }
  // An embedded folder is never listed, whatever the option says.
  if (options_.list_folders && embedded_ == nullptr) return list_folder(entry);
  return not_found_response();
}

Response StaticFiles::serve_file(const Request& req, const Entry& entry) const {
  // Embedded times may carry fractions. A file of second 10.4 is announced as 10, and comparing
  // 10.4 with the returned 10 would make it look newer each time.
  const auto mod_secs = std::chrono::time_point_cast<std::chrono::seconds>(entry.mod_time);
  // The epoch, the default of Entry::mod_time, counts as unknown: no Last-Modified is sent and no
  // 304 is given.
  const bool has_mod_time = mod_secs.time_since_epoch().count() > 0;

  // 1. Conditional request.
  if (has_mod_time && (req.method == "GET" || req.method == "HEAD")) {
    if (auto ims = parse_http_date(req.header("If-Modified-Since")); ims && mod_secs <= *ims) {
      Response r;
      r.status = 304;
      r.headers.set("Last-Modified", format_http_date(mod_secs));
      return r;
    }
  }

  // 2. Content type from the name, else from the first bytes.
  std::string head;
  if (entry.embedded != nullptr) {
    head.assign(entry.embedded->data.substr(0, 512));
  } else if (mime_type_for_extension(entry.rel).empty()) {
    // The file is opened for this only when its extension says nothing. A failed read just leaves
    // `head` empty.
    head = read_file_range(entry.path, 0, std::min<std::uint64_t>(entry.size, 512)).value_or("");
  }
  Response r;
  r.headers.set("Content-Type", content_type_for(entry.rel, head));
  r.headers.set("Accept-Ranges", "bytes");
  if (has_mod_time) r.headers.set("Last-Modified", format_http_date(mod_secs));

  // 3. Range, unless If-Range names another version.
  std::uint64_t offset = 0;
  std::uint64_t length = entry.size;
  std::string range = req.header("Range");
  if (std::string if_range = req.header("If-Range"); !range.empty() && !if_range.empty()) {
    auto t = parse_http_date(if_range);
    // Only an exact match keeps the range. A value that is no date, such as an entity tag, drops
    // it and the whole file is sent, so a client never joins parts of two versions.
    if (!t || !has_mod_time || *t != mod_secs) range.clear();
  }
  ByteRangeResult br = parse_byte_range(range, entry.size);
  if (br.kind == ByteRangeResult::Kind::kUnsatisfiable) {
    Response bad = Response::error(416, "invalid range: failed to overlap");
    bad.headers.set("Content-Range", fmt::format("bytes */{}", entry.size));
    return bad;
  }
  if (br.kind == ByteRangeResult::Kind::kRange) {
    r.status = 206;
    offset = br.start;
    length = br.length;
    // The last position is inclusive: offset 100 and length 50 give "bytes 100-149/" and the full
    // size.
    r.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, entry.size));
  }

  // 4. The bytes.
  if (entry.embedded != nullptr) {
    r.body.assign(entry.embedded->data.substr(offset, length));
    return r;
  }
  if (length <= kInMemoryLimit) {
    auto data = read_file_range(entry.path, offset, length);
    if (!data) return Response::error(500, "500 Internal Server Error");
    r.body = std::move(*data);
    return r;
  }
  r.content_length = length;
  // Captures copies, because `entry` is a local of serve() and is gone when the producer runs.
  r.producer = [path = entry.path, offset, length](ResponseWriter& w) {
    StaticFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
      w.abort();
      return;
    }
    std::string buf(kStaticChunk, '\0');
    std::uint64_t done = 0;
    while (done < length) {
      // The last chunk is cut to what remains: 5,000,000 bytes are 76 full chunks and one of
      // 19,264.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStaticChunk, length - done));
      ssize_t n = ::pread(f.fd, buf.data(), want, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !w.write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        w.abort();  // a short file cannot honour the announced length
        return;
      }
      done += static_cast<std::uint64_t>(n);
    }
  };
  return r;
}

Response StaticFiles::list_folder(const Entry& entry) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(entry.path, ec)) {
    std::string name = de.path().filename().string();
    std::error_code ec2;
    // Its own error code keeps one unreadable entry from failing the listing; that entry is shown
    // without a slash.
    if (de.is_directory(ec2)) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) return Response::error(500, "Error reading directory");
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& n : names) {
    // The name is encoded twice for two places: percent-escaped in the link, HTML-escaped in the
    // visible text.
    html += fmt::format("<a href=\"{}\">{}</a>\n", url_escape_name(n), html_escape(n));
  }
  html += "</pre>\n";
  Response r;
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  r.headers.set("Last-Modified", format_http_date(std::chrono::time_point_cast<std::chrono::seconds>(entry.mod_time)));
  r.body = std::move(html);
  return r;
}

}  // namespace zuvo::net
