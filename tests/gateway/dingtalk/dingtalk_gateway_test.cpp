#include "gateway/dingtalk/dingtalk_gateway.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "gateway/chat_fixture.h"
#include "gateway/common/gateway_support.h"
#include "net/http_client.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/test_tls.h"

namespace zuvo::gateway {
namespace {

using testing::FakeServer;
using testing::kSettle;
using testing::kWait;
using testing::LogCapture;
using testing::RunningGateway;

constexpr std::string_view kSecret = "dingtalk-app-secret";


// Known answers for the callback signature as DingTalk documents it: Base64(HMAC-SHA256(key = app
// secret, message = timestamp + "\n" + app secret)), computed outside the program with
//   printf '<timestamp>\n<secret>' | openssl dgst -sha256 -hmac '<secret>' -binary | openssl base64
// The gateway runs on a clock stopped at the callbacks' time, 1700000000000 ms.
constexpr std::string_view kNow = "1700000000000";
constexpr std::string_view kSignNow = "p8uLpRFVSC2nQ2kcic/CwJqR84GVetV75e9eGCVs0wc=";
constexpr std::string_view kSignNowOtherSecret = "IjPZ7Mpw71l1PYfu4bFtBE7x3eBGBR5F1HD627qppLE=";  // "another-secret"
constexpr std::string_view kTwoHoursAgo = "1699992800000";
constexpr std::string_view kSignTwoHoursAgo = "2iLK/yvhmCEp0BeiynGKfkcNF6AAn9sNp+w3aRE+u3k=";
constexpr std::string_view kInTwoHours = "1700007200000";
constexpr std::string_view kSignInTwoHours = "s03yy9uc0rJiOK7LsOo2c9GFQaL5nuX+s02LOxn5pA4=";

TEST(DingTalkSignature, KnownAnswers) {
  EXPECT_EQ(DingTalkGateway::callback_signature(kNow, kSecret), kSignNow);
  EXPECT_EQ(DingTalkGateway::callback_signature(kNow, "another-secret"), kSignNowOtherSecret);
  EXPECT_EQ(DingTalkGateway::callback_signature(kTwoHoursAgo, kSecret), kSignTwoHoursAgo);
}

// The open API and the session webhooks behind one TLS proxy whose certificate names 127.0.0.1.
class DingTalkGatewayTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    api_.on_json("POST", "/v1.0/oauth2/accessToken", R"({"accessToken":"tok-1","expireIn":7200})");
    api_.on_json("POST", "/robot/sendBySession", R"({"errcode":0,"errmsg":"ok"})");
  }

  std::shared_ptr<DingTalkGateway> make(std::vector<std::string> allow = {"staff-1", "cid-group"},
                                        std::filesystem::path webhooks_file = {},
                                        std::chrono::milliseconds token_retry = std::chrono::seconds(5)) {
    DingTalkOptions o;
    o.token_retry = token_retry;
    o.app_key = "key";
    o.app_secret = std::string(kSecret);
    o.robot_code = "robot";
    o.allow_from = std::move(allow);
    o.api_base = api_.base_url();
    o.webhook_hosts = {"127.0.0.1"};
    o.listen_host = "127.0.0.1";
    o.port = 0;
    o.ca_file = ca_.ca_file();
    o.webhooks_file = std::move(webhooks_file);
    auto gw = DingTalkGateway::create(o, testing::test_env(clock_, log_.logger()));
    EXPECT_TRUE(gw);
    return std::shared_ptr<DingTalkGateway>(std::move(*gw));
  }

  std::string webhook() const { return fmt::format("https://127.0.0.1:{}/robot/sendBySession?session=s1", tls_.port()); }

  std::string callback(std::string_view sender, std::string_view text, std::string_view conversation = "cid-1",
                       std::string_view type = "1") const {
    Json body = {{"msgtype", "text"},           {"text", {{"content", text}}}, {"msgId", "msg-1"},
                 {"conversationId", conversation}, {"conversationType", type},   {"senderId", sender},
                 {"senderNick", "Nick"},         {"conversationTitle", "Title"}, {"sessionWebhook", webhook()},
                 {"sessionWebhookExpiredTime", int64_t{1700000000000} + 3600 * 1000}};
    return json_dump(body);
  }

  // Posts a callback signed as the platform signs it to the gateway's server; the status.
  int post(DingTalkGateway& gw, const std::string& body, std::string method = "POST", std::string_view timestamp = kNow,
           std::string_view sign = kSignNow) {
    for (auto until = std::chrono::steady_clock::now() + kWait; gw.port() == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = fmt::format("http://127.0.0.1:{}/dingtalk/callback", gw.port());
    req.headers.set("timestamp", std::string(timestamp));
    req.headers.set("sign", std::string(sign));
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    auto resp = net::HttpClient().send(Context::background().with_timeout(kWait), req);
    return resp ? resp->status : -1;
  }

  std::vector<testing::RecordedRequest> webhook_posts() const {
    return api_.requests_to("/robot/sendBySession");
  }

  FakeClock clock_{Time(std::chrono::milliseconds(1700000000000))};
  FakeServer api_;
  testing::TestCertificateAuthority ca_{dir_.path()};
  testing::TlsProxy tls_{ca_.issue("api", "IP:127.0.0.1"), api_.port()};
  LogCapture log_;
};

TEST_F(DingTalkGatewayTest, SignedCallbackInAnswerOutThroughTheSessionWebhook) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_EQ(post(*gw, callback("staff-1", "  hello  ")), 200);
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "dingtalk");
  EXPECT_EQ(m->id, "msg-1");
  EXPECT_EQ(m->chat_id, "cid-1");
  EXPECT_EQ(m->user_id, "staff-1");
  EXPECT_EQ(m->user_name, "Nick");
  EXPECT_EQ(m->text, "hello");
  EXPECT_EQ(m->metadata.at("conversation_type"), "1");
  EXPECT_EQ(m->metadata.at("conversation_title"), "Title");
  EXPECT_EQ(m->metadata.at("session_webhook"), webhook());

  const std::string long_text(30000, 'w');
  ASSERT_TRUE(gw->send(Context::background(), "cid-1", long_text));
  auto posts = webhook_posts();
  ASSERT_EQ(posts.size(), 1u);
  auto body = json_parse(posts[0].body);
  EXPECT_EQ((*body)["msgtype"], "text");
  EXPECT_EQ((*body)["text"]["content"], long_text);
  EXPECT_EQ(posts[0].header("x-acs-dingtalk-access-token"), "tok-1");
  EXPECT_TRUE(gw->health_check(Context::background()));
  EXPECT_EQ(gw->send(Context::background(), "cid-unknown", "x").error().code(), Errc::kRefused);
  EXPECT_TRUE(log_.has({"dingtalk message received", "text_len=5"}));
}

TEST_F(DingTalkGatewayTest, CallbacksThatAreNotTrustedOrNotMessagesReachNothing) {
  auto gw = make();
  RunningGateway run(gw);
  const std::string good = callback("staff-1", "hi");
  struct Case {
    std::string name;
    int status;
  };
  const std::vector<std::pair<Case, int>> cases = {
      {{"wrong secret", 403}, post(*gw, good, "POST", kNow, kSignNowOtherSecret)},
      {{"stale timestamp", 403}, post(*gw, good, "POST", kTwoHoursAgo, kSignTwoHoursAgo)},
      {{"future timestamp", 403}, post(*gw, good, "POST", kInTwoHours, kSignInTwoHours)},
      {{"not a number", 403}, post(*gw, good, "POST", "yesterday")},
      {{"GET", 405}, post(*gw, good, "GET")},
      {{"2 MiB body", 413}, post(*gw, std::string(2u << 20, ' ') + good)},
      {{"not json", 200}, post(*gw, "<xml/>")},
      {{"mistyped", 200}, post(*gw, R"({"text":{"content":5},"senderId":"staff-1"})")},
  };
  for (const auto& [c, got] : cases) EXPECT_EQ(got, c.status) << c.name;
  EXPECT_FALSE(run.next(kSettle));
  EXPECT_TRUE(log_.has("dingtalk invalid signature"));
  EXPECT_TRUE(log_.has("dingtalk parse callback failed"));
  ASSERT_EQ(post(*gw, good), 200);
  EXPECT_TRUE(run.next());
}

// A picture (or a text of blanks) from a listed sender: nothing reaches the agent, the sender hears
// that only text is read; a stranger's picture gets the allow list's notice alone.
TEST_F(DingTalkGatewayTest, AMessageWithoutTextIsAnsweredThatOnlyTextIsRead) {
  auto gw = make();
  RunningGateway run(gw);
  Json picture = *json_parse(callback("staff-1", ""));
  picture.erase("text");
  picture["msgtype"] = "picture";
  picture["content"] = {{"downloadCode", "dc-1"}};
  ASSERT_EQ(post(*gw, json_dump(picture)), 200);
  ASSERT_EQ(post(*gw, callback("staff-1", "   ")), 200);
  Json strangers = picture;
  strangers["senderId"] = "stranger";
  ASSERT_EQ(post(*gw, json_dump(strangers)), 200);
  EXPECT_FALSE(run.next(kSettle));
  auto posts = webhook_posts();
  ASSERT_EQ(posts.size(), 3u);
  for (int i : {0, 1}) EXPECT_EQ((*json_parse(posts[i].body))["text"]["content"], kTextOnlyReply) << i;
  EXPECT_NE(posts[2].body.find("gateway.dingtalk.allow_from"), std::string::npos) << posts[2].body;
  EXPECT_TRUE(log_.has("dingtalk message without text answered"));
}

TEST_F(DingTalkGatewayTest, UnknownSendersGetOneNoticeThroughTheWebhookAndNothingReachesTheAgent) {
  auto gw = make({"staff-1", "cid-group"});
  RunningGateway run(gw);
  ASSERT_EQ(post(*gw, callback("stranger", "let me in")), 200);
  ASSERT_EQ(post(*gw, callback("stranger", "again")), 200);
  ASSERT_EQ(post(*gw, callback("stranger", "in the group", "cid-group", "2")), 200);
  ASSERT_EQ(post(*gw, callback("staff-1", "in another group", "cid-other", "2")), 200);
  EXPECT_FALSE(run.next(kSettle));
  auto posts = webhook_posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[0].body.find("stranger"), std::string::npos);
  EXPECT_NE(posts[0].body.find("gateway.dingtalk.allow_from"), std::string::npos);
  EXPECT_NE(posts[2].body.find("cid-other"), std::string::npos);
}

TEST_F(DingTalkGatewayTest, WebhooksOffThePlatformsHostsAreNotUsed) {
  auto gw = make();
  RunningGateway run(gw);
  Json plain = *json_parse(callback("staff-1", "hi"));
  plain["sessionWebhook"] = api_.url("/robot/sendBySession");  // http
  ASSERT_EQ(post(*gw, json_dump(plain)), 200);
  ASSERT_TRUE(run.next());
  EXPECT_FALSE(gw->send(Context::background(), "cid-1", "answer"));
  EXPECT_TRUE(log_.has("dingtalk session webhook refused"));
  EXPECT_TRUE(webhook_posts().empty());
}

// A question a stop cut is answered by the next start: the conversation's session webhook is kept
// with its expiry across the restart (in a file only its owner reads), so the answer goes out
// without the chat writing again; once the platform's expiry has passed it is not used, and a kept
// webhook off the platform's hosts is dropped when read.
TEST_F(DingTalkGatewayTest, SessionWebhooksOutliveARestartUntilTheyExpire) {
  const fs::path file = dir_.path() / "dingtalk_webhooks.json";
  {
    auto gw = make({"staff-1"}, file);
    RunningGateway run(gw);
    ASSERT_EQ(post(*gw, callback("staff-1", "cut by the stop")), 200);
    ASSERT_TRUE(run.next());
  }
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto kept = json_parse(read_file(file).value_or(""));
  ASSERT_TRUE(kept && kept->is_object()) << read_file(file).value_or("");
  // One written by hand (or by another version) for a host that is not the platform's.
  (*kept)["cid-elsewhere"] = Json{{"url", "https://example.invalid/robot"}, {"expires_ms", int64_t{1700000000000} + 3600 * 1000}};
  ASSERT_TRUE(write_file(file, json_dump(*kept)));

  auto restarted = make({"staff-1"}, file);
  ASSERT_TRUE(restarted->send(Context::background(), "cid-1", "the answer after the restart"));
  auto posts = webhook_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ((*json_parse(posts[0].body))["text"]["content"], "the answer after the restart");
  EXPECT_EQ(restarted->send(Context::background(), "cid-elsewhere", "x").error().code(), Errc::kRefused);
  // The foreign one leaves the file as well.
  restarted.reset();
  EXPECT_EQ(read_file(file).value_or("").find("cid-elsewhere"), std::string::npos) << read_file(file).value_or("");
  EXPECT_NE(read_file(file).value_or("").find("cid-1"), std::string::npos);

  clock_.advance(std::chrono::hours(2));
  auto late = make({"staff-1"}, file);
  EXPECT_EQ(late->send(Context::background(), "cid-1", "too late").error().code(), Errc::kRefused)
      << "only a new message of the chat brings a webhook";
  EXPECT_EQ(webhook_posts().size(), 1u);
  // The expired one is gone from the file.
  late.reset();
  EXPECT_EQ(read_file(file).value_or(""), "{}");
}

// What DingTalk answers a send through a session webhook: the session gone (as the platform answers
// a webhook past its life, "session 不存在"), the group dissolved, the robot stopped or not there
// refuse every later send for good; a rate limit, the platform busy, its own trouble or a code not
// known here may pass. The answers as the platform gives them (HTTP 200 with errcode and errmsg).
TEST_F(DingTalkGatewayTest, ASendTheWebhookRefusesForGoodIsToldApartFromAPassingFailure) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_EQ(post(*gw, callback("staff-1", "hi")), 200);
  ASSERT_TRUE(run.next());
  struct Case {
    int status;
    std::string body;
    bool for_good;
  };
  for (const Case& c : {Case{200, R"({"errcode":300001,"errmsg":"session 不存在"})", true},
                        Case{200, R"({"errcode":410100,"errmsg":"发送速度太快而限流"})", false},
                        Case{200, R"({"errcode":-1,"errmsg":"系统繁忙"})", false},
                        Case{200, R"({"errcode":123456,"errmsg":"a code not known here"})", false},
                        Case{502, R"({"message":"Bad Gateway"})", false}}) {
    SCOPED_TRACE(c.body);
    api_.on_json("POST", "/robot/sendBySession", c.body, c.status);
    const Status sent = gw->send(Context::background(), "cid-1", "the answer");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().is(Errc::kRefused), c.for_good) << sent.error().text();
    EXPECT_EQ(sent.error().text(), fmt::format("dingtalk send failed: {} {}", c.status, c.body)) << "says why";
  }
  EXPECT_EQ(webhook_posts().size(), 5u);

  // Past the webhook's expiry nothing is posted: only a new message of the chat brings another.
  clock_.advance(std::chrono::hours(2));
  const Status expired = gw->send(Context::background(), "cid-1", "the answer");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is(Errc::kRefused)) << expired.error().text();
  EXPECT_EQ(webhook_posts().size(), 5u);
}

// A platform that refuses the first token call does not keep the gateway down for the run: the
// callbacks are taken meanwhile, and the token is asked for again, sooner than the refresh.
TEST_F(DingTalkGatewayTest, AFirstTokenCallThatFailsIsTriedAgainWhileCallbacksAreTaken) {
  EXPECT_EQ(DingTalkGateway::create({}, testing::test_env(clock_, log_.logger())).error().text(),
            "dingtalk app_key and app_secret required");
  api_.on_json("POST", "/v1.0/oauth2/accessToken", R"({"code":"InvalidAuthentication"})", 400);
  auto gw = make({"staff-1"}, {}, std::chrono::milliseconds(20));
  RunningGateway run(gw);
  ASSERT_TRUE(testing::eventually([&] { return api_.requests_to("/v1.0/oauth2/accessToken").size() >= 2; }))
      << "tried again";
  EXPECT_TRUE(log_.has("dingtalk initial token failed, trying again"));
  EXPECT_EQ(gw->health_check(Context::background()).error().text(), "dingtalk token empty");
  ASSERT_EQ(post(*gw, callback("staff-1", "while the token is refused")), 200);
  ASSERT_TRUE(run.next()) << "the callbacks are served";

  api_.on_json("POST", "/v1.0/oauth2/accessToken", R"({"accessToken":"tok-2","expireIn":7200})");
  ASSERT_TRUE(gw->send(Context::background(), "cid-1", "the answer"));
  auto posts = webhook_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("x-acs-dingtalk-access-token"), "tok-2");
}

}  // namespace
}  // namespace zuvo::gateway
