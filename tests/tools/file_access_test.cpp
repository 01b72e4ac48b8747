#include "tools/file_access.h"

#include <string>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "tools/read_file.h"
#include "tools/security_file_guard.h"
#include "tools/write_file.h"

#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;
using testing::put_file;

TEST(IsWithinTest, ComparesWholeElements) {
  struct Case {
    std::string path;
    std::string folder;
    bool inside;
  } cases[] = {
      {"/work", "/work", true},         {"/work/a.txt", "/work", true}, {"/work/a/b", "/work/", true},
      {"/work2/a.txt", "/work", false}, {"/wor", "/work", false},       {"/", "/work", false},
      {"/work/a", "/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_within(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

class CanonicalFormTest : public testing::ToolsTest {};

TEST_F(CanonicalFormTest, ResolvesEveryLinkEvenWhereTheTargetIsMissing) {
  const fs::path root = fs::canonical(dir_.path());
  put_file(root / "real" / "file.txt", "x");
  fs::create_symlink(root / "real", root / "dirlink");
  fs::create_symlink("real/file.txt", root / "rel-link");
  fs::create_symlink(root / "nowhere" / "new.txt", root / "dangling");
  fs::create_symlink("dirlink", root / "chain");
  fs::create_symlink(root / "loop-b", root / "loop-a");
  fs::create_symlink(root / "loop-a", root / "loop-b");
  struct Case {
    fs::path given;
    fs::path canonical;
  } cases[] = {
      {root / "real" / "file.txt", root / "real" / "file.txt"},
      {root / "dirlink" / "file.txt", root / "real" / "file.txt"},
      {root / "rel-link", root / "real" / "file.txt"},
      {root / "dangling", root / "nowhere" / "new.txt"},
      {root / "chain" / "missing" / "deeper.txt", root / "real" / "missing" / "deeper.txt"},
      {root / "missing" / ".." / "dirlink" / "file.txt", root / "real" / "file.txt"},
      {root / "loop-a", root / "loop-a"},  // a loop ends the walk; opening it fails anyway
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_form(c.given), c.canonical) << c.given;
}

TEST(LowerExtensionTest, TakesTheLastDotOfTheLastElement) {
  struct Case {
    std::string path;
    std::string ext;
  } cases[] = {{"report.PDF", ".pdf"}, {"a.tar.gz", ".gz"}, {"dir.d/file", ""}, {"C:\\x.y\\z", ""},
               {".env", ".env"},       {"noext", ""}};
  for (const Case& c : cases) EXPECT_EQ(lower_extension(c.path), c.ext) << c.path;
}

// A guard that refuses one exact path, standing for the security namespace's guard.
class OnePathGuard final : public FileGuard {
 public:
  explicit OnePathGuard(fs::path refused) : refused_(std::move(refused)) {}
  Status check_read(const fs::path& p) const override { return p == refused_ ? fail("read refused") : ok(); }
  Status check_write(const fs::path& p) const override { return p == refused_ ? fail("write refused") : ok(); }

 private:
  fs::path refused_;
};

class FileAccessPolicyTest : public testing::ToolsTest {};

TEST_F(FileAccessPolicyTest, RefusesSecretsAndAsksTheGivenGuard) {
  const fs::path data = fs::canonical(data_);
  const fs::path extra_config = fs::canonical(dir_.path()) / "elsewhere" / "zuvo.yaml";
  auto policy = FileAccessPolicy::for_data_dir(data_, {extra_config}, std::make_shared<OnePathGuard>(data / "x.txt"));
  struct Case {
    fs::path path;
    bool readable;
  } cases[] = {
      {data / "config.yaml", false},       {data / "llm_router.json", false}, {data / "free_llm_keys.json", false},
      {data / "memory.db", false},         {data / "memory.db-shm", false},   {extra_config, false},
      {data / "x.txt", false},             {data / "tasks.json", true},
      {data / "id_rsa", true},  // the given guard replaces the built-in one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy->check_read(c.path).has_value(), c.readable) << c.path;
    EXPECT_EQ(policy->check_write(c.path).has_value(), c.readable) << c.path;
  }
}

TEST(SensitiveNameGuardTest, RefusesCredentialNamesAndKeyFiles) {
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {"/home/u/.ssh/ID_RSA", true},
      {"/srv/tools/passwd-gen/readme.txt", true},  // the path holds a sensitive name
      {"/home/u/.aws/credentials", true},
      {"/home/u/cert/server.PEM", true},
      {"/home/u/app/.env.production", true},
      {"/home/u/app/credentials.json", true},
      {"/home/u/app/main.go", false},
      {"/home/u/keys.txt", false},
  };
  SensitiveNameGuard guard;
  for (const Case& c : cases) {
    EXPECT_EQ(!guard.check_read(c.path).has_value(), c.refused) << c.path;
    EXPECT_EQ(!guard.check_write(c.path).has_value(), c.refused) << c.path;
  }
  EXPECT_EQ(guard.check_read("/home/u/.ssh/ID_RSA").error().text(), "access denied: ID_RSA is a sensitive file");
  EXPECT_EQ(guard.check_write("/x/server.pem").error().text(), "write denied: server.pem is a sensitive file");
}

// The file tools ask the security namespace: its answers reach the model and land in the audit log.
class GuardedToolsTest : public testing::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    security_ = std::make_shared<security::SecurityNamespace>(data_, zuvo::testing::test_env(clock_, log_.logger()));
    access_ = FileAccessPolicy::for_data_dir(data_, {}, std::make_shared<NamespaceFileGuard>(security_));
  }
  FakeClock clock_;
  zuvo::testing::LogCapture log_;
  std::shared_ptr<security::SecurityNamespace> security_;
  std::shared_ptr<const FileAccessPolicy> access_;
};

TEST_F(GuardedToolsTest, SensitiveFilesAndSystemFoldersThroughTheTools) {
  ReadFileTool read(workspace_, access_);
  WriteFileTool write(workspace_, access_);
  testing::put_file(workspace_ / ".env", "KEY=1");
  testing::put_file(workspace_ / "notes.txt", "hello");
  testing::put_file(workspace_ / "certs" / "server.pem", "-----BEGIN");
  struct Case {
    std::string args;
    std::string reply_start;
  };
  const Case reads[] = {
      {R"({"path":".env"})", "Error: access denied: .env is a sensitive file"},
      {R"({"path":"certs/server.pem"})", "Error: access denied: server.pem is a sensitive file"},
      {R"({"path":"/etc/shadow"})", "Error: access denied: shadow is a sensitive file"},
  };
  for (const Case& c : reads) EXPECT_TRUE(testing::run_tool(read, c.args).starts_with(c.reply_start)) << c.args;
  EXPECT_NE(testing::run_tool(read, R"({"path":"notes.txt"})").find("hello"), std::string::npos);
  const Case writes[] = {
      {R"({"path":"/etc/zuvo-test.conf","content":"x"})", "Error: cannot write to system directory: /etc"},
      {R"({"path":".env.local","content":"x"})", "Error: write denied: .env.local is a sensitive file"},
      {R"({"path":"id_ed25519","content":"x"})", "Error: write denied: id_ed25519 is a sensitive file"},
  };
  for (const Case& c : writes) EXPECT_TRUE(testing::run_tool(write, c.args).starts_with(c.reply_start)) << c.args;
  EXPECT_FALSE(fs::exists("/etc/zuvo-test.conf"));

  // Every refusal and the allowed read are in the audit log.
  const auto stats = security_->auditor().stats();
  EXPECT_EQ(stats.at("file_blocked"), 5);
  EXPECT_GE(stats.at("file_access"), 1);
  EXPECT_TRUE(log_.has({"file read blocked", ".env"}));

  // A search records only what it was refused, not every file it opened.
  const int64_t accesses = security_->auditor().stats().at("file_access");
  NamespaceFileGuard quiet(security_, /*record_allowed_reads=*/false);
  EXPECT_TRUE(quiet.check_read(workspace_ / "notes.txt").has_value());
  EXPECT_FALSE(quiet.check_read(workspace_ / ".env").has_value());
  EXPECT_EQ(security_->auditor().stats().at("file_access"), accesses);
  EXPECT_EQ(security_->auditor().stats().at("file_blocked"), 6);

  // The owner's whitelist applies to the tools' reads.
  security_->set_allowed_dirs({(workspace_ / "certs").string()});
  EXPECT_TRUE(testing::run_tool(read, R"({"path":"notes.txt"})").starts_with("Error: access denied: "));
}

}  // namespace
}  // namespace zuvo::tools
