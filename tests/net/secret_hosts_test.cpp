#include "net/secret_hosts.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "net/http_client.h"
#include "net/websocket_client.h"
#include "support/fake_peers.h"
#include "support/fake_server.h"
#include "support/waits.h"

namespace zuvo::net {
namespace {

using testing::FakeServer;
using testing::FakeWebSocketEndpoint;
using testing::kWait;

constexpr std::string_view kKey = "sk-bound-0123456789";

Context within_wait() { return Context::background().with_timeout(kWait); }

// Two stand-ins for two hosts (another port is another place), and the process's registry emptied
// after each case.
class SecretHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (FakeServer* s : {&home_, &other_}) s->on_json("", "/", R"({"ok":true})");
  }
  void TearDown() override { process_secret_hosts().clear(); }

  static void bind_key(std::vector<std::string> addresses, std::string_view value = kKey) {
    std::vector<SecretBinding> bindings;
    for (std::string& a : addresses) bindings.push_back({"llm.api_key", std::string(value), std::move(a)});
    process_secret_hosts().bind("settings", std::move(bindings));
  }

  FakeServer home_;
  FakeServer other_;
  HttpClient client_;
};

// Where a request may carry the key.
struct Carrier {
  const char* name;
  HttpRequest (*make)(const std::string& base);
};

const Carrier kCarriers[] = {
    {"header",
     [](const std::string& base) {
       HttpRequest r{.url = base + "/v1/models"};
       r.headers.set("Authorization", "Bearer " + std::string(kKey));
       return r;
     }},
    {"query", [](const std::string& base) { return HttpRequest{.url = base + "/v1/models?api_key=" + std::string(kKey)}; }},
    {"user part",
     [](const std::string& base) {
       return HttpRequest{.url = "http://user:" + std::string(kKey) + "@" + base.substr(std::string("http://").size()) + "/x"};
     }},
    {"body",
     [](const std::string& base) {
       return HttpRequest{.method = "POST", .url = base + "/v1/chat", .body = R"({"key":")" + std::string(kKey) + R"("})"};
     }},
};

TEST_F(SecretHostsTest, ABoundSecretGoesOnlyToItsHostInEveryPartOfARequest) {
  bind_key({home_.base_url() + "/v1"});
  for (const Carrier& c : kCarriers) {
    SCOPED_TRACE(c.name);
    auto refused = client_.send(within_wait(), c.make(other_.base_url()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Errc::kRefused);
    EXPECT_NE(refused.error().text().find("llm.api_key"), std::string::npos) << refused.error().text();
    EXPECT_EQ(refused.error().text().find(kKey), std::string::npos) << refused.error().text();

    auto sent = client_.send(within_wait(), c.make(home_.base_url()));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(sent->status, 200);
  }
  EXPECT_EQ(other_.request_count(), 0u);
  EXPECT_EQ(home_.request_count(), std::size(kCarriers));
}

TEST_F(SecretHostsTest, OnlyAKnownSecretIsCheckedAndOneBoundToSeveralHostsGoesToEach) {
  // Nothing bound: anything goes anywhere.
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(other_.base_url())));

  // Bound to both (the same key set for two providers): both take it.
  bind_key({home_.base_url(), other_.base_url() + "/embeddings"});
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(home_.base_url())));
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(other_.base_url())));

  // A value too short to tell from other text is not known; another value is not this one.
  bind_key({home_.base_url()}, "short");
  EXPECT_TRUE(client_.send(within_wait(), HttpRequest{.url = other_.base_url() + "/?q=short"}));
  bind_key({home_.base_url()});
  EXPECT_TRUE(client_.send(within_wait(), HttpRequest{.url = other_.base_url() + "/?q=sk-bound-other"}));

  // Binding a group again replaces what it bound; an empty list removes it.
  bind_key({other_.base_url()});
  EXPECT_FALSE(client_.send(within_wait(), kCarriers[0].make(home_.base_url())));
  process_secret_hosts().bind("settings", {});
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(home_.base_url())));
}

TEST_F(SecretHostsTest, AFollowedGroupTakesWhatItsSourceGivesOnceItChanged) {
  // The key moves from one host to the other as the owner's settings do.
  std::string address = home_.base_url();
  int changes = 1;
  process_secret_hosts().follow("settings", [&]() -> std::optional<std::vector<SecretBinding>> {
    if (changes == 0) return std::nullopt;
    --changes;
    return std::vector<SecretBinding>{{"llm.api_key", std::string(kKey), address}};
  });
  EXPECT_FALSE(client_.send(within_wait(), kCarriers[0].make(other_.base_url())));
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(home_.base_url())));
  address = other_.base_url();
  EXPECT_FALSE(client_.send(within_wait(), kCarriers[0].make(other_.base_url()))) << "unchanged until the source says so";
  changes = 1;
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(other_.base_url())));
  EXPECT_FALSE(client_.send(within_wait(), kCarriers[0].make(home_.base_url())));
  process_secret_hosts().follow("settings", nullptr);
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(home_.base_url())));
}

TEST_F(SecretHostsTest, ARedirectThatWouldCarryABoundSecretElsewhereIsRefused) {
  bind_key({home_.base_url()});
  const std::string next = other_.url("/leak?key=" + std::string(kKey));
  home_.on("GET", "/go", [next](net::Request&) {
    net::Response r;
    r.status = 302;
    r.headers.set("Location", next);
    return r;
  });
  auto result = client_.send(within_wait(), HttpRequest{.url = home_.url("/go")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), Errc::kRefused);
  EXPECT_EQ(home_.request_count(), 1u);
  EXPECT_EQ(other_.request_count(), 0u);
}

TEST_F(SecretHostsTest, AWebSocketHandshakeCarriesABoundSecretOnlyToItsHost) {
  FakeWebSocketEndpoint home_ws(home_, "/ws");
  FakeWebSocketEndpoint other_ws(other_, "/ws");
  bind_key({home_.base_url()});
  WebSocketDialOptions opts;
  opts.headers.set("Authorization", "Bot " + std::string(kKey));

  auto by_header = WebSocketClient::dial(within_wait(), other_ws.url(), opts);
  ASSERT_FALSE(by_header);
  EXPECT_EQ(by_header.error().code(), Errc::kRefused);
  auto by_query = WebSocketClient::dial(within_wait(), other_ws.url() + "?token=" + std::string(kKey));
  ASSERT_FALSE(by_query);
  EXPECT_EQ(by_query.error().code(), Errc::kRefused);
  EXPECT_EQ(other_ws.connection_count(), 0u);

  auto home = WebSocketClient::dial(within_wait(), home_ws.url(), opts);
  ASSERT_TRUE(home) << home.error().text();
  ASSERT_TRUE(home_ws.wait_for_connections(1));
}

}  // namespace
}  // namespace zuvo::net
