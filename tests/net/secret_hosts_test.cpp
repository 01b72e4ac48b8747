/*
 * Sends requests through the HTTP and WebSocket clients to two local fake servers and checks that
 * a secret bound to one server's address is refused on its way to the other. A case first puts
 * bindings into the process-wide registry, then sends; the clients consult that registry on their
 * own, so nothing is handed to them directly. A refusal shows as kRefused, and request or
 * connection counts on the fakes show that nothing arrived. Later cases cover encoded secrets,
 * near misses, changing bindings, redirects and handshakes.
 */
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

// Only letters, digits and hyphens, so the key can be pasted into a URL, a header or a JSON string
// without escaping; kMixed covers the bytes that need it.
constexpr std::string_view kKey = "sk-bound-0123456789";

// Starts a new time limit on each call, so a slow request does not shorten the time of the next
// one.
Context within_wait() { return Context::background().with_timeout(kWait); }

// Two stand-ins for two hosts (another port is another place), and the process's registry emptied
// after each case.
class SecretHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both servers answer alike, so a failed send in a case points to the binding and not to a
    // route that only one of them has.
    for (FakeServer* s : {&home_, &other_}) s->on_json("", "/", R"({"ok":true})");
  }
  // The registry outlives the fixture, so bindings left behind would decide the sends of the next
  // case in the same process.
  void TearDown() override { process_secret_hosts().clear(); }

  // Binds under the same group on each call, so a second call within a case replaces the first
  // binding instead of adding to it.
  static void bind_key(std::vector<std::string> addresses, std::string_view value = kKey) {
    std::vector<SecretBinding> bindings;
    // Gives one binding per address, all with the same name and value; two addresses thus mean one
    // secret allowed at two places.
    for (std::string& a : addresses) bindings.push_back({"llm.api_key", std::string(value), std::move(a)});
    process_secret_hosts().bind("settings", std::move(bindings));
  }

  // Members are destroyed in reverse order, so client_ goes before the two servers it talks to.
  FakeServer home_;
  FakeServer other_;
  HttpClient client_;
};

// Where a request may carry the key.
struct Carrier {
  const char* name;
  // Takes the base address of either server, so the same carrier can be aimed at the wrong host
  // and then at the right one.
  HttpRequest (*make)(const std::string& base);
};

// Other cases use the first entry as their ordinary request, so it must remain one that carries
// kKey.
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
  // The binding names the path /v1, yet the user-part carrier goes to /x on the same server and
  // must pass: the host and port decide, not the path.
  bind_key({home_.base_url() + "/v1"});
  for (const Carrier& c : kCarriers) {
    SCOPED_TRACE(c.name);
    auto refused = client_.send(within_wait(), c.make(other_.base_url()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Errc::kRefused);
    // The error has to name the binding but must not repeat its value, or the refusal would itself
    // spread the secret.
    EXPECT_NE(refused.error().text().find("llm.api_key"), std::string::npos) << refused.error().text();
    EXPECT_EQ(refused.error().text().find(kKey), std::string::npos) << refused.error().text();

    auto sent = client_.send(within_wait(), c.make(home_.base_url()));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(sent->status, 200);
  }
  // A refusal has to come before anything is sent: other_ saw no request, while home_ saw exactly
  // one for each carrier.
  EXPECT_EQ(other_.request_count(), 0u);
  EXPECT_EQ(home_.request_count(), std::size(kCarriers));
}

// A secret with the bytes encoders escape: "+", "/", "=", ":", a space, a non-ASCII letter.
constexpr std::string_view kMixed = "sk-live?>?~q+7/x=é:k y0123456789";

// Where an encoded form travels.
enum class Place { kQuery, kHeader, kBody };

struct Form {
  const char* name;
  Place place;
  const char* text;
};

// Puts `text` in unchanged, so a form must already be encoded as its place requires. Only the body
// form sets a method; the others keep the default.
HttpRequest request_with(const std::string& base, Place place, std::string_view text) {
  HttpRequest r{.url = base + "/v1/x"};
  switch (place) {
    case Place::kQuery:
      r.url += "?k=" + std::string(text);
      break;
    case Place::kHeader:
      r.headers.set("Authorization", std::string(text));
      break;
    case Place::kBody:
      r.method = "POST";
      r.body = std::string(text);
      break;
  }
  return r;
}

// The encodings written out by other encoders (the base64 ones after ":", "u:" and "us:", so the
// secret starts at each place in a group of three).
const Form kForms[] = {
    {"raw", Place::kBody, "sk-live?>?~q+7/x=é:k y0123456789"},
    {"percent, upper hex", Place::kQuery, "sk-live%3F%3E%3F~q%2B7%2Fx%3D%C3%A9%3Ak%20y0123456789"},
    {"percent, lower hex", Place::kQuery, "sk-live%3f%3e%3f~q%2b7%2fx%3d%c3%a9%3ak%20y0123456789"},
    {"percent, every byte but letters and digits", Place::kQuery,
     "sk%2Dlive%3F%3E%3F%7Eq%2B7%2Fx%3D%C3%A9%3Ak%20y0123456789"},
    {"percent, slash kept", Place::kQuery, "sk-live%3F%3E%3F~q%2B7/x%3D%C3%A9%3Ak%20y0123456789"},
    {"form body", Place::kBody, "a=1&key=sk-live%3F%3E%3F~q%2B7%2Fx%3D%C3%A9%3Ak+y0123456789&b=2"},
    {"JSON, escaped slash and \\u00e9", Place::kBody, R"({"key":"sk-live?>?~q+7\/x=\u00e9:k y0123456789"})"},
    {"JSON, \\u escapes in upper hex", Place::kBody,
     R"({"key":"sk-live\u003F\u003E?~q\u002B7/x\u003D\u00E9:k y0123456789"})"},
    {"base64 after one byte", Place::kHeader, "Basic OnNrLWxpdmU/Pj9+cSs3L3g9w6k6ayB5MDEyMzQ1Njc4OQ=="},
    {"base64 after one byte, URL-safe", Place::kQuery, "OnNrLWxpdmU_Pj9-cSs3L3g9w6k6ayB5MDEyMzQ1Njc4OQ"},
    {"base64 after two bytes", Place::kBody, R"({"auth":"dTpzay1saXZlPz4/fnErNy94PcOpOmsgeTAxMjM0NTY3ODk="})"},
    {"base64 after two bytes, URL-safe", Place::kBody, "dTpzay1saXZlPz4_fnErNy94PcOpOmsgeTAxMjM0NTY3ODk"},
    {"base64 after three bytes", Place::kHeader, "Basic dXM6c2stbGl2ZT8+P35xKzcveD3DqTprIHkwMTIzNDU2Nzg5"},
    {"base64 after three bytes, URL-safe", Place::kHeader, "Bearer dXM6c2stbGl2ZT8-P35xKzcveD3DqTprIHkwMTIzNDU2Nzg5"},
    {"base64 in JSON with an escaped slash", Place::kBody,
     R"({"auth":"dTpzay1saXZlPz4\/fnErNy94PcOpOmsgeTAxMjM0NTY3ODk="})"},
    {"base64, percent-encoded", Place::kQuery, "OnNrLWxpdmU%2FPj9%2BcSs3L3g9w6k6ayB5MDEyMzQ1Njc4OQ%3D%3D"},
};

TEST_F(SecretHostsTest, ABoundSecretIsFoundInEveryFormEncodersWriteIt) {
  bind_key({home_.base_url()}, kMixed);
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    // The wrong host is tried first, then the same request goes to the bound one; its success
    // shows that the refusal came from the host and not from a malformed request.
    auto refused = client_.send(within_wait(), request_with(other_.base_url(), f.place, f.text));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Errc::kRefused);
    auto sent = client_.send(within_wait(), request_with(home_.base_url(), f.place, f.text));
    ASSERT_TRUE(sent) << sent.error().text();
  }
  EXPECT_EQ(other_.request_count(), 0u);

  // RFC 7617's example: the credential of a Basic header. Its password alone, a plain phrase, is no
  // distinctive text (it may be anyone's words) and binds nothing.
  const std::string basic = "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==";
  bind_key({home_.base_url()}, "open sesame");
  EXPECT_TRUE(client_.send(within_wait(), request_with(other_.base_url(), Place::kHeader, basic)));
  EXPECT_TRUE(client_.send(within_wait(), request_with(other_.base_url(), Place::kBody, "open sesame")));
  // The two sends above did reach other_, so its count is reset; the zero at the end then speaks
  // only of the refused request.
  other_.clear_requests();
  // Now the user name and password are bound as one value, which is the whole credential, so the
  // header that passed a moment ago is refused.
  bind_key({home_.base_url()}, "Aladdin:open sesame");
  auto refused = client_.send(within_wait(), request_with(other_.base_url(), Place::kHeader, basic));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Errc::kRefused);
  EXPECT_TRUE(client_.send(within_wait(), request_with(home_.base_url(), Place::kHeader, basic)));
  EXPECT_EQ(other_.request_count(), 0u);
}

TEST_F(SecretHostsTest, TextThatSharesOnlyAPieceWithASecretGoesAnywhere) {
  bind_key({home_.base_url()}, kMixed);
  const Form near_misses[] = {
      {"its letters and digits", Place::kBody, "sk live q 7 x k y0123456789"},
      {"all but its last byte, percent-encoded", Place::kQuery, "sk-live%3F%3E%3F~q%2B7%2Fx%3D%C3%A9%3Ak%20y012345678"},
      {"another letter, JSON-escaped", Place::kBody, R"({"key":"sk-live?>?~q+7\/x=\u00e8:k y0123456789"})"},
      {"its first half in base64", Place::kHeader, "Basic OnNrLWxpdmU/Pj9+cSs3L3g="},
      {"escapes around its digits", Place::kBody, R"(\\\\\u0030123456789 %2B0123456789+\/0123456789)"},
  };
  for (const Form& f : near_misses) {
    SCOPED_TRACE(f.name);
    auto sent = client_.send(within_wait(), request_with(other_.base_url(), f.place, f.text));
    EXPECT_TRUE(sent) << sent.error().text();
  }
}

TEST_F(SecretHostsTest, OnlyAKnownSecretIsCheckedAndOneBoundToSeveralHostsGoesToEach) {
  // Nothing bound: anything goes anywhere.
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(other_.base_url())));

  // Bound to both (the same key set for two providers): both take it.
  bind_key({home_.base_url(), other_.base_url() + "/embeddings"});
  // The second address ends in /embeddings while this carrier asks for /v1/models; both servers
  // take it all the same.
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(home_.base_url())));
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(other_.base_url())));

  // A value too short to tell from other text is not known; another value is not this one.
  bind_key({home_.base_url()}, "short");
  EXPECT_TRUE(client_.send(within_wait(), HttpRequest{.url = other_.base_url() + "/?q=short"}));
  bind_key({home_.base_url()});
  // Shares the start "sk-bound-" with the bound key but not the rest, so it must pass.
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
  // Counts the changes the source has yet to report. It gives its list once per change, then
  // nullopt, which keeps the last bindings in force rather than removing them.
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
  // Lets the source report once more, so the next send already works with the new address: other_
  // takes the key and home_ no longer does.
  changes = 1;
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(other_.base_url())));
  EXPECT_FALSE(client_.send(within_wait(), kCarriers[0].make(home_.base_url())));
  // The source refers to locals of this case, so it is dropped before they go. Its bindings go
  // with it, as the next send to home_ shows.
  process_secret_hosts().follow("settings", nullptr);
  EXPECT_TRUE(client_.send(within_wait(), kCarriers[0].make(home_.base_url())));
}

TEST_F(SecretHostsTest, ARedirectThatWouldCarryABoundSecretElsewhereIsRefused) {
  bind_key({home_.base_url()});
  const std::string next = other_.url("/leak?key=" + std::string(kKey));
  // `next` is captured by copy because the handler is registered on home_, which outlives this
  // function's locals.
  home_.on("GET", "/go", [next](net::Request&) {
    net::Response r;
    r.status = 302;
    r.headers.set("Location", next);
    return r;
  });
  // This first request carries no key and is let through; the key appears only in the Location of
  // the answer. The check must therefore run again on the redirect target, not just on the first
  // URL.
  auto result = client_.send(within_wait(), HttpRequest{.url = home_.url("/go")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), Errc::kRefused);
  EXPECT_EQ(home_.request_count(), 1u);
  EXPECT_EQ(other_.request_count(), 0u);
}

TEST_F(SecretHostsTest, AWebSocketHandshakeCarriesABoundSecretOnlyToItsHost) {
  FakeWebSocketEndpoint home_ws(home_, "/ws");
  FakeWebSocketEndpoint other_ws(other_, "/ws");
  // The binding is made with the server's HTTP base address, yet it has to hold for the WebSocket
  // endpoint on that server too.
  bind_key({home_.base_url()});
  WebSocketDialOptions opts;
  opts.headers.set("Authorization", "Bot " + std::string(kKey));

  auto by_header = WebSocketClient::dial(within_wait(), other_ws.url(), opts);
  ASSERT_FALSE(by_header);
  EXPECT_EQ(by_header.error().code(), Errc::kRefused);
  // Dials without `opts`, so the key travels in the URL alone and the refusal cannot come from the
  // header.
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
