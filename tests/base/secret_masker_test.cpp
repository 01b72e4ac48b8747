#include "base/secret_masker.h"

#include <gtest/gtest.h>

#include <string>

#include "base/call_secrets.h"

namespace zuvo {
namespace {

constexpr std::string_view kKey = "sk-envKEY-Alpha7781";

const KnownSecrets& masker_secrets() {
  static const KnownSecrets secrets = [] {
    KnownSecrets s{.values = {std::string(kKey), "pa\"ss\\w<rd>'9"}, .credentials = {}};
    s.add(address_secrets("postgres://pg:Pg-secret-99@db/zuvo ws://qq:1234@127.0.0.1:3001"));
    return s;
  }();
  return secrets;
}

// What is hidden: the program's own values in every form its files give them, and an address's
// password with the user left in view; a password the program does not hold stays.
TEST(SecretMasker, HidesTheProgramsSecretsInEveryFormAndNothingElse) {
  const SecretMasker masker(masker_secrets());
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"API_KEY = \"sk-envKEY-Alpha7781\"", "API_KEY = \"***REDACTED***\""},
      {"url: postgres://pg:Pg-secret-99@db/zuvo", "url: postgres://pg:****@db/zuvo"},
      {"redis://:Pg-secret-99@cache:6379/0", "redis://:****@cache:6379/0"},
      {"endpoint: ws://qq:1234@127.0.0.1:3001", "endpoint: ws://qq:****@127.0.0.1:3001"},
      {"a key as a password: https://x:sk-envKEY-Alpha7781@h", "a key as a password: https://x:****@h"},
      {"curl -u qq:1234 http://h", "curl -u ***REDACTED*** http://h"},
      // The owner's own passwords are not the program's.
      {"mysql://app:appdbpw@db:3306/app redis://:cachepw@redis:6379/0",
       "mysql://app:appdbpw@db:3306/app redis://:cachepw@redis:6379/0"},
      // The escaped forms of the program's JSON and YAML files.
      {R"({"api_key": "pa\"ss\\w\u003crd\u003e'9"})", R"({"api_key": "***REDACTED***"})"},
      {R"(api_key: "pa\"ss\\w<rd>'9")", R"(api_key: "***REDACTED***")"},
      {R"(api_key: 'pa"ss\w<rd>''9')", R"(api_key: '***REDACTED***')"},
      {R"(raw: pa"ss\w<rd>'9)", R"(raw: ***REDACTED***)"},
  };
  for (const Case& c : cases) EXPECT_EQ(masker.masked(c.text), c.shown) << c.text;
}

// The record of each hidden value gives the raw bytes back and maps raw offsets.
TEST(SecretMasker, RecordsWhereEachHiddenValueStood) {
  const SecretMasker masker(masker_secrets());
  const std::string text = "a sk-envKEY-Alpha7781 b postgres://pg:Pg-secret-99@db c";
  const MaskedText m = masker.mask(text);
  ASSERT_EQ(m.hidden.size(), 2u);
  for (const HiddenValue& h : m.hidden) {
    EXPECT_EQ(text.substr(h.raw_pos, h.value.size()), h.value);
    EXPECT_EQ(m.text.substr(h.pos, h.size), h.size == 4 ? "****" : "***REDACTED***");
  }
  EXPECT_EQ(m.masked_offset(0), 0u);
  EXPECT_EQ(m.masked_offset(5), 2u);  // inside the key: where its mask starts
  EXPECT_EQ(m.masked_offset(text.size()), m.text.size());
}

// A cut of a masked text is the cut of the text masked whole, wherever the cut falls across a
// secret, and however much text lies beyond it.
TEST(SecretMasker, CutsAreThoseOfTheTextMaskedWhole) {
  const SecretMasker masker(masker_secrets());
  const std::string filler(300, 'x');
  for (std::size_t at = 280; at < 320; ++at) {
    std::string text = filler + filler + filler;
    text.insert(at, std::string(kKey));
    text.insert(at + 200, "postgres://pg:Pg-secret-99@db ");
    const std::string whole = masker.masked(text);
    for (std::size_t bytes : {std::size_t{0}, std::size_t{290}, std::size_t{300}, std::size_t{305}, std::size_t{2000}}) {
      SCOPED_TRACE(testing::Message() << "key at " << at << ", " << bytes << " bytes");
      EXPECT_EQ(masker.masked_head(text, bytes), whole.substr(0, bytes));
      EXPECT_EQ(masker.masked_tail(text, bytes), whole.substr(whole.size() - std::min(whole.size(), bytes)));
    }
  }
  // Without secrets: plain cuts.
  EXPECT_EQ(SecretMasker().masked_head("abcdef", 2), "ab");
  EXPECT_EQ(SecretMasker().masked_tail("abcdef", 2), "ef");
}

// A call's context carries where the secrets are gathered; each ask gathers anew.
TEST(CallSecrets, TheContextCarriesTheGathererOfTheCall) {
  EXPECT_TRUE(call_masker(Context::background()).empty());
  int asked = 0;
  const Context ctx = with_call_secrets(Context::background(), [&asked] {
    ++asked;
    return KnownSecrets{.values = {std::string(kKey)}, .credentials = {}};
  });
  EXPECT_EQ(call_masker(ctx.with_cancel()).masked(std::string(kKey)), "***REDACTED***");
  EXPECT_EQ(call_secrets(ctx).values.size(), 1u);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace zuvo
