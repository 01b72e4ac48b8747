// The secrets the model names in a text it gives to be stored are put back by name, in the form
// they stand in there; never by position, never a guess.
#include "base/hidden_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/call_secrets.h"
#include "base/json.h"
#include "base/secret_masker.h"
#include "tools/write_file.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgramKey = "sk-prog-KEY-0123456789";
constexpr std::string_view kQQToken = "gsk_other_key_987654321";
constexpr std::string_view kQuotedKey = "pa\"ss\\w<rd>'9";  // its JSON and YAML forms differ

KnownSecrets program_secrets() {
  KnownSecrets s;
  s.add("llm.api_key", std::string(kProgramKey));
  s.add("gateway.qq.token", std::string(kQQToken));
  s.add("free.q", std::string(kQuotedKey));
  s.add(address_secrets("postgres://pg:Pg-secret-99@db/zuvo", "memory.postgres_url"));
  s.add(address_secrets("redis://:pw12@cache", "cache.url"));  // a short password: hidden only in address forms
  return s;
}

// `stored` is the text being replaced, `sent` what the model gave; `want` is what is stored, or
// empty when the write is refused with `refusal` in its text.
TEST(PutBackSecrets, ByNameInTheFormTheyStandInOrRefused) {
  const KnownSecrets secrets = program_secrets();
  struct Case {
    std::string name;
    std::string stored;
    std::string sent;
    std::string want;
    std::string refusal;
  } cases[] = {
      {"an edited line takes the secret it names",
       "export const API_KEY = \"sk-prog-KEY-0123456789\";\nconst token = \"gsk_other_key_987654321\"\n",
       "export const API_KEY = \"[secret:llm.api_key]\";\nexport const BOT_TOKEN = \"[secret:gateway.qq.token]\";\n",
       "export const API_KEY = \"sk-prog-KEY-0123456789\";\nexport const BOT_TOKEN = \"gsk_other_key_987654321\";\n", ""},
      {"an edited line with a mask of the earlier form, its value lost",
       "export const API_KEY = \"sk-prog-KEY-0123456789\";\nconst token = \"gsk_other_key_987654321\"\n",
       "export const API_KEY = \"[secret:llm.api_key]\";\nexport const BOT_TOKEN = \"***REDACTED***\";\n", "",
       "line(s) 2 "},
      {"swapped sections keep each key with its name",
       "[prod]\nkey=sk-prog-KEY-0123456789\n[dev]\nkey=gsk_other_key_987654321\n",
       "[dev]\nkey=[secret:gateway.qq.token]\n[prod]\nkey=[secret:llm.api_key]\n",
       "[dev]\nkey=gsk_other_key_987654321\n[prod]\nkey=sk-prog-KEY-0123456789\n", ""},
      {"swapped equal lines of the earlier form",
       "[prod]\nkey=sk-prog-KEY-0123456789\n[dev]\nkey=gsk_other_key_987654321\n",
       "[dev]\nkey=***REDACTED***\n[prod]\nkey=***REDACTED***\n", "", "line(s) 2, 4 "},
      {"a renamed line whose value stands on another line too",
       "MAIN_KEY=sk-prog-KEY-0123456789\nBACKUP_KEY=sk-prog-KEY-0123456789\n",
       "PRIMARY_KEY=[secret:llm.api_key]\nBACKUP_KEY=[secret:llm.api_key]\n",
       "PRIMARY_KEY=sk-prog-KEY-0123456789\nBACKUP_KEY=sk-prog-KEY-0123456789\n", ""},
      {"an address split into fields", "db: postgres://pg:Pg-secret-99@db/zuvo\n",
       "db:\n  user: pg\n  password: \"[secret:memory.postgres_url-password]\"\n  host: db\n",
       "db:\n  user: pg\n  password: \"Pg-secret-99\"\n  host: db\n", ""},
      {"an address split into fields with the earlier mask", "db: postgres://pg:Pg-secret-99@db/zuvo\n",
       "db:\n  user: pg\n  password: \"****\"\n  host: db\n", "", "line(s) 3 "},
      {"a documentation line beside the key", "API_KEY=sk-prog-KEY-0123456789\n",
       "API_KEY=[secret:llm.api_key]\n# for example API_KEY=***REDACTED***\n",
       "API_KEY=sk-prog-KEY-0123456789\n# for example API_KEY=***REDACTED***\n", ""},
      {"masks the owner wrote are plain text", "token: ***REDACTED***\npass: ****\nkey: sk-prog-KEY-0123456789\n",
       "token: ***REDACTED***\npass: ****\nkey: [secret:llm.api_key]\nname: b\n",
       "token: ***REDACTED***\npass: ****\nkey: sk-prog-KEY-0123456789\nname: b\n", ""},
      {"an unknown placeholder", "key=sk-prog-KEY-0123456789\n", "key=[secret:llm.api_key-9]\n", "",
       "does not hold: [secret:llm.api_key-9]"},
      {"an unknown placeholder the text holds as its own words", "write [secret:foo] here\n",
       "write [secret:foo] there\n", "write [secret:foo] there\n", ""},
      {"a known placeholder the text also holds as its own words", "see [secret:llm.api_key]\n",
       "see [secret:llm.api_key]!\n", "", "also holds as plain text"},
      {"JSON-escaped where the file has it so", R"({"k": "pa\"ss\\w\u003crd\u003e'9"})",
       R"({"k": "[secret:free.q]", "x": 1})", R"({"k": "pa\"ss\\w\u003crd\u003e'9", "x": 1})", ""},
      {"YAML single-quoted where the file has it so", "k: 'pa\"ss\\w<rd>''9'\n", "k: '[secret:free.q]'\nx: 1\n",
       "k: 'pa\"ss\\w<rd>''9'\nx: 1\n", ""},
      // A name goes back only into the text that showed it.
      {"a name in a new text", "", "{\"k\": \"[secret:free.q]\"}", "", "[secret:free.q], which the text being replaced does not show"},
      {"another text's secret beside this one's", "key=sk-prog-KEY-0123456789\n",
       "key=[secret:llm.api_key]\nnext=[secret:gateway.qq.token]\n", "",
       "[secret:gateway.qq.token], which the text being replaced does not show"},
      {"an address's password moved into another part", "db: postgres://pg:Pg-secret-99@db/zuvo\n",
       "db: postgres://pg:Pg-secret-99@db/zuvo\nnote: [secret:cache.url-password]\n", "",
       "[secret:cache.url-password], which the text being replaced does not show"},
      {"differing forms, the file showing two",
       "a: 'pa\"ss\\w<rd>''9'\nb: \"pa\\\"ss\\\\w\\u003crd\\u003e'9\"\n", "a: '[secret:free.q]'\n", "",
       "written differently"},
      {"an unchanged line of the earlier form stands for one value", "a: 1\nkey: sk-prog-KEY-0123456789\n",
       "a: 2\nkey: ***REDACTED***\n", "a: 2\nkey: sk-prog-KEY-0123456789\n", ""},
      {"an address of the earlier form", "url: postgres://pg:Pg-secret-99@db:5432/zuvo\n",
       "url: postgres://pg:****@db:5432/zuvo\nport: 1\n", "url: postgres://pg:Pg-secret-99@db:5432/zuvo\nport: 1\n",
       ""},
      {"a value removed on purpose", "key: sk-prog-KEY-0123456789\nx\n", "x\n", "x\n", ""},
      // Copies are counted where each stands: a copy still standing elsewhere does not make up
      // for one written as a mask.
      {"two copies on a line, one of the earlier form", "pair=sk-prog-KEY-0123456789,sk-prog-KEY-0123456789\n",
       "pair=***REDACTED***,[secret:llm.api_key]\n", "pair=sk-prog-KEY-0123456789,sk-prog-KEY-0123456789\n", ""},
      {"two copies on a line, the other named as another secret",
       "pair=sk-prog-KEY-0123456789,sk-prog-KEY-0123456789\n", "pair=***REDACTED***,[secret:gateway.qq.token]\n", "",
       "[secret:gateway.qq.token], which the text being replaced does not show"},
      {"the earlier form of a line whose copy also stands on another line",
       "a=sk-prog-KEY-0123456789\nb=sk-prog-KEY-0123456789\n", "a=***REDACTED***\nb=[secret:llm.api_key]\nc=1\n",
       "a=sk-prog-KEY-0123456789\nb=sk-prog-KEY-0123456789\nc=1\n", ""},
      {"a short password masked, the same word standing as a word", "url: redis://:pw12@cache\nword: pw12\n",
       "url: redis://:****@cache\nword: pw12\nx: 1\n", "url: redis://:pw12@cache\nword: pw12\nx: 1\n", ""},
      {"a short password masked on an edited line", "url: redis://:pw12@cache\nword: pw12\n",
       "url: redis://:****@cache2\nword: pw12\n", "", "line(s) 1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = put_back_secrets(c.sent, secrets, [&c] { return Result<std::string>(c.stored); }, true);
    if (c.refusal.empty()) {
      ASSERT_TRUE(put) << put.error().text();
      EXPECT_EQ(*put, c.want);
    } else {
      ASSERT_FALSE(put) << *put;
      EXPECT_EQ(put.error().code(), Errc::kInvalidArgument);
      EXPECT_NE(put.error().text().find(c.refusal), std::string::npos) << put.error().text();
      EXPECT_NE(put.error().text().find("Nothing was written."), std::string::npos);
    }
  }
}

// A secret whose setting changed since is retired under its old name: a text that still holds the
// old value gets it back where the name stood (the owner's text saved back as shown), and the name
// is refused in any text that did not show it, the new value's text included.
TEST(PutBackSecrets, ARetiredNameGoesBackOnlyWhereItStood) {
  KnownSecrets secrets = program_secrets();
  KnownSecrets now;
  now.add("llm.api_key", "sk-prog-NEW-9876543210");
  secrets.add(now);
  secrets.retire_all_but(now);
  ASSERT_TRUE(secrets.named("llm.api_key")->retired);
  struct Case {
    std::string stored, sent;
    std::optional<std::string> want;  // nullopt: refused as retired
  };
  const Case cases[] = {
      {"key=sk-prog-KEY-0123456789\n", "key=[secret:llm.api_key]\nname=b\n", "key=sk-prog-KEY-0123456789\nname=b\n"},
      {"key=sk-prog-KEY-0123456789\n", "# moved\nkey=[secret:llm.api_key]\n", "# moved\nkey=sk-prog-KEY-0123456789\n"},
      {"x=1\n", "key=[secret:llm.api_key]\n", std::nullopt},
      {"", "key=[secret:llm.api_key]\n", std::nullopt},
      {"key=sk-prog-NEW-9876543210\n", "key=[secret:llm.api_key]\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " sent " + c.sent);
    auto put = put_back_secrets(c.sent, secrets, [&c] { return Result<std::string>(c.stored); }, true);
    if (c.want) {
      ASSERT_TRUE(put) << put.error().text();
      EXPECT_EQ(*put, *c.want);
    } else {
      ASSERT_FALSE(put) << *put;
      EXPECT_NE(put.error().text().find("settings are gone or have changed"), std::string::npos) << put.error().text();
    }
  }
}

// A model's rewrite of the owner's text gets back the secrets that text held, where it names them;
// names the text wrote as names, or never held, stay for the door that stores the text to judge.
TEST(PutBackSecrets, ARewriteGetsBackTheSecretsOfTheTextItRewrote) {
  const KnownSecrets secrets = program_secrets();
  const std::string source = "You are Zuvo. Use sk-prog-KEY-0123456789 and [secret:gateway.qq.token].";
  const std::string reply =
      "You are Zuvo. Use [secret:llm.api_key], [secret:gateway.qq.token] and [secret:free.q]. [secret:llm.api_key]!";
  EXPECT_EQ(put_back_source_secrets(reply, secrets, source),
            "You are Zuvo. Use sk-prog-KEY-0123456789, [secret:gateway.qq.token] and [secret:free.q]. "
            "sk-prog-KEY-0123456789!");
  EXPECT_EQ(put_back_source_secrets("no names", secrets, source), "no names");
}

// A text read in the names view and sent back unchanged gives the stored text, byte for byte.
TEST(PutBackSecrets, TheNamesViewSentBackIsTheStoredText) {
  const KnownSecrets secrets = program_secrets();
  const std::string stored = std::string("{\"a\": \"pa\\\"ss\\\\w\\u003crd\\u003e'9\", \"b\": \"") + std::string(kProgramKey) +
                             "\"}\nurl: postgres://pg:Pg-secret-99@db/zuvo\ncurl -u pg:Pg-secret-99 x\n";
  const std::string seen = SecretMasker(secrets, SecretView::kNames).masked(stored);
  ASSERT_EQ(seen.find("Pg-secret"), std::string::npos) << seen;
  auto put = put_back_secrets(seen, secrets, [&stored] { return Result<std::string>(stored); }, true);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(*put, stored);
  // Text without placeholders or masks never asks for the stored text.
  auto plain = put_back_secrets("plain", secrets, [] { return Result<std::string>(fail("asked")); }, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "plain");
}

// Documents that keep the text they were given and give it back as their extracted text.
class TextDocuments final : public Documents {
 public:
  Result<std::string> extract_text(std::string_view, const fs::path& path) const override {
    return testing::get_file(path);
  }
  Status write(std::string_view, const fs::path& path, std::string_view content) const override {
    testing::put_file(path, std::string(content));
    return ok();
  }
};

class WriteFileSecretsTest : public testing::ToolsTest {
 protected:
  std::string write(const std::string& path, const std::string& content, bool append = false) {
    const Context ctx = with_call_secrets(Context::background(), program_secrets);
    return testing::run_tool(WriteFileTool(workspace_, FileAccessPolicy::for_data_dir(data_), std::make_shared<TextDocuments>()),
                             json_dump(Json{{"path", path}, {"content", content}, {"append", append}}), ctx);
  }
};

// Through the tool: an overwrite, an append and a document get the secrets their text showed; a
// refused write (an earlier mask that loses a value, an unknown name, a name the file did not
// show, any name in a new file) leaves the file as it was; masks in an append are plain text.
TEST_F(WriteFileSecretsTest, WritesAppendsAndDocumentsGetTheSecretsTheyShowed) {
  const std::string compose =
      "services:\n  app:\n    environment:\n      DATABASE_URL: postgres://pg:Pg-secret-99@db/zuvo\n"
      "      OPENAI_API_KEY: sk-prog-KEY-0123456789\n      REDIS_URL: redis://:cachepw@redis:6379/0\n";
  testing::put_file(workspace_ / "docker-compose.yml", compose);
  std::string edited = SecretMasker(program_secrets(), SecretView::kNames).masked(compose);
  ASSERT_NE(edited.find("[secret:llm.api_key]"), std::string::npos) << edited;
  edited.replace(edited.find("app:"), 4, "web:");
  EXPECT_EQ(write("docker-compose.yml", edited), fmt::format("Written {} bytes to docker-compose.yml", edited.size()));
  std::string want = compose;
  want.replace(want.find("app:"), 4, "web:");
  EXPECT_EQ(testing::get_file(workspace_ / "docker-compose.yml"), want);

  for (const char* refused : {"OPENAI_API_KEY: ***REDACTED***\n", "OPENAI_API_KEY: [secret:nope]\n",
                              "OPENAI_API_KEY: [secret:llm.api_key]\nQQ_TOKEN: [secret:gateway.qq.token]\n"}) {
    EXPECT_TRUE(write("docker-compose.yml", refused).starts_with("Error: the content ")) << refused;
    EXPECT_EQ(testing::get_file(workspace_ / "docker-compose.yml"), want);
  }
  EXPECT_TRUE(write("docker-compose.yml", "QQ_TOKEN: [secret:gateway.qq.token]\n", true).starts_with("Error: the content "));
  EXPECT_EQ(testing::get_file(workspace_ / "docker-compose.yml"), want);

  const std::string added = "# ***REDACTED***\nBACKUP: [secret:llm.api_key]\n";
  EXPECT_EQ(write("docker-compose.yml", added, true), fmt::format("Appended {} bytes to docker-compose.yml", added.size()));
  EXPECT_EQ(testing::get_file(workspace_ / "docker-compose.yml"), want + "# ***REDACTED***\nBACKUP: sk-prog-KEY-0123456789\n");

  for (const char* fresh : {"keys.docx", "keys.txt"}) {
    const std::string answer = write(fresh, "# Keys\n- main: [secret:llm.api_key]\n");
    EXPECT_TRUE(answer.starts_with("Error: the content ")) << answer;
    EXPECT_FALSE(fs::exists(workspace_ / fresh)) << fresh;
  }
  testing::put_file(workspace_ / "keys.docx", "# Keys\n- main: sk-prog-KEY-0123456789\n");
  EXPECT_TRUE(write("keys.docx", "# Keys\n- main: [secret:llm.api_key]\n- note\n").starts_with("Created Word document"));
  EXPECT_EQ(testing::get_file(workspace_ / "keys.docx"), "# Keys\n- main: sk-prog-KEY-0123456789\n- note\n");
}

}  // namespace
}  // namespace zuvo::tools
