#include "net/static_files.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "net/mime_types.h"
#include "support/temp_dir.h"

namespace zuvo::net {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

Request get_request(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.target = r.path;
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// One GET of `path` (served as `sub`) and what its answer shows; a null body, content type or
// location is not checked, an empty location means no Location header.
struct ServeCase {
  const char* path;
  const char* sub;
  int status;
  const char* body;
  const char* content_type;
  const char* location = nullptr;
};

void expect_serves(const StaticFiles& files, const ServeCase& c) {
  SCOPED_TRACE(c.path);
  Response r = files.serve(get_request(c.path), c.sub);
  EXPECT_EQ(r.status, c.status);
  if (c.body) {
    EXPECT_EQ(r.body, c.body);
  }
  if (c.content_type) {
    EXPECT_EQ(r.headers.value("Content-Type"), c.content_type);
  }
  if (c.location) {
    EXPECT_EQ(r.headers.value("Location"), c.location);
  }
}

class StaticFilesTest : public zuvo::testing::TempDirTest {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "site";
    write_text(root_ / "index.html", "<h1>home</h1>");
    write_text(root_ / "docs" / "a.txt", "0123456789");
    write_text(root_ / "docs" / "data.bin", std::string("\x00\x01\x02", 3));
    write_text(root_ / "empty" / ".keep", "");
    write_text(dir_.path() / "secret.txt", "top secret");
    fs::create_symlink(dir_.path() / "secret.txt", root_ / "link-out.txt");
    fs::create_symlink(dir_.path(), root_ / "dir-out");
    fs::create_symlink(root_ / "docs" / "a.txt", root_ / "link-in.txt");
    // A fixed modification time, so that conditional requests have something to compare.
    auto t = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(root_ / "docs" / "a.txt", t);
  }
  fs::path root_;
};

TEST_F(StaticFilesTest, ServesFilesIndexesAndRedirects) {
  auto files = StaticFiles::from_folder(root_);
  const ServeCase cases[] = {
      {"/", "", 200, "<h1>home</h1>", "text/html; charset=utf-8", ""},
      {"/docs/a.txt", "docs/a.txt", 200, "0123456789", "text/plain; charset=utf-8", ""},
      {"/docs/data.bin", "docs/data.bin", 200, nullptr, "application/octet-stream", ""},
      {"/link-in.txt", "link-in.txt", 200, "0123456789", "text/plain; charset=utf-8", ""},
      {"/missing.png", "missing.png", 404, "404 page not found\n", nullptr, ""},
      {"/docs", "docs", 301, nullptr, nullptr, "docs/"},
      {"/docs/", "docs/", 404, nullptr, nullptr, ""},  // no index.html and no listing
      {"/index.html", "index.html", 301, nullptr, nullptr, "./"},
  };
  for (const ServeCase& c : cases) expect_serves(files, c);
}

TEST_F(StaticFilesTest, EscapesAreRefused) {
  auto files = StaticFiles::from_folder(root_);
  const char* attempts[] = {
      "../secret.txt", "/../secret.txt", "docs/../../secret.txt", "link-out.txt", "dir-out/secret.txt",
      "/etc/passwd",   "..",             "docs/%2e%2e/%2e%2e/secret.txt",
  };
  for (const char* sub : attempts) {
    SCOPED_TRACE(sub);
    Response r = files.serve(get_request(std::string("/") + sub), sub);
    EXPECT_NE(r.body, "top secret");
    // ".." cleans to the folder itself, which is addressed with a trailing "/" (a redirect).
    EXPECT_EQ(r.status, std::string_view(sub) == ".." ? 301 : 404);
  }
  // A leading "/" never makes the sub-path absolute: it names a file inside the folder.
  EXPECT_EQ(files.serve(get_request("/docs/a.txt"), "/docs/a.txt").body, "0123456789");
  EXPECT_FALSE(StaticFiles::resolve_inside(fs::canonical(root_), "link-out.txt"));
  EXPECT_FALSE(StaticFiles::resolve_inside(fs::canonical(root_), std::string("a\0b", 3)));
  EXPECT_TRUE(StaticFiles::resolve_inside(fs::canonical(root_), "/docs/a.txt"));
}

TEST_F(StaticFilesTest, RangesAndConditionalRequests) {
  auto files = StaticFiles::from_folder(root_);
  Response full = files.serve(get_request("/docs/a.txt"), "docs/a.txt");
  std::string last_modified = full.headers.value("Last-Modified");
  ASSERT_FALSE(last_modified.empty());
  EXPECT_EQ(full.headers.value("Accept-Ranges"), "bytes");

  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
    const char* content_range;
  };
  const Case cases[] = {
      {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {"suffix", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"open end", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"beyond the end", {{"Range", "bytes=10-"}}, 416, nullptr, "bytes */10"},
      {"several ranges: whole body", {{"Range", "bytes=0-1,3-4"}}, 200, "0123456789", ""},
      {"not modified", {{"If-Modified-Since", last_modified}}, 304, "", ""},
      {"modified since an older date", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "0123456789", ""},
      {"bad date is ignored", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789", ""},
      {"if-range matches", {{"Range", "bytes=0-0"}, {"If-Range", last_modified}}, 206, "0", "bytes 0-0/10"},
      {"if-range stale", {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Response r = files.serve(get_request("/docs/a.txt", c.headers), "docs/a.txt");
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.headers.value("Content-Range"), c.content_range);
  }
}

TEST_F(StaticFilesTest, FolderListingWhenAsked) {
  StaticFiles::Options o;
  o.list_folders = true;
  auto files = StaticFiles::from_folder(root_, o);
  Response r = files.serve(get_request("/docs/"), "docs/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<a href=\"data.bin\">data.bin</a>"), std::string::npos);
}

TEST_F(StaticFilesTest, MissingRootServesNothing) {
  auto files = StaticFiles::from_folder(dir_.path() / "nope");
  EXPECT_EQ(files.serve(get_request("/"), "").status, 404);
  EXPECT_FALSE(files.exists(""));
}

TEST(StaticFilesEmbeddedTest, ServesTheSet) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  static const EmbeddedFileSet set = {
      {"index.html", {"<html>app</html>", t}},
      {"css/style.css", {"body{}", t}},
      {"js/app.js", {"let a = 1;", t}},
  };
  auto files = StaticFiles::from_embedded(set);
  const ServeCase cases[] = {
      {"/", "", 200, "<html>app</html>", "text/html; charset=utf-8"},
      {"/css/style.css", "css/style.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/js/app.js", "/js/app.js", 200, "let a = 1;", "text/javascript; charset=utf-8"},
      {"/js/../css/style.css", "js/../css/style.css", 200, "body{}", nullptr},
      {"/nope.js", "nope.js", 404, "404 page not found\n", nullptr},
      {"/css/", "css/", 404, nullptr, nullptr},
  };
  for (const ServeCase& c : cases) expect_serves(files, c);
  Response ims = files.serve(get_request("/css/style.css", {{"If-Modified-Since", format_http_date(t)}}), "css/style.css");
  EXPECT_EQ(ims.status, 304);
  EXPECT_EQ(ims.body, "");
  // A far-future date is later than the file; a date before 1678 is earlier.
  for (auto [date, status] : {std::pair{"Fri, 31 Dec 9999 23:59:59 GMT", 304}, std::pair{"Sat, 01 Jan 1600 00:00:00 GMT", 200}}) {
    Response far = files.serve(get_request("/css/style.css", {{"If-Modified-Since", date}}), "css/style.css");
    EXPECT_EQ(far.status, status) << date;
  }
  Response range = files.serve(get_request("/js/app.js", {{"Range", "bytes=4-4"}}), "js/app.js");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "a");
  EXPECT_TRUE(files.exists("css"));
  EXPECT_FALSE(files.exists("cs"));
}

TEST(MimeTypesTest, ByExtensionAndSniffing) {
  struct Case {
    const char* name;
    std::string head;
    const char* type;
  };
  const Case cases[] = {
      {"a.HTML", "", "text/html; charset=utf-8"},
      {"x/y.png", "", "image/png"},
      {"report.pdf", "", "application/pdf"},
      {"noext", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"noext", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"noext", "plain words, 中文", "text/plain; charset=utf-8"},
      {"file.unknownext", std::string("\x00\x01", 2), "application/octet-stream"},
      {"dir.d/noext", "hello", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.name, c.head), c.type) << c.name;
}

}  // namespace
}  // namespace zuvo::net
