/*
 * Checks that a connection guard built from RedirectRules refuses the console's port on addresses
 * of this host and lets other peers through. The first test calls the guard directly with address
 * and port pairs, including addresses read from the machine's interfaces. The second installs it
 * as an HttpClient's peer check and counts the requests that reach a fake console, so a refusal is
 * proved by the server's side as well as by the error.
 */
#include "net/redirect_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "support/fake_server.h"

namespace zuvo::net {
namespace {

using zuvo::testing::FakeServer;
using zuvo::testing::reply_body;

constexpr int kConsolePort = 24088;

// The addresses of this machine's interfaces, as text.
std::vector<std::string> interface_addresses() {
  // Stays empty if the interfaces can't be listed, in which case the caller simply gets no extra
  // cases.
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have no address, and reading the family through a null pointer would crash.
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    // Stays null for families other than IPv4 and IPv6, which are then skipped. The buffer is
    // sized for IPv6 text, which leaves room for IPv4 too.
    const void* bytes = nullptr;
    if (i->ifa_addr->sa_family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (i->ifa_addr->sa_family == AF_INET6) bytes = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    if (bytes != nullptr && inet_ntop(i->ifa_addr->sa_family, bytes, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

TEST(ConsolePeerGuardTest, RefusesTheConsolesPortOnEveryAddressOfThisHost) {
  const PeerCheck guard = console_peer_guard(RedirectRules{.console_port = kConsolePort});
  struct Case {
    std::string ip;
    int port;
    bool refused;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", kConsolePort, true},
      {"127.8.9.10", kConsolePort, true},
      {"::1", kConsolePort, true},
      {"::ffff:127.0.0.1", kConsolePort, true},
      {"0.0.0.0", kConsolePort, true},  // a console listening on every address
      {"::", kConsolePort, true},
      {"", kConsolePort, true},  // an address that cannot be read
      {"127.0.0.1", kConsolePort + 1, false},
      {"203.0.113.9", kConsolePort, false},
      {"2001:db8::9", kConsolePort, false},
  };
  // These differ from machine to machine, so a server reached through a LAN address is covered as
  // well as loopback.
  for (const std::string& own : interface_addresses()) cases.push_back({own, kConsolePort, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " port " + std::to_string(c.port));
    const Status st = guard(PeerAddress{c.ip, c.port});
    EXPECT_EQ(!st.has_value(), c.refused);
    if (!st) {
      EXPECT_EQ(st.error().code(), Errc::kInvalidArgument);
    }
  }
  // An IPv6 address is put in brackets so that its colons stay apart from the port. The text
  // repeats the value of kConsolePort, so change both together.
  EXPECT_EQ(guard(PeerAddress{"::1", kConsolePort}).error().text(),
            "connection to [::1]:24088 refused: the console's own address");
  // No console to protect.
  EXPECT_TRUE(console_peer_guard(RedirectRules{})(PeerAddress{"127.0.0.1", kConsolePort}).has_value());
}

// The connection rule alone keeps every hop of a client off the console, however the URL names
// it, and also when a connection to the console is already open.
TEST(ConsolePeerGuardTest, AGuardedClientSendsNothingToTheConsole) {
  FakeServer console;
  FakeServer other;
  console.on("", "/api/config", reply_body("application/json", R"({"status":"updated"})"));
  other.on("GET", "/page", reply_body("text/plain", "page"));
  const std::string console_url = console.url("/api/config");
  // A 307 keeps the method and body, so following it would send the POST on to the console.
  other.on("", "/jump", [console_url](Request&) { return Response::redirect(307, console_url); });

  HttpOptions guarded;
  guarded.peer_check = console_peer_guard(RedirectRules{.console_port = console.port()});
  const HttpClient client(guarded);
  // An unguarded request leaves a kept-alive connection to the console in the client.
  HttpRequest get;
  get.url = console_url;
  // The options passed here replace the client's guarded ones for this request, which is how it
  // gets through.
  ASSERT_TRUE(client.send(Context::background(), get, HttpOptions{}).has_value());
  ASSERT_EQ(console.request_count(), 1u);

  const std::string port = std::to_string(console.port());
  // The same console is named directly, by host name, by percent-encoded digits (%31%32%37 is 127)
  // and through a redirect from the other server. The first URL matches the connection already
  // open, so a check made only on connecting would miss it.
  for (const std::string& url : {console_url, "http://localhost:" + port + "/api/config",
                                 "http://%31%32%37.0.0.1:" + port + "/api/config", other.url("/jump")}) {
    SCOPED_TRACE(url);
    HttpRequest post;
    post.method = "POST";
    post.url = url;
    post.body = "{}";
    auto resp = client.send(Context::background(), post);
    ASSERT_FALSE(resp.has_value());
    // The search starts at the colon before the port because localhost may resolve to an IPv4 or
    // an IPv6 address.
    EXPECT_NE(resp.error().text().find(":" + port + " refused: the console's own address"), std::string::npos)
        << resp.error().text();
    EXPECT_EQ(resp.error().code(), Errc::kInvalidArgument);
  }
  // Still the one unguarded request: none of the four POSTs arrived.
  EXPECT_EQ(console.request_count(), 1u);

  // The guard must not break ordinary traffic, so the same client still fetches a page from the
  // other server.
  get.url = other.url("/page");
  auto page = client.send(Context::background(), get);
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_EQ(page->body, "page");
}

}  // namespace
}  // namespace zuvo::net
