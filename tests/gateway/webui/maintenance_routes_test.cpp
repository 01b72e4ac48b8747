// The maintenance and file-view groups over real sockets: memory runs and counts, agent DNA, brain
// export and import, the folder browser, uploads, and the episode and knowledge-file views.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "endpoints_fixture.h"
#include "memory/message_to_record.h"
#include "memory/store/database_file.h"
#include "portable/brain_bundle.h"
#include "support/memory_database.h"
#include "support/test_env.h"

namespace zuvo::gateway::webui::testing {
namespace {

namespace fs = std::filesystem;

class MaintenanceRoutesTest : public EndpointFixture {
 protected:
  void record(const std::string& text) {
    memory::MessageToRecord m;
    m.role = "user";
    m.content = text;
    m.source = "webui";
    m.chat_id = "c1";
    ASSERT_TRUE(memory_manager_->record_message(Context::background(), m));
  }
  // A multipart form with one file part (and extra plain fields).
  static std::string form(const std::string& filename, const std::string& data, int extra_fields = 0,
                          const std::string& field = "file") {
    std::string body;
    body.reserve(data.size() + 512);
    for (int i = 0; i < extra_fields; ++i) {
      body += "--BOUND\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv\r\n";
    }
    body += "--BOUND\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += data;
    body += "\r\n--BOUND--\r\n";
    return body;
  }
  zuvo::testing::RawResponse upload(const std::string& body) {
    // As the console's page sends it: a multipart body alone tells nothing of where it comes from.
    return call("POST", "/api/upload", body,
                {{"Content-Type", "multipart/form-data; boundary=BOUND"}, {"Sec-Fetch-Site", "same-origin"}});
  }
  static std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(MaintenanceRoutesTest, MemoryRunsAndCounts) {
  build_services();
  record("hello there");
  start();
  run_cases({
      {"GET", "/api/memory/decay", "", 405, "POST required\n"},
      {"POST", "/api/memory/decay", "", 200, "{\"processed\":", kPrefix},
      {"POST", "/api/memory/consolidate", "", 200, "{\"decay_result\":{", kPrefix},
      {"GET", "/api/memory/cognitive-stats", "", 200, "{\"messages\":1,\"episodes\":0,\"triples\":0,\"procedures\":0,", kPrefix},
  });
  Json stats = call_json("GET", "/api/memory/cognitive-stats");
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "episodes", "triples", "procedures", "db_size", "working_len",
                                            "vector"}));
}

TEST_F(MaintenanceRoutesTest, AgentDnaListSpawnAndImport) {
  start_with_services();
  const std::string own = identity_->zuvo_id();
  run_cases({
      {"GET", "/api/genetic/dna?agent_id=nobody", "", 200, "null\n"},
      {"POST", "/api/genetic/dna", "{}", 405, "GET required\n"},
      {"GET", "/api/genetic/dna", "", 200, "[]\n"},
      {"POST", "/api/genetic/spawn", "[", 200, "{\"error\":\"invalid request body\"}\n"},
      {"POST", "/api/genetic/spawn", R"({"parent_agent_id":"ghost"})", 200, "{\"error\":\"parent not found: ", kPrefix},
      {"POST", "/api/genetic/spawn", R"({"parent_agent_id":"../x"})", 200, "{\"error\":", kPrefix},
      {"POST", "/api/genetic/spawn", "{}", 200, "{\"dna_id\":", kPrefix},
      {"POST", "/api/genetic/import", "{bad", 200, "{\"error\":\"invalid DNA JSON: ", kPrefix},
      {"POST", "/api/genetic/import", R"({"agent_id":"a/b","generation":1})", 200, "{\"error\":", kPrefix},
      {"POST", "/api/genetic/import", R"({"agent_id":"..","generation":1})", 200, "{\"error\":", kPrefix},
      {"POST", "/api/genetic/import", R"({"agent_id":"friend","generation":3})", 200,
       "{\"status\":\"imported\",\"agent_id\":\"friend\"}\n"},
  });
  Json mine = call_json("GET", "/api/genetic/dna?agent_id=" + own);
  EXPECT_EQ(mine["agent_id"], own);
  EXPECT_EQ(mine["generation"], 0);
  Json child = call_json("POST", "/api/genetic/spawn", R"({"parent_agent_id":")" + own + R"("})");
  EXPECT_EQ(child["generation"], 1);
  EXPECT_EQ(call_json("GET", "/api/genetic/dna").size(), 3u);
  // Records lie two levels down; nothing was written for the refused ids.
  EXPECT_TRUE(fs::exists(data_ / "genetic" / "genetic" / "dna_friend.json"));
  EXPECT_FALSE(fs::exists(data_ / "genetic" / "genetic" / "dna_a"));
  EXPECT_FALSE(fs::exists(data_ / "genetic" / "a"));
}

TEST_F(MaintenanceRoutesTest, BrainExportThenImportIntoAFreshDataFolder) {
  build_services();
  record("remember the blue door");
  record("and the red key");
  start();
  ASSERT_EQ(call_json("POST", "/api/genetic/spawn", "{}").contains("dna_id"), true);
  const fs::path dest = dir_.path() / "bundles";
  fs::create_directories(dest);
  run_cases({
      {"POST", "/api/portable/export-brain", R"({"dest_dir":""})", 200, "{\"error\":\"dest_dir required\"}\n"},
      {"POST", "/api/portable/export-brain", R"({"dest_dir":"relative/dir"})", 200, "{\"error\":", kPrefix},
      {"POST", "/api/portable/import-brain", "{}", 200, "{\"error\":\"bundle_dir required\"}\n"},
      {"GET", "/api/portable/export-brain", "", 405, "POST required\n"},
  });
  Json manifest = call_json("POST", "/api/portable/export-brain", R"({"dest_dir":")" + dest.string() + R"("})");
  ASSERT_TRUE(manifest.contains("checksum")) << manifest.dump();
  ASSERT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
  const fs::path bundle = fs::directory_iterator(dest)->path();
  stop();

  // A second console over a fresh data folder imports the bundle.
  const fs::path fresh = dir_.path() / "fresh";
  fs::create_directories(fresh);
  ctx_ = Context::background().with_cancel();
  options_.data_dir = fresh;
  services_ = WebUIServices{};
  start();
  Json result = call_json("POST", "/api/portable/import-brain", R"({"bundle_dir":")" + bundle.string() + R"("})");
  EXPECT_EQ(result["memory_imported"], true) << result.dump();
  EXPECT_EQ(result["identity_imported"], true);
  stop();

  // The next start applies the staged database; the messages, DNA and identity are there.
  ASSERT_TRUE(portable::apply_staged_brain(fresh, fresh / "memory.db", zuvo::testing::test_env(clock_, logs_.logger())));
  memory::MemoryManagerOptions mo;
  mo.db_path = fresh / "memory.db";
  auto mm = memory::MemoryManager::open(mo, [] { return std::shared_ptr<llm::Provider>(); }, nullptr, logs_.logger(),
                                        clock_);
  ASSERT_TRUE(mm) << mm.error().text();
  auto messages = (*mm)->get_recent_stored_messages(Context::background(), 10);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].content, "and the red key");
  (void)(*mm)->close();
  EXPECT_TRUE(fs::exists(fresh / "genetic" / "genetic" / ("dna_" + identity_->zuvo_id() + ".json")));
  EXPECT_EQ(*read_file(fresh / "identity.yaml"), *read_file(data_ / "identity.yaml"));
}

// With the memory in PostgreSQL a bundle carries no history and says so; a bundle's database is not
// taken in (it would never be read) and the answer says so, never memory_imported true.
TEST_F(MaintenanceRoutesTest, WithTheMemoryInPostgresBundlesSayTheHistoryIsNotInThem) {
  build_services();
  record("kept in the database file of an earlier setup");
  options_.memory_in_file = false;
  start();
  const fs::path dest = dir_.path() / "bundles";
  fs::create_directories(dest);
  Json manifest = call_json("POST", "/api/portable/export-brain", R"({"dest_dir":")" + dest.string() + R"("})");
  ASSERT_TRUE(manifest.contains("checksum")) << manifest.dump();
  ASSERT_TRUE(manifest["warnings"].is_array()) << manifest.dump();
  EXPECT_EQ(manifest["warnings"][0].get<std::string>(),
            "The memory's tables (messages, episodes, knowledge_triples, procedures, kv) are not in this bundle: the "
            "memory lives in PostgreSQL (back them up with the database server's own tools).");
  const fs::path bundle = fs::directory_iterator(dest)->path();
  EXPECT_FALSE(fs::exists(bundle / "memory.db"));
  EXPECT_EQ(manifest["files"].dump().find("memory.db"), std::string::npos) << manifest.dump();

  // A bundle made where the memory is a file, imported here.
  const fs::path other = dir_.path() / "other";
  zuvo::testing::make_memory_database(other / "memory.db", 2, logs_.logger());
  const fs::path other_dest = dir_.path() / "other-bundles";
  fs::create_directories(other_dest);
  auto made = portable::Exporter(other, other / "memory.db", zuvo::testing::test_env(clock_, logs_.logger()))
                  .export_brain(Context::background(), other_dest);
  ASSERT_TRUE(made) << made.error().text();
  const fs::path carried = fs::directory_iterator(other_dest)->path();
  ASSERT_TRUE(fs::exists(carried / "memory.db"));
  Json result = call_json("POST", "/api/portable/import-brain", R"({"bundle_dir":")" + carried.string() + R"("})");
  EXPECT_EQ(result["memory_imported"], false) << result.dump();
  EXPECT_NE(result["warnings"].dump().find("PostgreSQL"), std::string::npos) << result.dump();
  EXPECT_FALSE(memory::staged_database_waits(data_ / "memory.db"));
}

TEST_F(MaintenanceRoutesTest, FolderBrowser) {
  const fs::path root = dir_.path() / "browse";
  for (const char* d : {".git", "node_modules", "src", "docs", "__pycache__"}) fs::create_directories(root / d);
  std::ofstream(root / "file.txt") << "x";
  start_with_services();
  Json listed = call_json("GET", "/api/browse-dirs?path=" + root.string());
  EXPECT_EQ(listed, Json::parse(R"({"dirs":[{"name":"docs","path":")" + (root / "docs").string() +
                                R"("},{"name":"src","path":")" + (root / "src").string() + R"("}],"parent":")" +
                                root.string() + R"("})"));
  Json missing = call_json("GET", "/api/browse-dirs?path=" + (root / "nope").string());
  EXPECT_EQ(missing["dirs"], Json::array());
  EXPECT_FALSE(missing["error"].get<std::string>().empty());
  Json empty = call_json("GET", "/api/browse-dirs?path=" + (root / "src").string());
  EXPECT_EQ(empty["dirs"], nullptr);
  Json roots = call_json("GET", "/api/browse-dirs");
  EXPECT_EQ(roots["parent"], "");
  EXPECT_EQ(roots["dirs"][0], Json::parse(R"({"name":"/","path":"/"})"));
}

TEST_F(MaintenanceRoutesTest, UploadsKeepSafeNamesAndNeverOverwrite) {
  // Bodies of 50 MiB: a loaded machine may take longer than the console's bound to read one.
  options_.read_timeout = std::chrono::minutes(5);
  start_with_services();
  const fs::path uploads = data_ / "uploads";
  struct UploadCase {
    std::string filename;
    std::string stored_suffix;  // "" for digits only
  };
  const UploadCase names[] = {
      {"photo.final.JPG", ".JPG"}, {"noextension", ""}, {"dir.v2/file", ""}, {"evil.sh", ".sh"},
      {"../../etc/passwd", ""},    {"x.tar.gz", ".gz"}, {"bad.p\x01p", ""},   {"long.abcdefghijk", ""},
  };
  std::set<std::string> stored;
  for (const auto& c : names) {
    SCOPED_TRACE(c.filename);
    auto r = upload(form(c.filename, "DATA"));
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = *json_parse(r.body);
    const std::string path = j["path"];
    const std::string name = fs::path(path).filename().string();
    EXPECT_EQ(fs::path(path).parent_path(), uploads);
    const auto digits = name.find_first_not_of("0123456789");
    EXPECT_GE(digits == std::string::npos ? name.size() : digits, 19u);
    EXPECT_EQ(digits == std::string::npos ? std::string() : name.substr(digits), c.stored_suffix);
    EXPECT_EQ(j["url"], "/api/uploads/" + name);
    EXPECT_EQ(j["size"], 4);
    EXPECT_EQ(j["filename"], c.filename);
    stored.insert(name);
  }
  // The fake clock stands still: every upload got a name of its own all the same.
  EXPECT_EQ(stored.size(), std::size(names));
  EXPECT_EQ(tree(data_ / "uploads").size(), std::size(names));

  run_cases({
      {"GET", "/api/upload", "", 405, "POST required\n"},
  });
  struct Refusal {
    std::string body;
    std::string content_type;
    int status;
    std::string answer_start;
  };
  const Refusal refusals[] = {
      {form("a.txt", "x", 0, "other"), "multipart/form-data; boundary=BOUND", 400, "missing file field"},
      {"not a form", "multipart/form-data; boundary=BOUND", 400, "file too large or invalid form: "},
      {form("a.txt", "x", 20), "multipart/form-data; boundary=BOUND", 400, "file too large or invalid form: "},
      {form("big.bin", std::string((50u << 20) + 1, 'b')), "multipart/form-data; boundary=BOUND", 400,
       "file too large or invalid form: "},
      {form("bigger.bin", std::string((52u << 20), 'b')), "multipart/form-data; boundary=BOUND", 413, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.answer_start + " " + std::to_string(c.body.size()));
    auto r = call("POST", "/api/upload", c.body, {{"Content-Type", c.content_type}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.answer_start)) << r.body.substr(0, 200);
  }
  // Exactly 50 MiB is taken.
  auto at_cap = upload(form("cap.bin", std::string(50u << 20, 'c')));
  EXPECT_EQ(at_cap.status, 200) << at_cap.body.substr(0, 200);
  EXPECT_EQ(tree(data_ / "uploads").size(), std::size(names) + 1);
}

TEST_F(MaintenanceRoutesTest, EpisodeAndKnowledgeFileViews) {
  build_services();
  fs::create_directories(data_ / "skills");
  std::ofstream(data_ / "skills" / "b.json") << "{}";
  std::ofstream(data_ / "skills" / "a.md") << "# a";
  std::ofstream(data_ / "skills" / "UPPER.MD") << "# no";
  std::ofstream(data_ / "skills" / "notes.txt") << "no";
  fs::create_directories(data_ / "skills" / "folder.md");
  start();
  Json files = call_json("GET", "/api/memory/files");
  const std::string skills = data_.string() + "/skills";
  EXPECT_EQ(files, Json::parse(R"({"files":[{"name":"a.md","path":")" + skills + R"(/a.md","dir":")" + skills +
                               R"(","size":3},{"name":"b.json","path":")" + skills + R"(/b.json","dir":")" + skills +
                               R"(","size":2}]})"));
  EXPECT_EQ(call("GET", "/api/memory/episodes").body, "{\"episodes\":null}\n");
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
