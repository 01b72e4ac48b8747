// A file the model read masked and writes back keeps every value it holds.
#include "tools/hidden_values.h"

#include <gtest/gtest.h>

#include <string>

#include "base/call_secrets.h"
#include "base/json.h"
#include "tools/write_file.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgramKey = "sk-prog-KEY-0123456789";
constexpr std::string_view kOtherKey = "gsk_other_key_987654321";

KnownSecrets program_secrets() {
  KnownSecrets s{.values = {std::string(kProgramKey), std::string(kOtherKey)}, .credentials = {}};
  s.add(address_secrets("postgres://pg:Pg-secret-99@db/zuvo"));
  return s;
}

// What the model sent is what it saw of the old file with its edits: `want` is what is stored,
// or empty when the write is refused naming `lines`.
TEST(KeepHiddenValues, PutsBackWhatTheFileHoldsOrRefusesNamingTheLines) {
  const SecretMasker masker(program_secrets());
  struct Case {
    std::string name;
    std::string old_text;
    std::string sent;
    std::string want;
    std::string lines;  // of the refusal
  } cases[] = {
      {"an address password of the program, the next line changed",
       "db:\n  url: postgres://pg:Pg-secret-99@db/zuvo\n  port: 5432\n",
       "db:\n  url: postgres://pg:****@db/zuvo\n  port: 5433\n",
       "db:\n  url: postgres://pg:Pg-secret-99@db/zuvo\n  port: 5433\n", ""},
      {"a program key in the owner's file", "API_KEY = \"sk-prog-KEY-0123456789\"\nDEBUG = false\n",
       "API_KEY = \"***REDACTED***\"\nDEBUG = true\n", "API_KEY = \"sk-prog-KEY-0123456789\"\nDEBUG = true\n", ""},
      {"a mask the owner wrote stays a mask", "token: ***REDACTED***\nkey: sk-prog-KEY-0123456789\nname: a\n",
       "token: ***REDACTED***\nkey: ***REDACTED***\nname: b\n",
       "token: ***REDACTED***\nkey: sk-prog-KEY-0123456789\nname: b\n", ""},
      {"the masked line itself changed elsewhere", "url: postgres://pg:Pg-secret-99@db:5432/zuvo\n",
       "url: postgres://pg:****@db:6543/zuvo\n", "url: postgres://pg:Pg-secret-99@db:6543/zuvo\n", ""},
      {"an owner's password was never masked", "mysql://app:appdbpw@db:3306/app\n", "mysql://app:appdbpw@db2:3306/app\n",
       "mysql://app:appdbpw@db2:3306/app\n", ""},
      {"equal masked lines pair in order", "- key: sk-prog-KEY-0123456789\n- key: gsk_other_key_987654321\n",
       "- key: ***REDACTED***\n- key: ***REDACTED***\n# end\n",
       "- key: sk-prog-KEY-0123456789\n- key: gsk_other_key_987654321\n# end\n", ""},
      {"a new mask while every value stays", "key: sk-prog-KEY-0123456789\n",
       "key: ***REDACTED***\n# the key is ***REDACTED***\n", "key: sk-prog-KEY-0123456789\n# the key is ***REDACTED***\n",
       ""},
      {"a moved masked line loses its value", "a:\n  key: sk-prog-KEY-0123456789\n", "a:\n    key: ***REDACTED***\n", "",
       "line(s) 2 "},
      {"equal lines of different values, counts differ",
       "- key: sk-prog-KEY-0123456789\n- key: gsk_other_key_987654321\n",
       "- key: ***REDACTED***\n- key: ***REDACTED***\n- key: ***REDACTED***\n", "", "line(s) 1, 2, 3 "},
      {"the value's line gone, a mask elsewhere", "key: sk-prog-KEY-0123456789\nx\n", "x\nother: ***REDACTED***\n", "",
       "line(s) 2 "},
      {"no file yet", "", "key: ***REDACTED***\n", "key: ***REDACTED***\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = keep_hidden_values(c.old_text, c.sent, masker);
    if (c.lines.empty()) {
      ASSERT_TRUE(kept) << kept.error().text();
      EXPECT_EQ(*kept, c.want);
    } else {
      ASSERT_FALSE(kept) << *kept;
      EXPECT_EQ(kept.error().code(), Errc::kInvalidArgument);
      EXPECT_NE(kept.error().text().find(c.lines), std::string::npos) << kept.error().text();
      EXPECT_NE(kept.error().text().find("The file is unchanged."), std::string::npos);
    }
  }
}

class WriteFileHiddenValuesTest : public testing::ToolsTest {
 protected:
  std::string write(const std::string& path, const std::string& content, bool append = false) {
    const Context ctx = with_call_secrets(Context::background(), program_secrets);
    return testing::run_tool(WriteFileTool(workspace_, FileAccessPolicy::for_data_dir(data_)),
                             json_dump(Json{{"path", path}, {"content", content}, {"append", append}}), ctx);
  }
};

// Through the tool: an overwrite keeps the values, a refused one leaves the file as it was, an
// append adds the text as given.
TEST_F(WriteFileHiddenValuesTest, OverwritesKeepTheValuesAndRefusalsChangeNothing) {
  const std::string compose =
      "services:\n  app:\n    environment:\n      DATABASE_URL: postgres://pg:Pg-secret-99@db/zuvo\n"
      "      OPENAI_API_KEY: sk-prog-KEY-0123456789\n      REDIS_URL: redis://:cachepw@redis:6379/0\n";
  testing::put_file(workspace_ / "docker-compose.yml", compose);
  const std::string seen = SecretMasker(program_secrets()).masked(compose);
  ASSERT_NE(seen, compose);
  std::string edited = seen;
  edited.replace(edited.find("app:"), 4, "web:");
  EXPECT_EQ(write("docker-compose.yml", edited), fmt::format("Written {} bytes to docker-compose.yml", edited.size()));
  std::string want = compose;
  want.replace(want.find("app:"), 4, "web:");
  EXPECT_EQ(testing::get_file(workspace_ / "docker-compose.yml"), want);

  const std::string refused = write("docker-compose.yml", "OPENAI_API_KEY: ***REDACTED***\n");
  EXPECT_TRUE(refused.starts_with("Error: the content holds masked values")) << refused;
  EXPECT_EQ(testing::get_file(workspace_ / "docker-compose.yml"), want);

  EXPECT_EQ(write("docker-compose.yml", "# ***REDACTED***\n", true), "Appended 17 bytes to docker-compose.yml");
  EXPECT_EQ(testing::get_file(workspace_ / "docker-compose.yml"), want + "# ***REDACTED***\n");
}

}  // namespace
}  // namespace zuvo::tools
