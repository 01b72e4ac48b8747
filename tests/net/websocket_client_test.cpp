#include "net/websocket_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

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
