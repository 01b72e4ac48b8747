/*
 * Checks the mapping between enum values and their words on a small sample enum: at compile time,
 * by direct parsing, and through JSON reads. One table feeds both directions, so to_text and
 * parse_enum are held to the same entries. A closed enum refuses a word outside the table, while
 * OpenEnum carries it along as text.
 */
#include "base/enum_text.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zuvo {
namespace {

enum class Light { kRed, kAmber, kGreen };
constexpr EnumText<Light> kLightTexts[] = {{Light::kRed, "red"}, {Light::kAmber, "amber"}, {Light::kGreen, "green"}};
// The argument's value is unused; its type alone selects this table.
constexpr std::span<const EnumText<Light>> enum_texts(Light) { return kLightTexts; }

// Both directions must stay usable in constant expressions, or the build stops here.
static_assert(to_text(Light::kAmber) == "amber");
static_assert(parse_enum<Light>("green") == Light::kGreen);

TEST(EnumText, ParsesOnlyTheExactWordsOfTheTable) {
  struct Case {
    std::string_view text;
    std::optional<Light> want;
  };
  const Case cases[] = {
      {"red", Light::kRed}, {"amber", Light::kAmber}, {"green", Light::kGreen},
      {"Red", std::nullopt}, {" red", std::nullopt}, {"", std::nullopt}, {"blue", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_enum<Light>(c.text), c.want) << c.text;
  // Round trip over the table itself, so an entry added there is covered without a new case.
  for (const EnumText<Light>& entry : kLightTexts) EXPECT_EQ(parse_enum<Light>(to_text(entry.value)), entry.value);
}

TEST(EnumText, OpenEnumKeepsAnUnknownWordVerbatim) {
  struct Case {
    std::string_view text;
    std::optional<Light> known;
  };
  const Case cases[] = {{"red", Light::kRed}, {"violet", std::nullopt}, {"", std::nullopt}, {"RED", std::nullopt}};
  for (const Case& c : cases) {
    const auto v = OpenEnum<Light>::from_text(c.text);
    // For "violet" known() is empty while text() still gives "violet".
    EXPECT_EQ(v.known(), c.known) << c.text;
    EXPECT_EQ(v.text(), c.text);
  }
  const OpenEnum<Light> set = Light::kGreen;
  EXPECT_TRUE(set == Light::kGreen);
  EXPECT_TRUE(set != Light::kRed);
  EXPECT_EQ(set, OpenEnum<Light>::from_text("green"));
  // Neither word has a known value, so the two differ only if the text takes part in the
  // comparison.
  EXPECT_NE(OpenEnum<Light>::from_text("violet"), OpenEnum<Light>::from_text("indigo"));
  EXPECT_EQ(OpenEnum<Light>().text(), "");
}

TEST(EnumText, JsonReadOfAClosedAndAnOpenEnum) {
  const Json j = {{"light", "amber"}, {"other", "violet"}, {"number", 3}};
  Light closed = Light::kRed;
  EXPECT_TRUE(json_read(j, "LIGHT", closed));  // keys match case-insensitively
  EXPECT_EQ(closed, Light::kAmber);
  EXPECT_FALSE(json_read(j, "other", closed));  // an unknown word keeps the value
  EXPECT_FALSE(json_read(j, "number", closed));
  EXPECT_EQ(closed, Light::kAmber);

  OpenEnum<Light> open = Light::kRed;
  EXPECT_TRUE(json_read(j, "other", open));
  EXPECT_EQ(open.text(), "violet");
  // An open enum takes any word, but not a value that is no string.
  EXPECT_FALSE(json_read(j, "number", open));
  EXPECT_EQ(open.text(), "violet");
}

}  // namespace
}  // namespace zuvo
