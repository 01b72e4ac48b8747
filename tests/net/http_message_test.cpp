/*
 * Pins down the HTTP message types without a server: header storage, query and path decoding, date
 * parsing and formatting, and the ready-made responses. Each test feeds literal text to one helper
 * and compares the result with literal text, so the expected strings define the accepted wire
 * format. Malformed escapes are kept as they came, while impossible dates are refused.
 */
#include "net/http_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zuvo::net {
namespace {

TEST(HttpMessageTest, HeadersIgnoreCaseAndKeepOrder) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.set("Content-Type", "text/plain");
  // With duplicates, value() gives the first one added; both cookies still count towards the three
  // entries.
  EXPECT_EQ(h.value("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.entries().size(), 3u);
  // Unlike add(), set() replaces the entry whatever its case, so the size stays 3.
  h.set("content-type", "application/json");
  EXPECT_EQ(h.value("Content-Type"), "application/json");
  EXPECT_EQ(h.entries().size(), 3u);
  h.remove("SET-cookie");
  EXPECT_FALSE(h.has("Set-Cookie"));
  EXPECT_EQ(h.value("X-Missing"), "");
}

TEST(HttpMessageTest, QueryParameters) {
  Request r;
  // Traced: %2D becomes "-", "+" and %20 both become a space, the first dup wins, and %zz stays
  // because it is not hex.
  r.query = "chat_id=c-zuvo%2Ddefault&q=a+b%20c&flag&empty=&dup=1&dup=2&bad=%zz";
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  // A bare "flag" gives an empty string; only an absent name gives nullopt.
  const Case cases[] = {
      {"chat_id", "c-zuvo-default"}, {"q", "a b c"}, {"flag", ""}, {"empty", ""},
      {"dup", "1"},                  {"bad", "%zz"}, {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(r.query_param(c.name), c.value) << c.name;
}

TEST(HttpMessageTest, PathDecodingKeepsPlus) {
  // In a path "+" is literal, and the three escaped bytes form one UTF-8 character.
  EXPECT_EQ(percent_decode_path("/a%20b/c+d/%E4%B8%AD"), "/a b/c+d/中");
  EXPECT_EQ(percent_decode_path("/trailing%2"), "/trailing%2");
  auto [path, query] = split_target("/x/y?z=1?2");
  EXPECT_EQ(path, "/x/y");
  EXPECT_EQ(query, "z=1?2");
}

TEST(HttpMessageTest, HttpDatesRoundTripAndOldForms) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  EXPECT_EQ(format_http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto parsed = parse_http_date(s);
    ASSERT_TRUE(parsed) << s;
    EXPECT_EQ(*parsed, t) << s;
  }
  EXPECT_FALSE(parse_http_date("06/11/1994"));
  // Far years are read without overflow; impossible dates are refused.
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  EXPECT_EQ(parse_http_date("Fri, 31 Dec 9999 23:59:59 GMT"),
            std::chrono::sys_seconds(sys_days(9999y / 12 / 31)) + 23h + 59min + 59s);
  EXPECT_EQ(parse_http_date("Sat, 01 Jan 1600 00:00:00 GMT"), std::chrono::sys_seconds(sys_days(1600y / 1 / 1)));
  // One bad field each: a day February lacks, a five-digit year, hour 25.
  for (const char* s : {"Sun, 31 Feb 2021 08:49:37 GMT", "Sun, 06 Nov 99999 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"})
    EXPECT_FALSE(parse_http_date(s)) << s;
  // Every date that is read formats back to itself, far years included (found by fuzzing: the
  // far ones overflowed on the way to the nanosecond clock).
  for (const char* s : {"Fri, 31 Dec 9999 23:59:59 GMT", "Mon, 01 Jan 0001 00:00:00 GMT", "Sat, 01 Jan 0000 00:00:00 GMT",
                        "Sat, 01 Jan 1600 00:00:00 GMT", "Wed, 31 Dec 1969 23:59:59 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"}) {
    auto parsed = parse_http_date(s);
    ASSERT_TRUE(parsed) << s;
    // 31 Dec 1969 23:59:59 is -1 second from the epoch, so formatting has to cope with negative
    // counts.
    EXPECT_EQ(format_http_date(*parsed), s);
  }
}

TEST(HttpMessageTest, ResponseHelpers) {
  Response e = Response::error(405, "method not allowed");
  EXPECT_EQ(e.status, 405);
  EXPECT_EQ(e.body, "method not allowed\n");
  EXPECT_EQ(e.headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(e.headers.value("X-Content-Type-Options"), "nosniff");

  Response j = Response::json(nlohmann::ordered_json{{"b", "<x>"}, {"a", 1}});
  EXPECT_EQ(j.headers.value("Content-Type"), "application/json; charset=utf-8");
  // Keys keep their insertion order, and angle brackets are escaped so the text cannot open an
  // HTML tag.
  EXPECT_EQ(j.body, "{\"b\":\"\\u003cx\\u003e\",\"a\":1}\n");

  Response s = Response::event_stream([](ResponseWriter&) {});
  EXPECT_EQ(s.headers.value("Content-Type"), "text/event-stream");
  EXPECT_TRUE(static_cast<bool>(s.producer));
}

}  // namespace
}  // namespace zuvo::net
