#include "net/websocket_client.h"

#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/secret_hosts.h"
#include "support/fake_peers.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"
#include "support/waits.h"

namespace zuvo::net {
namespace {

using testing::FakeLineServer;
using testing::FakeServer;
using testing::FakeWebSocketEndpoint;
using testing::kWait;

Context waiting() { return Context::background().with_timeout(kWait); }

TEST(WebSocketClientTest, ExchangesFramesWithHandshakeHeadersAndReportsTheCloseCode) {
  FakeServer server;
  FakeWebSocketEndpoint ws(server, "/events");
  ws.on_message([](const WebSocketPtr& conn, const std::string& m) { (void)conn->send("echo:" + m); });
  WebSocketDialOptions opts;
  opts.headers.set("Authorization", "Bearer t0k");
  auto client = WebSocketClient::dial(waiting(), ws.url() + "?v=10", opts);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(ws.wait_for_connections(1));
  EXPECT_EQ(ws.handshake_headers(1).value("Authorization"), "Bearer t0k");

  ASSERT_TRUE((*client)->send_text("hello"));
  auto frame = (*client)->read(waiting());
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->data, "echo:hello");
  EXPECT_FALSE(frame->binary);

  ws.drop(4004);
  auto end = (*client)->read(waiting());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(Errc::kClosed));
  EXPECT_EQ((*client)->close_code(), 4004);
  EXPECT_EQ((*client)->send_text("late").error().code(), Errc::kClosed);
}

TEST(WebSocketClientTest, OversizedMessageEndsTheConnection) {
  FakeServer server;
  FakeWebSocketEndpoint ws(server, "/big");
  WebSocketDialOptions opts;
  opts.max_message_size = 1024;
  auto client = WebSocketClient::dial(waiting(), ws.url(), opts);
  ASSERT_TRUE(client);
  ASSERT_TRUE(ws.wait_for_connections(1));
  ASSERT_TRUE(ws.send(std::string(4096, 'x')));
  auto r = (*client)->read(waiting());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::kClosed));
}

TEST(WebSocketClientTest, ReadEndsWithTheCallersContextAndTheConnectionStays) {
  FakeServer server;
  FakeWebSocketEndpoint ws(server, "/quiet");
  auto client = WebSocketClient::dial(waiting(), ws.url());
  ASSERT_TRUE(client);
  auto r = (*client)->read(Context::background().with_timeout(std::chrono::milliseconds(100)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::kDeadlineExceeded));
  EXPECT_TRUE((*client)->is_open());
  ASSERT_TRUE(ws.wait_for_connections(1));
  ASSERT_TRUE(ws.send("later"));
  auto later = (*client)->read(waiting());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->data, "later");
}

TEST(WebSocketClientTest, DialFailuresAreErrorsThatNameTheStep) {
  // A peer that takes the connection and never answers the upgrade.
  FakeLineServer silent;
  WebSocketDialOptions opts;
  opts.handshake_timeout = std::chrono::milliseconds(200);
  auto timed_out = WebSocketClient::dial(waiting(), fmt::format("ws://{}/x", silent.address()), opts);
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().text().find("upgrade"), std::string::npos) << timed_out.error().text();

  auto cancel = Context::background().with_timeout(std::chrono::milliseconds(100));
  auto canceled = WebSocketClient::dial(cancel, fmt::format("ws://{}/x", silent.address()));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().is(Errc::kDeadlineExceeded));

  FakeServer server;
  FakeWebSocketEndpoint ws(server, "/closed");
  ws.refuse(403);
  auto refused = WebSocketClient::dial(waiting(), ws.url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(WebSocketClient::dial(waiting(), "http://127.0.0.1:1/").error().code(), Errc::kInvalidArgument);
  // A port that is no number is refused, not read as a service's name.
  auto named_port = WebSocketClient::dial(waiting(), "ws://127.0.0.1:http/x");
  ASSERT_FALSE(named_port);
  EXPECT_EQ(named_port.error().code(), Errc::kInvalidArgument);
  EXPECT_EQ(named_port.error().text(), "dial ws://127.0.0.1:http/x: bad port");
}

TEST(WebSocketClientTest, EveryBrokenFrameEndsTheConnectionEvenWhenThePeerFallsSilent) {
  // Every client has an idle limit.
  EXPECT_GT(WebSocketDialOptions{}.idle_timeout.count(), 0);
  // Frames RFC 6455 forbids a server to send, each followed by silence on an open socket.
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"reserved bit 1 without an extension", testing::websocket_frame(0xC1, "hi")},
      {"reserved bits 2 and 3", testing::websocket_frame(0xB1, "hi")},
      {"a length of 2^62", std::string("\x82\x7F\x40\x00\x00\x00\x00\x00\x00\x00", 10)},
      {"a length with its top bit set", std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10)},
      {"a masked frame from the server", std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8)},
      {"an unknown opcode", testing::websocket_frame(0x83, "")},
      {"a fragmented ping", testing::websocket_frame(0x09, "")},
      {"a ping of 126 bytes", testing::websocket_frame(0x89, std::string(126, 'p'))},
      {"a close code no endpoint may send", testing::websocket_frame(0x88, std::string("\x03\xE7", 2))},
      {"text that is not UTF-8", testing::websocket_frame(0x81, "\xC3\x28")},
      {"a continuation with nothing to continue", testing::websocket_frame(0x80, "hi")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLineServer peer;
    WebSocketDialOptions opts;
    opts.idle_timeout = std::chrono::milliseconds(300);
    auto dialing = std::async(std::launch::async, [&] {
      return WebSocketClient::dial(waiting(), fmt::format("ws://{}/events", peer.address()), opts);
    });
    ASSERT_TRUE(testing::answer_websocket_upgrade(peer, 1));
    auto client = dialing.get();
    ASSERT_TRUE(client) << client.error().text();
    // A good frame first: the handshake is right and frames flow.
    ASSERT_TRUE(peer.send_raw(testing::websocket_frame(0x81, "fine")));
    auto good = (*client)->read(waiting());
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(good->data, "fine");

    ASSERT_TRUE(peer.send_raw(c.bytes));
    auto r = (*client)->read(waiting());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Errc::kClosed)) << r.error().text();
    EXPECT_FALSE((*client)->is_open());
    EXPECT_EQ((*client)->send_text("late").error().code(), Errc::kClosed);
  }
}

// The process's registry of secrets, emptied after each case.
class WebSocketClientSecretTest : public ::testing::Test {
 protected:
  void TearDown() override { process_secret_hosts().clear(); }
};

TEST_F(WebSocketClientSecretTest, AFrameHoldingASecretBoundElsewhereIsRefusedAndTheConnectionGoesOn) {
  FakeServer home;
  FakeServer other;
  FakeWebSocketEndpoint home_ws(home, "/ws");
  FakeWebSocketEndpoint other_ws(other, "/ws");
  const std::string key = "xoxb-frame-secret-0123456789";
  process_secret_hosts().bind("settings", {{"slack.bot_token", key, home.base_url()}});

  auto client = WebSocketClient::dial(waiting(), other_ws.url());
  ASSERT_TRUE(client) << client.error().text();
  // Raw in a text frame, and in a binary frame as the base64 of "user:" and the key.
  auto text = (*client)->send_text(R"({"token":")" + key + R"("})");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code(), Errc::kRefused);
  EXPECT_NE(text.error().text().find("slack.bot_token"), std::string::npos) << text.error().text();
  auto binary = (*client)->send_binary("dXNlcjp4b3hiLWZyYW1lLXNlY3JldC0wMTIzNDU2Nzg5");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().code(), Errc::kRefused);
  EXPECT_TRUE((*client)->is_open());
  ASSERT_TRUE((*client)->send_text("clean"));
  ASSERT_TRUE((*client)->send_binary("also clean"));
  ASSERT_EQ(other_ws.wait_for_message(2), "also clean");
  EXPECT_EQ(other_ws.messages(), (std::vector<std::string>{"clean", "also clean"}));

  // A close whose reason would carry the key still closes, without the reason.
  (*client)->close(1000, "leaving with " + key);
  auto closed = other_ws.wait_for_close(1);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "");

  // Where the key is bound, the same frame goes.
  auto bound = WebSocketClient::dial(waiting(), home_ws.url());
  ASSERT_TRUE(bound) << bound.error().text();
  ASSERT_TRUE((*bound)->send_text(key));
  EXPECT_EQ(home_ws.wait_for_message(1), key);
}

class WebSocketClientTlsTest : public testing::TempDirTest {};

TEST_F(WebSocketClientTlsTest, VerifiesTheCertificateAndTheHostName) {
  testing::TestCertificateAuthority ca(dir_.path());
  FakeServer server;
  FakeWebSocketEndpoint ws(server, "/tls");
  ws.on_message([](const WebSocketPtr& conn, const std::string& m) { (void)conn->send(m); });
  testing::TlsProxy good(ca.issue("good", "DNS:localhost,IP:127.0.0.1"), server.port());
  testing::TlsProxy wrong(ca.issue("wrong", "DNS:wrong.example"), server.port());

  WebSocketDialOptions trusted;
  trusted.ca_file = ca.ca_file();
  auto client = WebSocketClient::dial(waiting(), fmt::format("wss://127.0.0.1:{}/tls", good.port()), trusted);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->send_text("over tls"));
  auto frame = (*client)->read(waiting());
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->data, "over tls");

  auto by_name = WebSocketClient::dial(waiting(), fmt::format("wss://localhost:{}/tls", good.port()), trusted);
  EXPECT_TRUE(by_name) << by_name.error().text();

  auto wrong_host = WebSocketClient::dial(waiting(), fmt::format("wss://127.0.0.1:{}/tls", wrong.port()), trusted);
  ASSERT_FALSE(wrong_host);
  EXPECT_NE(wrong_host.error().text().find("tls handshake"), std::string::npos) << wrong_host.error().text();

  auto untrusted = WebSocketClient::dial(waiting(), fmt::format("wss://127.0.0.1:{}/tls", good.port()));
  EXPECT_FALSE(untrusted);

}

}  // namespace
}  // namespace zuvo::net
