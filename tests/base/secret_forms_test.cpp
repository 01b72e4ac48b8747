#include "base/secret_forms.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zuvo {
namespace {

bool found(std::string_view value, std::string_view text) {
  for (const SecretForm& form : secret_forms(value)) {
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

// One pass over a text finds what a search for each form finds: anchors sharing their first bytes,
// anchors too short to index, a form at either end of the text, base64 (here the Basic credentials
// of "user:" and the first key, encoded by Python's base64 module), and owners the caller passes over.
TEST(SecretFormsTest, AnIndexOfManySecretsFindsWhatEachFormFinds) {
  const std::string_view values[] = {"sk-0123456789abcdef", "sk-0123456789zzzz", "ab-cd-ef-gh-ij", "Pg-pass-0000"};
  std::vector<std::vector<SecretForm>> forms;
  for (std::string_view v : values) forms.push_back(secret_forms(v));
  FormIndex index;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    for (const SecretForm& f : forms[i]) index.add(f, i);
  }
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::size_t> skipped;
    std::optional<std::size_t> owner;
  };
  const Case cases[] = {
      {"a text shorter than any key", "sk", std::nullopt, std::nullopt},
      {"at the start", "sk-0123456789zzzz and more", std::nullopt, 1},
      {"escaped, at the end", R"({"k":"sk%2D0123456789abcdef)", std::nullopt, 0},
      {"a near miss of both", "sk-0123456789abcdeX sk-0123456789zzz", std::nullopt, std::nullopt},
      {"short runs, escaped", "x=ab%2Dcd-ef-gh-ij", std::nullopt, 2},
      {"a password among passes", "the passes, Pg-pass and Pg\u002dpass-0000.", std::nullopt, 3},
      {"inside Basic credentials", "Authorization: Basic dXNlcjpzay0wMTIzNDU2Nzg5YWJjZGVm", std::nullopt, 0},
      {"the first owner passed over", "sk-0123456789abcdef sk-0123456789zzzz", 0, 1},
      {"the only owner passed over", "sk-0123456789abcdef", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wanted = [&](std::size_t owner) { return owner != c.skipped; };
    EXPECT_EQ(index.find(c.text, wanted), c.owner);
    std::optional<std::size_t> one_by_one;
    for (std::size_t i = 0; i < forms.size() && !one_by_one; ++i) {
      if (wanted(i) && found(values[i], c.text)) one_by_one = i;
    }
    EXPECT_EQ(one_by_one.has_value(), c.owner.has_value());
  }
}

}  // namespace
}  // namespace zuvo
