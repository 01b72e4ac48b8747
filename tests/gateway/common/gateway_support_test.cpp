#include "gateway/common/gateway_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secret_equal.h"

namespace zuvo::gateway {
namespace {

using std::chrono::milliseconds;

// HMAC-SHA256 test cases 1 and 2 of RFC 4231, their digests written in Base64.
TEST(GatewaySupportTest, HmacSha256Base64KnownAnswers) {
  struct Case {
    std::string key;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "sDRMYdjbOFNcqK/OrwvxK4gdwgDJgz2nJuk3bC4yz/c="},
      {"Jefe", "what do ya want for nothing?", "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM="},
  };
  for (const Case& c : cases) EXPECT_EQ(hmac_sha256_base64(c.key, c.message), c.want) << c.message;

  EXPECT_TRUE(constant_time_equal("W9zBRr9g", "W9zBRr9g"));
  EXPECT_FALSE(constant_time_equal("W9zBRr9g", "W9zBRr9h"));
  EXPECT_FALSE(constant_time_equal("W9zBRr9g", "W9zBRr9"));
}

// Retry-After as HTTP defines it (delta seconds or an HTTP date: RFC 9110's examples "120" and
// "Fri, 31 Dec 1999 23:59:59 GMT"), Slack's "Retry-After: 30", and Discord's 429 body member
// retry_after in seconds with fractions (its documented 64.57 is more than a minute).
TEST(GatewaySupportTest, RateLimitPauses) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(946684799 - 30));  // 23:59:29
  struct Case {
    const char* name;
    std::string header;
    std::optional<double> body_seconds;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"delta seconds", "30", std::nullopt, milliseconds(30000)},
      {"delta seconds with blanks", " 2 ", std::nullopt, milliseconds(2000)},
      {"fractions", "0.5", std::nullopt, milliseconds(500)},
      {"longer than a minute", "120", std::nullopt, std::nullopt},
      {"an HTTP date", "Fri, 31 Dec 1999 23:59:59 GMT", std::nullopt, milliseconds(30000)},
      {"a date gone by", "Fri, 31 Dec 1999 23:00:00 GMT", std::nullopt, milliseconds(0)},
      {"the header before the body", "1", 9.0, milliseconds(1000)},
      {"the body without a header", "", 1.337, milliseconds(1337)},
      {"the body longer than a minute", "", 64.57, std::nullopt},
      {"neither", "", std::nullopt, milliseconds(1000)},
      {"a header nobody reads", "soon", std::nullopt, milliseconds(1000)},
  };
  for (const Case& c : cases) EXPECT_EQ(rate_limit_pause(c.header, c.body_seconds, now), c.want) << c.name;
}

// Telegram takes at most 4,096 characters a message, Discord 2,000: counted in characters, never
// cutting one.
TEST(GatewaySupportTest, SplitTextCutsBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 4096, {""}},
      {std::string(4096, 'a'), 4096, {std::string(4096, 'a')}},
      {std::string(4097, 'a'), 4096, {std::string(4096, 'a'), "a"}},
      {"éééé", 3, {"ééé", "é"}},
      {"你好世界", 3, {"你好世", "界"}},
      {"ab", 0, {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_text(c.text, c.max), c.want) << c.text.substr(0, 16);
}

// A long answer goes piece by piece up to the first failure. A refusal for now at the first piece
// leaves nothing in the chat and says so (Errc::kUnavailable); at a later one the chat holds the
// pieces before it, so the error no longer says the answer was surely not taken. A refusal for good
// and an unconfirmed send keep their code wherever they come.
TEST(GatewaySupportTest, SendInPiecesSaysWhetherThePiecesBeforeAFailureReachedTheChat) {
  struct Case {
    const char* name;
    std::size_t failing_piece;  // 1-based
    Errc failure;
    std::size_t sent;
    Errc code;
    bool surely_not_taken;
  };
  const Case cases[] = {
      {"first piece rate-limited", 1, Errc::kUnavailable, 0, Errc::kUnavailable, true},
      {"second piece rate-limited", 2, Errc::kUnavailable, 1, Errc::kGeneric, false},
      {"third piece rate-limited", 3, Errc::kUnavailable, 2, Errc::kGeneric, false},
      {"second piece refused for good", 2, Errc::kRefused, 1, Errc::kRefused, false},
      {"second piece unconfirmed", 2, Errc::kTimeout, 1, Errc::kTimeout, false},
      {"none fails", 9, Errc::kGeneric, 3, Errc::kGeneric, false},
  };
  const std::string text = std::string(10, 'a') + std::string(10, 'b') + std::string(5, 'c');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sent;
    const Status st = send_in_pieces(text, 10, [&](const std::string& piece) -> Status {
      if (sent.size() + 1 == c.failing_piece) return fail("sendMessage: Too Many Requests (429)", c.failure);
      sent.push_back(piece);
      return ok();
    });
    EXPECT_EQ(sent.size(), c.sent);
    if (c.sent == 3) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), c.code) << st.error().text();
    EXPECT_EQ(st.error().is(Errc::kUnavailable), c.surely_not_taken) << st.error().text();
    EXPECT_TRUE(st.error().text().find("Too Many Requests") != std::string::npos) << st.error().text();
  }
}

TEST(GatewaySupportTest, ScrubSecretsReplacesEachSecretAndKeyShapedRuns) {
  EXPECT_EQ(scrub_secrets("POST https://api.telegram.org/bot123456:ABC-DEF/getMe: refused", {"123456:ABC-DEF", ""}),
            "POST https://api.telegram.org/bot***/getMe: refused");
  const std::string scrubbed = scrub_secrets("Authorization: Bearer xoxb-1234-5678-abcdefghijkl", {});
  EXPECT_EQ(scrubbed.find("xoxb-1234-5678-abcdefghijkl"), std::string::npos) << scrubbed;
  const Error e = scrub_error(Error("dial wss://h/?ticket=t-secret failed", Errc::kIo), {"t-secret"});
  EXPECT_EQ(e.text(), "dial wss://h/?ticket=*** failed");
  EXPECT_EQ(e.code(), Errc::kIo);
}

// A OneBot v11 message event as its documentation gives it, read member by member the strict way.
TEST(GatewaySupportTest, ReadStrictKeepsTypesOrNamesTheKey) {
  const Json event = *json_parse(
      R"({"post_type":"message","message_id":1234,"user_id":10001000,"raw_message":"hi","anonymous":null,)"
      R"("font":"12","big":18446744073709551615,"self":true})");
  std::string text;
  int64_t number = 0;
  bool flag = false;
  EXPECT_TRUE(read_strict(event, "raw_message", text));
  EXPECT_EQ(text, "hi");
  EXPECT_TRUE(read_strict(event, "user_id", number));
  EXPECT_EQ(number, 10001000);
  EXPECT_TRUE(read_strict(event, "self", flag));
  EXPECT_TRUE(flag);
  // Absent and null leave the value alone.
  EXPECT_TRUE(read_strict(event, "anonymous", text));
  EXPECT_TRUE(read_strict(event, "group_id", number));
  EXPECT_EQ(text, "hi");
  EXPECT_EQ(number, 10001000);

  struct Case {
    Status got;
    std::string want;
  };
  const Case refusals[] = {
      {read_strict(event, "font", number), "json: cannot unmarshal string into field font of type int64"},
      {read_strict(event, "big", number), "json: cannot unmarshal number into field big of type int64"},
      {read_strict(event, "message_id", text), "json: cannot unmarshal number into field message_id of type string"},
      {read_strict(event, "post_type", flag), "json: cannot unmarshal string into field post_type of type bool"},
  };
  for (const Case& c : refusals) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().text(), c.want);
    EXPECT_EQ(c.got.error().code(), Errc::kCorrupt);
  }
}

TEST(GatewaySupportTest, BackoffDoublesUpToItsCeilingAndStartsOverAfterAReset) {
  Backoff backoff(milliseconds(1000), milliseconds(5000));
  std::vector<milliseconds> got;
  for (int i = 0; i < 5; ++i) got.push_back(backoff.next());
  EXPECT_EQ(got, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                            milliseconds(5000), milliseconds(5000)}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), milliseconds(1000));
}

}  // namespace
}  // namespace zuvo::gateway
