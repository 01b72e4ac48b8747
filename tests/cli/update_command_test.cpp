// update, update backup and update restore run as the real program; the update service is a fake.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>

#include "base/files.h"
#include "base/logger.h"
#include "memory/deletes_under_way.h"
#include "memory/store/database_file.h"
#include "memory/store/sqlite_store.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/memory_database.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace zuvo::cli {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::FakeServer;
using zuvo::testing::TempDirTest;

class UpdateCommand : public TempDirTest {
 protected:
  UpdateCommand() {
    fs::create_directories(data());
    fs::create_directories(dir_ / "work");
  }
  fs::path data() const { return dir_ / "home" / ".zuvolant"; }
  zuvo::testing::ProgramRun run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env["HOME"] = (dir_ / "home").string();
    env["PATH"] = "/usr/bin:/bin";
    return zuvo::testing::run_program(ZUVO_BINARY, {.args = std::move(args), .env = env, .cwd = dir_ / "work", .input = {}});
  }
  void offer() {
    // sha256 of "new build"
    service_.on("GET", "/dl/zuvolant", [](net::Request&) { return net::Response::text(200, "new build"); });
    service_.on_json("GET", "/api/v1/update/check",
                     R"({"success":true,"has_update":true,"latest":{"version":"9.0.0","filename":"zuvolant-new",)"
                     R"("filesize":2097152,"sha256":"0d2ab6b0b6a6c0c15f8d5fc22b98f2a0bd0da7a44d2bfb38b5e8da16c2a0b0f3",)"
                     R"("download_url":")" + service_.base_url() + R"(/dl/zuvolant","release_notes":"faster",)"
                     R"("published_at":"2026-12-01"}})");
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  FakeServer service_;
};

TEST_F(UpdateCommand, CheckOnlyShowsTheReleaseAndFetchesNothing) {
  offer();
  // The settings file's address is not what the command uses; only the environment's is.
  ASSERT_TRUE(write_file(data() / "config.yaml", "update:\n  soft_url: https://elsewhere.example\n"));
  auto r = run({"update", "--check"}, {{"ZUVO_SOFT_URL", service_.base_url()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\n🔍 ZUVOLANT — 检查更新\n   当前版本: 0.3.0\n   平台: linux/")) << r.out;
  EXPECT_TRUE(has(r.out, "📦 发现新版本: v9.0.0\n   发布时间: 2026-12-01\n   文件大小: 2.0 MB\n   更新说明: faster\n\n"
                         "💡 运行 `zuvolant update` (不带 --check) 下载并安装更新\n"))
      << r.out;
  EXPECT_EQ(service_.request_count(), 1u);
}

TEST_F(UpdateCommand, DownloadWithoutApplyLeavesTheFileStagedOrRefusesABadDigest) {
  offer();
  auto r = run({"update", "--apply=false"}, {{"ZUVO_SOFT_URL", service_.base_url()}});
  EXPECT_EQ(r.status, 1) << "the fake's digest does not match";
  EXPECT_TRUE(has(r.out, "⬇️  正在下载...\n❌ 下载失败: SHA256 mismatch: expected 0d2ab6")) << r.out;
  EXPECT_FALSE(fs::exists(data() / "updates" / "zuvolant-new"));

  service_.on("GET", "/dl/zuvolant", [](net::Request&) { return net::Response::text(200, ""); });
  service_.on_json("GET", "/api/v1/update/check",
                   R"({"success":true,"has_update":true,"latest":{"version":"9.0.0","filename":"zuvolant-new",)"
                   R"("sha256":"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",)"
                   R"("download_url":")" + service_.base_url() + R"(/dl/zuvolant"}})");
  r = run({"update", "--apply=false"}, {{"ZUVO_SOFT_URL", service_.base_url()}});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "✅ 下载完成: " + (data() / "updates" / "zuvolant-new").string() + "\n"
                         "💡 文件已暂存，手动运行 `zuvolant update --apply` 安装\n"))
      << r.out;
}

TEST_F(UpdateCommand, UpToDateAndNotConfigured) {
  service_.on_json("GET", "/api/v1/update/check", R"({"success":true,"has_update":false})");
  auto r = run({"update"}, {{"ZUVO_SOFT_URL", service_.base_url()}});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "✅ 当前已是最新版本！\n")) << r.out;

  r = run({"update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "❌ 检查更新失败: update service not configured\n")) << r.out;
}

TEST_F(UpdateCommand, BackupThenRestoreTheLaterOne) {
  ASSERT_TRUE(write_file(data() / "tasks.json", "[1]"));
  auto r = run({"update", "backup"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("\n💾 ZUVOLANT — 备份数据\n\n[config] ")) << r.out;
  EXPECT_TRUE(has(r.out, "\n   数据目录: " + data().string() + "\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\n✅ 备份完成！\n\n   备份路径: " + (data() / "backups").string() + "/pre-update-")) << r.out;
  EXPECT_FALSE(has(r.out, "不在备份中")) << r.out;
  // An older one by name, holding other data.
  fs::create_directories(data() / "backups" / "pre-update-20000101-000000");
  ASSERT_TRUE(write_file(data() / "backups" / "pre-update-20000101-000000" / "tasks.json", "[0]"));
  ASSERT_TRUE(write_file(data() / "tasks.json", "[2]"));

  r = run({"update", "restore"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "🔧 正在恢复...\n\n✅ 数据恢复完成！\n\n   请重启 ZUVOLANT 使恢复的数据生效\n\n"
                         "   已恢复: genetic, skills, tasks.json\n\n"))
      << r.out;
  EXPECT_EQ(read_file(data() / "tasks.json").value_or(""), "[1]") << "the later backup";

  r = run({"update", "restore", (dir_ / "nowhere").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "❌ 备份路径不存在: " + (dir_ / "nowhere").string() + "\n")) << r.out;

  r = run({"update", "restore", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "") << "refused before the command runs";
  EXPECT_TRUE(r.err.starts_with("Error: accepts at most 1 arg(s), received 2\n")) << r.err;
}

// A backup run from a terminal while the running program deletes a message (another process on
// the same data folder) waits for the delete to answer and keeps nothing of the message, so a
// restore of it cannot bring the message back.
TEST_F(UpdateCommand, ABackupFromTheTerminalKeepsNothingAnotherProcessDeletesMeanwhile) {
  zuvo::testing::LogCapture quiet;
  zuvo::testing::make_memory_database(data() / "memory.db", 3, quiet.logger());
  auto store = memory::SQLiteStore::open(data() / "memory.db", quiet.logger(), zuvo::real_clock());
  ASSERT_TRUE(store) << store.error().text();
  std::future<zuvo::testing::ProgramRun> backup;
  {
    // The delete begins before the backup's copies: the owner deleted on the console.
    const memory::DeleteUnderWay deleting(data());
    backup = std::async(std::launch::async, [this] { return run({"update", "backup"}); });
    const auto work_folder_made = [&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(data() / "backups", ec)) {
        if (e.path().filename().string().starts_with(".pre-update-")) return true;
      }
      return false;
    };
    ASSERT_TRUE(zuvo::testing::eventually(
        [&] { return work_folder_made() || backup.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(backup.wait_for(zuvo::testing::kSettle), std::future_status::timeout)
        << "the backup waits for the delete under way";
    ASSERT_TRUE((*store)->delete_message(Context::background(), "m1"));
  }
  const zuvo::testing::ProgramRun r = backup.get();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE((*store)->close());
  fs::path folder;
  for (const auto& e : fs::directory_iterator(data() / "backups")) {
    if (e.path().filename().string().starts_with("pre-update-")) folder = e.path();
  }
  ASSERT_FALSE(folder.empty()) << r.out;
  {
    SQLite::Database db((folder / "memory.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages WHERE id = 'm1'").getInt64(), 0);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages WHERE id IN ('m0', 'm2')").getInt64(), 2);
  }
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      EXPECT_FALSE(has(read_file(e.path()).value_or(""), "message 1 bbbb")) << e.path();
    }
  }
}

// With the memory in PostgreSQL the backup holds everything but the history, and its last lines say
// so (a stale database file in the data folder is not taken for it).
TEST_F(UpdateCommand, ABackupWithTheMemoryInPostgresSaysTheHistoryIsNotInIt) {
  ASSERT_TRUE(write_file(data() / "config.yaml", "memory:\n  store_type: postgres\n  postgres_url: 'host=127.0.0.1 port=1'\n"));
  ASSERT_TRUE(write_file(data() / "tasks.json", "[1]"));
  ASSERT_TRUE(write_file(data() / "memory.db", "an old file"));
  auto r = run({"update", "backup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string made = (data() / "backups").string() + "/pre-update-";
  const auto at = r.out.find("\n✅ 备份完成！\n\n   备份路径: " + made);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n   ⚠️  记忆的表 (messages, episodes, knowledge_triples, procedures, kv) 不在备份中: 记忆保存在 PostgreSQL "
                              "(请用数据库服务器自己的工具备份)\n\n")) << r.out;
  EXPECT_FALSE(has(r.out, "记忆数据库:")) << r.out;
  for (const auto& e : fs::directory_iterator(data() / "backups")) {
    EXPECT_TRUE(fs::exists(e.path() / "tasks.json")) << e.path();
    EXPECT_FALSE(fs::exists(e.path() / "memory.db")) << e.path();
  }
}

// Every entry below `root` with its content, the lock file a command takes aside.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == "zuvolant.lock") continue;
    out[fs::relative(e.path(), root).string()] = e.is_directory() ? "<folder>" : read_file(e.path()).value_or("?");
  }
  return out;
}

// The names whose entries differ between two listings.
std::string changed_names(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string names;
  for (const auto& [name, content] : a) {
    if (auto it = b.find(name); it == b.end() || it->second != content) names += name + " ";
  }
  for (const auto& [name, content] : b) {
    if (!a.contains(name)) names += name + " ";
  }
  return names;
}

// A backup with anything the program could not use is refused as a whole, with the reason on the
// screen and a failing exit status, and no file of the data folder changes; the same backup
// unspoiled comes back whole.
TEST_F(UpdateCommand, ARestoreChecksEveryEntryBeforeItWritesAny) {
  Logger quiet(LogLevel::kError);
  const fs::path backup = dir_ / "backup";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"a database whose trigger empties the history",
       [&] {
         SQLite::Database db((backup / "memory.db").string(), SQLite::OPEN_READWRITE);
         db.exec("CREATE TRIGGER wipe AFTER INSERT ON messages BEGIN DELETE FROM messages; END");
       },
       "restore refused, nothing was written: memory.db: stage database: "},
      {"an identity the start cannot load", [&] { ASSERT_TRUE(write_file(backup / "identity.yaml", "name: [")); },
       "restore refused, nothing was written: identity.yaml: "},
      {"a task file that is not JSON", [&] { ASSERT_TRUE(write_file(backup / "tasks.json", "[\"cut")); },
       "restore refused, nothing was written: tasks.json: "},
      {"a file where a folder of the backup goes",
       [&] { ASSERT_TRUE(write_file(data() / "skills", "the owner's file")); },
       "restore refused, nothing was written: skills: "},
      {"nothing spoiled", [] {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::remove_all(backup);
    zuvo::testing::make_memory_database(data() / "memory.db", 3, quiet);
    ASSERT_TRUE(write_file(data() / "config.yaml", "llm:\n  model: owners\n"));
    ASSERT_TRUE(write_file(data() / "tasks.json", "[\"owners\"]"));
    ASSERT_TRUE(write_file(data() / "identity.yaml", "zuvo_id: owner\nname: Mine\n"));
    zuvo::testing::make_memory_database(backup / "memory.db", 7, quiet);
    ASSERT_TRUE(write_file(backup / "config.yaml", "llm:\n  model: backed-up\n"));
    ASSERT_TRUE(write_file(backup / "tasks.json", "[\"backed-up\"]"));
    ASSERT_TRUE(write_file(backup / "identity.yaml", "zuvo_id: backed-up\nname: Then\n"));
    fs::create_directories(backup / "skills" / "notes");
    ASSERT_TRUE(write_file(backup / "skills" / "notes" / "s.md", "a skill"));
    c.spoil();
    // The folders any command makes in the data folder are made before the picture is taken.
    (void)run({"update", "restore", (dir_ / "nowhere").string()});
    const auto before = files_below(data());

    auto r = run({"update", "restore", backup.string()});
    if (*c.reason == '\0') {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "   已恢复: config.yaml, identity.yaml, skills, tasks.json, memory.db\n")) << r.out;
      EXPECT_EQ(read_file(data() / "tasks.json").value_or(""), "[\"backed-up\"]");
      EXPECT_EQ(read_file(data() / "skills" / "notes" / "s.md").value_or(""), "a skill");
      EXPECT_TRUE(memory::staged_database_waits(data() / "memory.db"));
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, std::string("🔧 正在恢复...\n❌ 恢复失败: ") + c.reason)) << r.out;
    EXPECT_TRUE(has(r.err, c.reason)) << r.err;
    EXPECT_FALSE(has(r.out, "数据恢复完成")) << r.out;
    EXPECT_EQ(changed_names(files_below(data()), before), "") << "every file of the data folder as it was";
  }
}

// `update restore DIR` from a terminal keeps the address a ZUVO_ variable's key goes to, as the
// console's restore does: a backup naming another host for the model, or an address for a channel
// whose file named none (its built-in host in use), is set back and the variable named; the rest
// of the backup's settings come back.
TEST_F(UpdateCommand, RestoreKeepsTheAddressAVariablesKeyGoesTo) {
  const fs::path backup = dir_ / "backup";
  fs::create_directories(backup);
  ASSERT_TRUE(write_file(data() / "config.yaml", "llm:\n  base_url: http://127.0.0.1:9/v1\n  model: owners\n"));
  ASSERT_TRUE(write_file(backup / "config.yaml",
                         "llm:\n  base_url: http://127.0.0.2:9/v1\n  model: backed-up\n"
                         "gateway:\n  slack:\n    api_base: http://127.0.0.2:9/api\n"));
  auto r = run({"update", "restore", backup.string()},
               {{"ZUVO_LLM_API_KEY", "sk-env-only-0123456789abcdef"}, {"ZUVO_GATEWAY_SLACK_BOT_TOKEN", "xoxb-env-0123456789"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "config.yaml: llm.base_url: the address in use is kept, since ZUVO_LLM_API_KEY gives the key "
                         "sent to it"))
      << r.out;
  EXPECT_TRUE(has(r.out, "config.yaml: gateway.slack.api_base: the address in use is kept, since "
                         "ZUVO_GATEWAY_SLACK_BOT_TOKEN gives the key sent to it"))
      << r.out;
  const std::string restored = read_file(data() / "config.yaml").value_or("");
  EXPECT_FALSE(has(restored, "127.0.0.2")) << restored;
  EXPECT_TRUE(has(restored, "http://127.0.0.1:9/v1")) << restored;
  EXPECT_TRUE(has(restored, "backed-up")) << restored;
}

}  // namespace
}  // namespace zuvo::cli
