/*
 * Pins down the exact text the JSON writer produces and how forgiving the parser and the field
 * reader are. The writing tests cover key order, indentation, escaping, number formats and broken
 * UTF-8. The parsing tests cover errors, repaired text and the nesting limit. The reading test
 * shows that json_read reports a mismatch by returning false and leaves the caller's variable
 * untouched.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace zuvo {
namespace {

TEST(JsonDump, KeepsKeyOrderAndIndentsLikeStateFiles) {
  Json v;
  // The keys are deliberately out of alphabetical order, so a writer that sorted them would fail.
  v["zeta"] = 1;
  v["alpha"] = Json::array();
  v["mid"] = Json::object();
  v["list"] = {1, 2};
  EXPECT_EQ(json_dump(v), R"({"zeta":1,"alpha":[],"mid":{},"list":[1,2]})");
  // Empty arrays and objects stay on one line even in the indented form.
  EXPECT_EQ(json_dump_pretty(v), "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": {},\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonDump, InvalidUtf8BecomesReplacementCharacterWithoutThrowing) {
  const std::string cut = std::string("\xe4\xbd\xa0\xe5\xa5", 5);  // "你" + half of "好"
  Json v = {{"text", cut}};
  EXPECT_EQ(json_dump(v), "{\"text\":\"\xe4\xbd\xa0\\ufffd\\ufffd\"}");
  Json bad_key;
  bad_key[std::string("k\xff")] = true;
  EXPECT_EQ(json_dump(bad_key), "{\"k\\ufffd\":true}");
}

TEST(JsonDump, EscapesLikeTheOriginalEncoder) {
  struct Case {
    std::string in;
    std::string html;
    std::string plain;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")", R"("<a href=\"x\">&</a>")"},
      {"line\nbreak\ttab\\", R"("line\nbreak\ttab\\")", R"("line\nbreak\ttab\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"\xe2\x80\xa8", R"("\u2028")", R"("\u2028")"},
      {"中文 ok", "\"中文 ok\"", "\"中文 ok\""},
  };
  for (const auto& c : cases) {
    // HTML escaping is the default and touches only <, > and &. Control characters and U+2028 are
    // escaped either way, and other non-ASCII text is written as it is.
    EXPECT_EQ(json_dump(Json(c.in)), c.html) << c.in;
    EXPECT_EQ(json_dump(Json(c.in), {.escape_html = false}), c.plain) << c.in;
  }
}

// The cases sit on both sides of the switch to exponent form: 0.000001 is written out, while 1e-7
// and 1e21 use an exponent.
TEST(JsonDump, FloatsPrintTheShortestTextWithoutWholeFractions) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{50.0, "50"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
               {123456789.0, "123456789"}, {0.000001, "0.000001"}, {0.0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(json_dump(Json(c.in)), c.out) << c.in;
}

TEST(JsonParse, ReportsErrorsAndRepairsInvalidUtf8) {
  EXPECT_FALSE(json_parse("{\"a\":"));
  EXPECT_FALSE(json_parse(""));
  auto ok = json_parse("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(ok);
  // The bad byte becomes U+FFFD as raw UTF-8 in the parsed string; the parse itself still
  // succeeds.
  EXPECT_EQ((*ok)["a"], "x\xef\xbf\xbd");
}

TEST(JsonParse, RefusesNestingDeeperThanTheBound) {
  // Found by fuzzing: 50,000 nested brackets parsed, and writing the value then overflowed the stack.
  const auto nested = [](int depth, char open, char close) {
    // Depth 2 gives [[]] for brackets and {"k":{"k":null}} for braces, where the null fills the
    // innermost object.
    std::string text;
    for (int i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    text += open == '{' ? "null" : "";
    text.append(static_cast<std::size_t>(depth), close);
    return text;
  };
  struct Case {
    int depth;
    char open, close;
    bool ok;
  };
  // Tests both sides of the limit, for arrays and objects alike: kJsonMaxDepth levels are accepted
  // and one more is refused.
  for (const Case& c : std::vector<Case>{{kJsonMaxDepth, '[', ']', true},
                                         {kJsonMaxDepth, '{', '}', true},
                                         {kJsonMaxDepth + 1, '[', ']', false},
                                         {kJsonMaxDepth + 1, '{', '}', false},
                                         {200000, '[', ']', false}}) {
    const auto parsed = json_parse(nested(c.depth, c.open, c.close));
    ASSERT_EQ(parsed.has_value(), c.ok) << c.depth << c.open;
    if (c.ok) {
      // Writing the deepest accepted value shows that the writer copes with whatever the parser
      // lets through.
      EXPECT_EQ(json_dump(*parsed), nested(c.depth, c.open, c.close));
    } else {
      // The expected text spells the bound out, so it has to move together with kJsonMaxDepth.
      EXPECT_NE(parsed.error().text().find("nested deeper than 1000"), std::string::npos);
    }
  }
}

TEST(JsonRead, MatchesKeysCaseInsensitivelyAndKeepsDefaultsOnMismatch) {
  auto v = json_parse(R"({"Name":"zuvo","COUNT":3,"ratio":0.5,"on":true,"tags":["a","b"],"nothing":null,
                         "whole":50.0,"when":"2026-01-15T10:00:00Z","elapsed":1500000000})");
  ASSERT_TRUE(v);
  std::string name;
  int count = 0;
  double ratio = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::string nothing = "default";
  int64_t whole = 0;
  Time when{};
  Duration elapsed{};
  EXPECT_TRUE(json_read(*v, "name", name));
  EXPECT_TRUE(json_read(*v, "count", count));
  EXPECT_TRUE(json_read(*v, "ratio", ratio));
  EXPECT_TRUE(json_read(*v, "on", on));
  EXPECT_TRUE(json_read(*v, "tags", tags));
  // A null counts as absent: the read returns false and the default stays.
  EXPECT_FALSE(json_read(*v, "nothing", nothing));
  // 50.0 fits an integer because it has no fractional part.
  EXPECT_TRUE(json_read(*v, "whole", whole));
  EXPECT_TRUE(json_read(*v, "when", when));
  EXPECT_TRUE(json_read(*v, "elapsed", elapsed));
  EXPECT_EQ(name, "zuvo");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(ratio, 0.5);
  EXPECT_TRUE(on);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(nothing, "default");
  EXPECT_EQ(whole, 50);
  EXPECT_EQ(when, std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + std::chrono::hours{10});
  // The number is read as nanoseconds, so 1,500,000,000 is 1500 ms.
  EXPECT_EQ(elapsed, std::chrono::milliseconds(1500));

  int wrong_type = 7;
  EXPECT_FALSE(json_read(*v, "name", wrong_type));
  EXPECT_EQ(wrong_type, 7);
}

// By default an empty list is written as null; passing false as the second argument gives [].
TEST(JsonLists, NilAndEmptyAreDistinct) {
  EXPECT_EQ(json_dump(json_string_list({})), "null");
  EXPECT_EQ(json_dump(json_string_list({}, false)), "[]");
  EXPECT_EQ(json_dump(json_string_list({"x"})), R"(["x"])");
}

}  // namespace
}  // namespace zuvo
