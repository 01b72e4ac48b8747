// The backup group over real sockets: create, list, download, delete, prune to ten, and restores
// that write nothing outside the data folder and stage the database for the next start.
#include <sqlite3.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "base/staged_files.h"
#include "endpoints_fixture.h"
#include "memory/message_to_record.h"
#include "memory/store/database_file.h"
#include "support/waits.h"

namespace zuvo::gateway::webui::testing {
namespace {

namespace fs = std::filesystem;

// Drives the backup endpoints through HTTP calls to a started server, then checks both the answers
// and the files on disk. A test builds the services, fills the data folder, starts the server, and
// then creates or restores archives; hand-made archives cover entries that the server's own
// backups would not hold. A restore only stages its files, so start_after_restore() stands in for
// the restart that puts them in place. The database is staged apart from the other files, and the
// last test applies it with its own call.
class BackupRoutesTest : public EndpointFixture {
 protected:
  fs::path backups() const { return data_ / "backups"; }
  // Sorted because std::set_difference, which compares two of these listings, needs ordered
  // ranges. The iterator does not descend into symbolic links to folders by default, so such a
  // link shows up as one entry and its target's content is not listed under it.
  static std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the names in the order the archive stores them, so a comparison also checks that order.
  // An archive that cannot be opened gives an empty list, which makes the caller's comparison fail
  // instead of crashing the test.
  static std::vector<std::string> zip_names(const fs::path& archive) {
    std::vector<std::string> out;
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (z == nullptr) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) out.push_back(zip_get_name(z, i, 0));
    // Closes the archive without writing anything back, which suits a read-only look.
    zip_discard(z);
    return out;
  }
  // An archive with the given entries; a "@link:" prefix in the content makes a symbolic link.
  void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // A failed ASSERT returns from this helper only, and the test that called it goes on. That
    // early return is also why the helper has to be void.
    ASSERT_NE(z, nullptr);
    for (const auto& [name, content] : entries) {
      // The prefix is six characters long, so "@link:/etc/passwd" is stored as "/etc/passwd": a
      // zip keeps a symbolic link's target as the entry's content.
      auto* copy = new std::string(content.starts_with("@link:") ? content.substr(6) : content);
      // The last argument, 0, leaves ownership of the bytes with the caller. libzip reads them no
      // earlier than zip_close, so the string has to outlive this loop; it is on the heap and goes
      // into keep_ on the next line.
      zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
      keep_.emplace_back(copy);
      // The name goes in as given, "../" and backslashes included, which is what the restore tests
      // need. Without the overwrite flag, a name given twice would return -1 and fail the check
      // below.
      const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      ASSERT_GE(idx, 0) << name;
      if (content.starts_with("@link:")) {
        // For Unix entries the file mode sits in the upper 16 bits of the external attributes.
        // S_IFLNK | 0777 is 0xA1FF, so the value stored is 0xA1FF0000. Without it the entry would
        // be an ordinary file that contains a path.
        zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
      }
    }
    // The archive is written to disk here, not by the calls above, so a failure to read a source
    // or write the file shows up only in this result.
    ASSERT_EQ(zip_close(z), 0);
  }
  Json create() { return call_json("POST", "/api/backup/create"); }
  // What the next start does with a restore that waits: its files are put in place.
  void start_after_restore() { ASSERT_TRUE(apply_staged_files(restore_staging_folder(data_))); }

  // Owns the contents handed to libzip until the fixture is destroyed, well past zip_close.
  // Holding them through pointers keeps each string at its address when the vector grows.
  std::vector<std::unique_ptr<std::string>> keep_;
};

TEST_F(BackupRoutesTest, CreateListDownloadDeleteAndPrune) {
  build_services();
  std::ofstream(data_ / "config.yaml") << "zuvo:\n  name: Zuvo\n";
  std::ofstream(data_ / "llm_router.json") << "{}";
  fs::create_directories(data_ / "skills" / "b");
  std::ofstream(data_ / "skills" / "b" / "two.md") << "2";
  std::ofstream(data_ / "skills" / "a.md") << "1";
  // This link points at a real file with an .md name, yet it is missing from the expected entries
  // below: a backup leaves symbolic links out.
  fs::create_symlink(data_ / "config.yaml", data_ / "skills" / "link.md");
  fs::create_directories(data_ / "workspace" / "sessions");
  std::ofstream(data_ / "workspace" / "sessions" / "s.json") << "{}";
  start();

  EXPECT_EQ(call("GET", "/api/backup/list").body, "{\"backups\":[]}\n");
  Json made = create();
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string name = made["name"];
  EXPECT_TRUE(name.starts_with("zuvolant-backup-")) << name;
  // An exact match on 0600: the owner may read and write, and nobody else has access. An archive
  // holds the settings and the memory, so wider rights would expose both.
  EXPECT_EQ(fs::status(backups() / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The order is part of the check. The skills come sorted by path although b/two.md was written
  // before a.md, and the sessions come last. The test itself writes neither memory.db nor
  // identity.yaml; they come from the services.
  EXPECT_EQ(zip_names(backups() / name),
            (std::vector<std::string>{"config.yaml", "memory.db", "llm_router.json", "identity.yaml", "skills/a.md",
                                      "skills/b/two.md", "workspace/sessions/s.json"}));
  Json list = call_json("GET", "/api/backup/list");
  ASSERT_EQ(list["backups"].size(), 1u);
  std::vector<std::string> keys;
  // Collects the keys in the order the answer gives them. An object that sorted its keys would
  // yield created, name, size and fail the comparison.
  for (const auto& [k, v] : list["backups"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "created"}));

  auto dl = call("GET", "/api/backup/download?name=" + name);
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.headers.value("Content-Type"), "application/zip");
  EXPECT_EQ(dl.headers.value("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(dl.body, *read_file(backups() / name));

  // %2F and %5C decode to a slash and a backslash, so the name check has to look at the decoded
  // value. A wrong method is answered with 405 even when the name is missing too. An absent
  // archive is a 404 for download and restore but a 500 for delete. The row that deletes the real
  // archive comes last, and the check after the table relies on it.
  run_cases({
      {"GET", "/api/backup/download?name=../config.yaml", "", 400, "invalid name\n"},
      {"GET", "/api/backup/download?name=a%2Fb.zip", "", 400, "invalid name\n"},
      {"GET", "/api/backup/download?name=a%5Cb.zip", "", 400, "invalid name\n"},
      {"GET", "/api/backup/download?name=", "", 400, "invalid name\n"},
      {"GET", "/api/backup/download?name=missing.zip", "", 404, "not found\n"},
      {"POST", "/api/backup/download", "{}", 405, "GET only\n"},
      {"GET", "/api/backup/create", "", 405, "POST only\n"},
      {"POST", "/api/backup/delete", "{}", 400, "name required\n"},
      {"POST", "/api/backup/delete", R"({"name":"../x.zip"})", 400, "invalid name\n"},
      {"POST", "/api/backup/delete", R"({"name":"missing.zip"})", 500, "delete failed: no such file\n"},
      {"POST", "/api/backup/restore", R"({"name":"a\\b.zip"})", 400, "invalid name\n"},
      {"POST", "/api/backup/restore", R"({"name":"missing.zip"})", 404, "backup not found\n"},
      {"POST", "/api/backup/delete", R"({"name":")" + name + R"("})", 200, "{\"ok\":true}\n"},
  });
  EXPECT_FALSE(fs::exists(backups() / name));

  // Prune to ten: an older hand-placed archive goes with the oldest ones.
  std::ofstream(backups() / "old-by-hand.zip") << "x";
  // Two days back makes this file the oldest by modification time, so it must be among the first
  // to go. Pruning counts it although its content is no zip archive.
  fs::last_write_time(backups() / "old-by-hand.zip", fs::file_time_type::clock::now() - std::chrono::hours(48));
  // One file placed by hand and twelve new archives make 13, so pruning to ten removes three: the
  // old file and the two earliest archives. The names present are collected before each call,
  // because several calls can fall within one second and each must still get a name of its own.
  for (int i = 0; i < 12; ++i) {
    std::set<std::string> existing;
    for (const auto& e : fs::directory_iterator(backups())) existing.insert(e.path().filename().string());
    const std::string made_name = create()["name"];
    EXPECT_FALSE(existing.contains(made_name)) << "an archive of the same second is never replaced";
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(backups())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), 10u);
  EXPECT_FALSE(fs::exists(backups() / "old-by-hand.zip"));
}

// The console's settings reach the archive: sessions come from the workspace in use wherever it lies,
// and with the memory in PostgreSQL the answer says that the history is not in the backup.
TEST_F(BackupRoutesTest, TheBackupFollowsTheWorkspaceAndSaysWhenTheHistoryIsNotInIt) {
  build_services();
  const fs::path workspace = dir_.path() / "ws-elsewhere";
  fs::create_directories(workspace / "sessions");
  ASSERT_TRUE(write_file(workspace / "sessions" / "s.json", "{\"id\":1}"));
  ASSERT_TRUE(write_file(data_ / "config.yaml", "zuvo:\n  name: Zuvo\n"));
  // The options are changed after build_services() and before start(), so the server starts with
  // this workspace and with the memory marked as not being in a file.
  options_.workspace_dir = workspace;
  options_.memory_in_file = false;
  start();
  Json made = create();
  ASSERT_EQ(made["ok"], true) << made.dump();
  ASSERT_TRUE(made["warnings"].is_array()) << made.dump();
  EXPECT_EQ(made["warnings"][0].get<std::string>(),
            "The memory's tables (messages, episodes, knowledge_triples, procedures, kv) are not in this backup: the "
            "memory lives in PostgreSQL (back them up with the database server's own tools).")
      << made.dump();
  // Sessions are stored under the fixed prefix workspace/ wherever the folder lies, so the archive
  // does not depend on its location. There is no memory.db entry, in line with the warning above.
  EXPECT_EQ(zip_names(backups() / made["name"].get<std::string>()),
            (std::vector<std::string>{"config.yaml", "identity.yaml", "workspace/sessions/s.json"}));

  // With the folder gone, the session file found later can only have come from the restore. It
  // must return to the workspace in use, not to a workspace folder inside the data folder.
  fs::remove_all(workspace);
  Json restored = call_json("POST", "/api/backup/restore", R"({"name":")" + made["name"].get<std::string>() + R"("})");
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  start_after_restore();
  EXPECT_EQ(read_file(workspace / "sessions" / "s.json").value_or(""), "{\"id\":1}");
  EXPECT_FALSE(fs::exists(data_ / "workspace"));
}

// ZUVO_LLM_API_KEY and ZUVO_GATEWAY_QQ_TOKEN set (the file names neither key): a backup whose
// settings name other hosts for the model and the QQ bot is restored with the addresses in use
// kept, the answer naming each variable; the rest of its settings are restored.
TEST_F(BackupRoutesTest, ARestoreKeepsTheAddressesAVariablesKeyGoesTo) {
  // Environment variables belong to the whole process, so the destructor clears them even when an
  // ASSERT leaves the test early; otherwise later tests would see these keys. The object is
  // created before build_services() so that both are set from the start.
  struct Variables {
    Variables() {
      ::setenv("ZUVO_LLM_API_KEY", "sk-env-key-0123456789abcdef", 1);
      ::setenv("ZUVO_GATEWAY_QQ_TOKEN", "qq-env-token-0123456789", 1);
    }
    ~Variables() {
      ::unsetenv("ZUVO_LLM_API_KEY");
      ::unsetenv("ZUVO_GATEWAY_QQ_TOKEN");
    }
  } variables;
  build_services();
  ASSERT_TRUE(write_file(data_ / "config.yaml",
                         "llm:\n  base_url: http://127.0.0.1:9/v1\ngateway:\n  qq:\n    endpoint: ws://127.0.0.1:3001\n"));
  start();
  fs::create_directories(backups());
  write_zip(backups() / "moved.zip",
            {{"config.yaml", "llm:\n  base_url: http://127.0.0.2:9/v1\n  model: from-backup\n"
                             "gateway:\n  qq:\n    endpoint: ws://127.0.0.2:3001\n    token: \"\"\n"}});
  Json restored = call_json("POST", "/api/backup/restore", R"({"name":"moved.zip"})");
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  const std::string answer = restored.dump();
  EXPECT_NE(answer.find("llm.base_url: the address in use is kept, since ZUVO_LLM_API_KEY"), std::string::npos) << answer;
  EXPECT_NE(answer.find("gateway.qq.endpoint: the address in use is kept, since ZUVO_GATEWAY_QQ_TOKEN"), std::string::npos)
      << answer;
  start_after_restore();
  const std::string file = read_file(data_ / "config.yaml").value_or("");
  EXPECT_EQ(file.find("127.0.0.2"), std::string::npos) << file;
  EXPECT_NE(file.find("from-backup"), std::string::npos) << file;
  EXPECT_NE(file.find("127.0.0.1:3001"), std::string::npos) << file;
}

TEST_F(BackupRoutesTest, RestoreWritesOnlyInsideTheDataFolder) {
  build_services();
  fs::create_directories(backups());
  // Only config.yaml and skills/ok.md may come through. The others climb out with "..", are
  // absolute, carry a drive letter, use backslashes or are a link. Seen from the data folder,
  // skills/../../escape2.txt goes down one level and up two, and so lands beside it.
  write_zip(backups() / "evil.zip", {
                                        {"config.yaml", "zuvo:\n  name: Restored\n"},
                                        {"../escape.txt", "out"},
                                        {"skills/../../escape2.txt", "out"},
                                        {"/abs.txt", "out"},
                                        {"C:/drive.txt", "out"},
                                        {"C:drive2.txt", "out"},
                                        {"a\\..\\b.txt", "out"},
                                        {"skills\\win.txt", "out"},
                                        {"skills/link", "@link:/etc/passwd"},
                                        {"skills/ok.md", "fine"},
                                    });
  write_zip(backups() / "noconfig.zip", {{"skills/x.md", "x"}});
  std::ofstream(backups() / "broken.zip") << "not a zip at all";
  // A link inside the data folder that points out of it must not carry a write out either.
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_symlink(dir_.path() / "elsewhere", data_ / "workspace-link");
  write_zip(backups() / "vialink.zip", {{"config.yaml", "llm:\n  model: c\n"}, {"workspace-link/planted.txt", "out"}});
  start();
  // Taken after start(), so files the server makes while starting do not count as added. The root
  // is the parent of the data folder, so a file that escapes by one level, or through the link
  // into elsewhere, shows up in the comparison.
  const auto before = tree(dir_.path());

  struct Case {
    std::string name;
    std::string answer;
  };
  // None of them holds the memory: the answer promises nothing of it.
  const std::string waiting =
      "Backup restored. It waits for a restart: the next start puts all of it in place (as listed below). Until "
      "then, changes to settings, models and skills are refused, since the restore would replace them. The memory "
      "is not restored and stays as it is. Restart now to finish the restore.";
  // Begins inside the message text, closes that JSON string and opens the restored_items array, so
  // each case below has only to append its items and the closing bracket.
  const std::string kept = "The location settings keep their current values (not taken from the backup): zuvo.data_dir, "
      "zuvo.workspace_dir, memory.db_path, memory.store_type, memory.postgres_url, sandbox.base_dir.\",\"restored_items\":[";
  const std::string locations =
      "[\"zuvo.data_dir\",\"zuvo.workspace_dir\",\"memory.db_path\",\"memory.store_type\",\"memory.postgres_url\","
      "\"sandbox.base_dir\"]";
  // The order matters: vialink.zip comes last, and its config.yaml is the one expected at the end.
  // Both unusable archives still answer with status 200 and report the failure through ok. Skipped
  // entries are not listed in not_restored, which stays empty.
  const Case cases[] = {
      {"noconfig.zip", "{\"ok\":false,\"error\":\"Invalid backup: missing config.yaml\"}\n"},
      {"broken.zip", "{\"ok\":false,\"error\":\"Invalid or corrupted backup file\"}\n"},
      {"evil.zip", "{\"ok\":true,\"restored\":2,\"message\":\"" + waiting + " Restored: config.yaml, skills/ (1). " +
                   kept + "\"config.yaml\",\"skills/ (1)\"],\"not_restored\":[],\"kept_settings\":" + locations +
                   ",\"restore_waiting\":true,\"restore_replaces_memory\":false}\n"},
      {"vialink.zip", "{\"ok\":true,\"restored\":1,\"message\":\"" + waiting + " Restored: config.yaml. " + kept +
                      "\"config.yaml\"],\"not_restored\":[],\"kept_settings\":" + locations +
                      ",\"restore_waiting\":true,\"restore_replaces_memory\":false}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/backup/restore", R"({"name":")" + c.name + R"("})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    // Runs after the refused archives too, so applying must succeed when nothing is staged. After
    // evil.zip it has to run before the next case, since a later restore replaces a waiting one
    // and skills/ok.md would never arrive.
    start_after_restore();
  }
  auto after = tree(dir_.path());
  std::vector<std::string> added;
  // Shows paths that are new, not ones that were removed or whose content changed, which is why
  // the settings are read separately below. The test wrote no config.yaml, so that file counts as
  // added.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  EXPECT_EQ(added, (std::vector<std::string>{"data/config.yaml", "data/skills", "data/skills/ok.md"}));
  EXPECT_EQ(*read_file(data_ / "config.yaml"), "llm:\n  model: c\n");
  // symlink_status looks at the link itself. A plain exists() follows it, and would report a link
  // with a missing target as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "skills" / "link")));
}

// A restore waits for the next start, whole: until then the listing and every restore's answer say
// so, the live settings stay in use, and a change to what the restore replaces (settings, models,
// skills) is refused with a message saying why, so nothing the owner does meanwhile is lost at the
// start or undoes part of the restore. A later restore replaces the waiting one, its database too.
// Once the start has put it in place, changes are taken again.
TEST_F(BackupRoutesTest, ARestoreWaitsWholeForTheNextStartAndChangesMeanwhileAreRefused) {
  build_services();
  std::ofstream(data_ / "config.yaml") << "zuvo:\n  name: Zuvo\n";
  fs::create_directories(backups());
  write_zip(backups() / "config-only.zip", {{"config.yaml", "zuvo:\n  name: Restored\n"}});
  start();
  Json made = create();
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string with_database = made["name"];

  const std::string waiting =
      "Backup restored. It waits for a restart: the next start puts all of it in place (settings, models, skills "
      "and memory, as listed below). Until then, changes to settings, models and skills are refused, since the "
      "restore would replace them, and messages written meanwhile will be replaced by the backup's memory. "
      "Restart now to finish the restore.";
  const auto restore = [&](const std::string& name) {
    return call_json("POST", "/api/backup/restore", R"({"name":")" + name + R"("})");
  };
  // Checks that both archives are listed, then removes that part so only the flags about a waiting
  // restore remain. With nothing waiting the rest is an empty object, which dumps as "{}".
  const auto listed = [&] {
    Json j = call_json("GET", "/api/backup/list");
    EXPECT_EQ(j["backups"].size(), 2u);
    j.erase("backups");
    return j;
  };
  const std::string kept =
      " The location settings keep their current values (not taken from the backup): zuvo.data_dir, "
      "zuvo.workspace_dir, memory.db_path, memory.store_type, memory.postgres_url, sandbox.base_dir.";
  const Json locations = Json::array({"zuvo.data_dir", "zuvo.workspace_dir", "memory.db_path", "memory.store_type",
                                      "memory.postgres_url", "sandbox.base_dir"});
  // A backup without the memory promises nothing of it.
  const std::string waiting_keeps_memory =
      "Backup restored. It waits for a restart: the next start puts all of it in place (as listed below). Until "
      "then, changes to settings, models and skills are refused, since the restore would replace them. The memory "
      "is not restored and stays as it is. Restart now to finish the restore.";
  // Builds the whole expected answer, with the text chosen by whether memory.db is among the
  // items. For config.yaml alone, the count is 1 and the message runs "... Restored: config.yaml."
  // followed by the kept settings. Answers are compared as dumped text, so the fields are set in
  // the order the server sends them.
  const auto answer = [&](int count, const std::vector<std::string>& items) {
    const bool memory = std::ranges::find(items, "memory.db") != items.end();
    Json j;
    j["ok"] = true;
    j["restored"] = count;
    std::string text = (memory ? waiting : waiting_keeps_memory) + " Restored: ";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + items[i];
    j["message"] = text + "." + kept;
    j["restored_items"] = items;
    j["not_restored"] = Json::array();
    j["kept_settings"] = locations;
    j["restore_waiting"] = true;
    j["restore_replaces_memory"] = memory;
    return j;
  };
  struct Change {
    std::string method, path, body;
  };
  // One change for each kind the restore replaces: settings, models and skills. The skill id need
  // not exist, because the refusal has to come before the skill is looked up.
  const Change changes[] = {
      {"PUT", "/api/config", R"({"llm.model":"changed meanwhile"})"},
      {"POST", "/api/router/provider", R"({"name":"added meanwhile","base_url":"http://127.0.0.1:1/v1","api_key":"k"})"},
      {"POST", "/api/skills/delete", R"({"id":"any"})"},
  };
  const Json refusal = {{"ok", false},
                        {"error",
                         "A backup restore is waiting for a restart, and this change would be replaced by it at the "
                         "next start. Restart Zuvo to finish the restore, then make the change again."},
                        {"restore_waiting", true}};

  EXPECT_EQ(listed().dump(), "{}") << "nothing restored yet";
  const std::string live_identity = read_file(data_ / "identity.yaml").value_or("");
  EXPECT_EQ(restore(with_database).dump(), answer(3, {"config.yaml", "identity.yaml", "memory.db"}).dump());
  EXPECT_EQ(listed().dump(), Json({{"restore_waiting", true}, {"restore_replaces_memory", true}}).dump());
  EXPECT_EQ(read_file(data_ / "config.yaml").value_or(""), "zuvo:\n  name: Zuvo\n") << "the live settings stay in use";
  for (const Change& c : changes) {
    SCOPED_TRACE(c.path);
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, refusal.dump() + "\n");
  }
  EXPECT_EQ(call("GET", "/api/config").status, 200) << "reading is no change";

  // A later restore replaces the waiting one, the database it staged included.
  EXPECT_EQ(restore("config-only.zip").dump(), answer(1, {"config.yaml"}).dump());
  // The first restore staged a database. If it stayed behind, the next start would replace the
  // memory although the newer backup holds none and its answer said the memory stays.
  EXPECT_FALSE(memory::staged_database_waits(data_ / "memory.db"));
  EXPECT_EQ(listed().dump(), Json({{"restore_waiting", true}, {"restore_replaces_memory", false}}).dump());
  EXPECT_EQ(read_file(data_ / "identity.yaml").value_or(""), live_identity) << "the live identity stays in use";

  // The next start puts it in place: nothing waits, and changes are taken again. The backup holds
  // no identity (an older version's): the name its settings give is the agent's, its id unchanged.
  start_after_restore();
  EXPECT_EQ(read_file(data_ / "config.yaml").value_or(""), "zuvo:\n  name: Restored\n");
  // Reads the identity from disk again, as the first restore's identity.yaml must not have
  // survived the second. The id is compared with the one the fixture has held since before the
  // restores.
  auto restored_identity = core::load_identity(data_, "", clock_);
  ASSERT_TRUE(restored_identity) << restored_identity.error().text();
  EXPECT_EQ((*restored_identity)->name(), "Restored");
  EXPECT_EQ((*restored_identity)->zuvo_id(), identity_->zuvo_id());
  EXPECT_EQ(listed().dump(), "{}");
  // Asks only that the refusal is gone. A change may still fail for a reason of its own, such as a
  // skill id that does not exist.
  for (const Change& c : changes) EXPECT_NE(call(c.method, c.path, c.body).status, 409) << c.path;
}

TEST_F(BackupRoutesTest, NamedActionsMakeTheFolderAndDownloadServesAnyName) {
  build_services();
  start();
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/backup/download?name=missing.zip", "", 404},
      {"POST", "/api/backup/delete", R"({"name":"missing.zip"})", 500},
      {"POST", "/api/backup/restore", R"({"name":"missing.zip"})", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The folder is removed before every case, so each action has to make it anew and none passes
    // on the work of the one before. The last case leaves it in place for the file written below.
    fs::remove_all(backups());
    EXPECT_EQ(call(c.method, c.path, c.body).status, c.status);
    EXPECT_TRUE(fs::is_directory(backups())) << "every call makes the backup folder";
  }
  std::ofstream(backups() / "notes.txt") << "kept by hand";
  auto dl = call("GET", "/api/backup/download?name=notes.txt");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "kept by hand");

  // A backup the console failed to make answers ok false and leaves nothing.
  fs::path deep = data_ / "skills";
  // Seventy nested folders put lost.md deeper than the backup copies. The whole backup must then
  // fail, rather than succeed with a file silently left out.
  for (int i = 0; i < 70; ++i) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "lost.md") << "a file the archive could not hold";
  Json failed = create();
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("backup failed: skills could not be copied")) << failed.dump();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(backups())) left.push_back(e.path().filename().string());
  // Neither a partial archive nor a temporary file may remain, and the file placed by hand must
  // still be there.
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

TEST_F(BackupRoutesTest, BackupWhileEightWritersRestoresEveryAcknowledgedMessage) {
  build_services();
  std::ofstream(data_ / "config.yaml") << "zuvo:\n  name: Zuvo\n";
  start();
  std::atomic<bool> stop_writing{false};
  std::mutex acked_mu;
  std::vector<std::string> acked;  // contents acknowledged by the store
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    // The writer's number is captured by value because the loop goes on changing w. Everything
    // else is shared by reference, so the threads have to be joined before these locals go out of
    // scope.
    writers.emplace_back([&, w] {
      for (int i = 0; !stop_writing.load(); ++i) {
        memory::MessageToRecord m;
        m.role = "user";
        // Writer and counter make each text unique, for example "writer 3 message 17", so finding
        // the text in the restored table identifies that one message.
        m.content = "writer " + std::to_string(w) + " message " + std::to_string(i);
        m.source = "webui";
        m.chat_id = "c" + std::to_string(w);
        // A message is noted only after the store has accepted it. One that is refused, or still
        // under way, is not promised to be in the backup.
        if (memory_manager_->record_message(Context::background(), m)) {
          std::lock_guard lock(acked_mu);
          acked.push_back(m.content);
        }
      }
    });
  }
  // The backup starts while the writers write: once the store has acknowledged some of each.
  ASSERT_TRUE(zuvo::testing::eventually([&] {
    std::lock_guard lock(acked_mu);
    // Counts the messages of all writers together, so 16 is an average of two for each of the
    // eight.
    return acked.size() >= 16;
  }));
  // The copy is taken before the backup is requested, so each message in it was already stored by
  // then. Messages accepted later may or may not be in the archive, and the test asks nothing of
  // them.
  std::vector<std::string> before_backup;
  {
    std::lock_guard lock(acked_mu);
    before_backup = acked;
  }
  Json made = create();
  // Set only once create() has returned, so the writers keep going during the whole backup.
  stop_writing = true;
  // Joining comes before the assertions below: leaving the test with a joinable std::thread would
  // end the process through std::terminate.
  for (auto& t : writers) t.join();
  ASSERT_EQ(made["ok"], true) << made.dump();
  ASSERT_FALSE(before_backup.empty());

  // The restore stages the database; the next start (no connection open) puts it in place.
  auto restored = call_json("POST", "/api/backup/restore", R"({"name":")" + made["name"].get<std::string>() + R"("})");
  EXPECT_EQ(restored["restored"], 3) << "the settings, the identity and the memory";
  // The server stops first so that no request uses the memory, then the store closes its
  // connections, and only then is the database file replaced. Swapping it under an open connection
  // could leave that connection working on the old file.
  stop();
  ASSERT_TRUE(memory_manager_->close());
  auto applied = memory::apply_staged_database(data_ / "memory.db", clock_);
  // Two conditions: the call succeeded, and a staged database was there and was put in place.
  ASSERT_TRUE(applied && *applied);

  sqlite3* db = nullptr;
  // Opened directly through SQLite, so the check does not depend on the store's own code.
  // Read-only mode also fails on a missing file instead of creating an empty one.
  ASSERT_EQ(sqlite3_open_v2((data_ / "memory.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  // A sound database gives a single row with the text "ok"; otherwise the rows describe the
  // problems found.
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  // Each text is copied into the set at once, because the pointer SQLite returns is valid only
  // until the next step or finalize.
  std::set<std::string> stored;
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT content FROM messages", -1, &rows, nullptr), SQLITE_OK);
  while (sqlite3_step(rows) == SQLITE_ROW) stored.insert(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
  // Statements are finalized before the connection is closed; with one still open, sqlite3_close
  // returns SQLITE_BUSY and leaves the connection open.
  sqlite3_finalize(rows);
  sqlite3_close(db);
  // Checked in one direction only: the restored table may hold more, since messages written while
  // the backup ran can be in it too.
  for (const auto& content : before_backup) EXPECT_TRUE(stored.contains(content)) << content;
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
