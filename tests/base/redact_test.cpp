#include "base/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace zuvo {
namespace {

TEST(RedactSecrets, KeyShapedTextIsReplaced) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"invalid key sk-abc123def456 given", "invalid key [redacted] given"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer [redacted]"},
      {"Authorization: Basic dXNlcjpwYXNz==, next", "Authorization: Basic [redacted], next"},
      {"Authorization: s3cr3t", "Authorization: [redacted]"},
      {"GET /send?access_token=abc.def&x=1", "GET /send?access_token=[redacted]&x=1"},
      {R"({"access_token":"abc def"})", R"({"access_token":"[redacted]"})"},
      {"password=hunter2 rejected", "password=[redacted] rejected"},
      {R"({"api_key": "plainsecret"})", R"({"api_key": "[redacted]"})"},
      {"token=xoxb-1234-5678-abcd", "token=[redacted]"},
      {"id 4f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c end", "id [redacted] end"},
      // Ordinary words, numbers and short ids stay readable.
      {"rate limit exceeded: retry in 20s (max_tokens 4096)", "rate limit exceeded: retry in 20s (max_tokens 4096)"},
      {"model gpt-4o-mini not found", "model gpt-4o-mini not found"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_secrets(c.in), c.want);
  }
}

TEST(RedactSecrets, ErrorTextsAroundTokenWordsStayReadable) {
  // Texts of real failures: a word after "…token: " is the next part of the message, not a value.
  const std::string cases[] = {
      "dingtalk get token: Post https://api.dingtalk.com/v1.0/oauth2/accessToken: lookup api.dingtalk.com: no such host",
      "dingtalk initial token: connection refused",
      "token refresh failed: timeout",
      "feishu tenant token: code=99991663 msg=app not found",
      "invalid Authorization header",
      "telegram health check: getMe: Unauthorized (401)",
      "basic auth is not supported",
  };
  for (const std::string& text : cases) EXPECT_EQ(redact_secrets(text), text);
}

TEST(QuoteOutsideBody, KeepsAShortRedactedPrefixWithTheFullSize) {
  EXPECT_EQ(quote_outside_body("short"), "short");
  const std::string big = "bad key sk-0123456789abcdefghij " + std::string(100000, 'y');
  const std::string quoted = quote_outside_body(big, 64);
  EXPECT_TRUE(quoted.starts_with("bad key [redacted] yyy")) << quoted;
  EXPECT_TRUE(quoted.ends_with("… (100032 bytes)")) << quoted;
  EXPECT_LT(quoted.size(), 100u);
  // A key crossing the cut is still recognised.
  EXPECT_EQ(quote_outside_body("ab sk-0123456789abcdef", 8), "ab [reda… (22 bytes)");
  // A cut never splits a character: "é" is two bytes.
  EXPECT_EQ(quote_outside_body("aé", 2), "a… (3 bytes)");
  // Only the start of a body kept: the quote is marked cut and gives the whole size.
  EXPECT_EQ(quote_outside_body("short", 64, 5000), "short… (5000 bytes)");
  EXPECT_EQ(quote_outside_body("abcdef", 4, 9000), "abcd… (9000 bytes)");
  EXPECT_EQ(quote_outside_body("abcdef", 4, 2), "abcd… (6 bytes)");
}

}  // namespace
}  // namespace zuvo

namespace zuvo {
namespace {

TEST(ReplaceSecretValues, EveryOccurrenceOfAConfiguredValueGoes) {
  KnownSecrets secrets;
  for (std::string value : {"plainpassword1", "plainpassword12345", "short", ""}) secrets.add("k", value);
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"ZUVO_LLM_API_KEY=plainpassword12345\nX=plainpassword1", "ZUVO_LLM_API_KEY=***REDACTED***\nX=***REDACTED***"},
      {"plainpassword1plainpassword1", "***REDACTED******REDACTED***"},
      {"a short word stays", "a short word stays"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_secret_values(c.text, secrets), c.shown) << c.text;
}

// Only a distinctive value is searched for on its own: a plain word, a number or a short phrase
// would be erased from ordinary text.
TEST(ReplaceSecretValues, OnlyDistinctiveValuesAreSearchedForOnTheirOwn) {
  struct Case {
    std::string value;
    bool distinctive;
  } cases[] = {
      {"password", false},                      // a word
      {"Password", false},                      // a word, capitalised
      {"sunshine", false},
      {"12345678", false},                      // a number
      {"open sesame", false},                   // a phrase: white space is no kind of its own
      {"!!!!!!!!", false},                      // symbols alone
      {"hunter2", false},                       // mixed, but under 8 bytes
      {"hunter22", true},                       // letters and digits
      {"password1", true},
      {"pass-word", true},                      // letters and a symbol
      {"1234-5678", true},                      // digits and a symbol
      {"Pg-secret-99", true},
      {"correcthorsebatterystaple", true},      // 24 bytes or more: whatever it is made of
      {"sk-live-0123456789abcdef", true},
      {"密码密码密码密码", true},               // 24 bytes of letters of another script
      {"密码123", true},                        // 9 bytes: letters and digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_distinctive_secret(c.value), c.distinctive) << c.value;
    const std::string text = "x " + c.value + " y";
    const std::string shown = replace_secret_values(text, {.values = {{"k", c.value}}, .credentials = {}});
    EXPECT_EQ(shown, c.distinctive ? "x ***REDACTED*** y" : text) << c.value;
  }
}

// The credentials of an address go whatever their length: "user:password" where it stands whole,
// and the password where it sits between ":" and "@". A common word as the password leaves
// ordinary text alone.
TEST(ReplaceSecretValues, AddressCredentialsGoWhateverTheirLength) {
  const KnownSecrets secrets = address_secrets("ws://qq:1234@127.0.0.1:3001 http://u:the@h https://bob:password@db");
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"qq:1234", "***REDACTED***"},
      {"endpoint=qq:1234@10.0.0.1", "endpoint=***REDACTED***@10.0.0.1"},
      {"-u u:the ok", "-u ***REDACTED*** ok"},
      {"bob:password", "***REDACTED***"},
      {":1234@", ":***REDACTED***@"},
      {"host=db password=password user=u", "host=db password=***REDACTED*** user=u"},
      {"DSN='password=password'", "DSN='password=***REDACTED***'"},
      {"password=passwords", "password=passwords"},
      {"the password is password", "the password is password"},  // the word alone stays
      {"if (password == \"1234\") the end", "if (password == \"1234\") the end"},
      {"menu:the theory", "menu:the theory"},       // not a whole user:password
      {"u:theory qq:12345", "u:theory qq:12345"},   // longer values
      {"a.qq:1234", "a.qq:1234"},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_secret_values(c.text, secrets), c.shown) << c.text;
}

TEST(AddressSecrets, PasswordsOfAddressesAndConnectionStrings) {
  using Creds = std::vector<AddressCredential>;
  using Values = std::vector<std::string>;
  struct Case {
    std::string text;
    Values values;
    Creds credentials;
  } cases[] = {
      {"https://bob:hunter2@llm.example/v1", {"hunter2"}, {{"bob", "hunter2"}}},
      {"postgres://pg:p%40ss@db:5432/zuvo?sslmode=disable", {"p%40ss"}, {{"pg", "p%40ss"}}},
      {"http://u:a@b@host", {"a@b"}, {{"u", "a@b"}}},  // the last "@" ends the user part
      {"see http://x:1@a and https://y:2@b", {"1", "2"}, {{"x", "1"}, {"y", "2"}}},
      {"ws://:tok@host", {"tok"}, {{"", "tok"}}},
      // Past a "/", "?", "#", a blank or an "@" to the last "@": each reading a client may take.
      {"https://u:pa#ss@h/x", {"pa#ss"}, {{"u", "pa#ss"}}},
      {"https://u:pa/ss?q@h", {"pa/ss?q"}, {{"u", "pa/ss?q"}}},
      {"https://u:pa ss@h", {"pa ss"}, {{"u", "pa ss"}}},
      {"https://u:pw@h/a@b", {"pw", "pw@h/a"}, {{"u", "pw"}, {"u", "pw@h/a"}}},
      {"host=db user=pg password=s3cret sslmode=disable", {"s3cret"}, {}},
      {"host=db PASSWORD='two words' x=1", {"two words"}, {}},
      {"https://db/?user=u&password=pw&x=1", {"pw"}, {}},
      // As the client library reads them: blanks around "=", escapes in a quoted and a bare value,
      // a bare value up to a blank only. The value sent is held, then the form written.
      {"host=db password = 'Sup3r Secret\\' Pw' x=1", {"Sup3r Secret' Pw", "Sup3r Secret\\' Pw"}, {}},
      {"host=db password=ab\\ cdQQsecret x=1", {"ab cdQQsecret", "ab\\ cdQQsecret"}, {}},
      {"host=db password=ab;cd&ef x=1", {"ab;cd&ef"}, {}},
      {"host=db password=\"a b\" x=1", {"a b"}, {}},
      // No password: a user alone, a port, an "@" in the path.
      {"https://bob@llm.example/v1", {}, {}},
      {"http://127.0.0.1:11434", {}, {}},
      {"https://host/a:b@c", {}, {}},
      {"password=", {}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    const KnownSecrets found = address_secrets(c.text, "db");
    Values values;
    for (const NamedSecret& v : found.values) values.push_back(v.value);
    EXPECT_EQ(values, c.values) << c.text;
    EXPECT_EQ(found.credentials, c.credentials) << c.text;
    if (!found.values.empty()) {
      EXPECT_EQ(found.values.front().name, "db-password") << c.text;
    }
    if (found.values.size() == 2 && found.credentials.empty()) {
      EXPECT_EQ(found.values[1].name, "db-password-written") << c.text;
    }
  }
  // A user given with an empty password is the credential, whatever it holds; a key-shaped user is
  // one beside its password.
  struct UserCase {
    std::string text;
    Values users;
  } user_cases[] = {
      {"https://bob:@host", {"bob"}},
      {"http://sk-0123456789abcdef:@host/v1", {"sk-0123456789abcdef"}},
      {"https://ghp_0123456789abcdef:x-oauth-basic@github.com/o/r", {"ghp_0123456789abcdef"}},
      {"https://bob:pw@host", {}},
  };
  for (const UserCase& c : user_cases) {
    Values users;
    for (const NamedSecret& v : address_secrets(c.text, "db").values) {
      if (v.name == "db-user") users.push_back(v.value);
    }
    EXPECT_EQ(users, c.users) << c.text;
  }
}

}  // namespace
}  // namespace zuvo
