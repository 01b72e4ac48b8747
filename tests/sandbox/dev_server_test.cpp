/*
 * Tests the HTTP servers that show a project folder or an instant page, first as bare DevServer
 * objects and then as the manager starts and stops them. The DevServer tests write a small site to
 * disk, start a server on a loopback port and compare status, headers and body of the answers,
 * mostly in tables of cases. Giving a callback handler decides the kind of server: with one it
 * serves from "/" without a key, without one the site lies below "/<key>/". The manager tests go
 * through start_dev_server and stop_dev_server and check that the project record, the registry on
 * disk, the port pool and the listening socket agree afterwards.
 */
#include "sandbox/dev_server.h"

#include <gtest/gtest.h>

#include "sandbox/page_storage.h"
#include "sandbox/preview_access.h"
#include "sandbox_fixture.h"
#include "support/loopback_client.h"

namespace zuvo::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::http_request;

// A preview key as the manager makes them.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// The site is written before a test starts a server, so one test may run several servers on the
// same folder, as the first one below does with both kinds.
class DevServerTest : public SandboxTest {
 protected:
  void SetUp() override {
    site_ = dir_.path() / "site";
    write_text(site_ / "index.html", "<h1>app</h1>");
    write_text(site_ / "style.css", "body{}");
    write_text(site_ / "sub" / "a.txt", "a");
    // Lies beside the site, not in it. NothingOutsideTheFolderIsServed searches the answers for
    // this text and this file name, so a change to either here must be made there too, or that
    // test would pass without checking anything.
    write_text(dir_.path() / "outside" / "secret.txt", "top secret");
    // Two ways out of the folder that need no dots in the path: a linked directory and a linked
    // file. Both names lie inside the site, so a check of the request path alone would not notice
    // them.
    fs::create_directory_symlink(dir_.path() / "outside", site_ / "link");
    fs::create_symlink(dir_.path() / "outside" / "secret.txt", site_ / "secret.txt");
  }

  // A server for the site on a free port: a project's (with the key) or an instant page's.
  std::unique_ptr<DevServer> serve(CallbackHandler on_callback = {}) {
    // The key is chosen before the next statement moves `on_callback` away; afterwards the handler
    // could no longer be asked whether it was set.
    std::string key = on_callback ? std::string() : std::string(kKey);
    auto server = std::make_unique<DevServer>("abcd1234", site_, free_port_base(), std::move(on_callback),
                                              std::move(key), clock_, log_);
    Status st = server->start();
    // EXPECT and not ASSERT, because a fatal assertion cannot stand in a function that returns a
    // value. After a failed start the test goes on with a server that does not listen.
    EXPECT_TRUE(st) << st.error().text();
    return server;
  }
  // "/<key>" followed by `sub`.
  static std::string keyed(std::string_view sub) { return "/" + std::string(kKey) + std::string(sub); }

  fs::path site_;
};

// The table fixes how a path below the key is resolved. A file that exists is sent; a missing path
// without an extension or with .html gets the application's index.html, so "/about" answers 200; a
// missing file of another kind, such as "/logo.png", is a 404 and not a page of HTML. Asking for
// index.html by name is a redirect.
TEST_F(DevServerTest, ServesTheFolderBelowItsKeyWithTheApplicationAsFallback) {
  auto server = serve();
  const int port = static_cast<int>(server->port());
  struct Case {
    std::string target;
    int status;
    const char* body;  // null: not checked
  };
  // HTML pages get the storage that works in the sandbox; other files stay as they are.
  const std::string app = with_page_storage("<h1>app</h1>");
  // The rows keep pointers into `app`, so it has to stay alive and unchanged while the table is in
  // use.
  const Case cases[] = {
      {keyed("/"), 200, app.c_str()},
      {keyed("/about"), 200, app.c_str()},           // a client-side route
      {keyed("/docs/page.html"), 200, app.c_str()},  // an .html page that does not exist
      {keyed("/deep/route/"), 200, app.c_str()},
      {keyed("/style.css"), 200, "body{}"},
      {keyed("/logo.png"), 404, "404 page not found\n"},
      {keyed("/sub/a.txt"), 200, "a"},
      {keyed("/index.html"), 301, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http_request(port, "GET", c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_FALSE(r->headers.has("Access-Control-Allow-Origin"));  // no other site reads a project
    // These headers are checked for the 404 and the redirect as well, not just for files that were
    // found.
    EXPECT_EQ(r->headers.value("Cache-Control"), "no-cache, no-store, must-revalidate");
    // Written out in full, so that a change of the policy's text is noticed here. The list has no
    // allow-same-origin, so a browser runs these pages in an opaque origin; that is why the
    // preview's loads in the later test carry "Origin: null".
    EXPECT_EQ(r->headers.value("Content-Security-Policy"),
              "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads "
              "allow-popups-to-escape-sandbox");
    EXPECT_EQ(r->headers.value("Referrer-Policy"), "no-referrer");
    EXPECT_FALSE(r->headers.has("X-Frame-Options"));  // a project's pages may frame each other
  }
  auto css = http_request(port, "GET", keyed("/style.css"));
  // Only the start is compared, which leaves room for a charset after the type.
  EXPECT_TRUE(css->headers.value("Content-Type").starts_with("text/css")) << css->headers.value("Content-Type");
  // `sub` exists but has no index.html, so the answer is a listing of its files and not the
  // application.
  auto listing = http_request(port, "GET", keyed("/sub/"));
  EXPECT_NE(listing->body.find("a.txt"), std::string::npos);
  EXPECT_EQ(server->url(), fmt::format("http://localhost:{}/{}/", port, kKey));
  // Without the slash after the key a page's relative links would resolve against "/" and lose the
  // key. The redirect adds it and keeps the query: "/<key>?v=2" becomes "/<key>/?v=2".
  auto bare = http_request(port, "GET", keyed("?v=2"));
  EXPECT_EQ(bare->status, 302);
  EXPECT_EQ(bare->headers.value("Location"), keyed("/?v=2"));

  // A page server serves from "/", its script posts answers to it, in the previews' sandbox, and
  // no page may frame it.
  auto page_server = serve([](const std::string&, const CallbackData&) { return ok(); });
  auto page = http_request(static_cast<int>(page_server->port()), "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, app);
  EXPECT_EQ(page->headers.value("Content-Security-Policy"), std::string(kPreviewPolicy) + "; frame-ancestors 'none'");
  // No key and no closing slash in this address: the port alone leads to the page.
  EXPECT_EQ(page_server->url(), fmt::format("http://localhost:{}", page_server->port()));
}

// An instant page holds what the model laid out for the owner: it opens as a page (typed, from
// the console's link, from any link), no other site's script, image or style load reads it, no
// page frames it (one on another port of this host neither), and no origin is ever allowed to
// read it. Every answer tells the browser that no page may frame it.
TEST_F(DevServerTest, AnInstantPageIsShownOnlyAsAPage) {
  // The handler makes this a page server, so no key is involved and the rows differ only in the
  // headers a browser would send.
  auto server = serve([](const std::string&, const CallbackData&) { return ok(); });
  const int port = static_cast<int>(server->port());
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    H headers;
    int status;
  };
  // Sec-Fetch-Site alone does not decide: from the same site a link gets 200, a frame or a fetch
  // 403. The allowed rows that carry these headers have mode "navigate" and a destination that is
  // no frame; a request with none of them passes as a plain client. Another port of localhost
  // counts as same-site but not as same-origin, since a site leaves the port out.
  const Case cases[] = {
      {"typed", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 200},
      {"the console's link", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       200},
      {"another site's link",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 200},
      {"its own reload", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}}, 200},
      {"another site's frame", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}},
       403},
      {"a frame of a page on another port",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, 403},
      {"a frame of its own", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "frame"}},
       403},
      {"an object or embed of a page on another port", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "object"}}, 403},
      {"a plain client", {}, 200},
      {"another site's fetch",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Origin", "http://evil.example"}}, 403},
      {"another site's sandboxed fetch", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Origin", "null"}},
       403},
      {"another site's image or script", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, 403},
      {"the console's fetch", {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://localhost:24088"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H headers = c.headers;
    // A foreign host name is refused with 403 too, so the right Host makes sure that a 403 here
    // comes from the row's own headers.
    headers.push_back({"Host", fmt::format("localhost:{}", port)});
    auto r = http_request(port, "GET", "/", "", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Comparing the two truth values checks both directions: the page's text must be there with a
    // 200 and must be missing from the body of a refusal.
    EXPECT_EQ(r->body.find("<h1>app</h1>") != std::string::npos, c.status == 200) << r->body;
    EXPECT_FALSE(r->headers.has("Access-Control-Allow-Origin"));
    EXPECT_EQ(r->headers.value("Content-Security-Policy"), std::string(kPreviewPolicy) + "; frame-ancestors 'none'");
    // Says the same as frame-ancestors 'none', for browsers that do not know that directive.
    EXPECT_EQ(r->headers.value("X-Frame-Options"), "DENY");
  }
}

// The headers Chromium sends: a preview's pages run in a CSP sandbox, so their loads come marked
// cross-site without a Referer, module scripts and fetch() with "Origin: null". Only the key
// tells them from another site's.
TEST_F(DevServerTest, TheKeyTellsThePreviewsOwnLoadsFromAnotherSites) {
  auto server = serve();
  const int port = static_cast<int>(server->port());
  const std::string self = fmt::format("localhost:{}", port);
  using H = std::vector<std::pair<std::string, std::string>>;
  // A classic script is loaded in no-cors mode and runs without an allow header. The module script
  // and fetch() are cors loads: without "Access-Control-Allow-Origin: null" in the answer the
  // browser would keep the result from the preview's page.
  const H classic = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "script"}};
  const H module = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "script"},
                    {"Origin", "null"}};
  const H fetch = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"},
                   {"Origin", "null"}};
  // Same mode and destination as the preview's fetch(); Origin and Referer are the difference.
  // Under the key it is answered with 200, but without an allow header, so the browser does not
  // hand the body to the other site's script.
  const H evil_fetch = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"},
                        {"Origin", "http://evil.example"}, {"Referer", "http://evil.example/"}};
  const H evil_frame = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}};
  const H typed = {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  // Differs from `typed` in Sec-Fetch-Site alone, and that decides when the key is missing: what
  // the user started ("none") is redirected to the address with the key, a link from another site
  // is refused.
  const H evil_link = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  struct Case {
    const char* name;
    std::string target;
    H headers;
    int status;
    const char* allow_origin;  // the Access-Control-Allow-Origin answered ("" none)
    const char* location;      // the redirect's Location (null: no redirect)
  };
  const std::string css = keyed("/style.css");
  // The wrong key differs from kKey in its last character only, so a comparison that stops early
  // would be caught. The last row shows that the redirect puts the key in front and keeps both
  // path and query.
  const Case cases[] = {
      {"the preview's classic script", css, classic, 200, "", nullptr},
      {"the preview's module script", css, module, 200, "null", nullptr},
      {"the preview's fetch()", css, fetch, 200, "null", nullptr},
      {"another site's fetch under the key reads nothing", css, evil_fetch, 200, "", nullptr},
      {"another site's fetch", "/style.css", evil_fetch, 403, "", nullptr},
      {"another site's sandboxed fetch", "/style.css", fetch, 403, "", nullptr},
      {"another site's frame", "/", evil_frame, 403, "", nullptr},
      {"another site's link", "/", evil_link, 403, "", nullptr},
      {"a plain client without the key", "/", {}, 403, "", nullptr},
      {"a wrong key", "/0123456789abcdef0123456789abcdee/style.css", fetch, 403, "", nullptr},
      {"the address typed without the key", "/", typed, 302, "", "/0123456789abcdef0123456789abcdef/"},
      {"an older page address typed", "/sub/a.txt?x=1", typed, 302, "", "/0123456789abcdef0123456789abcdef/sub/a.txt?x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H headers = c.headers;
    headers.push_back({"Host", self});
    auto r = http_request(port, "GET", c.target, "", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.value("Access-Control-Allow-Origin"), c.allow_origin);
    // Works for the whole table because the rows with status 200 all ask for style.css. A new 200
    // row for another file would need a check of its own.
    EXPECT_EQ(r->body == "body{}", c.status == 200) << r->body;
    if (c.location != nullptr) {
      EXPECT_EQ(r->headers.value("Location"), c.location);
    }
  }
}

// The targets try plain dots, percent-encoded dots and slashes, both symlinks and an absolute
// path. They all carry the right key, so a missing key is not what stops them. The loop leaves the
// status open and checks only what the body holds.
TEST_F(DevServerTest, NothingOutsideTheFolderIsServed) {
  auto server = serve();
  for (const char* sub : {"/../outside/secret.txt", "/%2e%2e/outside/secret.txt", "/%2E%2E%2Foutside%2Fsecret.txt",
                          "/..%2foutside/secret.txt", "/link/secret.txt", "/link/", "/secret.txt",
                          "/sub/..%2f..%2foutside/secret.txt", "//etc/passwd", "/../../outside/secret.txt"}) {
    const std::string target = keyed(sub);
    auto r = http_request(static_cast<int>(server->port()), "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->body.find("top secret"), std::string::npos) << target;
    // Catches a listing of the outside folder as well, which would show the file's name without
    // its text.
    EXPECT_EQ(r->body.find("secret.txt"), std::string::npos) << target;
    // On Unix systems the passwd file has an entry that begins like this.
    EXPECT_EQ(r->body.find("root:"), std::string::npos) << target;
  }
  // Reached through the link the file counts as missing, and a missing .txt is a 404, not the
  // application page.
  auto link = http_request(static_cast<int>(server->port()), "GET", keyed("/link/secret.txt"));
  EXPECT_EQ(link->status, 404);
}

TEST_F(DevServerTest, RequestsForOtherHostNamesAreRefused) {
  auto server = serve();
  const int port = static_cast<int>(server->port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {fmt::format("localhost:{}", port), 200},
      {fmt::format("127.0.0.1:{}", port), 200},
      {fmt::format("[::1]:{}", port), 200},
      {"LOCALHOST", 200},
      {fmt::format("evil.example:{}", port), 403},
      {"localhost.evil.example", 403},
      {"127.0.0.1.nip.io", 403},
  };
  for (const Case& c : cases) {
    auto conn = testing::LoopbackHttp::connect(port);
    ASSERT_TRUE(conn);
    // Written to the socket by hand, so that the Host header is exactly the row's text. The path
    // carries the key, so a 403 is not due to a missing one.
    ASSERT_TRUE(conn->conn().write_all(
        fmt::format("GET /{}/ HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", kKey, c.host)));
    auto r = conn->read_response();
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, c.status) << c.host;
  }
}

TEST_F(DevServerTest, AHeldPortIsAnErrorAtStart) {
  HeldPort held;
  ASSERT_TRUE(held.ok());
  // Built directly and not with serve(), which would report the failed start as a test failure.
  DevServer server("abcd1234", site_, held.port(), {}, std::string(kKey), clock_, log_);
  Status st = server.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("listen 127.0.0.1:{}: address already in use", held.port()));
  // stop() must also succeed on a server that never came up.
  EXPECT_TRUE(server.stop());
}

// ---- the manager's project servers ----

class ManagerServerTest : public SandboxTest {
 protected:
  // Writes only the files. Each test opens the manager itself, after this, because the tests
  // differ in port range and probe.
  void SetUp() override {
    write_project("abcd1234-site", project_json("abcd1234", "site", "abcd1234-site"));
    write_text(base() / "abcd1234-site" / "index.html", "<h1>site</h1>");
  }
};

TEST_F(ManagerServerTest, StartServesTheProjectAndStopEndsIt) {
  auto m = open();
  auto address = m->start_dev_server("abcd1234");
  ASSERT_TRUE(address) << address.error().text();
  auto p = m->get_project("abcd1234");
  ASSERT_TRUE(p);
  // The key is not known beforehand, so its form is checked first and the recorded value is then
  // used for the address and the request.
  ASSERT_TRUE(is_preview_key(p->preview_key)) << p->preview_key;
  EXPECT_EQ(*address, fmt::format("http://localhost:{}/{}/", p->port, p->preview_key));
  EXPECT_EQ(p->status.text(), "serving");
  auto page = http_request(static_cast<int>(p->port), "GET", "/" + p->preview_key + "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, with_page_storage("<h1>site</h1>"));

  Json reg = read_json(base() / "_registry.json");
  EXPECT_EQ(reg["projects"][0]["status"], "serving");
  EXPECT_EQ(reg["projects"][0]["port"], p->port);
  // The port is the name of a JSON member and therefore text, while the project's own "port" above
  // is a number.
  EXPECT_EQ(reg["port_allocations"], (Json{{std::to_string(p->port), "abcd1234"}}));

  // A second start hands back the running server's address.
  EXPECT_EQ(*m->start_dev_server("abcd1234"), *address);
  // Still one: the second start took no further port.
  EXPECT_EQ(m->port_pool_info().allocated, 1);
  EXPECT_NE(m->project_info("abcd1234")->find("Dev Server: " + *address + "\n"), std::string::npos);
  // With the console the address is its preview route, relative: it names the host the owner
  // opened the console at.
  m->set_web_ui_port(24088);
  const std::string console_address = "/project/abcd1234/" + p->preview_key + "/";
  // Only the form of the address changes. The server keeps its port and its key, as the list of
  // running servers shows below.
  EXPECT_EQ(*m->start_dev_server("abcd1234"), console_address);

  // Uptime is read from the fixture's clock, so nothing has to wait: 65 seconds after the start it
  // reads "1m5s".
  clock_.advance(std::chrono::seconds(65));
  auto running = m->running_servers();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].project_id, "abcd1234");
  EXPECT_EQ(running[0].port, p->port);
  EXPECT_EQ(running[0].url, console_address);
  EXPECT_EQ(running[0].uptime, "1m5s");

  ASSERT_TRUE(m->stop_dev_server("abcd1234"));
  // Fetched again, because `p` still holds the values from before the stop.
  p = m->get_project("abcd1234");
  EXPECT_EQ(p->status.text(), "active");
  EXPECT_EQ(p->port, 0);
  EXPECT_EQ(m->port_pool_info().allocated, 0);
  EXPECT_TRUE(m->running_servers().empty());
  // `running` was taken before the stop and still knows the port, while p->port is 0 by now. The
  // failed request shows that nothing listens there any more.
  EXPECT_FALSE(http_request(static_cast<int>(running[0].port), "GET", "/"));
  reg = read_json(base() / "_registry.json");
  EXPECT_EQ(reg["projects"][0]["status"], "active");
  // With the last allocation gone the whole member is left out, not written as an empty object.
  EXPECT_FALSE(reg.contains("port_allocations"));
}

TEST_F(ManagerServerTest, ErrorsNameTheProjectAndTheRange) {
  HeldPort held;
  ASSERT_TRUE(held.ok());
  // The end of a range is exclusive, so this pool has a single port, and that one is held.
  auto m = open(held.port(), held.port() + 1);
  struct Case {
    std::string got;
    std::string want;
  };
  // The calls run while the table is built, from top to bottom, so the stop of "abcd1234" comes
  // before its start. error() is read without a check, since each of them has to fail.
  const Case cases[] = {
      {m->start_dev_server("nope").error().text(), "project \"nope\" not found"},
      {m->start_dev_server("abcd").error().text(), "project \"abcd\" not found"},  // exact ids only
      {m->stop_dev_server("abcd1234").error().text(), "no dev server for project \"abcd1234\""},
      {m->start_dev_server("abcd1234").error().text(),
       fmt::format("no free port available in range {}-{}", held.port(), held.port() + 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // A start that found no port must not leave the project marked as serving.
  EXPECT_EQ(m->get_project("abcd1234")->status.text(), "active");
}

TEST_F(ManagerServerTest, ABindFailureIsAnErrorAndFreesThePort) {
  HeldPort held;
  ASSERT_TRUE(held.ok());
  // The probe says the port is free, as when another program takes it just after the test.
  auto m = open(held.port(), held.port() + 1, [](int64_t) { return true; });
  // Here the pool hands out the port and only the bind fails, so the error path has to give the
  // port back and leave the project as it was.
  auto r = m->start_dev_server("abcd1234");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("start dev server: listen 127.0.0.1:{}: address already in use", held.port()));
  EXPECT_EQ(m->port_pool_info().allocated, 0);
  auto p = m->get_project("abcd1234");
  EXPECT_EQ(p->status.text(), "active");
  EXPECT_EQ(p->port, 0);
  EXPECT_TRUE(m->running_servers().empty());
}

TEST_F(ManagerServerTest, StopAllServersEndsProjectsAndPagesWithoutEvents) {
  auto m = open();
  int events = 0;
  m->set_page_event_handler([&](std::string_view event, const EphemeralPage&) {
    // Creating the page sends an event too; leaving it out means that `events` stays 0 unless
    // stopping sends something.
    if (event != kPageCreated) ++events;
  });
  ASSERT_TRUE(m->start_dev_server("abcd1234"));
  auto page = m->create_ephemeral("Pick", "<p>x</p>", Duration::zero());
  ASSERT_TRUE(page) << page.error().text();
  // One port for the project and one for the page: both come from the same pool.
  EXPECT_EQ(m->port_pool_info().allocated, 2);

  m->stop_all_servers();
  auto p = m->get_project("abcd1234");
  EXPECT_EQ(p->status.text(), "active");
  EXPECT_EQ(p->port, 0);
  EXPECT_TRUE(m->list_ephemeral().empty());
  // `page` is the copy from its creation, so its folder and port can still be checked after the
  // manager has dropped the page.
  EXPECT_FALSE(fs::exists(page->dir));
  EXPECT_EQ(m->port_pool_info().allocated, 0);
  EXPECT_TRUE(m->running_servers().empty());
  EXPECT_FALSE(http_request(static_cast<int>(page->port), "GET", "/"));
  EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace zuvo::sandbox
