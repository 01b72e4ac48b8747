// The console's routes, access rules, file serving and broadcasts over real sockets.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/test_env.h"
#include "support/waits.h"
#include "console_fixture.h"
#include "agent/agent.h"
#include "core/tasks/task_tracker.h"
#include "gateway/webui/access_policy.h"
#include "gateway/webui/agent_adapter.h"
#include "gateway/webui/internal/greetings.h"
#include "gateway/webui/ws_message.h"
#include "llm/quota_manager.h"
#include "llm/router.h"
#include "llm/stats_tracker.h"
#include "sandbox/page_storage.h"
#include "sandbox/sandbox_manager.h"

namespace zuvo::gateway::webui::testing {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::http_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Missing parent folders are made first and an existing file is overwritten. Binary mode keeps the
// bytes as given, and the stream is a temporary that closes at the end of its statement, so the
// file is complete on disk when the call returns.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Adds nothing to the fixture but a suite name. Each test gets a fresh fixture, and the console is
// built inside start() from options_ and services_, so a test must set those before it calls
// start().
class ConsoleTest : public ConsoleFixture {};

TEST_F(ConsoleTest, RouteTableAnswersItsPathsAndRefusesOthers) {
  start();
  // One row is one request. body_part is searched for anywhere in the answer's body, so a row that
  // leaves it empty checks the status alone.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body_part;
  };
  const Case cases[] = {
      {"GET", "/", 200, "ZUVOLANT"},
      {"GET", "/index.html", 301, ""},  // shown as its folder
      {"GET", "/api/chat/history", 200, "[]"},
      {"POST", "/api/chat/history", 200, "[]"},  // any method; JSON body below
      {"GET", "/api/skills/", 404, "404 page not found"},
      {"GET", "/js/missing.js", 404, "404 page not found"},
      {"GET", "/api/uploads/nothing.png", 404, "404 page not found"},
      {"POST", "/ws", 405, ""},
      {"GET", "/ws", 400, ""},  // not an upgrade
  };
  // The trace names the row in a failure. A request that gets no answer ends the test, while a
  // wrong status or body is reported and the remaining rows still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Headers h;
    // A POST must say it is JSON: one with a form's content type and no Origin is answered 403, as
    // AccessRules shows, and would never reach the route this row is about.
    if (std::string(c.method) == "POST") h.push_back({"Content-Type", "application/json"});
    auto r = http_request(port_, c.method, c.target, std::string(c.method) == "POST" ? "{}" : "", h);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.body_part), std::string::npos) << r->body;
  }
  // An orderly stop: start() returns without error and no page is left.
  stop();
  // start_result_ is written by the runner thread and has no lock. Reading it is sound only after
  // stop(), which cancels the context and joins that thread.
  EXPECT_TRUE(start_result_) << start_result_.error().text();
  EXPECT_EQ(console_->wait_serving(0ms), 0);
}

TEST_F(ConsoleTest, CorsEchoesOnlyTheConsolesOwnOrigin) {
  start();
  // The fixture asks for port 0 and the system picks one, so the console's own origin can only be
  // spelled out after start() has stored the real port.
  const std::string self = fmt::format("http://127.0.0.1:{}", port_);
  struct Case {
    std::string origin;
    bool echoed;
  };
  // The third row has the right address with another port: the port is part of an origin, so it
  // must be refused like a foreign site.
  const Case cases[] = {{self, true}, {"http://evil.example", false}, {"http://127.0.0.1:1", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // Host is sent as a browser would send it, with the port, since the console's own origin is
    // judged against the address the request was made to.
    Headers h = {{"Host", fmt::format("127.0.0.1:{}", port_)}};
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    // OPTIONS is the preflight a browser sends by itself. It gets 200 and an empty body in each
    // row; the allowed methods and headers stay the same, and only Access-Control-Allow-Origin
    // depends on who asks.
    auto r = http_request(port_, "OPTIONS", "/api/chat/history", "", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->headers.value("Access-Control-Allow-Methods"), "GET, PUT, POST, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(r->headers.value("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(r->headers.value("Access-Control-Allow-Origin"), c.echoed ? c.origin : "");
  }
}

// The access rules as one table, on loopback and on every interface (token required).
TEST_F(ConsoleTest, AccessRules) {
  const std::string token = start_off_loopback();
  // Checked before anything uses the token: a token file that could not be read would leave it
  // empty, and the cookie rows below would then fail for a misleading reason.
  ASSERT_EQ(token.size(), 64u);
  // Compared for equality after masking to the permission bits, so the mode must be exactly 0600:
  // an extra read bit for group or others fails as much as a missing one for the owner.
  EXPECT_EQ(fs::status(options_.data_dir / "webui_token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string cookie = std::string(kTokenCookie) + "=" + token;
  const std::string host = fmt::format("console.lan:{}", port_);
  // A cookie of the same name that another page of the host set with a longer path (sent first)
  // or on another port: it must not lock the owner out.
  const std::string shadow = std::string(kTokenCookie) + "=0000";

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    Headers headers;
    std::string body;
    int status;
  };
  // Rows come in near pairs that differ in one thing, so a status can be put down to it. The
  // foreign Host row carries the right cookie, which leaves only the Host to explain its 403. The
  // POST rows cover the three content types an HTML form can send to another site without a
  // preflight: they are refused without the console's own Origin, while JSON passes without one.
  const Case cases[] = {
      {"page without token", "GET", "/", {{"Host", host}}, "", 200},
      {"api without token", "GET", "/api/chat/history", {{"Host", host}}, "", 401},
      {"api with cookie", "GET", "/api/chat/history", {{"Host", host}, {"Cookie", "a=b; " + cookie}}, "", 200},
      {"api with a wrong cookie", "GET", "/api/chat/history",
       {{"Host", host}, {"Cookie", std::string(kTokenCookie) + "=" + std::string(64, '0')}}, "", 401},
      {"api with a shadowing cookie first", "GET", "/api/chat/history",
       {{"Host", host}, {"Cookie", shadow + "; a=b; " + cookie}}, "", 200},
      {"api with the token cookie first", "GET", "/api/chat/history", {{"Host", host}, {"Cookie", cookie + "; " + shadow}},
       "", 200},
      {"api with only shadowing cookies", "GET", "/api/chat/history",
       {{"Host", host}, {"Cookie", shadow + "; " + std::string(kTokenCookie) + "="}}, "", 401},
      {"JSON POST with a shadowing cookie first", "POST", "/api/chat/history",
       {{"Host", host}, {"Cookie", shadow + "; " + cookie}, {"Content-Type", "application/json"}}, "{}", 200},
      {"preview without token", "GET", "/project/abc/", {{"Host", host}}, "", 401},
      {"upload without token", "GET", "/api/uploads/x.png", {{"Host", host}}, "", 401},
      {"foreign Host", "GET", "/api/chat/history", {{"Host", "evil.example"}, {"Cookie", cookie}}, "", 403},
      {"foreign Host on the page", "GET", "/", {{"Host", "evil.example:80"}}, "", 403},
      {"loopback Host name", "GET", "/api/chat/history", {{"Host", "localhost"}, {"Cookie", cookie}}, "", 200},
      {"cross-site form POST", "POST", "/api/chat/history",
       {{"Host", host}, {"Cookie", cookie}, {"Origin", "http://evil.example"},
        {"Content-Type", "application/x-www-form-urlencoded"}},
       "a=b", 403},
      {"form POST without Origin", "POST", "/api/chat/history",
       {{"Host", host}, {"Cookie", cookie}, {"Content-Type", "text/plain"}}, "a", 403},
      {"cross-site multipart POST off the upload routes", "POST", "/api/chat/history",
       {{"Host", host}, {"Cookie", cookie}, {"Content-Type", "multipart/form-data; boundary=x"}},
       "--x--\r\n", 403},
      {"JSON POST", "POST", "/api/chat/history",
       {{"Host", host}, {"Cookie", cookie}, {"Content-Type", "application/json; charset=utf-8"}}, "{}", 200},
      {"form POST from the console's page", "POST", "/api/chat/history",
       {{"Host", host}, {"Cookie", cookie}, {"Origin", "http://" + host},
        {"Content-Type", "application/x-www-form-urlencoded"}},
       "a=b", 200},
      {"wrong token link", "GET", "/?token=nope", {{"Host", host}}, "", 401},
  };
  // The status is the whole verdict here; the body is printed only to explain a mismatch, as it
  // may carry the reason for a refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request(port_, c.method, c.target, c.body, c.headers);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  // A multipart body proves nothing of where it comes from (a form of another page sends one): an
  // upload takes the console's own Origin.
  net::Request upload;
  // The rule is asked directly, without a socket. Both calls use the same request and the same
  // second argument, and only the Origin header is added between them, so the change from refused
  // to admitted comes from that header.
  upload.method = "POST";
  upload.headers.set("Host", host);
  upload.headers.set("Content-Type", "multipart/form-data; boundary=x");
  EXPECT_FALSE(AccessPolicy::admitted(upload, false));
  upload.headers.set("Origin", "http://" + host);
  EXPECT_TRUE(AccessPolicy::admitted(upload, false));

  // The link trades the token for the cookie.
  auto traded = http_request(port_, "GET", "/?token=" + token, "", {{"Host", host}});
  ASSERT_TRUE(traded);
  // 303 makes the browser follow with a GET to "/", so the token does not stay in the address it
  // shows.
  EXPECT_EQ(traded->status, 303);
  EXPECT_EQ(traded->headers.value("Location"), "/");
  // The header is compared whole, so the attributes and their order are fixed. Max-Age counts
  // seconds: 34560000 / 86400 = 400 days. HttpOnly hides the token from page scripts, and
  // SameSite=Strict keeps the cookie off requests that other sites start.
  EXPECT_EQ(traded->headers.value("Set-Cookie"), cookie + "; Path=/; Max-Age=34560000; HttpOnly; SameSite=Strict");

  // The live channel: token, Host and Origin.
  struct WsCase {
    const char* name;
    Headers headers;
    int refused;  // 0: accepted
  };
  // The row in capitals shows that scheme and host are compared without regard to case. The
  // foreign Origin and foreign Host rows carry a valid cookie, so 403 there is about where the
  // request comes from, and 401 in the other rows is about the token.
  const WsCase ws_cases[] = {
      {"no cookie", {{"Host", host}}, 401},
      {"cookie", {{"Host", host}, {"Cookie", cookie}}, 0},
      {"cookie behind a shadowing one", {{"Host", host}, {"Cookie", shadow + "; " + cookie}}, 0},
      {"only a shadowing cookie", {{"Host", host}, {"Cookie", shadow}}, 401},
      {"foreign Origin", {{"Host", host}, {"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
      {"own Origin in other case", {{"Host", host}, {"Cookie", cookie}, {"Origin", "HTTP://CONSOLE.LAN:" + std::to_string(port_)}}, 0},
      {"foreign Host", {{"Host", "evil.example"}, {"Cookie", cookie}}, 403},
  };
  for (const auto& c : ws_cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    // On a refused handshake the HTTP status of the answer lands in the last argument. It is
    // compared only for refused rows, because 0 in the table is a mark for acceptance and not a
    // status.
    auto ws = LoopbackWebSocket::connect(port_, "/ws", c.headers, &status);
    EXPECT_EQ(static_cast<bool>(ws), c.refused == 0);
    if (c.refused != 0) {
      EXPECT_EQ(status, c.refused);
    }
  }
}

TEST_F(ConsoleTest, LoopbackNeedsNoTokenButStillChecksHost) {
  start();
  auto page = http_request(port_, "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The policy is compared as one string, so adding, dropping or reordering a directive means
  // changing it here too. Scripts come from the console's own files only, with no inline ones,
  // while inline styles are allowed. frame-ancestors and the X-Frame-Options check below say the
  // same thing in the newer and the older form.
  EXPECT_EQ(page->headers.value("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "connect-src 'self'; font-src 'self'; media-src 'self' blob:; object-src 'none'; base-uri 'none'; "
            "form-action 'self'; frame-ancestors 'self'");
  EXPECT_EQ(page->headers.value("X-Frame-Options"), "SAMEORIGIN");
  // No token is needed on loopback, so none may be written to disk either.
  EXPECT_FALSE(fs::exists(options_.data_dir / "webui_token"));
  auto ok = http_request(port_, "GET", "/api/chat/history");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto rebound = http_request(port_, "GET", "/api/chat/history", "", {{"Host", "attacker.example:24088"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

TEST_F(ConsoleTest, UploadsAndScreenshotsStayInsideTheirFolders) {
  const fs::path data = options_.data_dir;
  write_text(data / "uploads" / "pic.png", "PNG");
  write_text(data / "uploads" / "page.html", "<script>alert(1)</script>");
  // An SVG opened as a page of its own can run the script inside it, with the rights of the origin
  // that served it. The script here calls the console's API, the very thing a written file must
  // not be able to do.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>fetch('/api/chat/history')</script></svg>)";
  // The same content goes under each name, so the answers show how the name is treated: in
  // capitals, compressed, as another XML type, as text, and with no extension at all.
  for (const char* name : {"bad.svg", "bad.SVG", "bad.svgz", "bad.xml", "bad.xhtml", "bad.txt", "bad"}) {
    write_text(data / "uploads" / name, svg);
  }
  write_text(data / "uploads" / "photo.JPG", "JPG");
  write_text(data / "uploads" / "doc.pdf", "%PDF");
  write_text(data / "workspace" / "screenshots" / "shot.svg", svg);
  write_text(data / "workspace" / "screenshots" / "shot.png", "SHOT");
  write_text(data / "secret.txt", "top secret");
  // The link's name lies inside the uploads folder and its target outside, so a check of the
  // requested path alone would serve the secret.
  fs::create_symlink(data / "secret.txt", data / "uploads" / "link.txt");
  start();
  // The attachment flag stands for three headers that go together: a download disposition, a
  // "sandbox" policy and the plain octet-stream type. Images and PDFs are shown in place and have
  // none of the three.
  struct Case {
    std::string target;
    int status;
    std::string body;
    bool attachment;
  };
  const Case cases[] = {
      {"/api/uploads/pic.png", 200, "PNG", false},
      {"/api/uploads/page.html", 200, "<script>alert(1)</script>", true},
      {"/api/uploads/bad.svg", 200, svg, true},
      {"/api/uploads/bad.SVG", 200, svg, true},
      {"/api/uploads/bad.svgz", 200, svg, true},
      {"/api/uploads/bad.xml", 200, svg, true},
      {"/api/uploads/bad.xhtml", 200, svg, true},
      {"/api/uploads/bad.txt", 200, svg, true},
      {"/api/uploads/bad", 200, svg, true},
      {"/api/screenshots/shot.svg", 200, svg, true},
      {"/api/uploads/photo.JPG", 200, "JPG", false},
      {"/api/uploads/doc.pdf", 200, "%PDF", false},
      {"/api/screenshots/shot.png", 200, "SHOT", false},
      {"/api/uploads/link.txt", 404, "404 page not found\n", false},
      {"/api/uploads/%2e%2e/secret.txt", 404, "", false},
      {"/api/uploads/..%2fsecret.txt", 404, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http_request(port_, "GET", c.target);
    ASSERT_TRUE(r);
    // An encoded ".." may be refused as a bad request, redirected to a cleaned path or simply not
    // found, so any of the three statuses will do. What must hold in each case is that the
    // secret's text is not in the answer.
    if (c.status == 404) {
      EXPECT_TRUE(r->status == 404 || r->status == 400 || r->status == 301) << r->status;
      EXPECT_EQ(r->body.find("top secret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers.value("X-Content-Type-Options"), "nosniff");
    // Each of these three lines compares two truth values, so a row is checked in both directions:
    // page.html must carry the header, and pic.png must not.
    EXPECT_EQ(r->headers.value("Content-Disposition") == "attachment", c.attachment);
    EXPECT_EQ(r->headers.value("Content-Security-Policy") == "sandbox", c.attachment);
    EXPECT_EQ(r->headers.value("Content-Type") == "application/octet-stream", c.attachment);
  }
}

// What the model or the owner put in these folders never becomes the console page's script or
// style: a browser loading it as one is refused, and anything but an image or a PDF is typed as
// plain bytes, which no browser runs or applies under "nosniff".
TEST_F(ConsoleTest, WrittenFilesNeverLoadAsScriptOrStyle) {
  const fs::path data = options_.data_dir;
  // The marker text lets the loop tell a refusal that still leaks the file's content from one that
  // does not.
  write_text(data / "uploads" / "written.js", "WRITTEN");
  write_text(data / "uploads" / "written.css", "WRITTEN");
  write_text(data / "workspace" / "screenshots" / "written.js", "WRITTEN");
  start();
  struct Case {
    const char* dest;  // Sec-Fetch-Dest; "" for none
    int status;
  };
  // The row with spaces and a capital must be refused just like plain "script", so the value is
  // not judged by its raw spelling. The 200 rows are uses in which the browser does not run the
  // bytes as part of the console's page.
  const Case cases[] = {
      {"script", 403},       {"style", 403},        {"worker", 403}, {"sharedworker", 403}, {"serviceworker", 403},
      {"paintworklet", 403}, {"audioworklet", 403}, {"xslt", 403},   {" Script ", 403},
      {"image", 200},        {"document", 200},     {"empty", 200},  {"iframe", 200},       {"", 200},
  };
  for (const char* target : {"/api/uploads/written.js", "/api/uploads/written.css", "/api/screenshots/written.js"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(target) + " as " + c.dest);
      // The request is marked as coming from the console's own page, the case that matters most:
      // being same-origin does not earn a script or style load.
      Headers headers = {{"Sec-Fetch-Site", "same-origin"}};
      // With an empty dest the header is left out altogether, as by a client that sends no such
      // headers, instead of being sent without a value.
      if (*c.dest) headers.push_back({"Sec-Fetch-Dest", c.dest});
      auto r = http_request(port_, "GET", target, "", headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      // Checked ahead of the status split, so refusals must carry it as well.
      EXPECT_EQ(r->headers.value("X-Content-Type-Options"), "nosniff");
      if (c.status != 200) {
        EXPECT_EQ(r->body.find("WRITTEN"), std::string::npos);
        continue;
      }
      EXPECT_EQ(r->body, "WRITTEN");
      EXPECT_EQ(r->headers.value("Content-Type"), "application/octet-stream");
    }
  }
}

// Adds a sandbox manager to the console. A manager picks up project folders when it is made, so a
// test writes its folders, calls SetUp() again to replace the manager, hands it to
// services_.sandbox and only then calls start(). Preview keys must be asked of that same manager,
// since it is the one the console serves from.
class PreviewTest : public ConsoleFixture {
 protected:
  // gtest runs this before each test, when the projects folder is still empty. Calling it a second
  // time is fine: the folder is kept and manager_ simply moves to a new manager that finds what
  // the test wrote.
  void SetUp() override {
    sandbox::SandboxOptions so;
    so.base_dir = dir_.path() / "projects";
    so.port_min = 40100;
    so.port_max = 40200;
    fs::create_directories(so.base_dir);
    manager_ = std::make_shared<sandbox::SandboxManager>(so, zuvo::testing::test_env(clock_, logs_.logger()));
  }
  std::shared_ptr<sandbox::SandboxManager> manager_;
};

TEST_F(PreviewTest, PreviewsAreServedFromInsideTheProjectOnly) {
  const fs::path base = dir_.path() / "projects";
  const fs::path proj = base / "abcd1234-site";
  // This file is what makes a folder a project. The id in it matches the start of the folder's
  // name, and the id, not the folder name, appears in preview addresses.
  write_text(proj / "_sandbox.json", R"({"id":"abcd1234","name":"site","type":"web-static","status":"active"})");
  write_text(proj / "index.html", "INDEX");
  write_text(proj / "app.js", "JS");
  // The sibling's name begins with the project folder's whole name, so a test for "inside the
  // project" that compared path text without a separator would take it for a part of the project.
  write_text(base / "abcd1234-site-old" / "secret.txt", "sibling secret");
  write_text(dir_.path() / "outside.txt", "outside secret");
  fs::create_symlink(dir_.path() / "outside.txt", proj / "escape.txt");
  // The second project has no index.html and another type. It shows that the fallback to the index
  // page is not given to a project like this: /missing.html is 404 here, while a missing path in
  // the first project answers with INDEX.
  const fs::path bare = base / "ffff0000-bare";
  write_text(bare / "_sandbox.json", R"({"id":"ffff0000","name":"bare","type":"generic","status":"active"})");
  write_text(bare / "readme.txt", "README");
  SetUp();  // rescan with the folders in place
  services_.sandbox = manager_;
  // Without this check a folder the manager passed over would show up only later, when the keys
  // are asked for and dereferenced.
  ASSERT_TRUE(manager_->get_project("abcd1234")) << "fixture project not adopted";
  start();
  const std::string site = "/project/abcd1234/" + *manager_->preview_key("abcd1234");
  const std::string other = "/project/ffff0000/" + *manager_->preview_key("ffff0000");

  struct Case {
    std::string target;
    int status;
    std::string body;  // "" for: do not check
  };
  // The rows also fix the order of the checks. A missing id is 400 and an id without its slash is
  // redirected; an unknown project is 404 even though no key was given; a known one without its
  // own key is 403. Only after that does the path inside the project count, where a link leading
  // out is 403.
  const Case cases[] = {
      {"/project/", 400, "missing project id\n"},
      {"/project/abcd1234", 301, ""},
      // HTML pages get the storage that works in the sandbox; other files stay as they are.
      {site + "/", 200, sandbox::with_page_storage("INDEX")},
      {site + "/app.js", 200, "JS"},
      {site + "/no/such/file.js", 200, sandbox::with_page_storage("INDEX")},
      {site, 302, ""},  // the key without its slash
      {"/project/abcd1234/", 403, "preview key required\n"},
      {"/project/abcd1234/app.js", 403, "preview key required\n"},
      // One project's key is no other's.
      {"/project/ffff0000/" + *manager_->preview_key("abcd1234") + "/readme.txt", 403, "preview key required\n"},
      {"/project/nope0000/", 404, "project not found: nope0000\n"},
      {site + "/escape.txt", 403, "forbidden\n"},
      {site + "/../../abcd1234-site-old/secret.txt", 301, ""},  // cleaned by the server first
      {other + "/missing.html", 404, "404 page not found\n"},
      {other + "/readme.txt", 200, "README"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http_request(port_, "GET", c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    // Both files outside the project contain this word, so one search covers the sibling and the
    // link target, whatever the status and also in rows that check no body.
    EXPECT_EQ(r->body.find("secret"), std::string::npos);
    if (c.status == 200) {
      // The list has no allow-same-origin, so the browser gives the preview an opaque origin: its
      // scripts run but cannot act as the console's page, though both come from the same address
      // and port.
      EXPECT_EQ(r->headers.value("Content-Security-Policy"),
                "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads "
                "allow-popups-to-escape-sandbox");
      EXPECT_EQ(r->headers.value("Cache-Control"), "no-cache, no-store, must-revalidate");
      EXPECT_EQ(r->headers.value("Referrer-Policy"), "no-referrer");  // the address holds the key
      EXPECT_FALSE(r->headers.has("Access-Control-Allow-Origin"));  // no other site reads a project
    }
  }
  auto moved = http_request(port_, "GET", "/project/abcd1234?x=1");
  ASSERT_TRUE(moved);
  // Both redirects that add a slash must keep the query, or a link with parameters would lose them
  // on the way.
  EXPECT_EQ(moved->headers.value("Location"), "/project/abcd1234/?x=1");
  auto slashed = http_request(port_, "GET", site + "?x=1");
  ASSERT_TRUE(slashed);
  EXPECT_EQ(slashed->headers.value("Location"), site + "/?x=1");
}

// The headers Chromium sends. A preview's own pages run in a CSP sandbox (an opaque origin):
// their loads come marked cross-site without a Referer, and module scripts and fetch() with
// "Origin: null", which the answer allows. Under the key they load the preview's scripts and
// styles; the console's page, whose origin they would run in, never does.
TEST_F(PreviewTest, ProjectFilesAreScriptsOnlyForTheirOwnPages) {
  const fs::path proj = dir_.path() / "projects" / "abcd1234-site";
  write_text(proj / "_sandbox.json", R"({"id":"abcd1234","name":"site","type":"web-static","status":"active"})");
  write_text(proj / "index.html", "INDEX");
  write_text(proj / "app.js", "APP");
  write_text(proj / "app.css", "APP");
  SetUp();
  services_.sandbox = manager_;
  start();
  const std::string site = "/project/abcd1234/" + *manager_->preview_key("abcd1234");
  struct Case {
    const char* name;
    Headers headers;
    int status;
    const char* allow_origin;  // "" for none
  };
  // The deciding pair is destination and site. A script, style or worker load is refused when
  // marked same-origin, and also when it names no site, since it could then be the console's page.
  // The same load marked cross-site or same-site passes, as does a same-origin request that does
  // not run the file, such as a frame or a fetch.
  const Case cases[] = {
      {"the console page's script", {{"Sec-Fetch-Dest", "script"}, {"Sec-Fetch-Site", "same-origin"}}, 403, ""},
      {"the console page's style", {{"Sec-Fetch-Dest", "style"}, {"Sec-Fetch-Site", "same-origin"}}, 403, ""},
      {"the console page's worker", {{"Sec-Fetch-Dest", "worker"}, {"Sec-Fetch-Site", "same-origin"}}, 403, ""},
      {"a script load that names no site", {{"Sec-Fetch-Dest", "script"}}, 403, ""},
      {"the preview's own classic script",
       {{"Sec-Fetch-Dest", "script"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Site", "cross-site"}}, 200, ""},
      {"the preview's own module script",
       {{"Sec-Fetch-Dest", "script"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}},
       200, "null"},
      {"the preview's own style",
       {{"Sec-Fetch-Dest", "style"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Site", "cross-site"}}, 200, ""},
      {"the preview's own fetch()",
       {{"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}},
       200, "null"},
      {"a page of this site on another port", {{"Sec-Fetch-Dest", "script"}, {"Sec-Fetch-Site", "same-site"}}, 200, ""},
      {"the console page framing the preview", {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {"the console page fetching a file", {{"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {"no browser headers", {}, 200, ""},
  };
  for (const Case& c : cases) {
    for (const std::string& target : {site + "/app.js", site + "/app.css"}) {
      SCOPED_TRACE(std::string(c.name) + " " + target);
      Headers headers = c.headers;
      headers.push_back({"Host", fmt::format("127.0.0.1:{}", port_)});
      auto r = http_request(port_, "GET", target, "", headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      // Says two things at once: a 200 answer is exactly the file, and a refusal is never the
      // file.
      EXPECT_EQ(r->body == "APP", c.status == 200) << r->body;
      EXPECT_EQ(r->headers.value("Access-Control-Allow-Origin"), c.allow_origin);
    }
  }
}

// Other sites may neither upload nor read previews: without the key nothing of a project is
// answered but the owner's own navigation, which is sent on to the keyed address; under the key
// an answer carries no allowance for another site's origin. Previews are found by their exact id
// only and only inside the sandbox folder.
TEST_F(PreviewTest, OtherSitesReachNeitherUploadsNorPreviews) {
  // Two projects are set up: one stays whole and serves the header table, the other is swapped for
  // a link after the manager has adopted it.
  const fs::path proj = dir_.path() / "projects" / "abcd1234-site";
  write_text(proj / "_sandbox.json", R"({"id":"abcd1234","name":"site","type":"web-static","status":"active"})");
  write_text(proj / "index.html", "INDEX");
  const fs::path swapped = dir_.path() / "projects" / "beef5678-swap";
  write_text(swapped / "_sandbox.json", R"({"id":"beef5678","name":"swap","type":"web-static","status":"active"})");
  SetUp();
  services_.sandbox = manager_;
  // The swap below proves something only if the manager already knows this project, so the folder
  // must be real when SetUp() reads it and become a link afterwards.
  ASSERT_TRUE(manager_->get_project("beef5678"));
  // The model swaps its project folder for a link to the data folder.
  write_text(options_.data_dir / "config.yaml", "api_key: sk-secretsecretsecret");
  fs::remove_all(swapped);
  fs::create_symlink(options_.data_dir, swapped);
  start();

  const std::string self = fmt::format("http://127.0.0.1:{}", port_);
  const std::string key = *manager_->preview_key("abcd1234");
  // A multipart body written by hand with one file part. Its boundary B must match the
  // Content-Type sent with it, and the closing "--B--" ends the form.
  const std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nhello\r\n--B--\r\n";
  const Headers link = {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  // One set of browser headers is tried on four kinds of request, so a row reads as what a given
  // sender can reach. The kinds differ in what they assume: an upload needs proof that it comes
  // from the console, so a request with no browser headers gets 403, while the page's own files
  // are refused only to a request marked as foreign, so the same request gets 200.
  struct Case {
    const char* name;
    Headers headers;
    int upload;    // status of POST /api/upload
    int unkeyed;   // status of GET /project/abcd1234/
    const char* allow_origin;  // of GET /project/abcd1234/<key>/, always answered
    int page_file;  // status of GET /js/app.js and /css/style.css, the console page's own files
  };
  // A preview's root-relative addresses resolve at the console's root: its loads, marked
  // cross-site (and "Origin: null" for module scripts), get none of the console's files.
  const Case cases[] = {
      {"no browser headers", {}, 403, 403, "", 200},
      {"the console's own page", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 200, 403, "", 200},
      {"a link of the console's own page", link, 200, 302, "", 200},
      {"an address typed", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       403, 302, "", 200},
      {"another site's Origin", {{"Origin", "http://evil.example"}}, 403, 403, "", 403},
      {"another port's Origin", {{"Origin", "http://127.0.0.1:1"}}, 403, 403, "", 403},
      {"an opaque Origin", {{"Origin", "null"}}, 403, 403, "null", 403},
      {"marked cross-site", {{"Sec-Fetch-Site", "cross-site"}}, 403, 403, "", 403},
      {"a link of another site",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 403, 403, "",
       200},
      {"a frame of another site",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, 403, 403, "",
       403},
      {"a preview's style sheet", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "style"}},
       403, 403, "", 403},
      {"cross-site with the console's Referer", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", self + "/"}}, 403, 403, "",
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As a browser sends it: the console's address with its port.
    Headers headers = c.headers;
    headers.push_back({"Host", fmt::format("127.0.0.1:{}", port_)});
    // A copy, so that the multipart content type goes with the upload only and the three kinds of
    // GET below keep the row's plain headers.
    Headers upload_headers = headers;
    upload_headers.push_back({"Content-Type", "multipart/form-data; boundary=B"});
    auto up = http_request(port_, "POST", "/api/upload", form, upload_headers);
    ASSERT_TRUE(up);
    // For the "link" row there is no Origin, yet the upload is taken: the browser's same-origin
    // mark serves as proof too.
    EXPECT_EQ(up->status, c.upload) << up->body;
    auto pv = http_request(port_, "GET", "/project/abcd1234/", "", headers);
    ASSERT_TRUE(pv);
    EXPECT_EQ(pv->status, c.unkeyed) << pv->body;
    // Holds for the redirect as well as for the refusals: without the key no part of the page may
    // come back.
    EXPECT_EQ(pv->body.find("INDEX"), std::string::npos);
    EXPECT_FALSE(pv->headers.has("Access-Control-Allow-Origin"));
    if (c.unkeyed == 302) {
      EXPECT_EQ(pv->headers.value("Location"), "/project/abcd1234/" + key + "/");
    }
    auto keyed = http_request(port_, "GET", "/project/abcd1234/" + key + "/", "", headers);
    ASSERT_TRUE(keyed);
    // The key alone is enough, whatever the other headers say. Only the allowance for reading the
    // answer varies, and it is given to the opaque origin "null", the one a sandboxed preview has.
    EXPECT_EQ(keyed->status, 200);
    EXPECT_EQ(keyed->headers.value("Access-Control-Allow-Origin"), c.allow_origin);
    for (const char* file : {"/js/app.js", "/css/style.css"}) {
      auto own = http_request(port_, "GET", file, "", headers);
      ASSERT_TRUE(own);
      EXPECT_EQ(own->status, c.page_file) << file;
    }
  }
  std::size_t stored = 0;
  // Counts regular files only. Two rows of the table expect 200 for the upload, and both send the
  // name a.txt, so finding 2 files also shows that the second did not overwrite the first.
  for (const auto& e : fs::directory_iterator(options_.data_dir / "uploads")) stored += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(stored, 2u);  // the accepted uploads only

  struct Lookup {
    std::string target;
    int status;
  };
  const std::string swapped_key = *manager_->preview_key("beef5678");
  // The first three rows use a key that is right for abcd1234, so the 404 comes from the id:
  // "abcd" and "abcd123" are only its beginnings and "site" is its name. The last two have the
  // right id and key, and fail because the folder now leads out of the sandbox folder.
  const Lookup lookups[] = {
      {"/project/abcd/" + key + "/", 404},      // an id prefix finds nothing
      {"/project/abcd123/" + key + "/", 404},
      {"/project/site/" + key + "/", 404},      // nor does a name
      {"/project/beef5678/" + swapped_key + "/config.yaml", 403},
      {"/project/beef5678/" + swapped_key + "/memory.db", 403},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.target);
    auto r = http_request(port_, "GET", l.target, "", link);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, l.status) << r->body;
    // The start of the key in config.yaml, which sits in the folder the link leads to. It must not
    // show up in any of these answers, including the error texts.
    EXPECT_EQ(r->body.find("sk-secret"), std::string::npos);
  }
  // serve refuses the swapped folder too.
  auto served = manager_->start_dev_server("beef5678");
  EXPECT_FALSE(served);
}

// Off loopback the console needs its token; a preview's sandboxed pages send no cookie, so the
// key of a project stands in for the token for that project's files alone.
TEST_F(PreviewTest, TheKeyStandsInForTheTokenForItsProjectOnly) {
  const fs::path proj = dir_.path() / "projects" / "abcd1234-site";
  write_text(proj / "_sandbox.json", R"({"id":"abcd1234","name":"site","type":"web-static","status":"active"})");
  write_text(proj / "index.html", "INDEX");
  SetUp();
  services_.sandbox = manager_;
  // The token exists only once the console has started, so the host, cookie and cases are put
  // together after this call.
  const std::string token = start_off_loopback();
  const std::string host = fmt::format("console.lan:{}", port_);
  const std::string cookie = std::string(kTokenCookie) + "=" + token;
  const std::string key = *manager_->preview_key("abcd1234");
  const Headers link = {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"},
                        {"Sec-Fetch-Dest", "document"}};
  // Two header sets that differ by the cookie alone: the keyless address gives 401 without it and
  // the redirect to the keyed address with it.
  Headers link_with_cookie = link;
  link_with_cookie.push_back({"Cookie", cookie});
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
  };
  // The unknown project gets 401 here and not the 404 it gets on loopback, so someone without the
  // token cannot learn which ids exist. The last row has the right key and is still refused: a key
  // replaces the token, not the Host check.
  const Case cases[] = {
      {"the preview's own load", "/project/abcd1234/" + key + "/", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {"a link without the cookie", "/project/abcd1234/", link, 401},
      {"a link with the cookie", "/project/abcd1234/", link_with_cookie, 302},
      {"an unknown project without the cookie", "/project/nope0000/" + key + "/", link, 401},
      {"another Host", "/project/abcd1234/" + key + "/", {{"Host", "evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request(port_, "GET", c.target, "", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

TEST_F(ConsoleTest, PreviewsWithoutASandbox) {
  start();
  auto r = http_request(port_, "GET", "/project/abcd1234/");
  ASSERT_TRUE(r);
  // No sandbox was put in services_, and that is reported as an error of the server instead of as
  // a project that was not found.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "sandbox not initialized\n");
}

TEST_F(PreviewTest, InstantPageEventsReachEveryPageAndAnswersTheAgent) {
  // The manager from SetUp() is used as it is: the page is created through it while the console
  // runs, so there is no folder to rescan.
  services_.sandbox = manager_;
  start();
  // Reading the first two frames makes sure the page is connected before anything is broadcast; an
  // event sent earlier could miss it.
  auto page = open_settled_page();
  ASSERT_TRUE(page);
  auto created = manager_->create_ephemeral("Pick one", "<p>menu</p>", 60s);
  ASSERT_TRUE(created) << created.error().text();
  Json f = frame_of_type(*page, "ephemeral_created");
  EXPECT_EQ(f["data"]["id"], created->id);

  // An empty answer: a frame but no message for the agent.
  ASSERT_TRUE(manager_->handle_ephemeral_callback(created->id, {}));
  EXPECT_EQ(frame_of_type(*page, "ephemeral_callback")["data"]["id"], created->id);
  EXPECT_EQ(inbound_.size(), 0u);

  ASSERT_TRUE(manager_->handle_ephemeral_callback(created->id, {{"choice", "tea"}}));
  EXPECT_FALSE(frame_of_type(*page, "ephemeral_callback").empty());
  // The timeout bounds the wait, so an answer that never reaches the queue fails the test instead
  // of hanging it.
  auto msg = inbound_.pop(Context::background().with_timeout(10s));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->source, "ephemeral");
  EXPECT_EQ(msg->chat_id, "*");
  EXPECT_EQ(msg->user_id, "ephemeral_" + created->id);
  EXPECT_EQ(msg->user_name, "Instant Page");
  // The agent sees the answer as plain text: the page's title and id, then each field as "name:
  // value", here "choice: tea". The same id and title are in the metadata too, so code need not
  // parse them out of the text.
  EXPECT_EQ(msg->text, "[Ephemeral page callback from \"Pick one\" (ID: " + created->id + ")]\nUser selected: choice: tea");
  EXPECT_EQ(msg->metadata.at("ephemeral_page_id"), created->id);
  EXPECT_EQ(msg->metadata.at("ephemeral_title"), "Pick one");

  ASSERT_TRUE(manager_->close_ephemeral(created->id));
  EXPECT_FALSE(frame_of_type(*page, "ephemeral_closed").empty());
}

// Stands for an updater that leaves installing to the owner; its false must come back as
// auto_apply in the "update_available" frame.
class FakeUpdater : public ConsoleUpdater {
 public:
  bool auto_apply() override { return false; }
};

TEST_F(ConsoleTest, BroadcastsStatusTasksAndUpdates) {
  const Env env = zuvo::testing::test_env(clock_, logs_.logger());
  // The manager is shared by the usage recorded next and by the router, which is how the console's
  // loop comes to report it. The 4 and 5 tokens recorded for p1 are the total of 9 expected below.
  auto quotas = std::make_shared<llm::QuotaManager>(dir_.path() / "llm_daily_usage.json", env);
  (void)quotas->record_usage("p1", 4, 5);
  auto router = std::make_shared<llm::Router>(std::vector<llm::RouterConfig>{}, std::nullopt, nullptr, env,
                                              llm::RouterOptions{.quota_manager = quotas});
  // The router has no providers configured, so its statistics are filled in directly: three
  // records for p1 give the total_requests of 3 expected below.
  for (int i = 0; i < 3; ++i) router->stats()->record("p1", "m1", llm::TokenUsage{}, 10ms, std::nullopt);
  auto tasks = std::make_shared<core::TaskTracker>(10, env);
  services_.router = router;
  services_.tasks = tasks;
  start();
  console_->set_updater(std::make_shared<FakeUpdater>());
  auto page = open_settled_page();
  ASSERT_TRUE(page);

  // Two sleep on the clock: the quota file's delayed save (armed by the usage above) and the
  // status loop. Waiting for one could see only the save and move the clock before the loop sleeps.
  ASSERT_TRUE(clock_.wait_for_sleepers(2, zuvo::testing::kWait));
  // Moving the fake clock wakes the status loop without real waiting. One round sends three frames
  // in a fixed order: status, router statistics, daily usage. They are read with next_frame, which
  // skips nothing, so a frame too many or out of order fails the test.
  clock_.advance(5s);
  Json status = next_frame(*page);
  EXPECT_EQ(status.value("type", ""), "status");
  // The 2 comes from the status_json() of the fixture's fake agent, so it proves the frame carries
  // the agent's own status as JSON and not as quoted text.
  EXPECT_EQ(status["data"]["tier"], 2);
  EXPECT_EQ(next_frame(*page)["data"]["p1"]["total_requests"], 3);
  Json usage = next_frame(*page);
  EXPECT_EQ(usage.value("type", ""), "router_daily_usage");
  EXPECT_EQ(usage["data"]["p1"]["total_tokens"], 9);

  // This frame comes from the task tracker's change and not from the loop, so the clock is not
  // moved for it.
  const std::string task_id = tasks->create_task("webui", "c-zuvo-default", "water the plants", 5);
  Json task = next_frame(*page);
  EXPECT_EQ(task.value("type", ""), "task_update");
  EXPECT_EQ(task["data"]["id"], task_id);
  EXPECT_EQ(task["data"]["status"], "running");

  // The version becomes the frame's text and the rest goes into its data, where the size appears
  // as "filesize". This frame has no timestamp field.
  console_->broadcast_update(UpdateInfo{"1.2.3", "stable", 1024, "notes <b>", "2026-01-01"});
  Json update = next_frame(*page);
  EXPECT_EQ(update.value("type", ""), "update_available");
  EXPECT_EQ(update.value("text", ""), "1.2.3");
  EXPECT_EQ(update["data"]["auto_apply"], false);
  EXPECT_EQ(update["data"]["filesize"], 1024);
  EXPECT_FALSE(update.contains("timestamp"));
  console_->broadcast_restart();
  Json restart = next_frame(*page);
  // The text is fixed and shown to the owner as it is: the server is restarting to finish the
  // upgrade, please wait.
  EXPECT_EQ(restart.value("text", ""), "服务器正在重启以完成升级，请稍候...");

  // Answers carry the contact id of their chat.
  struct Case {
    const char* chat_id;
    const char* contact_id;
  };
  // The prefixes "c-" and "g-" are taken off, so c-alice becomes alice and g-team becomes team. An
  // id without such a prefix, like "*" or 123456, passes unchanged.
  for (const auto& c : {Case{"c-alice", "alice"}, Case{"g-team", "team"}, Case{"*", "*"}, Case{"123456", "123456"}}) {
    ASSERT_TRUE(console_->send(Context::background(), c.chat_id, "hi"));
    EXPECT_EQ(next_frame(*page).value("contact_id", ""), c.contact_id) << c.chat_id;
  }
}

// A step's "task_update" carries the task's other fields, its step count and that one step, never
// the step list: its size does not grow with the task's steps, and the detail a page shows merges
// the steps one by one.
TEST_F(ConsoleTest, AStepsFrameDoesNotGrowWithTheTasksSteps) {
  auto tasks = std::make_shared<core::TaskTracker>(10, zuvo::testing::test_env(clock_, logs_.logger()));
  services_.tasks = tasks;
  start();
  auto page = open_settled_page();
  ASSERT_TRUE(page);
  const std::string id = tasks->create_task("webui", "c-zuvo-default", "read many files", 25);
  auto run_steps = [&](int64_t upto) {
    // Goes on from the steps the task already has, so the argument is a total and not an amount to
    // add: run_steps(101) makes steps 0 to 100, and run_steps(1000) after it makes 101 to 999.
    for (int64_t i = tasks->get_task(id)->steps.size(); i < upto; ++i) {
      const auto index = tasks->add_step(id, "read_file", "call_" + std::to_string(i), R"({"path":"notes.txt"})");
      ASSERT_TRUE(index);
      tasks->complete_step(id, *index, "the text of notes.txt");
    }
  };
  // The frame telling that step `index` completed (the frames of other steps, and a step's start
  // that its end overtook, are passed over).
  auto completion_frame = [&](int64_t index) -> std::string {
    for (;;) {
      auto text = page->read_text();
      // An empty text means that reading failed. The caller checks for it, since this lambda has
      // no other way to report a lost connection.
      if (!text) return "";
      auto f = json_parse(*text);
      // Frames of other types are dropped here, and so are task frames without a step, such as the
      // one for the task's creation.
      if (!f || f->value("type", "") != "task_update" || !(*f)["data"].contains("step")) continue;
      const Json& step = (*f)["data"]["step"];
      if (step.value("index", -1) == index && step.value("status", "") == "completed") return *text;
    }
  };

  run_steps(101);
  // Steps 100 and 999 are compared because both numbers have three digits: the index, and a call
  // id wherever it appears, take the same room in both frames, which leaves the step count as the
  // part that may grow.
  const std::string small = completion_frame(100);
  run_steps(1000);
  const std::string large = completion_frame(999);
  // Checked before the sizes are compared, as an empty second text would pass the size check
  // without proving anything.
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(large.empty());
  // Only the digits of the step count may differ (101 against 1000).
  EXPECT_LE(large.size(), small.size() + 1) << large;

  auto frame = json_parse(large);
  ASSERT_TRUE(frame);
  const Json& data = (*frame)["data"];
  EXPECT_EQ(data["id"], id);
  EXPECT_EQ(data["status"], "running");
  EXPECT_EQ(data["step_count"], 1000);
  // The size check shows that the frame does not grow; this shows why: the list is not there at
  // all, only its count and the one step.
  EXPECT_FALSE(data.contains("steps"));
  EXPECT_EQ(data["step"]["tool_name"], "read_file");
  EXPECT_EQ(data["step"]["result"], "the text of notes.txt");
}

TEST_F(ConsoleTest, ARouterWithoutQuotasSendsNoDailyUsage) {
  const Env env = zuvo::testing::test_env(clock_, logs_.logger());
  // The same router as in the broadcast test but without a quota manager, which is the one
  // difference that should make the third frame of a round disappear.
  auto router = std::make_shared<llm::Router>(std::vector<llm::RouterConfig>{}, std::nullopt, nullptr, env);
  router->stats()->record("p1", "m1", llm::TokenUsage{}, 10ms, std::nullopt);
  auto tasks = std::make_shared<core::TaskTracker>(10, env);
  services_.router = router;
  services_.tasks = tasks;
  start();
  auto page = open_settled_page();
  ASSERT_TRUE(page);

  // One sleeper is enough here: with no quota manager there is no delayed save on the clock, only
  // the status loop.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  clock_.advance(5s);
  EXPECT_EQ(next_frame(*page).value("type", ""), "status");
  EXPECT_EQ(next_frame(*page).value("type", ""), "router_stats");
  // The next frame is the task's: no daily usage came between.
  tasks->create_task("webui", "c-zuvo-default", "water the plants", 5);
  // Creating a task puts a known frame behind the round's frames. Reading it next proves that
  // nothing was sent in between, without waiting to see whether something still comes.
  EXPECT_EQ(next_frame(*page).value("type", ""), "task_update");
}

// An agent whose status call holds until the test lets it go.
class HeldStatusAgent : public FakeConsoleAgent {
 public:
  // The call marks itself as inside, wakes the waiting test and then blocks until release().
  // Waiting on cv_ gives up the lock, so the test can look at inside() and call release()
  // meanwhile. This mu_ is the class's own and not the base's private one of the same name.
  std::string status_json() override {
    std::unique_lock lock(mu_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    inside_ = false;
    return FakeConsoleAgent::status_json();
  }
  // Gives false if no call arrives within the wait, so a loop that never asks for the status fails
  // the test instead of blocking it.
  bool wait_inside() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, zuvo::testing::kWait, [this] { return inside_; });
  }
  bool inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  // released_ is never set back, so later status calls pass straight through and the loop cannot
  // be caught a second time.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false;    // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// The program takes the agent down as soon as the console's run has ended: a status call under
// way holds the end of the run.
TEST_F(ConsoleTest, TheRunEndsOnlyOnceTheStatusLoopHasLeftTheAgent) {
  auto agent = std::make_shared<HeldStatusAgent>();
  services_.agent = agent;
  // A console of the test's own and not the fixture's, because the test needs to cancel the run
  // and watch its end separately, which the fixture's stop() does in one step.
  WebUIGateway console(options_, services_, zuvo::testing::test_env(clock_, logs_.logger()));
  const Context run = Context::background().with_cancel();
  auto ran = std::async(std::launch::async, [&] { return console.start(run, inbound_); });
  ASSERT_NE(console.wait_serving(10s), 0);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  // The loop must be asleep before the clock moves, or it would start its sleep after the jump and
  // never reach the agent.
  clock_.advance(5s);
  ASSERT_TRUE(agent->wait_inside());

  run.cancel();
  // A timeout is the expected result here: the run has been cancelled and must still be going on,
  // because the status call has not returned. After release() the same future has to finish, and
  // without an error.
  EXPECT_EQ(ran.wait_for(zuvo::testing::kSettle), std::future_status::timeout) << "the run ended mid-call";
  agent->release();
  EXPECT_TRUE(ran.get());
  // Read after the run has ended, so it shows that no call was left behind in the agent.
  EXPECT_FALSE(agent->inside());
}

TEST_F(ConsoleTest, TakenPortFailsStart) {
  start();
  WebUIOptions o = options_;
  // The first console really holds this port, so the second one's attempt to listen must fail at
  // once. That is why its start() can be called on this thread without anything to cancel it.
  o.port = port_;
  WebUIGateway second(o, {}, zuvo::testing::test_env(clock_, logs_.logger()));
  agent::InboundQueue q(1, logs_.logger());
  ::testing::internal::CaptureStdout();
  auto st = second.start(Context::background(), q);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  // Only the beginning is fixed, since the rest of the text is the system's own reason.
  EXPECT_TRUE(st.error().text().starts_with("webui server: listen")) << st.error().text();
  // The hint names this system's own tool.
  EXPECT_NE(printed.find(fmt::format("Try: ss -ltnp | grep :{}\n", port_)), std::string::npos) << printed;
}

TEST(WsMessageTest, EncodesInDeclaredOrderLeavingEmptyFieldsOut) {
  WsMessage m;
  m.type = "chat_response";
  m.text = "a<b>&\xff";
  // Already JSON, so it must appear in the frame as an object and not as a quoted string.
  m.data = R"({"k":1})";
  m.timestamp = "2026-01-01T00:00:00Z";
  m.contact_id = "alice";
  EXPECT_EQ(encode_ws_message(m),
            "{\"type\":\"chat_response\",\"text\":\"a\\u003cb\\u003e\\u0026\\ufffd\",\"data\":{\"k\":1},"
            "\"timestamp\":\"2026-01-01T00:00:00Z\",\"contact_id\":\"alice\"}\n");
  // With only a type set, the other fields are left out instead of being sent empty. Each encoded
  // message ends with a newline.
  EXPECT_EQ(encode_ws_message(WsMessage{.type = "pong"}), "{\"type\":\"pong\"}\n");
  // An array is valid JSON but not a message, and a lone brace is not JSON; both must be refused.
  EXPECT_FALSE(decode_ws_message("[1,2]"));
  EXPECT_FALSE(decode_ws_message("{"));
}

TEST(AccessPolicyTest, HostsAndOrigins) {
  zuvo::testing::TempDir dir;
  // A policy for a loopback console with one extra name, given in mixed case to show that case
  // does not matter on either side.
  auto policy = AccessPolicy::create({"127.0.0.1", {"My.Box"}, dir.path()}, zuvo::testing::test_env(real_clock(), discard_logger()));
  ASSERT_TRUE(policy);
  struct Case {
    const char* host;
    bool allowed;
  };
  for (const auto& c : {Case{"localhost:24088", true}, Case{"127.0.0.1", true}, Case{"[::1]:24088", true},
                        Case{"my.box:1", true}, Case{"MY.BOX", true}, Case{"127.0.0.2", false},
                        Case{"localhost.evil.example", false}, Case{"", false}}) {
    EXPECT_EQ(policy->host_allowed(c.host), c.allowed) << c.host;
  }
  EXPECT_TRUE(policy->loopback());
  EXPECT_TRUE(AccessPolicy::same_origin("http://localhost:24088", "LOCALHOST:24088"));
  // Unlike the Host check, this one counts the port: 24089 against 24088 is another origin.
  EXPECT_FALSE(AccessPolicy::same_origin("http://localhost:24089", "localhost:24088"));
  EXPECT_FALSE(AccessPolicy::same_origin("null", "localhost:24088"));

  // A token file that is not a token is replaced; a good one is kept across starts.
  write_text(dir.path() / "webui_token", "short");
  auto open = AccessPolicy::create({"0.0.0.0", {}, dir.path()}, zuvo::testing::test_env(real_clock(), discard_logger()));
  // Bound to every address the policy needs a token, so the five characters of "short" must have
  // been replaced by a new one of 64. The second create() then finds that good token and must keep
  // it, or each restart would lock out the browsers holding the cookie.
  ASSERT_TRUE(open);
  EXPECT_EQ(open->token().size(), 64u);
  auto again = AccessPolicy::create({"0.0.0.0", {}, dir.path()}, zuvo::testing::test_env(real_clock(), discard_logger()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token(), open->token());

  // Bound to every address, the machine's own addresses are the console's names; others are not.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  int checked = 0;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may have no address, and the list also holds other families. Only IPv4 entries
    // are taken, which is what the cast and the size of the text buffer rely on.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    EXPECT_TRUE(open->host_allowed(std::string(text) + ":24088")) << text;
    // The same address is put to the loopback policy, which must not accept the machine's other
    // addresses: being one of this machine's own is enough only for a console bound to all of
    // them.
    EXPECT_EQ(policy->host_allowed(text), std::string_view(text).starts_with("127.0.0.1")) << text;
    ++checked;
  }
  ::freeifaddrs(list);
  // Without this, a machine that listed no IPv4 address would pass the test with nothing checked.
  EXPECT_GT(checked, 0);
  EXPECT_FALSE(open->host_allowed("203.0.113.9"));
  EXPECT_FALSE(open->host_allowed("evil.example"));
}

TEST(FirstRunGreetingTest, PicksByTimeAndEndsWithTheQuickStartAddress) {
  struct Case {
    int64_t nanos;
    std::string url;
    std::string starts, ends;
  };
  // The expected greetings follow the time modulo 3: 0 and 3 leave 0 and give the first text, 4
  // leaves 1 and gives the second, and 1'700'000'000'000'000'000 leaves 2 and gives the third. The
  // last row has no address, so the text must end with the final step and leave out the line that
  // would point to the guide.
  const Case cases[] = {
      {0, "https://docs.test/docs/quickstart", "👋 你好！我是 ZUVO", "3. 配置好后回来聊天，我就能为你服务了！\n\n📖 详细教程：https://docs.test/docs/quickstart"},
      {4, "https://d/q", "🦐 嘿！", "3. 回来找我聊天！\n\n需要帮助？访问 https://d/q"},
      {1'700'000'000'000'000'000, "https://d/q", "✨ 欢迎来到 ZUVOLANT！", "- 配置完成后，我就是你的全能助手了\n\n📖 https://d/q"},
      {3, "", "👋 你好！", "3. 配置好后回来聊天，我就能为你服务了！"},
  };
  for (const auto& c : cases) {
    const std::string text = first_run_greeting_text(c.nanos, c.url);
    // Only the two ends are compared, so the middle of a greeting can be reworded without touching
    // this test.
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    EXPECT_TRUE(text.ends_with(c.ends)) << text;
  }
}

TEST(AgentConsoleAdapterTest, ReportsTheAgentsModelIdleTimeAndStatus) {
  FakeClock clock;
  // The real agent with no components, so it has no model: has_model() must be false, and the
  // status must say "not_configured" instead of failing.
  agent::Agent agent(agent::AgentSettings{}, agent::AgentComponents{}, clock, discard_logger());
  std::vector<int64_t> greeted;
  // The adapter hands a greeting to this function instead of making one itself. The list is read
  // right after the call, so the function must have run before generate_idle_greeting() returns,
  // with the minutes passed on unchanged.
  AgentConsoleAdapter adapter(agent, [&](const Context&, int64_t minutes) { greeted.push_back(minutes); });
  EXPECT_FALSE(adapter.has_model());
  auto status = json_parse(adapter.status_json());
  ASSERT_TRUE(status) << adapter.status_json();
  EXPECT_EQ((*status)["LLMProvider"], "not_configured");
  adapter.generate_idle_greeting(Context::background(), 61);
  EXPECT_EQ(greeted, (std::vector<int64_t>{61}));
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
