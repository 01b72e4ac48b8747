/*
 * Tests the tables that tie struct members to JSON keys, where one table drives both writing and
 * reading. Sample records cover the supported member types and the rules for leaving out empty
 * values. Written records are compared with exact text and read back; malformed input then goes
 * through a strict read, which reports the first mismatch, and a lenient one, which mostly keeps
 * defaults. Later tests cover members that are written but not read, and string-keyed maps.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include "base/time_text.h"

namespace zuvo {
namespace {

enum class Mood { kCalm, kBusy };
constexpr EnumText<Mood> kMoodTexts[] = {{Mood::kCalm, "calm"}, {Mood::kBusy, "busy"}};
constexpr std::span<const EnumText<Mood>> enum_texts(Mood) { return kMoodTexts; }

struct Leaf {
  std::string label;
  int64_t weight = 0;
  bool operator==(const Leaf&) const = default;
};

// Holds one member for each kind of value a table can describe. The defaulted comparison lets a
// round trip be checked as a whole, so a new member also needs an entry in kSampleFields, or it
// will be lost on the way.
struct Sample {
  std::string text;
  std::string note;  // left out when empty
  bool flag = false;
  int small = 0;
  int64_t count = 0;
  double ratio = 0;
  std::vector<std::string> tags;     // null when empty
  std::vector<std::string> members;  // [] when empty
  Time at{};
  std::optional<Time> ended;
  Duration took{};
  Mood mood = Mood::kCalm;
  OpenEnum<Mood> open_mood;
  std::vector<Leaf> leaves;          // left out when empty
  std::optional<Leaf> extra;
  bool operator==(const Sample&) const = default;
};

// A weight of 0 is not written; reading gives 0 again because that is the member's default.
constexpr JsonField<Leaf> kLeafFields[] = {
    json_field<&Leaf::label>("label"),
    json_field<&Leaf::weight>("weight", JsonOmit::kWhenEmpty),
};

// The order of the entries is the order of the written keys. An empty optional such as ended or
// extra is left out even without an omit rule, while an empty list such as members is written as
// [].
constexpr JsonField<Sample> kSampleFields[] = {
    json_field<&Sample::text>("text"),
    json_field<&Sample::note>("note", JsonOmit::kWhenEmpty),
    json_field<&Sample::flag>("flag"),
    json_field<&Sample::small>("small"),
    json_field<&Sample::count>("count", JsonOmit::kWhenEmpty),
    json_field<&Sample::ratio>("ratio"),
    json_field<&Sample::tags>("tags", JsonOmit::kNullWhenEmpty),
    json_field<&Sample::members>("members"),
    json_field<&Sample::at>("at"),
    json_field<&Sample::ended>("ended"),
    json_field<&Sample::took>("took"),
    json_field<&Sample::mood>("mood"),
    json_field<&Sample::open_mood>("open_mood"),
    json_nested<&Sample::leaves, kLeafFields>("leaves", JsonOmit::kWhenEmpty),
    json_nested<&Sample::extra, kLeafFields>("extra"),
};

Sample full_sample() {
  Sample s;
  s.text = "héllo <b>";
  s.note = "n";
  s.flag = true;
  s.small = -3;
  // This is 2^53 + 1, which a double cannot hold: passing through one would turn it into
  // 9007199254740992 and break the round trip.
  s.count = 9007199254740993;
  // Exactly representable in binary, so comparing with == is sound.
  s.ratio = 0.25;
  s.tags = {"a", "b"};
  s.members = {"m"};
  s.at = *parse_rfc3339("2026-01-14T10:00:00.5Z");
  s.ended = *parse_rfc3339("2026-01-14T10:00:01Z");
  s.took = std::chrono::milliseconds(1500);
  s.mood = Mood::kBusy;
  // A word outside the table, to show that an open enum survives the trip unchanged.
  s.open_mood = OpenEnum<Mood>::from_text("sleepy");
  s.leaves = {{"x", 1}, {"y", 0}};
  s.extra = Leaf{"z", 2};
  return s;
}

TEST(JsonFields, WriteThenReadGivesTheSameRecord) {
  struct Case {
    const char* name;
    Sample sample;
  };
  const Case cases[] = {{"every field set", full_sample()}, {"every field empty", Sample{}}};
  for (const Case& c : cases) {
    const Json j = json_object(c.sample, kSampleFields);
    // Goes through real text rather than reading the Json value directly, so number formatting and
    // escaping are part of the round trip.
    auto reparsed = json_parse(json_dump(j));
    ASSERT_TRUE(reparsed) << c.name;
    Sample back;
    // Strict mode turns any value the writer produces but the reader does not accept into a
    // failure, instead of a silent default.
    ASSERT_TRUE(read_json_fields(*reparsed, kSampleFields, back, {.mode = JsonRead::kStrict, .where = "s"}))
        << c.name;
    EXPECT_EQ(back, c.sample) << c.name << ": " << json_dump(j);
  }
}

TEST(JsonFields, WrittenFormFollowsTheTable) {
  Sample empty;
  // Shows each omit rule on an empty record: count disappears but small stays as 0, and tags
  // becomes null while members becomes []. A default Time is written as the first instant of year
  // 1.
  EXPECT_EQ(json_dump(json_object(empty, kSampleFields)),
            R"({"text":"","flag":false,"small":0,"ratio":0,"tags":null,"members":[],)"
            R"("at":"0001-01-01T00:00:00Z","took":0,"mood":"calm","open_mood":""})");
  const Sample full = full_sample();
  const Json j = json_object(full, kSampleFields);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "note", "flag", "small", "count", "ratio", "tags", "members", "at",
                                            "ended", "took", "mood", "open_mood", "leaves", "extra"}));
  // Durations are written as whole nanoseconds: 1500 ms becomes 1,500,000,000.
  EXPECT_EQ(j["took"], 1500000000);
  EXPECT_EQ(j["mood"], "busy");
  EXPECT_EQ(j["open_mood"], "sleepy");
  // The second record has weight 0, so only its label is written.
  EXPECT_EQ(json_dump(j["leaves"]), R"([{"label":"x","weight":1},{"label":"y"}])");
}

// A wrong value in a plain field fails only the strict read. A nested record that is no object
// fails both modes, and its message starts at the field's name without the "s: " prefix. Null
// counts as absent in either mode.
TEST(JsonFields, ReadingIsCaseInsensitiveAndWrongTypesKeepTheDefaultOrFailWhenStrict) {
  struct Case {
    const char* name;
    const char* json;
    bool strict_ok;
    const char* strict_error;  // the error text in strict mode
    bool lenient_ok;
  };
  const Case cases[] = {
      {"other capitals", R"({"TEXT": "t", "Count": 4})", true, "", true},
      {"nulls read as absent", R"({"text": null, "leaves": null, "extra": null})", true, "", true},
      {"text of the wrong type", R"({"text": 5})", false, "s: text: unexpected value type", true},
      {"unknown word of a closed enum", R"({"mood": "angry"})", false, "s: mood: unexpected value type", true},
      {"a list of records that is no list", R"({"leaves": {}})", false, "s: leaves: unexpected value type", true},
      {"a record in a list that is no object", R"({"leaves": [1]})", false, "leaves: not an object", false},
      {"a nested record that is no object", R"({"extra": "x"})", false, "extra: not an object", false},
      {"a bad time", R"({"at": "yesterday"})", false, "s: at: unexpected value type", true},
  };
  for (const Case& c : cases) {
    auto j = json_parse(c.json);
    ASSERT_TRUE(j) << c.name;
    Sample strict;
    Status st = read_json_fields(*j, kSampleFields, strict, {.mode = JsonRead::kStrict, .where = "s"});
    EXPECT_EQ(st.has_value(), c.strict_ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().text(), c.strict_error) << c.name;
    }
    Sample lenient;
    // Without options the read is lenient.
    EXPECT_EQ(read_json_fields(*j, kSampleFields, lenient).has_value(), c.lenient_ok) << c.name;
  }
  // One bad field does not stop the others: mood and small keep their defaults, while text is
  // still read. The whole-valued 4.0 is accepted for the integer count.
  auto j = json_parse(R"({"TEXT": "t", "mood": "angry", "small": "x", "count": 4.0})");
  Sample s;
  ASSERT_TRUE(read_json_fields(*j, kSampleFields, s));
  EXPECT_EQ(s.text, "t");
  EXPECT_EQ(s.mood, Mood::kCalm);
  EXPECT_EQ(s.small, 0);
  EXPECT_EQ(s.count, 4);
}

struct Point {
  int x = 0;
  bool operator==(const Point&) const = default;
};
// Point has a writer but no reader, so it suits json_written only. With x = 3 it becomes [3,3].
void to_json(Json& j, const Point& p) { j = Json::array({p.x, p.x}); }

struct View {
  std::string name;
  std::optional<Point> at;
  bool operator==(const View&) const = default;
};

// The omit rule changes what an empty optional does here: at is written as null instead of being
// left out.
constexpr JsonField<View> kViewFields[] = {
    json_field<&View::name>("name"),
    json_written<&View::at>("at", JsonOmit::kNullWhenEmpty),
};

TEST(JsonFields, WrittenOnlyMembersUseTheirOwnFormAndReadingPassesThemOver) {
  EXPECT_EQ(json_dump(json_object(View{"v", Point{3}}, kViewFields)), R"({"name":"v","at":[3,3]})");
  EXPECT_EQ(json_dump(json_object(View{"v", std::nullopt}, kViewFields)), R"({"name":"v","at":null})");
  auto parsed = json_parse(R"({"name":"w","at":[4,4]})");
  ASSERT_TRUE(parsed);
  View back;
  // Even a strict read skips the array under "at" without an error, so the member keeps its empty
  // default.
  ASSERT_TRUE(read_json_fields(*parsed, kViewFields, back, {.mode = JsonRead::kStrict, .where = "v"}));
  EXPECT_EQ(back, (View{"w", std::nullopt}));
}

struct Labelled {
  std::map<std::string, std::string> labels;
  std::map<std::string, double> scores;
  bool operator==(const Labelled&) const = default;
};

constexpr JsonField<Labelled> kLabelledFields[] = {
    json_field<&Labelled::labels>("labels"),
    json_field<&Labelled::scores>("scores", JsonOmit::kWhenEmpty),
};

TEST(JsonFields, MapsAreObjectsInKeyOrderAndWrongEntriesAreLeftOutOrFailWhenStrict) {
  EXPECT_EQ(json_dump(json_object(Labelled{}, kLabelledFields)), R"({"labels":{}})");
  // Inserted as b, a but written as a, b, because std::map iterates in key order.
  const Labelled full{{{"b", "2"}, {"a", "1"}}, {{"x", 0.5}}};
  const Json j = json_object(full, kLabelledFields);
  EXPECT_EQ(json_dump(j), R"({"labels":{"a":"1","b":"2"},"scores":{"x":0.5}})");
  Labelled back;
  ASSERT_TRUE(read_json_fields(j, kLabelledFields, back, {.mode = JsonRead::kStrict, .where = "l"}));
  EXPECT_EQ(back, full);

  // A lenient read drops only the entry that does not fit: from a = "1" and b = 2 it keeps a. The
  // strict error names the entry by its path, "labels.b". Only the field's own key ignores
  // capitals; keys inside the map are data, so "K" stays "K".
  struct Case {
    const char* name;
    const char* json;
    Labelled lenient;          // what a lenient read gives
    const char* strict_error;  // "" when a strict read succeeds
  };
  const Case cases[] = {
      {"an entry of another type", R"({"labels": {"a": "1", "b": 2}})", {{{"a", "1"}}, {}},
       "l: labels.b: unexpected value type"},
      {"a map that is no object", R"({"scores": [1]})", {}, "l: scores: unexpected value type"},
      {"other capitals of the key", R"({"Labels": {"K": "v"}})", {{{"K", "v"}}, {}}, ""},
  };
  for (const Case& c : cases) {
    auto parsed = json_parse(c.json);
    ASSERT_TRUE(parsed) << c.name;
    Labelled lenient;
    ASSERT_TRUE(read_json_fields(*parsed, kLabelledFields, lenient)) << c.name;
    EXPECT_EQ(lenient, c.lenient) << c.name;
    Labelled strict;
    Status st = read_json_fields(*parsed, kLabelledFields, strict, {.mode = JsonRead::kStrict, .where = "l"});
    // Success is turned into an empty string, so one comparison covers both the result and the
    // error text.
    EXPECT_EQ(st ? std::string() : st.error().text(), c.strict_error) << c.name;
  }
}

}  // namespace
}  // namespace zuvo
