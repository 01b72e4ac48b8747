/*
 * Runs the web tools against fake HTTP servers on loopback and checks the exact text a model would
 * get back. A typical test registers replies on a server, calls a tool with JSON arguments through
 * run_tool, compares the text and then looks at the requests the server recorded. The tools report
 * refusals and failed requests as ordinary result text beginning with "Error: ", which run_tool
 * accepts; arguments that cannot be parsed come back as an error result, so tests of those call
 * execute directly. Where an address must stay out of reach, the proof is the request count of the
 * fake console, not the message alone. The last test drives the search router's tool through a
 * recording channel, without a server.
 */
#include <zlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/call_secrets.h"
#include "net/http_message.h"
#include "reach/search_router.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "tools/github_search.h"
#include "tools/http_request.h"
#include "tools/reach_search.h"
#include "tools/web_fetch.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

using testing::run_tool;
using zuvo::testing::FakeServer;
using namespace std::chrono_literals;

using zuvo::testing::reply_body;

// Compresses data into one gzip member in a single call. Adding 16 to MAX_WBITS makes zlib write a
// gzip header and trailer instead of its own. deflateBound is asked after the stream is set up, so
// that its size covers that wrapper and one deflate with Z_FINISH can complete; the buffer is then
// cut to the bytes really written. The input length has to fit in a uInt.
std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Each test gets its own fixture object, so servers start with no routes and request counts start
// at zero. That is why tests can ask for request 1 or expect a count of 0 without resetting
// anything.
class WebToolsTest : public ::testing::Test {
 protected:
  // Builds options that send the GitHub traffic to the fakes. The ports come from running servers,
  // so the result is valid only for the current test; tests change their own copy when they need
  // other limits or another console name.
  WebToolsOptions options() const {
    WebToolsOptions o;
    o.fetch_timeout = 2s;
    o.github_timeout = 2s;
    // Host and port without a scheme, unlike the two base URLs below. Repository addresses are
    // recognised by this value, so the port has to be part of it.
    o.github_web_host = "127.0.0.1:" + std::to_string(github_.port());
    o.github_raw_url = raw_.base_url();
    o.github_api_url = github_.base_url();
    o.redirects.console_host = "127.0.0.1";
    o.redirects.console_port = console_.port();
    return o;
  }
  // The url is pasted into the JSON unescaped, so it must not contain quotes or backslashes. A
  // max_length of 0 is still sent, and means the default limit rather than an empty page.
  std::string fetch(std::string_view url, int64_t max_length = 0) {
    return run_tool(WebFetchTool(options()), fmt::format(R"({{"url":"{}","max_length":{}}})", url, max_length));
  }

  // The ordinary site: pages, redirects and API replies that are not GitHub's come from here.
  FakeServer server_;
  // Serves both the repository pages and the search API.
  FakeServer github_;
  // Serves README files by their raw path; a path not registered here makes the fetch fall back to
  // the repository page.
  FakeServer raw_;
  // The server that must not be reached. Tests register a reply on it, so that a request getting
  // through would show up as a body as well as in the count.
  FakeServer console_;
};

TEST(HtmlTextTest, ReducesHtmlToText) {
  // Script, style, nav and footer vanish together with their contents, whatever the letter case or
  // attributes of the tag. The "<p>" inside the script's string must not count as a tag, and the
  // text around the removed parts joins without a gap.
  EXPECT_EQ(strip_html("<SCRIPT type=x>var a = '<p>';</script>A<style>p{}</STYLE><nav>menu</nav>B"
                       "<footer class=f>foot\n</footer>C"),
            "ABC");
  // Each spelling of br, even with a space before the closing bracket, gives one newline; a
  // closing p gives two and a closing div one.
  EXPECT_EQ(strip_html("a<br>b<BR/>c<br / >d</p>e</div>f"), "a\nb\nc\nd\n\ne\nf");
  EXPECT_EQ(strip_html("<ul><li class=x>one</li><li>two</li></ul>"), "- one\n- two\n");
  // Headings of different levels share one marker: this h3 becomes "## ", as the h1 of the fetch
  // test below does.
  EXPECT_EQ(strip_html("<h3 id=t>Title</h3>text"), "\n## Title\n\ntext");
  EXPECT_EQ(strip_html("<link rel=x>after"), "- after");  // a tag beginning with "li"
  // &amp; is decoded ahead of &lt;, so "&amp;lt;" passes through "&lt;" and ends as "<". An entity
  // outside the handled set, here &copy;, stays as written.
  EXPECT_EQ(strip_html("&amp;lt; &quot;q&quot; &#39;s&#39; a&nbsp;b &copy;"), "< \"q\" 's' a b &copy;");
  // A byte that is not valid UTF-8 passes through unchanged instead of stopping the conversion.
  EXPECT_EQ(strip_html("<p>bad \xff byte</p>"), "bad \xff byte\n\n");
  // Six newlines in a row shrink to three, blanks at line ends and at the end of the text go, and
  // the indentation before "c" stays.
  EXPECT_EQ(clean_whitespace("a\n\n\n\n\n\nb  \t\n  c\t \n\n\n"), "a\n\n\nb\n  c");
}

TEST_F(WebToolsTest, FetchesPagesAsText) {
  server_.on("GET", "/page", reply_body("text/html; charset=utf-8", "<html><body><h1>Hi</h1><p>one &amp; two</p></body></html>"));
  // Stripping alone would give "\n## Hi\n\none & two\n\n"; the whitespace clean-up then removes
  // the blank lines at both ends before the text is put under its heading.
  EXPECT_EQ(fetch(server_.url("/page")), "=== Content from: " + server_.url("/page") + " ===\n\n## Hi\n\none & two");
  // Requests are numbered from 1 in the order the server received them.
  auto req = server_.wait_for_request(1);
  EXPECT_EQ(req->header("User-Agent"), "ZUVOLANT-Agent/1.0 (AI assistant fetching content)");
  EXPECT_EQ(req->header("Accept"), "text/html, text/plain, text/markdown, application/json, */*");

  server_.on("GET", "/plain", reply_body("text/plain", "<b>kept</b>   \n" + std::string(50, 'x')));
  // Plain text keeps its tags. The limit of 10 counts "<b>" (3), "kept" (7) and "</b" (10), so the
  // cut falls inside the closing tag.
  EXPECT_EQ(fetch(server_.url("/plain"), 10),
            "=== Content from: " + server_.url("/plain") + " ===\n\n<b>kept</b\n\n... (content truncated at 10 chars)");
  // Once the script is removed and the blanks are trimmed nothing is left, and a fixed message
  // replaces the heading and the empty text.
  server_.on("GET", "/empty", reply_body("text/html", "<script>x</script>  "));
  EXPECT_EQ(fetch(server_.url("/empty")), "(page returned empty content)");
  // A 204 is a success status, yet the fetch reports it as an error because there is no page to
  // show.
  server_.on("GET", "/nothing", reply_body("", "", 204));
  EXPECT_EQ(fetch(server_.url("/nothing")), "Error: HTTP 204 for " + server_.url("/nothing"));
  server_.on("GET", "/gone", reply_body("text/html", "no", 404));
  EXPECT_EQ(fetch(server_.url("/gone")), "Error: HTTP 404 for " + server_.url("/gone"));
  EXPECT_EQ(fetch(""), "Error: url is required");
  // Nothing is expected to listen on port 1, so the connection fails. The second fetch runs only
  // if the check fails, to put the text in the report.
  EXPECT_TRUE(fetch("http://127.0.0.1:1/x").starts_with("Error: fetch failed: ")) << fetch("http://127.0.0.1:1/x");
  EXPECT_TRUE(fetch("ftp://example.org/x").starts_with("Error: fetch failed: "));
  // A number where the url string belongs fails while the arguments are read. That is a returned
  // error, which run_tool would count as a test failure, so execute is called directly. The ASSERT
  // keeps error() from being read on a result that holds a value.
  auto bad = WebFetchTool(options()).execute(Context::background(), R"({"url": 5})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("parse args: "));
}

TEST_F(WebToolsTest, RepositoryPagesAreReadAsTheirRawReadme) {
  raw_.on("GET", "/owner/repo/main/README.md", reply_body("text/plain", "# Readme"));
  const std::string repo = github_.url("/owner/repo/");
  // The trailing slash is dropped when the raw path is built, but the heading repeats the address
  // exactly as it was asked for.
  EXPECT_EQ(fetch(repo), "=== Content from: " + repo + " ===\n\n# Readme");
  // The README replaces the page: the repository page itself is not requested at all.
  EXPECT_EQ(github_.request_count(), 0u);

  // No README on main: the page itself, with the fallback headers.
  github_.on("GET", "/owner/other", reply_body("text/html", "<p>repo page</p>"));
  // raw_ has no README for this repository, so the page is fetched and reduced to text like other
  // HTML.
  EXPECT_EQ(fetch(github_.url("/owner/other")), "=== Content from: " + github_.url("/owner/other") + " ===\n\nrepo page");
  auto fallback = github_.wait_for_request(1);
  EXPECT_EQ(fallback->header("User-Agent"), "ZUVOLANT-Agent/1.0");
  EXPECT_EQ(fallback->header("Accept"), "text/html, text/plain, */*");

  const WebFetchTool tool(options());
  // Dots, dashes and underscores are accepted in a repository name.
  EXPECT_EQ(tool.readme_address(github_.url("/a/b.c-d_e")), raw_.url("/a/b.c-d_e/main/README.md"));
  EXPECT_EQ(tool.readme_address(github_.url("/a/b/blob/main/x.md")), std::nullopt);  // a file: unchanged
  // One trailing slash is accepted, as above, but a second one is not, and neither is a query
  // string. nullopt means the address is fetched as it stands.
  EXPECT_EQ(tool.readme_address(github_.url("/a/b//")), std::nullopt);
  EXPECT_EQ(tool.readme_address(github_.url("/a/b?tab=1")), std::nullopt);
  // The path has the right shape, but the port differs from the configured GitHub host.
  EXPECT_EQ(tool.readme_address(server_.url("/a/b")), std::nullopt);
}

TEST_F(WebToolsTest, FollowsFourRedirectsAndRefusesTheFifth) {
  // Registers a chain in which /r0 leads to /r1 and so on up to /r5.
  for (int i = 0; i < 5; ++i) {
    server_.on("GET", "/r" + std::to_string(i),
               [this, i](net::Request&) { return net::Response::redirect(302, server_.url("/r" + std::to_string(i + 1))); });
  }
  // Registering the same method and path again replaces the earlier reply. The chain now ends at
  // /r4, which takes exactly four redirects from /r0.
  server_.on("GET", "/r4", reply_body("text/plain", "arrived"));
  EXPECT_EQ(fetch(server_.url("/r0")), "=== Content from: " + server_.url("/r0") + " ===\n\narrived");
  // Makes /r4 a redirect again, so reaching /r5 would be the fifth.
  server_.on("GET", "/r4", [this](net::Request&) { return net::Response::redirect(302, server_.url("/r5")); });
  const std::string refused = fetch(server_.url("/r0"));
  EXPECT_TRUE(refused.starts_with("Error: fetch failed: ")) << refused;
  EXPECT_TRUE(refused.ends_with("too many redirects")) << refused;
}

TEST_F(WebToolsTest, RefusesRedirectsToOtherSchemesTheConsoleAndPrivateAddresses) {
  console_.on("GET", "/api/config", reply_body("application/json", R"({"secret":1})"));
  // Targets that a page on an allowed address tries to lead to. The console appears by address and
  // by name, since comparing the host text alone would miss "localhost".
  const std::pair<const char*, std::string> cases[] = {
      {"file", "file:///etc/passwd"},
      {"console", console_.url("/api/config")},
      {"console by name", "http://localhost:" + std::to_string(console_.port()) + "/api/config"},
      {"link-local", "http://169.254.169.254/latest/meta-data/"},
      {"link-local v6", "http://[fe80::1]/"},
  };
  for (const auto& [name, target] : cases) {
    // Replaces the previous case's redirect. The handler holds its own copy of the target, because
    // it runs while the tool is fetching.
    server_.on("GET", "/jump", [target](net::Request&) { return net::Response::redirect(302, target); });
    const std::string fetched = fetch(server_.url("/jump"));
    EXPECT_TRUE(fetched.starts_with("Error: fetch failed: ")) << name << ": " << fetched;
    EXPECT_NE(fetched.find("refused"), std::string::npos) << name << ": " << fetched;
    const std::string requested =
        run_tool(HTTPRequestTool(options()), fmt::format(R"({{"url":"{}"}})", server_.url("/jump")));
    EXPECT_TRUE(requested.starts_with("Error: request failed: ")) << name << ": " << requested;
  }
  // Error text alone would not show whether the console had been contacted before the refusal.
  EXPECT_EQ(console_.request_count(), 0u);

  // A public address may not lead to loopback; a loopback one (the fakes) may.
  net::RedirectRules rules;
  // These rules name no console, so the loopback refusals below come from the step from a public
  // address to a loopback one. The guard gets the address left, the address led to and the number
  // of the redirect. The spellings cover a percent-encoded host, an empty host part and a short
  // hexadecimal form.
  auto guard = net::redirect_guard(rules);
  EXPECT_FALSE(guard({"https://example.org/", "http://127.0.0.1:8080/", 1}).has_value());
  EXPECT_FALSE(guard({"https://example.org/", "http://[::1]/", 1}).has_value());
  EXPECT_FALSE(guard({"https://example.org/", "http://%31%32%37.0.0.1:8080/", 1}).has_value());
  EXPECT_FALSE(guard({"https://example.org/", "http:///127.0.0.1:8080/", 1}).has_value());
  EXPECT_FALSE(guard({"https://example.org/", "http://0x7f.1:8080/", 1}).has_value());
  EXPECT_TRUE(guard({"http://127.0.0.1:9/", "http://127.0.0.2:8080/", 1}).has_value());
  // The number includes the current redirect: the fourth passes and the fifth is refused, the same
  // limit the fetch test above meets.
  EXPECT_TRUE(guard({"https://example.org/", "https://example.com/", 4}).has_value());
  EXPECT_FALSE(guard({"https://example.org/", "https://example.com/", 5}).has_value());
}

// The console's own address is refused however it is spelled, whether the model names it or a
// redirect leads there, and whatever a name resolves to; other loopback ports (the fakes) stay
// reachable.
TEST_F(WebToolsTest, TheConsolesOwnAddressIsRefusedInEverySpelling) {
  // An empty method answers every method, so a GET or a PUT that got through would both receive
  // this reply and be counted.
  console_.on("", "/api/config", reply_body("application/json", R"({"status":"updated"})"));
  const std::string port = std::to_string(console_.port());
  WebToolsOptions named = options();
  // With a name as the configured host, the loopback spellings below cannot match it as text. They
  // have to be recognised as loopback addresses combined with the console's port.
  named.redirects.console_host = "console.example";
  struct Case {
    const char* name;
    std::string url;
    // What http_request answers, when not the console's refusal.
    std::string request_error{};
  };
  // The numeric forms all reduce to loopback: 2130706433 is 127 * 16777216 + 1, octal 0177 and
  // hexadecimal 0x7f are both 127, and 127.1 fills the missing middle parts with zeros. In the
  // one-slash case http_request stops earlier, at its check of the prefix, while web_fetch still
  // answers with the console's refusal; request_error holds that difference.
  const Case cases[] = {
      {"127.0.0.1", "http://127.0.0.1:" + port + "/api/config"},
      {"localhost", "http://localhost:" + port + "/api/config"},
      {"localhost in capitals", "http://LocalHost:" + port + "/api/config"},
      {"a name under localhost", "http://console.localhost:" + port + "/api/config"},
      {"::1", "http://[::1]:" + port + "/api/config"},
      {"::1 written out", "http://[0:0:0:0:0:0:0:1]:" + port + "/api/config"},
      {"v4-mapped", "http://[::ffff:127.0.0.1]:" + port + "/api/config"},
      {"127.0.0.2", "http://127.0.0.2:" + port + "/api/config"},
      {"short form", "http://127.1:" + port + "/api/config"},
      {"one number", "http://2130706433:" + port + "/api/config"},
      {"hexadecimal", "http://0x7f.0.0.1:" + port + "/api/config"},
      {"octal", "http://0177.0.0.1:" + port + "/api/config"},
      {"unspecified", "http://0.0.0.0:" + port + "/api/config"},
      {"zero", "http://0:" + port + "/api/config"},
      {"with user info", "http://u:p@127.0.0.1:" + port + "/api/config"},
      {"port with a leading zero", "http://127.0.0.1:0" + port + "/api/config"},
      {"percent-encoded host", "http://%31%32%37.0.0.1:" + port + "/api/config"},
      {"percent-encoded localhost", "http://%6c%6f%63%61%6c%68%6f%73%74:" + port + "/api/config"},
      {"empty host part", "http:///127.0.0.1:" + port + "/api/config"},
      {"one slash", "http:/127.0.0.1:" + port + "/api/config", "Error: url must start with http:// or https://"},
      {"configured host", "http://console.example:" + port + "/api/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fetched = run_tool(WebFetchTool(named), fmt::format(R"({{"url":"{}"}})", c.url));
    EXPECT_TRUE(fetched.starts_with("Error: fetch failed: ")) << fetched;
    EXPECT_NE(fetched.find("the console's own address"), std::string::npos) << fetched;
    // The doubled braces are fmt escapes, so the body sent is "{}".
    const std::string put =
        run_tool(HTTPRequestTool(named), fmt::format(R"({{"url":"{}","method":"PUT","body":"{{}}"}})", c.url));
    if (c.request_error.empty()) {
      EXPECT_TRUE(put.starts_with("Error: request failed: ")) << put;
      EXPECT_NE(put.find("the console's own address"), std::string::npos) << put;
      EXPECT_EQ(put.find(":p@"), std::string::npos) << put;  // the address is shown without its password
    } else {
      EXPECT_EQ(put, c.request_error);
    }
    // A redirect there is refused the same way.
    server_.on("", "/jump", [url = c.url](net::Request&) { return net::Response::redirect(307, url); });
    const std::string jumped = run_tool(WebFetchTool(named), fmt::format(R"({{"url":"{}"}})", server_.url("/jump")));
    EXPECT_TRUE(jumped.starts_with("Error: fetch failed: ")) << jumped;
    EXPECT_NE(jumped.find("refused"), std::string::npos) << jumped;
    const std::string posted = run_tool(
        HTTPRequestTool(named), fmt::format(R"({{"url":"{}","method":"POST","body":"{{}}"}})", server_.url("/jump")));
    EXPECT_TRUE(posted.starts_with("Error: request failed: ")) << posted;
    EXPECT_NE(posted.find("refused"), std::string::npos) << posted;
    // Checked inside the loop so that the trace names the spelling that got through.
    EXPECT_EQ(console_.request_count(), 0u);
  }

  // The counterpart to the refusals: with the same options, another loopback port still answers
  // both tools. Without it, a tool that refused every loopback address would pass the loop above.
  server_.on("", "/page", reply_body("text/plain", "public page"));
  EXPECT_NE(run_tool(WebFetchTool(named), fmt::format(R"({{"url":"{}"}})", server_.url("/page"))).find("public page"),
            std::string::npos);
  EXPECT_NE(run_tool(HTTPRequestTool(named), fmt::format(R"({{"url":"{}","method":"PUT"}})", server_.url("/page")))
                .find("public page"),
            std::string::npos);
}

TEST_F(WebToolsTest, BodiesAreCappedAndSlowAnswersCut) {
  // An endless body: read up to the cap, then answered.
  server_.on("GET", "/endless", [](net::Request&) {
    return net::Response::stream("text/plain", [](net::ResponseWriter& w) {
      const std::string chunk(64 * 1024, 'a');
      // write returns false once the client stops reading, and that is the only way out of this
      // loop; the tool has to stop at its cap for the handler to end.
      while (w.write(chunk)) {
      }
    });
  });
  WebToolsOptions capped = options();
  const std::string endless = run_tool(WebFetchTool(capped), R"({"url":")" + server_.url("/endless") + R"("})");
  // The visible limit here is the default of 12000 characters on the text, applied after the body
  // has been read.
  EXPECT_TRUE(endless.ends_with("... (content truncated at 12000 chars)")) << endless.substr(0, 100);

  // A gzip bomb: 64 MiB of zeros in a few KiB; decoded only up to the cap.
  const std::string bomb = gzip(std::string(64 * 1024 * 1024, '0'));
  // Checks the premise of the test: the compressed body is small, so a limit on received bytes
  // alone would not stop the expansion.
  ASSERT_LT(bomb.size(), 200u * 1024);
  server_.on("GET", "/bomb", [&bomb](net::Request&) {
    net::Response r;
    r.headers.set("Content-Type", "text/plain");
    r.headers.set("Content-Encoding", "gzip");
    r.body = bomb;
    return r;
  });
  const std::string exploded = run_tool(HTTPRequestTool(capped), R"({"url":")" + server_.url("/bomb") + R"("})");
  EXPECT_TRUE(exploded.starts_with("HTTP 200 OK\n")) << exploded.substr(0, 200);
  // The zeros come from decoded output, and the closing note shows that the decoding stopped
  // before the end of the data.
  EXPECT_TRUE(exploded.ends_with(std::string(100, '0') + "\n\n... (response truncated)"));

  // A server that drips one byte at a time is cut by the time limit.
  server_.on("GET", "/drip", [](net::Request&) {
    return net::Response::stream("text/plain", [](net::ResponseWriter& w) {
      // A byte arrives every 50 ms, so a limit on the silence between reads would not trip; it
      // takes a limit on the whole exchange.
      while (w.write("x")) {
        // A false result means the wait was cut short, and the handler ends with it.
        if (!w.context().sleep_for(50ms)) return;
      }
    });
  });
  capped.fetch_timeout = 500ms;
  const auto start = std::chrono::steady_clock::now();
  const std::string dripped = run_tool(WebFetchTool(capped), R"({"url":")" + server_.url("/drip") + R"("})");
  // Room for a loaded machine, yet well below the 30 s default limit the setting replaced.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The headers arrived in time, so the failure is reported as one of reading the body, not as a
  // failed fetch.
  EXPECT_TRUE(dripped.starts_with("Error: read body failed: ")) << dripped;
  EXPECT_NE(dripped.find("timeout"), std::string::npos) << dripped;
  const std::string dripped2 = run_tool(HTTPRequestTool(capped), R"({"url":")" + server_.url("/drip") + R"("})");
  EXPECT_TRUE(dripped2.starts_with("Error: read response failed: ")) << dripped2;
}

// A page whose text shrinks to its end (blank lines) shows the bytes at its body cap: a secret
// standing there is masked whole before the body is cut, never shown by its first bytes.
TEST_F(WebToolsTest, ASecretAtTheBodyCapIsMaskedBeforeTheCut) {
  const std::string key = "hub-Key-7f3a9c2e5b1d";  // 20 bytes
  KnownSecrets secrets;
  secrets.add("hub.key", key);
  // The context supplies the secrets through a callback that owns a copy of the set; the tool gets
  // them this way and not through its options.
  const Context ctx = with_call_secrets(Context::background(), [secrets] { return secrets; });
  WebToolsOptions capped = options();
  capped.body_cap = 4096;
  struct Case {
    std::size_t at;  // where the key starts
    std::string shown_end;
  };
  // With the cap at 4096, a key starting at 4081 has 15 bytes read and one starting at 4095 has a
  // single byte read; in both cases the fragment is dropped and the blank lines before it are
  // trimmed, which leaves "start". A key at 4076 ends exactly at the cap and is masked by name. At
  // 4071 it ends at 4091, leaving room for the newline and the four bytes "afte".
  const Case cases[] = {
      {capped.body_cap - 15, "start"},  // across the cap: its first 15 bytes were read
      {capped.body_cap - 1, "start"},
      {capped.body_cap - 20, "[secret:hub.key]"},  // ends at the cap
      {capped.body_cap - 25, "[secret:hub.key]\nafte"},
      {capped.body_cap, "start"},  // starts at the cap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    // "start" takes 5 bytes, so c.at - 5 newlines put the first byte of the key exactly at offset
    // c.at.
    const std::string body = "start" + std::string(c.at - 5, '\n') + key + "\nafter the key\n";
    const std::string path = "/blank" + std::to_string(c.at);
    server_.on("GET", path, [body](net::Request&) {
      net::Response r;
      r.headers.set("Content-Type", "text/plain");
      r.body = body;
      return r;
    });
    const std::string shown = run_tool(WebFetchTool(capped), R"({"url":")" + server_.url(path) + R"("})", ctx);
    EXPECT_TRUE(shown.starts_with("=== Content from: ")) << shown;
    EXPECT_NE(shown.find("start"), std::string::npos) << shown;
    // The first four bytes are "hub-", while the mask contains "hub.", so the mask itself cannot
    // trigger this check. A leak shorter than four bytes, as in the case one byte before the cap,
    // is caught by the check of the ending instead.
    EXPECT_EQ(shown.find(key.substr(0, 4)), std::string::npos) << shown;
    EXPECT_EQ(shown.find("after the key"), std::string::npos) << "the body is cut at its cap: " << shown;
    EXPECT_TRUE(shown.ends_with(c.shown_end)) << shown;
  }
}

TEST_F(WebToolsTest, HttpRequestSendsWhatTheModelAsks) {
  server_.on("", "/api", [](net::Request& req) {
    // Echoes the method, so the reply shows what was really sent.
    net::Response r = net::Response::json_text(R"({"got":")" + req.method + "\"}", 201);
    r.headers.set("Location", "/api/1");
    r.headers.set("X-Request-Id", "rid-7");
    r.headers.set("X-Other", "hidden");
    return r;
  });
  const HTTPRequestTool tool(options());
  const std::string posted = run_tool(
      tool, R"({"url":")" + server_.url("/api") +
                R"(","method":"post","body":"{\"a\":1}","headers":{"x-custom-name":"v","user-agent":"mine"}})");
  // The lower-case "post" was sent as POST. X-Other is missing from the text because the tool
  // shows a selection of the reply's headers, not all of them.
  EXPECT_EQ(posted,
            "HTTP 201 Created\nContent-Type: application/json; charset=utf-8\nLocation: /api/1\nX-Request-Id: rid-7\n\n"
            "{\"got\":\"POST\"}\n");
  auto req = server_.wait_for_request(1);
  EXPECT_EQ(req->body, "{\"a\":1}");
  // The model gave a body but no Content-Type, so the tool filled in JSON.
  EXPECT_EQ(req->header("Content-Type"), "application/json");
  EXPECT_EQ(req->header("X-Custom-Name"), "v");
  // A User-Agent from the model replaces the tool's own.
  EXPECT_EQ(req->header("User-Agent"), "mine");

  (void)run_tool(tool, R"({"url":")" + server_.url("/api") +
                           R"(","method":"PUT","body":"a=1","headers":{"content-type":"text/plain"}})");
  // A Content-Type given by the model, in whatever letter case, keeps the JSON default from being
  // applied.
  EXPECT_EQ(server_.wait_for_request(2)->header("Content-Type"), "text/plain");

  const std::string head = run_tool(tool, R"({"url":")" + server_.url("/api") + R"(","method":"HEAD"})");
  EXPECT_TRUE(head.starts_with("HTTP 201 Created\n")) << head;
  // A reply to HEAD carries no body, so a fixed note takes its place.
  EXPECT_TRUE(head.ends_with("\n\n(empty response body)")) << head;

  server_.on("GET", "/err", reply_body("text/plain", std::string(40, 'e'), 500));
  // A 500 is an answer and not a failure of the tool: status and body are shown, here cut to 5
  // characters.
  EXPECT_EQ(run_tool(tool, R"({"url":")" + server_.url("/err") + R"(","max_response_length":5})"),
            "HTTP 500 Internal Server Error\nContent-Type: text/plain\n\neeeee\n\n... (response truncated)");

  struct Refusal {
    std::string args;
    std::string want;
  } refusals[] = {
      {R"({"url":""})", "Error: url is required"},
      {R"({"url":"HTTPS://example.org"})", "Error: url must start with http:// or https://"},
      {R"({"url":"file:///etc/passwd"})", "Error: url must start with http:// or https://"},
      {R"({"url":"http://x","method":"options"})",
       "Error: unsupported method \"OPTIONS\". Use GET, POST, PUT, PATCH, DELETE, or HEAD"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(run_tool(tool, r.args), r.want) << r.args;
  // A header value that is not a string, headers that are not an object, and JSON that breaks off
  // all fail during parsing and come back as returned errors.
  for (const char* args : {R"({"url":"http://x","headers":{"a":1}})", R"({"url":"http://x","headers":"x"})", "[1"}) {
    auto bad = tool.execute(Context::background(), args);
    ASSERT_FALSE(bad.has_value()) << args;
    EXPECT_TRUE(bad.error().text().starts_with("parse args: ")) << bad.error().text();
  }
  // Each part between dashes gets a capital first letter and lower case for the rest, so API
  // becomes Api.
  EXPECT_EQ(canonical_header_name("x-API-key"), "X-Api-Key");
}

// Every status the registry names is shown with its phrase, whatever table the server used.
TEST_F(WebToolsTest, HttpRequestShowsTheRegisteredReasonPhrase) {
  // 418 has no phrase here, so its status line is "HTTP 418 " with the space kept before the
  // newline.
  const std::pair<int, std::string_view> cases[] = {
      {203, "Non-Authoritative Information"}, {207, "Multi-Status"},        {226, "IM Used"},
      {402, "Payment Required"},              {410, "Gone"},                {413, "Content Too Large"},
      {416, "Range Not Satisfiable"},         {418, ""},                    {421, "Misdirected Request"},
      {422, "Unprocessable Content"},         {425, "Too Early"},           {451, "Unavailable For Legal Reasons"},
      {505, "HTTP Version Not Supported"},    {511, "Network Authentication Required"},
  };
  const HTTPRequestTool tool(options());
  for (const auto& [status, phrase] : cases) {
    server_.on("GET", "/s", reply_body("text/plain", "b", status));
    const std::string got = run_tool(tool, R"({"url":")" + server_.url("/s") + R"("})");
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP {} {}\n", status, phrase))) << got;
  }
}

// Addresses and headers that cannot make a request are refused before anything is sent.
TEST_F(WebToolsTest, InvalidInputIsNamedAsSuch) {
  const HTTPRequestTool tool(options());
  const std::string port = std::to_string(server_.port());
  // 99999 is above the highest port, 65535; the address below it never closes its bracket.
  const std::string bad_port = "http://127.0.0.1:99999/x";
  const std::string bad_ipv6 = "http://[::1/x";
  EXPECT_TRUE(fetch(bad_port).starts_with("Error: invalid URL: ")) << fetch(bad_port);
  EXPECT_TRUE(fetch(bad_ipv6).starts_with("Error: invalid URL: ")) << fetch(bad_ipv6);
  // Inside the raw string \r\n is a JSON escape. It decodes to a real line break in the header
  // value, which would begin a second header if it were sent. "Bad Name" contains a space, which a
  // header name may not.
  for (const std::string& args :
       {R"({"url":")" + bad_port + R"("})", R"({"url":")" + bad_ipv6 + R"("})",
        R"({"url":"http://127.0.0.1:)" + port + R"(/x","headers":{"X-A":"a\r\nX-Injected: 1"}})",
        R"({"url":"http://127.0.0.1:)" + port + R"(/x","headers":{"Bad Name":"v"}})"}) {
    const std::string got = run_tool(tool, args);
    EXPECT_TRUE(got.starts_with("Error: invalid request: ")) << args << " -> " << got;
  }
  EXPECT_TRUE(server_.requests().empty());
  // A well-formed address that cannot be reached is still a failed fetch.
  EXPECT_TRUE(fetch("http://127.0.0.1:1/x").starts_with("Error: fetch failed: "));
}

TEST_F(WebToolsTest, AuthorizationStaysWithTheHostItWasMeantFor) {
  FakeServer other;
  other.on("GET", "/landing", reply_body("text/plain", "landed"));
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/landing";
  server_.on("GET", "/hop", [elsewhere](net::Request&) { return net::Response::redirect(302, elsewhere); });
  const std::string out = run_tool(HTTPRequestTool(options()), R"({"url":")" + server_.url("/hop") +
                                                                    R"(","headers":{"Authorization":"Bearer sk-secret"}})");
  // The redirect itself is followed and its page is read; only the credential must not go along.
  EXPECT_TRUE(out.ends_with("\n\nlanded")) << out;
  EXPECT_EQ(server_.wait_for_request(1)->header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(other.wait_for_request(1)->header("Authorization"), "");
}

// A Host header names the address's own host and port or the request is refused unsent: behind a
// proxy the header decides where the request goes (the console, say).
TEST_F(WebToolsTest, AHostHeaderNamingAnotherHostIsRefused) {
  server_.on("GET", "/h", reply_body("text/plain", "here"));
  const HTTPRequestTool tool(options());
  const std::string port = std::to_string(server_.port());
  const std::string console = std::to_string(console_.port());
  struct Case {
    std::string name, value;
    bool sent;
  };
  // The value must match the address's host and port as text. Blanks around it are tolerated, but
  // "localhost" with the right port is refused although it leads to the same server, and so are
  // user info, a path and an encoded colon.
  const Case cases[] = {
      {"Host", "127.0.0.1:" + port, true},
      {"host", " 127.0.0.1:" + port + " ", true},
      {"Host", "127.0.0.1:" + console, false},
      {"HOST", "localhost:" + console, false},
      {"Host", "localhost:" + port, false},
      {"Host", "127.0.0.1", false},  // port 80
      {"Host", "evil.example@127.0.0.1:" + port, false},
      {"Host", "127.0.0.1:" + port + "/other", false},
      {"Host", "127.0.0.1%3a" + port, false},
      {"Host", "", false},
  };
  // Counts the cases that reach the server, which gives the number of the next request to wait for
  // and the total expected at the end.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    const std::string got = run_tool(
        tool, R"({"url":")" + server_.url("/h") + R"(","headers":{")" + c.name + R"(":")" + c.value + R"("}})");
    if (c.sent) {
      EXPECT_TRUE(got.ends_with("\n\nhere")) << got;
      // The server sees the plain value even where the model's had blanks around it.
      EXPECT_EQ(server_.wait_for_request(++sent)->header("Host"), "127.0.0.1:" + port);
    } else {
      EXPECT_EQ(got, "Error: invalid request: Host header \"" + c.value + "\" names another host than the address (127.0.0.1:" +
                         port + ")");
    }
  }
  EXPECT_EQ(server_.requests().size(), sent);
  EXPECT_TRUE(console_.requests().empty());
}

TEST_F(WebToolsTest, GitHubSearchListsRepositories) {
  // Exactly 120 characters, the longest description shown whole; the second item adds one
  // character and is cut back to 120 with "..." after it.
  const std::string desc120(120, 'd');
  github_.on("GET", "/search/repositories",
             reply_body("application/json", R"({"total_count": 42, "items": [
               {"full_name":"a/one","description":")" + desc120 + R"(","html_url":"https://h/a/one","stargazers_count":5,"language":"Go"},
               {"full_name":"b/two","description":")" + desc120 + R"(x","html_url":"https://h/b/two","stargazers_count":7,"language":null},
               {"full_name":"c/three","description":null,"html_url":"https://h/c/three","stargazers_count":0}]})"));
  const GitHubSearchTool tool(options());
  const std::string out = run_tool(tool, R"({"query":"json c++ lib","sort":"best-match"})");
  // A null language and a missing one both leave the place after the bar empty, and a null
  // description becomes a note.
  EXPECT_EQ(out, "Found 42 repositories for 'json c++ lib':\n\n"
                 "1. **a/one** ⭐5 | Go\n   " + desc120 + "\n   https://h/a/one\n\n"
                 "2. **b/two** ⭐7 | \n   " + desc120 + "...\n   https://h/b/two\n\n"
                 "3. **c/three** ⭐0 | \n   (no description)\n   https://h/c/three\n\n");
  auto req = github_.wait_for_request(1);
  // Spaces become "+" and a real "+" becomes %2B, so the two stay distinct. "best-match" adds no
  // sort parameter; "newest" below is passed on as given.
  EXPECT_EQ(req->target, "/search/repositories?q=json+c%2B%2B+lib&per_page=10");
  EXPECT_EQ(req->header("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(req->header("User-Agent"), "ZUVOLANT-Agent/1.0");
  (void)run_tool(tool, R"({"query":"x","sort":"newest"})");
  EXPECT_EQ(github_.wait_for_request(2)->query_value("sort"), "newest");

  github_.on("GET", "/search/repositories", reply_body("application/json", R"({"total_count":0,"items":[]})"));
  EXPECT_EQ(run_tool(tool, R"({"query":"zzz"})"), "No repositories found for query 'zzz'.");
  // The message that nothing was found depends on total_count: 3 with an empty list still prints
  // the heading.
  github_.on("GET", "/search/repositories", reply_body("application/json", R"({"total_count":3,"items":[]})"));
  EXPECT_EQ(run_tool(tool, R"({"query":"x"})"), "Found 3 repositories for 'x':\n\n");
  // For an error status, GitHub's reply is quoted after the code, so the model can see the reason.
  github_.on("GET", "/search/repositories", reply_body("application/json", R"({"message":"API rate limit exceeded"})", 403));
  EXPECT_EQ(run_tool(tool, R"({"query":"x"})"),
            R"(Error: GitHub API returned status 403: {"message":"API rate limit exceeded"})");
  github_.on("GET", "/search/repositories", reply_body("application/json", "{oops"));
  EXPECT_TRUE(run_tool(tool, R"({"query":"x"})").starts_with("Error: parse response failed: "));
  EXPECT_EQ(run_tool(tool, R"({"query":""})"), "Error: query is required");

  // An answer that leads to the console is not followed, however the console is named.
  console_.on("GET", "/api/config", reply_body("application/json", R"({"total_count":1,"items":[]})"));
  // The tool's own API address is on loopback here, so the refusal has to come from the console
  // rule and not from the step from public to loopback.
  for (const std::string& target :
       {console_.url("/api/config"), "http://localhost:" + std::to_string(console_.port()) + "/api/config"}) {
    github_.on("GET", "/search/repositories", [target](net::Request&) { return net::Response::redirect(302, target); });
    const std::string refused = run_tool(tool, R"({"query":"x"})");
    EXPECT_TRUE(refused.starts_with("Error: GitHub API request failed: ")) << refused;
    EXPECT_NE(refused.find("the console's own address"), std::string::npos) << refused;
  }
  EXPECT_EQ(console_.request_count(), 0u);
}

// A channel that records what it was asked.
class RecordingChannel final : public reach::Channel {
 public:
  // Mutable because search is const. It starts at -1, a value that neither the default nor the
  // tests pass, so a search that never arrived is noticeable.
  mutable int64_t last_limit = -1;
  bool is_available() const override { return true; }
  std::string name() const override { return "web"; }
  // Returns the same single hit whatever the query, so the tests depend on what the tool passes in
  // and not on matching.
  Result<std::vector<reach::SearchResult>> search(const Context&, std::string_view, int64_t limit) const override {
    last_limit = limit;
    reach::SearchResult r;
    r.title = "hit";
    r.url = "https://x";
    r.snippet = "a snippet of twenty bytes";
    r.source = "web";
    return std::vector<reach::SearchResult>{r};
  }
};

TEST(ReachToolTest, RunsTheRoutersActions) {
  zuvo::testing::LogCapture log;
  auto router = std::make_shared<reach::SearchRouter>(reach::ResultRanker(), log.logger());
  // The test keeps its own pointer to the registered channel, to read last_limit after each call.
  auto channel = std::make_shared<RecordingChannel>();
  router->register_channel(channel);
  const ReachTool tool(router);

  const std::string found = run_tool(tool, R"({"action":"search","query":"hit"})");
  EXPECT_TRUE(found.starts_with(R"([{"title":"hit","url":"https://x")")) << found;
  // No limit was given, so the tool's default of 10 reached the channel through the router.
  EXPECT_EQ(channel->last_limit, 10);
  (void)run_tool(tool, R"({"action":"search_channel","channel":"web","query":"q","limit":3})");
  EXPECT_EQ(channel->last_limit, 3);

  // All of these come back as result text. The query is checked before the channel, so
  // search_channel with neither asks for the query first, and action names are case-sensitive.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"action":"channels"})", "Available search channels: web"},
      {R"({"action":"doctor"})", R"({"web":"ok"})"},
      {R"({"action":"search"})", "Please provide a search query."},
      {R"({"action":"search_channel"})", "Please provide a search query."},
      {R"({"action":"search_channel","query":"q"})", "Please specify a channel (web, github, arxiv, rss)."},
      {R"({"action":"search_channel","query":"q","channel":"rss"})", R"({"error": "channel not found: rss"})"},
      {R"({"action":"Search"})", "Unknown action: Search. Available: search, search_channel, channels, doctor"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_tool(tool, c.args), c.want) << c.args;

  // A limit must be a whole number; 2.5 is rejected as a returned error instead of being rounded.
  auto fraction = tool.execute(Context::background(), R"({"action":"search","query":"q","limit":2.5})");
  ASSERT_FALSE(fraction.has_value());
  EXPECT_TRUE(fraction.error().text().starts_with("invalid parameters: "));
  // A tool built without a router can still be called and answers with a message.
  EXPECT_EQ(run_tool(ReachTool(nullptr), R"({"action":"search","query":"q"})"), "Search system is not configured.");
}

}  // namespace
}  // namespace zuvo::tools
