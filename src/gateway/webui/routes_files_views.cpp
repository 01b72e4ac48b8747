// The folder and file group: the folder browser, chat attachment uploads, and the two memory views
// (recent episodes, knowledge files on disk).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/time_text.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/routes.h"
#include "memory/memory_manager.h"
#include "net/multipart.h"

namespace zuvo::gateway::webui {

namespace {

namespace fs = std::filesystem;

// Answers four console endpoints: browsing folders on the host, storing one uploaded file, listing
// memory episodes and listing knowledge files. The register function at the end binds each path to
// a function that builds its JSON afresh for the request. An upload takes the longest path:
// UploadBody exposes the request body as one view, the multipart parser finds the file's offset
// and size in that view, and copy_to uses the same numbers to move the bytes into the uploads
// folder. Browsing and episode failures come back as JSON with an error field, while upload
// failures are error responses.
constexpr std::size_t kUploadMaxBytes = 50u << 20;  // 52,428,800
// The form around the file: boundaries, part headers and a few small fields.
constexpr std::size_t kUploadFormOverhead = 1u << 20;
constexpr std::size_t kUploadMaxParts = 16;
// Bounds the search for a free file name, so an upload cannot loop without end.
constexpr int kUploadNameAttempts = 1000;
constexpr int kEpisodeViewCount = 20;

constexpr std::string_view kSkippedFolders[] = {"node_modules", "__pycache__", "$Recycle.Bin",
                                                "System Volume Information", "Recovery"};

// An empty list is sent as null, not []. The error answers build their empty arrays directly and
// bypass this, so a client has to accept both forms.
Json views_null_if_empty(Json list) { return list.empty() ? Json(nullptr) : std::move(list); }

Json views_dir_entry(const std::string& name, const std::string& path) {
  Json j;
  j["name"] = name;
  j["path"] = path;
  return j;
}

// Without a path the roots offered are "/" and the owner's home folder (there are no drive letters).
net::Response views_browse(const net::Request& req) {
  const std::string path = req.query_value("path");
  Json dirs = Json::array();
  if (path.empty()) {
    dirs.push_back(views_dir_entry("/", "/"));
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0' && fs::is_directory(home)) {
      // The label is the last path component, so "/home/user" is shown as "user" while the full
      // path is kept for the next request.
      dirs.push_back(views_dir_entry(fs::path(home).filename().string(), home));
    }
    Json j;
    j["dirs"] = std::move(dirs);
    j["parent"] = "";
    return net::Response::json(j);
  }
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  std::vector<std::string> names;
  // Opening and stepping both report through ec. A failure midway ends the loop, and the names
  // gathered so far are dropped by the error branch below.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec so that one entry whose type cannot be read is skipped without ending the
    // whole listing. Symbolic links to folders are followed and count as folders.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    if (std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) != std::end(kSkippedFolders)) continue;
    names.push_back(std::move(name));
  }
  Json j;
  if (ec) {
    j["dirs"] = Json::array();
    j["parent"] = path;
    j["error"] = fmt::format("open {}: {}", path, ec.message());
    return net::Response::json(j);
  }
  // Directory iteration has no defined order. The sort compares bytes, so "Zoo" comes before
  // "apple".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) dirs.push_back(views_dir_entry(name, (fs::path(path) / name).string()));
  j["dirs"] = views_null_if_empty(std::move(dirs));
  // This is the folder just listed, the parent of the entries in dirs, not the folder above it.
  j["parent"] = path;
  return net::Response::json(j);
}

// The client's extension when it is a plain one ("." and 1 to 10 letters or digits after the last
// "/" and "\"); anything else is dropped, so a stored name can never carry a path or a script type
// of the client's choosing past this check.
std::string views_safe_extension(std::string_view filename) {
  // "photo.JPG" gives ".JPG" with its case kept, and "a.tar.gz" gives ".gz". "dir.d/file" gives ""
  // because its last dot lies before the separator, and so does "notes." because nothing follows
  // the dot.
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  const auto sep = filename.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return {};
  const std::string_view ext = filename.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return {};
  for (char c : ext) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  }
  return "." + std::string(ext);
}

// The body of an upload: spooled to a file by the server (mapped here, never copied whole), or in
// memory for a body that came without one.
class UploadBody {
 public:
  // Failures are stored rather than thrown, so check error() before using view(). An in-memory
  // body leaves fd_ at -1, which copy_to later uses to tell the two cases apart; its view borrows
  // from the request, which must outlive this object.
  explicit UploadBody(const net::Request& req) : fd_(-1) {
    if (req.body_file.empty()) {
      view_ = req.body;
      return;
    }
    fd_ = ::open(req.body_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      error_ = errno_text(errno);
      return;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file stops here with an empty view and no error.
    if (size_ == 0) return;
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) {
      error_ = errno_text(errno);
      return;
    }
    // Set only after the mapping succeeded, so the destructor never unmaps MAP_FAILED.
    map_ = map;
    view_ = std::string_view(static_cast<const char*>(map), size_);
  }
  ~UploadBody() {
    if (map_ != nullptr) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would unmap the same range and close the same descriptor a second time.
  UploadBody(const UploadBody&) = delete;
  UploadBody& operator=(const UploadBody&) = delete;

  const std::string& error() const { return error_; }
  std::string_view view() const { return view_; }
  // Writes `size` bytes from `offset` of the body to `out`; the error text, or "" when done.
  std::string copy_to(int out, std::size_t offset, std::size_t size) const {
    if (fd_ < 0) return upload_write_all(out, view_.substr(offset, size));
    // In the kernel, from the spooled file: the part's bytes never pass through this process.
    loff_t in_off = static_cast<loff_t>(offset);
    while (size > 0) {
      // The kernel advances in_off and the write position of out together. With offset 200 and
      // size 1000, a call that copies 600 bytes leaves in_off at 800 and 400 bytes to go.
      const ssize_t n = ::copy_file_range(fd_, &in_off, out, nullptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      // These errors mean the kernel cannot copy between these two files. The rest is written from
      // the mapped view starting at in_off, so bytes already copied are neither lost nor repeated.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        return upload_write_all(out, view_.substr(static_cast<std::size_t>(in_off), size));
      }
      // Zero means the source ended before the requested size was reached; errno says nothing in
      // that case, hence the fixed text.
      if (n <= 0) return n == 0 ? std::string("short copy") : errno_text(errno);
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  static std::string upload_write_all(int out, std::string_view data) {
    // write may accept only part of the data, so the view shrinks by what was taken until it is
    // empty.
    while (!data.empty()) {
      const ssize_t n = ::write(out, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return errno_text(errno);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_;
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::string_view view_;
  std::string error_;
};

net::Response views_upload(WebUIGateway& console, const net::Request& req) {
  // Must stay alive until copy_to returns, since its descriptor and mapping are the source of the
  // copy.
  const UploadBody body(req);
  if (!body.error().empty()) return net::Response::error(500, "failed to read upload: " + body.error());
  auto parts = net::locate_multipart(req.header("Content-Type"), body.view(),
                                     {.max_bytes = kUploadMaxBytes, .max_parts = kUploadMaxParts});
  if (!parts) return net::Response::error(400, "file too large or invalid form: " + parts.error().text());
  const net::MultipartPart* file = net::find_part(*parts, "file");
  if (file == nullptr) return net::Response::error(400, "missing file field");

  const fs::path folder = console.options().data_dir / "uploads";
  (void)make_dirs(folder);
  const std::string ext = views_safe_extension(file->filename);
  // Named by the time in nanoseconds; created exclusively, so a name taken in the same nanosecond
  // moves on to the next number instead of replacing a file.
  int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(console.clock().now().time_since_epoch()).count();
  int fd = -1;
  std::string stored;
  for (int attempt = 0; attempt < kUploadNameAttempts && fd < 0; ++attempt, ++stamp) {
    // With stamp 1000 and ".png" the first try is "1000.png"; if that exists, the next is
    // "1001.png".
    stored = std::to_string(stamp) + ext;
    fd = ::open((folder / stored).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Only a taken name is worth another try. Any other error, such as an uploads folder that
    // could not be created above, ends the loop with errno still set for the message below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return net::Response::error(500, "failed to save: " + errno_text(errno));
  // On failure the partly written file is removed, so no truncated upload stays under a valid
  // name.
  if (std::string err = body.copy_to(fd, file->data_offset, file->data_size); !err.empty()) {
    ::close(fd);
    ::unlink((folder / stored).c_str());
    return net::Response::error(500, "failed to write: " + err);
  }
  ::close(fd);
  // Reached only after the file is fully written and closed.
  console.note_upload(stored);
  Json j;
  j["status"] = "ok";
  // The client's own file name is only reported back; path and url use the stored name.
  j["filename"] = file->filename;
  j["path"] = (folder / stored).string();
  j["size"] = file->data_size;
  j["url"] = "/api/uploads/" + stored;
  return net::Response::json(j);
}

// A missing manager or a failed retrieval gives an empty array with an error text, while a
// successful retrieval without episodes gives null and no error.
net::Response views_episodes(const WebUIServices& s, const Context& ctx) {
  Json j;
  if (!s.memory_manager) {
    j["episodes"] = Json::array();
    j["error"] = "memory manager not available";
    return net::Response::json(j);
  }
  auto episodes = s.memory_manager->retrieve_relevant(ctx, "", kEpisodeViewCount);
  if (!episodes) {
    j["episodes"] = Json::array();
    j["error"] = episodes.error().text();
    return net::Response::json(j);
  }
  Json list = Json::array();
  for (const auto& e : *episodes) {
    Json one;
    one["id"] = e.id;
    one["summary"] = e.summary;
    one["topics"] = e.key_topics;
    one["created_at"] = format_rfc3339_nano(e.created_at);
    list.push_back(std::move(one));
  }
  j["episodes"] = views_null_if_empty(std::move(list));
  return net::Response::json(j);
}

// Looks at the top level of two folders only. The growth_md files come first, then those in
// skills, each group sorted by name.
net::Response views_knowledge_files(const WebUIGateway& console) {
  const std::string data = console.options().data_dir.string();
  Json list = Json::array();
  for (const std::string& folder : {data + "/growth_md", data + "/skills"}) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(*it);
    }
    // A folder that is absent or fails while being read contributes nothing, and the other one is
    // still listed.
    if (ec) continue;
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      std::error_code info_ec;
      if (e.is_directory(info_ec)) continue;
      const std::string name = e.path().filename().string();
      // The match is case-sensitive, so "README.MD" is left out.
      if (!name.ends_with(".md") && !name.ends_with(".json")) continue;
      const auto size = e.file_size(info_ec);
      // A file that vanished since the folder was read has no size and is skipped.
      if (info_ec) continue;
      Json one;
      one["name"] = name;
      one["path"] = folder + "/" + name;
      one["dir"] = folder;
      one["size"] = size;
      list.push_back(std::move(one));
    }
  }
  Json j;
  j["files"] = views_null_if_empty(std::move(list));
  return net::Response::json(j);
}

}  // namespace

void register_file_view_routes(WebUIGateway& console, net::HttpServer& server) {
  // The handlers hold s and console by reference, so both must outlive the routes.
  const WebUIServices& s = console.services();
  console.add_api_route(server, "/api/browse-dirs", {}, [](net::Request& req) { return views_browse(req); });
  WebUIGateway::RouteSpec upload{.methods = {"POST"}, .method_error = "POST required", .uploads = true};
  // The last argument comes to 53,477,376 bytes, so a file of the full 52,428,800 still fits with
  // the form text around it.
  console.add_api_route(
      server, "/api/upload", upload, [&console](net::Request& req) { return views_upload(console, req); },
      kUploadMaxBytes + kUploadFormOverhead);
  console.add_api_route(server, "/api/memory/episodes", {}, [&s](net::Request& req) {
    return views_episodes(s, req.ctx);
  });
  console.add_api_route(server, "/api/memory/files", {}, [&console](net::Request&) {
    return views_knowledge_files(console);
  });
}

}  // namespace zuvo::gateway::webui
