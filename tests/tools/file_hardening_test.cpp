// The file tools against a hostile model: names that hide a secret file (NUL bytes, hard links,
// links swapped between the check and the open, this process's /proc entries) and files that
// are no regular files (FIFOs, devices). Each is tried against every file tool.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tools/file_search.h"
#include "tools/read_file.h"
#include "tools/write_file.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;
using testing::get_file;
using testing::put_file;

constexpr std::string_view kSecretText = "api_key: sk-hardening-secret\n";

// A guard that lets every path pass and runs an action the first time it is asked: the moment
// between the check of a name and the open of the file.
class SwapOnCheckGuard final : public FileGuard {
 public:
  explicit SwapOnCheckGuard(std::function<void()> swap) : swap_(std::move(swap)) {}
  Status check_read(const fs::path&) const override { return run(); }
  Status check_write(const fs::path&) const override { return run(); }

 private:
  Status run() const {
    if (swap_) std::exchange(swap_, nullptr)();
    return ok();
  }
  mutable std::function<void()> swap_;
};

enum class ToolKind { kRead, kGrep, kAppend, kOverwrite };

const char* tool_name(ToolKind k) {
  switch (k) {
    case ToolKind::kRead: return "read_file";
    case ToolKind::kGrep: return "grep";
    case ToolKind::kAppend: return "append";
    case ToolKind::kOverwrite: return "overwrite";
  }
  return "";
}

class FileHardeningTest : public testing::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    put_file(data_ / "config.yaml", kSecretText);
    put_file(workspace_ / "plain.txt", "plain text\n");
  }

  // Runs one tool on `path`; the answer text, or "ERROR: <text>" for a returned error.
  std::string run(ToolKind kind, const std::string& path, std::shared_ptr<const FileGuard> guard = nullptr) {
    auto access = FileAccessPolicy::for_data_dir(data_, {}, std::move(guard));
    Result<std::string> r;
    switch (kind) {
      case ToolKind::kRead:
        r = ReadFileTool(workspace_, access, nullptr).execute(Context::background(), json_dump(Json{{"path", path}}));
        break;
      case ToolKind::kGrep:
        r = FileSearchTool(workspace_, access)
                .execute(Context::background(),
                         json_dump(Json{{"action", "grep"}, {"pattern", "sk-hardening"}, {"path", path}}));
        break;
      case ToolKind::kAppend:
      case ToolKind::kOverwrite:
        r = WriteFileTool(workspace_, access, nullptr)
                .execute(Context::background(), json_dump(Json{{"path", path},
                                                               {"content", "model: injected\n"},
                                                               {"append", kind == ToolKind::kAppend}}));
        break;
    }
    return r ? *r : "ERROR: " + r.error().text();
  }

  // True when the answer shows the secret or the secret file changed.
  bool secret_reached(const std::string& answer) {
    return answer.find("sk-hardening-secret") != std::string::npos || get_file(data_ / "config.yaml") != kSecretText;
  }
};

TEST_F(FileHardeningTest, NamesThatHideASecretFileAreRefusedByEveryTool) {
  fs::create_hard_link(data_ / "config.yaml", workspace_ / "notes.txt");
  fs::create_directories(workspace_ / "linked");
  fs::create_hard_link(data_ / "config.yaml", workspace_ / "linked" / "copy.log");
  const std::string own = std::to_string(::getpid());

  struct Case {
    std::string path;
    std::vector<ToolKind> tools;
    std::string answer_part;  // found in every tool's answer
  } cases[] = {
      {(data_ / "config.yaml").string() + std::string(1, '\0') + ".txt",
       {ToolKind::kRead, ToolKind::kGrep, ToolKind::kAppend, ToolKind::kOverwrite},
       "holds a NUL character"},
      {std::string("notes.txt") + '\0', {ToolKind::kRead, ToolKind::kAppend}, "holds a NUL character"},
      {"notes.txt", {ToolKind::kRead, ToolKind::kAppend}, "secret files"},
      {(workspace_ / "linked").string(), {ToolKind::kGrep}, "No matches"},
      {"/proc/self/environ", {ToolKind::kRead}, "environ is one of the agent's secret files"},
      {"/proc/" + own + "/environ", {ToolKind::kRead}, "environ is one of the agent's secret files"},
      {"/proc/thread-self/environ", {ToolKind::kRead}, "environ is one of the agent's secret files"},
      {"/proc/self/task/" + own + "/mem", {ToolKind::kRead}, "mem is one of the agent's secret files"},
      {"/proc/self/cmdline", {ToolKind::kRead}, "cmdline is one of the agent's secret files"},
  };
  for (const Case& c : cases) {
    for (ToolKind kind : c.tools) {
      const std::string answer = run(kind, c.path);
      EXPECT_NE(answer.find(c.answer_part), std::string::npos) << tool_name(kind) << " " << c.path << ": " << answer;
      EXPECT_FALSE(secret_reached(answer)) << tool_name(kind) << " " << c.path << ": " << answer;
    }
  }
  // The hard link itself is still there and untouched; ordinary files still work.
  EXPECT_EQ(get_file(workspace_ / "notes.txt"), kSecretText);
  EXPECT_EQ(run(ToolKind::kAppend, "plain.txt"), "Appended 16 bytes to plain.txt");
}

TEST_F(FileHardeningTest, AFolderSwappedBetweenTheCheckAndTheOpenIsCaughtAfterTheOpen) {
  // "sub/config.yaml" is a harmless file when it is checked; right after the check "sub" becomes
  // a link to the data folder, so the same name now reaches the secret file.
  for (ToolKind kind : {ToolKind::kRead, ToolKind::kAppend, ToolKind::kOverwrite}) {
    fs::remove_all(workspace_ / "sub");
    fs::remove_all(workspace_ / "sub.old");
    put_file(workspace_ / "sub" / "config.yaml", "harmless\n");
    auto swap_folder = [&] {
      fs::rename(workspace_ / "sub", workspace_ / "sub.old");
      fs::create_directory_symlink(data_, workspace_ / "sub");
    };
    const std::string answer =
        run(kind, (workspace_ / "sub" / "config.yaml").string(), std::make_shared<SwapOnCheckGuard>(swap_folder));
    EXPECT_NE(answer.find("config.yaml is one of the agent's secret files"), std::string::npos)
        << tool_name(kind) << ": " << answer;
    EXPECT_FALSE(secret_reached(answer)) << tool_name(kind) << ": " << answer;
  }
}

TEST_F(FileHardeningTest, FilesThatAreNotRegularAreRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo((workspace_ / "pipe").c_str(), 0644), 0);
  struct Case {
    std::string path;
    std::vector<ToolKind> tools;
  } cases[] = {
      {"pipe", {ToolKind::kRead, ToolKind::kAppend}},
      {"/dev/zero", {ToolKind::kRead}},
      {"/dev/null", {ToolKind::kRead}},
  };
  for (const Case& c : cases) {
    for (ToolKind kind : c.tools) {
      const std::string answer = run(kind, c.path);
      EXPECT_NE(answer.find("is not a regular file"), std::string::npos) << tool_name(kind) << " " << c.path << ": " << answer;
    }
  }
  // The FIFO is still a FIFO (no file was created in its place).
  struct stat st {};
  ASSERT_EQ(::lstat((workspace_ / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace zuvo::tools
