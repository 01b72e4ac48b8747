#include "gateway/telegram/telegram_gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "base/json.h"
#include "agent/pending_messages.h"
#include "gateway/chat_fixture.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/answer_dropping_proxy.h"
#include "support/fake_server.h"
#include "support/log_capture.h"

namespace zuvo::gateway {
namespace {

using testing::FakeServer;
using testing::kSettle;
using testing::kWait;
using testing::LogCapture;
using testing::RunningGateway;

constexpr std::string_view kToken = "123456:TEST-telegram-token";

// The Bot API as the gateway uses it: getMe, getUpdates (a short long poll over a list the test
// fills; like the platform, it keeps every update not confirmed yet: a poll confirms the updates
// below its offset, and offset 0 gives every unconfirmed one), sendMessage (recorded; MarkdownV2
// refused for texts with an unescaped full stop).
class FakeBotApi {
 public:
  static constexpr std::string_view kTooManyRequests =
      R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 1","parameters":{"retry_after":1}})";

  FakeBotApi() {
    const std::string base = fmt::format("/bot{}/", kToken);
    // Any other token: the Bot API's answer to a token it does not know.
    server.on("", "/", [](net::Request&) {
      return net::Response::json_text(R"({"ok":false,"error_code":401,"description":"Unauthorized"})", 401);
    });
    server.on("POST", base + "getMe", [](net::Request&) {
      return net::Response::json_text(R"({"ok":true,"result":{"id":42,"is_bot":true,"username":"zuvo_bot"}})");
    });
    server.on("POST", base + "getUpdates", [this](net::Request& req) {
      if (broken) return net::Response::text(502, "bad gateway");
      if (garbage) return net::Response::text(200, "<html>not json</html>");
      {
        std::lock_guard lock(mu);
        polled_at.push_back(std::chrono::steady_clock::now());
        if (rate_limited > 0) {
          --rate_limited;
          return net::Response::json_text(std::string(kTooManyRequests), 429);
        }
      }
      int64_t offset = 0;
      if (auto body = json_parse(req.body)) json_read(*body, "offset", offset);
      std::unique_lock lock(mu);
      offsets.push_back(offset);
      confirmed = std::max(confirmed, offset);
      const int64_t from = confirmed;
      cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !updates.empty() && updates.back()["update_id"] >= from; });
      Json result = Json::array();
      for (const Json& u : updates) {
        if (u["update_id"].get<int64_t>() >= from) result.push_back(u);
      }
      return net::Response::json_text(json_dump(Json{{"ok", true}, {"result", result}}));
    });
    server.on("POST", base + "sendMessage", [this](net::Request& req) {
      auto body = json_parse(req.body);
      std::unique_lock lock(mu);
      sent.push_back(*body);
      const std::string text = (*body)["text"];
      // Chats the platform refuses for good, and one it fails for now.
      if (const int64_t chat = (*body)["chat_id"]; refusals.contains(chat)) {
        const auto& [code, description] = refusals.at(chat);
        return net::Response::json_text(json_dump(Json{{"ok", false}, {"error_code", code}, {"description", description}}), code);
      }
      if (text == "held") {
        // Taken, and never answered: the sender's time limit ends it.
        lock.unlock();
        std::mutex never;
        std::unique_lock wait(never);
        std::condition_variable_any().wait(wait, req.ctx.stop_token(), [] { return false; });
        return net::Response::error(503, "gone");
      }
      if (text == "blocked") {
        return net::Response::json_text(R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})", 403);
      }
      if (text == "busy" && std::ranges::count(sent, *body) == 1) return net::Response::json_text(std::string(kTooManyRequests), 429);
      if (body->contains("parse_mode") && text.find('.') != std::string::npos) {
        return net::Response::json_text(R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities"})", 400);
      }
      return net::Response::json_text(R"({"ok":true,"result":{"message_id":1}})");
    });
  }

  void push(Json message) {
    std::lock_guard lock(mu);
    updates.push_back(Json{{"update_id", next_id++}, {"message", std::move(message)}});
    cv.notify_all();
  }
  void push_other() {
    std::lock_guard lock(mu);
    updates.push_back(Json{{"update_id", next_id++}, {"edited_message", {{"text", "edit"}}}});
    cv.notify_all();
  }
  std::vector<Json> sent_messages() {
    std::lock_guard lock(mu);
    return sent;
  }

  ~FakeBotApi() { server.stop(); }

  std::atomic<bool> broken{false};
  std::atomic<bool> garbage{false};
  std::mutex mu;
  int rate_limited = 0;  // polls still to answer with a 429
  std::vector<std::chrono::steady_clock::time_point> polled_at;
  std::condition_variable cv;
  std::vector<Json> updates;
  std::vector<int64_t> offsets;
  int64_t confirmed = 0;  // every update below it is confirmed
  std::vector<Json> sent;
  int64_t next_id = 100;
  const std::map<int64_t, std::pair<int, std::string>> refusals = {
      {666, {403, "Forbidden: bot was blocked by the user"}},
      {404, {400, "Bad Request: chat not found"}},
      {502, {502, "Bad Gateway"}},
  };
  FakeServer server;  // last: its handlers use the members above
};

Json text_message(int64_t chat, int64_t from, std::string_view text, int64_t id = 5) {
  return Json{{"message_id", id},
              {"date", 1700000000},
              {"chat", {{"id", chat}, {"type", chat == from ? "private" : "group"}}},
              {"from", {{"id", from}, {"username", "owner"}, {"first_name", "Own"}}},
              {"text", text}};
}

class TelegramGatewayTest : public ::testing::Test {
 protected:
  TelegramOptions options(std::vector<int64_t> allow = {1001, -500}) {
    TelegramOptions o;
    o.token = std::string(kToken);
    o.allow_from = std::move(allow);
    o.api_base = api_.server.base_url();
    o.retry_pause = std::chrono::milliseconds(20);
    o.poll_timeout = std::chrono::seconds(1);
    return o;
  }
  std::shared_ptr<TelegramGateway> make(std::vector<int64_t> allow = {1001, -500}) {
    auto gw = TelegramGateway::create(options(std::move(allow)), log_.logger(), real_clock());
    EXPECT_TRUE(gw) << gw.error().text();
    return std::shared_ptr<TelegramGateway>(std::move(*gw));
  }
  std::optional<Json> wait_sent(std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      auto all = api_.sent_messages();
      if (all.size() >= n) return all[n - 1];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  FakeBotApi api_;
  LogCapture log_;
};

TEST_F(TelegramGatewayTest, MessageInAnswerOutMarkdownThenPlain) {
  auto gw = make();
  EXPECT_TRUE(log_.has({"telegram bot authorized", "username=zuvo_bot"}));
  RunningGateway run(gw);
  api_.push_other();
  api_.push(text_message(1001, 1001, "hello bot"));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "telegram");
  EXPECT_EQ(m->id, "5");
  EXPECT_EQ(m->chat_id, "1001");
  EXPECT_EQ(m->user_id, "1001");
  EXPECT_EQ(m->user_name, "owner");
  EXPECT_EQ(m->text, "hello bot");
  EXPECT_EQ(m->timestamp, Time(std::chrono::seconds(1700000000)));
  EXPECT_TRUE(m->metadata.empty());

  // A photo without text from a listed chat is queued all the same, with an empty text.
  Json photo = text_message(1001, 1001, "", 6);
  photo.erase("text");
  photo["photo"] = Json::array({{{"file_id", "AgAD"}, {"width", 90}, {"height", 90}}});
  api_.push(photo);
  auto p = run.next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "6");
  EXPECT_EQ(p->text, "");

  ASSERT_TRUE(gw->send(Context::background(), "1001", "*bold*"));
  auto md = wait_sent(1);
  EXPECT_EQ((*md)["parse_mode"], "MarkdownV2");
  ASSERT_TRUE(gw->send(Context::background(), "1001", "Done. Really."));
  auto refused = wait_sent(2);
  auto plain = wait_sent(3);
  EXPECT_EQ((*refused)["parse_mode"], "MarkdownV2");
  EXPECT_FALSE(plain->contains("parse_mode"));
  EXPECT_EQ((*plain)["text"], "Done. Really.");
  EXPECT_EQ(api_.sent_messages().size(), 3u);

  EXPECT_TRUE(gw->health_check(Context::background()));
  EXPECT_TRUE(gw->send(Context::background(), "*", "x").error().text().starts_with("parse chat id: "));
  EXPECT_TRUE(log_.has({"received message", "text_len=9"}));
  EXPECT_FALSE(log_.has("hello bot"));
  EXPECT_TRUE(run.stop());
}

// A send the platform refuses for good (the bot blocked, a chat that does not exist) says so: it
// is not tried again; a failure of the platform's own (502) may pass and is not such a refusal.
TEST_F(TelegramGatewayTest, ASendRefusedForGoodIsToldApartFromAPassingFailure) {
  auto gw = make();
  for (const auto& [chat, refused_for_good, text] :
       {std::tuple{"666", true, "bot was blocked by the user (403)"}, std::tuple{"404", true, "chat not found (400)"},
        std::tuple{"502", false, "Bad Gateway (502)"}}) {
    Status sent = gw->send(Context::background(), chat, "hello");
    ASSERT_FALSE(sent) << chat;
    EXPECT_EQ(sent.error().is(Errc::kRefused), refused_for_good) << sent.error().text();
    EXPECT_NE(sent.error().text().find(text), std::string::npos) << sent.error().text();
  }
}

// A send the Bot API took whose answer is lost with its connection (one used before): the message
// reached the chat once, and the send fails with its outcome unknown, for the caller to keep.
TEST_F(TelegramGatewayTest, ASendWhoseAnswerIsLostIsNotSentAgainByTheTransfer) {
  testing::AnswerDroppingProxy proxy(api_.server.port());
  TelegramOptions o = options();
  o.api_base = proxy.base_url();
  auto gw = TelegramGateway::create(o, log_.logger(), real_clock());
  ASSERT_TRUE(gw) << gw.error().text();
  ASSERT_TRUE((*gw)->send(Context::background(), "1001", "first"));
  proxy.drop_answer_to("lost-answer");
  Status sent = (*gw)->send(Context::background(), "1001", "lost-answer");
  EXPECT_EQ(proxy.dropped_on_reused(), 1);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(Errc::kOutcomeUnknown)) << sent.error().text();
  EXPECT_EQ(std::ranges::count_if(api_.sent_messages(), [](const Json& m) { return m["text"] == "lost-answer"; }), 1);
}

// Plain text goes only after the Bot API refused the MarkdownV2; a send that ended without its
// answer (the time limit) may have reached the chat and is not sent again here, nor is one refused
// for another reason. A 429 waits for the retry_after it names, then goes once more.
TEST_F(TelegramGatewayTest, PlainTextFollowsOnlyARefusedMarkdown) {
  struct Case {
    std::string text;
    bool delivered;
    std::vector<bool> markdown;  // per call: whether it asked for MarkdownV2
  };
  auto o = options();
  o.call_timeout = std::chrono::seconds(1);
  auto made = TelegramGateway::create(o, log_.logger(), real_clock());
  ASSERT_TRUE(made);
  std::shared_ptr<TelegramGateway> gw = std::move(*made);
  for (const Case& c : {Case{"Done.", true, {true, false}}, Case{"held", false, {true}}, Case{"blocked", false, {true}},
                        Case{"busy", true, {true, true}}}) {
    SCOPED_TRACE(c.text);
    const std::size_t before = api_.sent_messages().size();
    const auto started = std::chrono::steady_clock::now();
    const Status sent = gw->send(Context::background(), "1001", c.text);
    EXPECT_EQ(static_cast<bool>(sent), c.delivered) << (sent ? "" : sent.error().text());
    const auto calls = api_.sent_messages();
    ASSERT_EQ(calls.size() - before, c.markdown.size());
    for (std::size_t i = 0; i < c.markdown.size(); ++i) EXPECT_EQ(calls[before + i].contains("parse_mode"), c.markdown[i]) << i;
    if (c.text == "busy") {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "retry_after kept";
    }
  }
}

TEST_F(TelegramGatewayTest, LongAnswersArriveWholeInPiecesCutBetweenCharacters) {
  auto gw = make();
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "猫";
  text += "end";
  ASSERT_TRUE(gw->send(Context::background(), "1001", text));
  auto sent = api_.sent_messages();
  ASSERT_EQ(sent.size(), 2u);
  const std::string first = sent[0]["text"];
  const std::string second = sent[1]["text"];
  EXPECT_EQ(first.size(), kTelegramMaxChars * 3);  // 4,096 characters of three bytes each
  EXPECT_EQ(first + second, text);
}

TEST_F(TelegramGatewayTest, UnknownSendersGetOneNoticePerChatAndNothingReachesTheAgent) {
  auto gw = make({1001, -500});
  RunningGateway run(gw);
  api_.push(text_message(2002, 2002, "stranger"));
  api_.push(text_message(2002, 2002, "stranger again"));
  api_.push(text_message(-500, 3003, "a stranger in a listed group"));
  api_.push(text_message(-600, 1001, "the owner in an unlisted group"));
  Json anonymous = text_message(-500, 0, "no sender");
  anonymous.erase("from");
  api_.push(anonymous);
  EXPECT_FALSE(run.next(std::chrono::milliseconds(500)));
  auto sent = api_.sent_messages();
  ASSERT_EQ(sent.size(), 3u) << json_dump(Json(sent));
  EXPECT_EQ(sent[0]["chat_id"], 2002);
  EXPECT_FALSE(sent[0].contains("parse_mode"));
  EXPECT_NE(sent[0]["text"].get<std::string>().find("2002"), std::string::npos);
  EXPECT_NE(sent[0]["text"].get<std::string>().find("gateway.telegram.allow_from"), std::string::npos);
  EXPECT_EQ(sent[1]["chat_id"], -500);
  EXPECT_NE(sent[1]["text"].get<std::string>().find("3003"), std::string::npos);
  EXPECT_EQ(sent[2]["chat_id"], -600);
  EXPECT_NE(sent[2]["text"].get<std::string>().find("-600"), std::string::npos);
  EXPECT_TRUE(log_.has({"unauthorized message", "chat_id=2002"}));

  // An empty list admits nobody.
  run.stop();
  auto closed = make({});
  RunningGateway run_closed(closed);
  api_.push(text_message(1001, 1001, "owner, but nobody is listed"));
  EXPECT_FALSE(run_closed.next(kSettle));
}

TEST_F(TelegramGatewayTest, PollingSurvivesFailuresAndMalformedAnswersAndMovesTheOffset) {
  auto gw = make();
  api_.broken = true;
  RunningGateway run(gw);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  api_.broken = false;
  api_.garbage = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  api_.garbage = false;
  api_.push(text_message(1001, 1001, "after the outage"));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "after the outage");
  EXPECT_FALSE(run.next(kSettle));  // delivered once: the offset moved past it
  {
    std::lock_guard lock(api_.mu);
    EXPECT_EQ(api_.offsets.front(), 0);
    EXPECT_EQ(api_.offsets.back(), 101);
  }
  EXPECT_TRUE(log_.has("telegram poll failed"));
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("TEST-telegram-token"), std::string::npos) << line;
}

// A poll the Bot API refuses with a 429 (its call tried once more after the pause named, and
// refused again) is not followed by the next one before retry_after has passed, however short the
// pause after other failures.
TEST_F(TelegramGatewayTest, APollRefusedAsTooManyWaitsItsRetryAfter) {
  {
    std::lock_guard lock(api_.mu);
    api_.rate_limited = 2;
  }
  RunningGateway run(make());
  api_.push(text_message(1001, 1001, "after the pause"));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "after the pause");
  std::vector<std::chrono::steady_clock::time_point> polls;
  {
    std::lock_guard lock(api_.mu);
    polls = api_.polled_at;
  }
  ASSERT_GE(polls.size(), 3u);
  EXPECT_GE(polls[1] - polls[0], std::chrono::seconds(1)) << "the call's second try";
  EXPECT_GE(polls[2] - polls[1], std::chrono::seconds(1)) << "the poll after the refused one";
  EXPECT_TRUE(log_.has({"telegram poll failed", "429"}));
}

// An update whose message the journal cannot write (a full disk) is not confirmed: nothing of it
// reaches the agent, and Telegram gives it again until it is on disk; then it is handed over once.
TEST_F(TelegramGatewayTest, AnUpdateNotOnDiskIsNotConfirmed) {
  testing::FaultyJournal disk(real_clock(), log_.logger());
  disk.fs.fail_write = true;
  RunningGateway run(make(), disk.journal);
  api_.push(text_message(1001, 1001, "keep me"));
  ASSERT_TRUE(zuvo::testing::eventually([&] { return log_.count({"telegram message not on disk"}) >= 2; }))
      << "asked again while the disk refuses it";
  EXPECT_FALSE(run.next(std::chrono::milliseconds(0)));
  {
    std::lock_guard lock(api_.mu);
    EXPECT_LE(api_.confirmed, 100) << "not confirmed";
  }
  disk.fs.fail_write = false;
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "keep me");
  EXPECT_EQ(disk.journal->count(), 1u);
  ASSERT_TRUE(zuvo::testing::eventually([&] {
    std::lock_guard lock(api_.mu);
    return api_.confirmed == 101;
  }));
  EXPECT_FALSE(run.next(kSettle)) << "handed over once";
}

// A stop in the middle of a batch, the agent's queue full: every update of the batch is on disk
// (the journal) before the next poll, so the stop confirms them all; the next start hands them over
// from the journal, in order, and Telegram gives none of them again.
TEST_F(TelegramGatewayTest, AStopConfirmsTheWholeBatchOnceItIsOnDisk) {
  testing::TempDir dir;
  FakeClock clock;
  const auto env = zuvo::testing::test_env(clock, log_.logger());
  auto gw = make();
  for (int i = 0; i < 3; ++i) api_.push(text_message(1001, 1001, fmt::format("question {}", i), 10 + i));
  {
    auto journal = std::make_shared<agent::PendingMessages>(dir.path() / "pending", env);
    agent::InboundQueue inbound(1, log_.logger(), journal);  // room for one: the others wait on disk
    const Context ctx = Context::background().with_cancel();
    std::thread running([&] { (void)gw->start(ctx, inbound); });
    ASSERT_TRUE(zuvo::testing::eventually([&] { return inbound.size() == 1 && journal->count() == 3; }));
    ctx.cancel();
    running.join();
  }
  {
    std::lock_guard lock(api_.mu);
    EXPECT_EQ(api_.confirmed, 103) << "the whole batch confirmed";
  }
  EXPECT_TRUE(log_.has({"telegram updates confirmed at stop", "offset=103"}));

  agent::PendingMessages again(dir.path() / "pending", env);
  std::vector<std::string> kept;
  for (const auto& entry : again.take_over()) kept.push_back(entry.message.text);
  EXPECT_EQ(kept, (std::vector<std::string>{"question 0", "question 1", "question 2"}));
  RunningGateway next_start(make());
  EXPECT_FALSE(next_start.next(kSettle)) << "Telegram gives none of them again";
}

TEST_F(TelegramGatewayTest, TokenRefusedAtConstructionAndNeverShown) {
  auto o = options();
  o.token = "999:wrong-secret-token";
  auto refused = TelegramGateway::create(o, log_.logger(), real_clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "create telegram bot: getMe: Unauthorized (401)");
  EXPECT_EQ(refused.error().text().find("wrong-secret-token"), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace zuvo::gateway
