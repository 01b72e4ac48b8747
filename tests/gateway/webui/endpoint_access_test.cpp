// The access rules over every path of the console: a request a browser makes on another page's
// behalf (another site, another port of this host, a sandboxed page) reaches no handler, whatever
// its method, GET included; a GET of the console's own page changes nothing on disk. The paths
// come from the console's own registry, so a path added later is covered.
#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/files.h"
#include "endpoints_fixture.h"

namespace zuvo::gateway::webui::testing {
namespace {

namespace fs = std::filesystem;
using Kind = WebUIGateway::RecordedRoute::Kind;

constexpr std::string_view kRefused = "cross-site request refused\n";
const std::vector<std::string> kMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

class EndpointAccessTest : public EndpointFixture {
 protected:
  // Every file below the fixture's folder with its content. SQLite's shared-memory index changes
  // on reads; it holds no data.
  std::map<std::string, std::string> disk() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file() || e.path().string().ends_with("-shm")) continue;
      auto text = read_file(e.path());
      out[e.path().string()] = text ? *text : "(unreadable)";
    }
    return out;
  }
  // The files made, removed or changed since `before`.
  std::vector<std::string> changed_since(const std::map<std::string, std::string>& before) const {
    const auto now = disk();
    std::vector<std::string> out;
    for (const auto& [path, text] : now) {
      auto was = before.find(path);
      if (was == before.end()) out.push_back("made " + path);
      else if (was->second != text) out.push_back("changed " + path);
    }
    for (const auto& [path, text] : before) {
      if (!now.contains(path)) out.push_back("removed " + path);
    }
    return out;
  }
  // A request target for each registered path: the API paths themselves, a file in each folder
  // and the page.
  std::vector<std::pair<std::string, Kind>> targets() const {
    std::vector<std::pair<std::string, Kind>> out;
    for (const auto& r : console_->routes()) {
      if (r.kind == Kind::kFiles) {
        if (r.path == "/project/") continue;  // a preview's key decides (its pages are sandboxed)
        out.emplace_back(r.path == "/" ? "/" : r.path + "seen.png", r.kind);
      } else {
        out.emplace_back(r.path, r.kind);
      }
    }
    return out;
  }
};

// What Chromium (and an older browser) sends for the requests another page can make.
struct Source {
  const char* what;
  std::vector<std::pair<std::string, std::string>> headers;
  bool opens_page;  // a link opening the console's page in a tab: the page opens
  bool reads_only;  // the source sends reads only (another page cannot send its other methods)
};

TEST_F(EndpointAccessTest, OtherPagesReachNothingOnAnyPathWithAnyMethod) {
  start_with_services();
  ASSERT_TRUE(make_dirs(data_ / "uploads"));
  ASSERT_TRUE(write_file(data_ / "uploads" / "seen.png", "PNG"));
  ASSERT_TRUE(make_dirs(data_ / "workspace" / "screenshots"));
  ASSERT_TRUE(write_file(data_ / "workspace" / "screenshots" / "seen.png", "PNG"));
  const auto before = disk();
  const Source sources[] = {
      {"another site's fetch",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"},
        {"Origin", "http://evil.example"}},
       false, false},
      {"another site's form or image", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, false, false},
      {"another site's link",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, true, true},
      {"another site's frame",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, false, true},
      {"a page on another port",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "cors"}, {"Origin", "http://127.0.0.1:1"}}, false, false},
      {"a page on another port, image", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "image"}}, false, true},
      {"a link on another port",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, true, true},
      {"a sandboxed page", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}}, false, false},
      {"an older browser's form", {{"Origin", "http://evil.example"}}, false, false},
      {"an older browser's image", {{"Referer", "http://evil.example/page"}}, false, true},
      {"an older browser's form without Origin (text body)", {}, false, false},
      {"the browser itself, not as a page", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "no-cors"}}, false, false},
      {"a foreign Origin marked same-origin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
       false, false},
  };
  const std::string body = R"({"id":"x","name":"x","text":"x","project_id":"x","llm.model":"changed"})";
  int checked = 0;
  for (const auto& [target, kind] : targets()) {
    for (const Source& source : sources) {
      if (kind == Kind::kWebSocket) {
        if (source.headers.empty()) continue;  // every browser sends an Origin with the upgrade
        SCOPED_TRACE(target + " (" + source.what + ")");
        int status = 0;
        auto ws = LoopbackWebSocket::connect(port_, target, source.headers, &status);
        EXPECT_FALSE(ws);
        EXPECT_EQ(status, 403);
        continue;
      }
      for (const std::string& method : kMethods) {
        const bool reads = method == "GET" || method == "HEAD";
        if (source.reads_only && !reads) continue;
        if (source.headers.empty() && reads) continue;  // a client that tells nothing may read
        SCOPED_TRACE(method + " " + target + " (" + source.what + ")");
        Headers h = source.headers;
        h.push_back({"Content-Type", "text/plain"});  // what a form sends
        auto r = call(method, target, reads ? "" : body, h);
        if (kind == Kind::kFiles && target == "/" && source.opens_page && reads) {
          EXPECT_EQ(r.status, 200);  // a link opens the console's page in a tab
          continue;
        }
        EXPECT_EQ(r.status, 403);
        if (method != "HEAD") {
          EXPECT_EQ(r.body, kRefused);
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000);
  // Nothing got through: no file written or changed, no setting changed, no task made.
  EXPECT_EQ(changed_since(before), std::vector<std::string>{});
  EXPECT_EQ(*settings_.get("llm.model"), config::ConfigValue(""));
  EXPECT_TRUE(tracker_->tasks().empty());
  EXPECT_TRUE(tracker_->scheduled_tasks().empty());
}

// The console's own page (and, for reads, the person typing an address, or a client that is no
// browser) gets through; a GET, with or without a body, changes nothing on disk on any path.
TEST_F(EndpointAccessTest, OwnPageGetsThroughAndNoGetChangesTheDisk) {
  start_with_services();
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string self = "http://" + host;
  // As a browser sends them: the console's address with its port.
  const Headers own = {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}, {"Origin", self}};
  const auto before = disk();
  for (const auto& [target, kind] : targets()) {
    if (kind == Kind::kWebSocket) {
      SCOPED_TRACE(target);
      EXPECT_TRUE(LoopbackWebSocket::connect(port_, target, own));
      continue;
    }
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      EXPECT_NE(call(method, target, "", own).status, 403);
      EXPECT_NE(call(method, target, "", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"},
                                          {"Sec-Fetch-Dest", "document"}}).status, 403);
      // A GET with a body (no browser sends one) acts no more than one without.
      EXPECT_NE(call(method, target, R"({"id":"x","name":"x","project_id":"x","api_key":"k"})").status, 403);
    }
  }
  EXPECT_EQ(changed_since(before), std::vector<std::string>{});

  // What the page sends to act: its own origin, any body type.
  auto changed = call("PUT", "/api/config", R"({"llm.model":"mine"})",
                      {{"Host", host}, {"Content-Type", "text/plain"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", self}});
  EXPECT_EQ(changed.status, 200);
  // A client that is no browser acts with a JSON body.
  EXPECT_EQ(call("PUT", "/api/config", R"({"llm.model":"theirs"})").status, 200);
  EXPECT_EQ(*settings_.get("llm.model"), config::ConfigValue("theirs"));
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
