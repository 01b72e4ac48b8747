/*
 * Checks that a secret is recognized in a text when written raw, JSON-escaped or percent-encoded,
 * and that near misses are not. Each case goes through one helper, which derives the forms of the
 * value and looks for them in the text.
 */
#include "net/secret_forms.h"

#include <string>

#include <gtest/gtest.h>

#include "net/secret_hosts.h"

namespace zuvo::net {
namespace {

// One matching form is enough; a value that yields no forms counts as not found.
bool found(std::string_view value, std::string_view text) {
  for (const SecretForm& form : secret_forms(value, kMinBoundSecret)) {
    if (form_found(form, text)) return true;
  }
  return false;
}

// Values whose shape the common case does not show: backslashes and quotes (a JSON escape may be
// read two ways), no letter or digit at all, a character beyond the BMP.
TEST(SecretFormsTest, OddValuesAreFoundInTheirEscapedFormsAndNearMissesAreNot) {
  struct Case {
    const char* name;
    std::string_view value;
    std::string_view text;
    bool found;
  };
  // The near misses differ by a single character: one drops the escaped backslash before the 9,
  // another ends in "]" instead of ")". The character beyond the BMP is U+1F511, which JSON writes
  // as the surrogate pair d83d dd11, so dd12 is a different character. Hex digits match in either
  // case.
  const Case cases[] = {
      {"backslashes, JSON", R"(q\"/\9z8y7x)", R"({"k":"q\\\"\/\\9z8y7x"})", true},
      {"backslashes, JSON without the slash escaped", R"(q\"/\9z8y7x)", R"({"k":"q\\\"/\\9z8y7x"})", true},
      {"backslashes, raw", R"(q\"/\9z8y7x)", R"(--q\"/\9z8y7x--)", true},
      {"backslashes, one missing", R"(q\"/\9z8y7x)", R"({"k":"q\\\"\/9z8y7x"})", false},
      {"punctuation only, raw", "!@#$%^&*()", "xx!@#$%^&*()yy", true},
      {"punctuation only, percent", "!@#$%^&*()", "k=%21%40%23%24%25%5E%26%2A%28%29", true},
      {"punctuation only, JSON", "!@#$%^&*()", R"x("\u0021@#$%^\u0026*()")x", true},
      {"punctuation only, another last byte", "!@#$%^&*()", "!@#$%^&*(]", false},
      {"beyond the BMP, JSON", "\xF0\x9F\x94\x91-key-ok-1", R"("\ud83d\udd11-key-ok-1")", true},
      {"beyond the BMP, JSON upper hex", "\xF0\x9F\x94\x91-key-ok-1", R"("\uD83D\uDD11-key-ok-1")", true},
      {"beyond the BMP, percent", "\xF0\x9F\x94\x91-key-ok-1", "%F0%9F%94%91-key-ok-1", true},
      {"beyond the BMP, another character", "\xF0\x9F\x94\x91-key-ok-1", R"("\ud83d\udd12-key-ok-1")", false},
      {"a byte that starts no character, percent", "\xFFpass-word-1", "%ffpass-word-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(c.value, c.text), c.found);
  }
}

}  // namespace
}  // namespace zuvo::net
