#include "base/secret_masker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/call_secrets.h"

namespace zuvo {
namespace {

constexpr std::string_view kKey = "sk-envKEY-Alpha7781";

const KnownSecrets& masker_secrets() {
  static const KnownSecrets secrets = [] {
    KnownSecrets s;
    s.add("llm.api_key", std::string(kKey));
    s.add("free.q", "pa\"ss\\w<rd>'9");
    s.add(address_secrets("postgres://pg:Pg-secret-99@db/zuvo", "memory.postgres_url"));
    s.add(address_secrets("ws://qq:1234@127.0.0.1:3001", "gateway.qq.endpoint"));
    s.add("memory.db_password", "sunshine");  // a plain word
    return s;
  }();
  return secrets;
}

// What the model is shown: each of the program's values by its name, in every form its files give
// them, an address's password with the user left in view, a plain word only where it stands as an
// address's password; a password the program does not hold stays.
TEST(SecretMasker, ShowsTheProgramsSecretsByNameInEveryFormAndNothingElse) {
  const SecretMasker masker(masker_secrets(), SecretView::kNames);
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"API_KEY = \"sk-envKEY-Alpha7781\"", "API_KEY = \"[secret:llm.api_key]\""},
      {"url: postgres://pg:Pg-secret-99@db/zuvo", "url: postgres://pg:[secret:memory.postgres_url-password]@db/zuvo"},
      {"redis://:Pg-secret-99@cache:6379/0", "redis://:[secret:memory.postgres_url-password]@cache:6379/0"},
      {"endpoint: ws://qq:1234@127.0.0.1:3001", "endpoint: ws://qq:[secret:gateway.qq.endpoint-password]@127.0.0.1:3001"},
      {"a key as a password: https://x:sk-envKEY-Alpha7781@h", "a key as a password: https://x:[secret:llm.api_key]@h"},
      {"curl -u qq:1234 http://h", "curl -u qq:[secret:gateway.qq.endpoint-password] http://h"},
      // A plain word: in its address forms only.
      {"postgres://pg:sunshine@db", "postgres://pg:[secret:memory.db_password]@db"},
      {"redis://:sunshine@cache", "redis://:[secret:memory.db_password]@cache"},
      {"host=db password=sunshine dbname=z", "host=db password=[secret:memory.db_password] dbname=z"},
      {"DSN=\"host=db PASSWORD='sunshine'\"", "DSN=\"host=db PASSWORD='[secret:memory.db_password]'\""},
      {"sunshine all day, password=sunshines", "sunshine all day, password=sunshines"},
      // The owner's own passwords are not the program's.
      {"mysql://app:appdbpw@db:3306/app redis://:cachepw@redis:6379/0",
       "mysql://app:appdbpw@db:3306/app redis://:cachepw@redis:6379/0"},
      // The escaped forms of the program's JSON and YAML files: one name for all.
      {R"({"api_key": "pa\"ss\\w\u003crd\u003e'9"})", R"({"api_key": "[secret:free.q]"})"},
      {R"(api_key: "pa\"ss\\w<rd>'9")", R"(api_key: "[secret:free.q]")"},
      {R"(api_key: 'pa"ss\w<rd>''9')", R"(api_key: '[secret:free.q]')"},
      {R"(raw: pa"ss\w<rd>'9)", R"(raw: [secret:free.q])"},
      // Percent-escaped, as an address or a form writes it.
      {"GET https://h/v1?key=pa%22ss%5Cw%3Crd%3E%279&x=1", "GET https://h/v1?key=[secret:free.q]&x=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(masker.masked(c.text), c.shown) << c.text;
  ASSERT_NE(masker.forms_of("free.q"), nullptr);
  EXPECT_EQ(masker.forms_of("free.q")->size(), 5u);
  EXPECT_EQ(*masker.forms_of("llm.api_key"), std::vector<std::string>{std::string(kKey)});
  EXPECT_EQ(masker.forms_of("llm.api_key-2"), nullptr);
}

// A distinctive value is hidden in every writing the outbound door finds it in, not only those
// the program's own files give: either hex case, escapes mixed, inside base64 (the encoded texts
// made with Python's base64 module: a Basic credential "x:<key>", a JSON document, the URL-safe
// alphabet). Only the characters the value alone fixes go; a plain word is no more hidden there.
TEST(SecretMasker, ADistinctiveValueIsHiddenInEveryWritingTheDoorFindsItIn) {
  const SecretMasker masker(masker_secrets(), SecretView::kNames);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"k=sk%2denvKEY%2dAlpha7781&x=1", "k=[secret:llm.api_key]&x=1"},
      {R"({"k":"sk\u002denvKEY%2DAlpha7781"})", R"({"k":"[secret:llm.api_key]"})"},
      {"Authorization: Basic eDpzay1lbnZLRVktQWxwaGE3Nzgx", "Authorization: Basic eDp[secret:llm.api_key]"},
      {"auth: eyJ0b2tlbiI6InNrLWVudktFWS1BbHBoYTc3ODEifQ==", "auth: eyJ0b2tlbiI6In[secret:llm.api_key]EifQ=="},
      {"t=YWI_c2stZW52S0VZLUFscGhhNzc4MT4-", "t=YWI_[secret:llm.api_key]T4-"},
      {"Basic cGc6c3Vuc2hpbmU=", "Basic cGc6c3Vuc2hpbmU="},
      {"sk-envKEY-Alpha778 and sk-envKEY%2DAlpha77", "sk-envKEY-Alpha778 and sk-envKEY%2DAlpha77"},
  };
  for (const auto& [text, shown] : cases) {
    const MaskedText m = masker.mask(text);
    EXPECT_EQ(m.text, shown) << text;
    for (const HiddenValue& h : m.hidden) EXPECT_EQ(text.substr(h.raw_pos, h.value.size()), h.value) << text;
  }
  EXPECT_EQ(SecretMasker(masker_secrets(), SecretView::kMasks).masked("Basic eDpzay1lbnZLRVktQWxwaGE3Nzgx"),
            "Basic eDp***REDACTED***");
}

// What the log shows: the same places, as masks.
TEST(SecretMasker, TheLogViewShowsMasks) {
  const SecretMasker masker(masker_secrets(), SecretView::kMasks);
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"API_KEY = \"sk-envKEY-Alpha7781\"", "API_KEY = \"***REDACTED***\""},
      {"url: postgres://pg:Pg-secret-99@db/zuvo", "url: postgres://pg:****@db/zuvo"},
      {"curl -u qq:1234 http://h", "curl -u ***REDACTED*** http://h"},
      {"host=db password=sunshine dbname=z", "host=db password=***REDACTED*** dbname=z"},
      {R"(api_key: 'pa"ss\w<rd>''9')", R"(api_key: '***REDACTED***')"},
  };
  for (const Case& c : cases) EXPECT_EQ(masker.masked(c.text), c.shown) << c.text;
}

// Names are the secrets' own, never made from their values, and held apart: a value keeps the
// name it was first given, a new value at a taken name gets the next free one.
TEST(KnownSecretsNames, EachValueKeepsOneNameAndNoTwoAlike) {
  KnownSecrets s;
  s.add("llm.api_key", "sk-first-0001");
  s.add("llm.api_key", "sk-second-0002");
  s.add("other", "sk-first-0001");
  s.add("weird name/€", "sk-third-0003");
  s.add("", "sk-fourth-0004");
  s.add("llm.api_key", "sk-fifth-0005");
  const std::vector<NamedSecret> want = {{"llm.api_key", "sk-first-0001"},   {"llm.api_key-2", "sk-second-0002"},
                                         {"weird-name----", "sk-third-0003"}, {"secret", "sk-fourth-0004"},
                                         {"llm.api_key-3", "sk-fifth-0005"}};
  EXPECT_EQ(s.values, want);
  const std::vector<SecretPlaceholder> found = find_secret_placeholders("a [secret:llm.api_key-2] b [secret:] [secret:x y] [secret:z]");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "llm.api_key-2");
  EXPECT_EQ(found[0].pos, 2u);
  EXPECT_EQ(found[0].size, secret_placeholder("llm.api_key-2").size());
  EXPECT_EQ(found[1].name, "z");
}

// The record of each hidden value gives the raw bytes back and maps raw offsets.
TEST(SecretMasker, RecordsWhereEachHiddenValueStood) {
  const std::string text = "a sk-envKEY-Alpha7781 b postgres://pg:Pg-secret-99@db c qq:1234";
  for (SecretView view : {SecretView::kNames, SecretView::kMasks}) {
    const MaskedText m = SecretMasker(masker_secrets(), view).mask(text);
    ASSERT_EQ(m.hidden.size(), 3u);
    for (const HiddenValue& h : m.hidden) {
      EXPECT_EQ(text.substr(h.raw_pos, h.value.size()), h.value);
      if (view == SecretView::kNames) {
        EXPECT_EQ(m.text.substr(h.pos, h.size), secret_placeholder(h.name));
      }
    }
    EXPECT_EQ(m.hidden[2].value, view == SecretView::kNames ? "1234" : "qq:1234");
    EXPECT_EQ(m.masked_offset(0), 0u);
    EXPECT_EQ(m.masked_offset(5), 2u);  // inside the key: where its mask starts
    EXPECT_EQ(m.masked_offset(text.size()), m.text.size());
  }
}

// A cut of a masked text is the cut of the text masked whole, wherever the cut falls across a
// secret, and however much text lies beyond it.
TEST(SecretMasker, CutsAreThoseOfTheTextMaskedWhole) {
  const SecretMasker masker(masker_secrets(), SecretView::kNames);
  const std::string filler(300, 'x');
  for (std::size_t at = 280; at < 320; ++at) {
    std::string text = filler + filler + filler;
    text.insert(at, std::string(kKey));
    text.insert(at + 200, "postgres://pg:Pg-secret-99@db ");
    const std::string whole = masker.masked(text);
    for (std::size_t bytes : {std::size_t{0}, std::size_t{290}, std::size_t{300}, std::size_t{305}, std::size_t{2000}}) {
      SCOPED_TRACE(::testing::Message() << "key at " << at << ", " << bytes << " bytes");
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
    return KnownSecrets{.values = {{"llm.api_key", std::string(kKey)}}, .credentials = {}};
  });
  EXPECT_EQ(call_masker(ctx.with_cancel()).masked(std::string(kKey)), "[secret:llm.api_key]");
  EXPECT_EQ(call_secrets(ctx).values.size(), 1u);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace zuvo
