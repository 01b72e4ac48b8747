/*
 * Starts a sandbox manager over a base folder holding a chosen mix of registry file, project
 * folders and metadata files, then checks the projects it reports, the files it writes back and
 * the lines it logs. Loading, migration, adoption and repair all happen while the manager opens,
 * so what a test wants loaded must be on disk before open(). A project is described twice, by its
 * entry in _registry.json and by the _sandbox.json in its own folder, and several tests damage or
 * drop one to see the other used. In memory a project's path is absolute, while the files hold it
 * relative to the base folder when it lies inside.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "sandbox/preview_access.h"
#include "sandbox_fixture.h"
#include "support/file_permissions.h"

namespace zuvo::sandbox {
namespace {

namespace fs = std::filesystem;

// The result of stat is not looked at: for a missing file the zeroed struct stays as it is and the
// mode comes back as 0, which fails a comparison with 0640 or 0750.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so a regular file's 0100640 compares equal to 0640.
  return st.st_mode & 0777;
}

// Sorted so that a comparison does not depend on the order the manager lists projects in.
// Duplicates are kept, so a project listed twice still fails the test.
std::vector<std::string> ids_of(const std::vector<Project>& projects) {
  std::vector<std::string> ids;
  for (const auto& p : projects) ids.push_back(p.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Matches on the prefix alone and leaves the rest of the name open. Looks at the direct entries of
// the folder, and throws if the folder does not exist.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("_registry.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

using RegistryTest = SandboxTest;

TEST_F(RegistryTest, FirstStartWritesAnEmptyVersionTwoRegistry) {
  auto m = open();
  const fs::path reg = base() / "_registry.json";
  // Compared as exact text, so the two-space indent and the missing final newline are part of what
  // is checked.
  EXPECT_EQ(read_text(reg), "{\n  \"version\": 2,\n  \"projects\": []\n}");
  EXPECT_EQ(file_mode(reg), 0640u);
  EXPECT_EQ(file_mode(base()), 0750u);
  EXPECT_TRUE(m->list_projects().empty());
}

TEST_F(RegistryTest, ListFormIsLoadedAndRewrittenAsVersionTwo) {
  // The folder has to exist, or the entry would be dropped as a vanished project instead of being
  // migrated.
  fs::create_directories(base() / "abcd1234-shop");
  // The older form is a bare array of records, with no object around it and no version number.
  Json v1 = Json::array();
  Json p = project_json("abcd1234", "shop", "abcd1234-shop", "serving");
  // A port and the status "serving" describe a running preview. After loading, the port is 0 and
  // the status is "active", and the port key is gone from the saved record.
  p["port"] = 24100;
  p["linked_task_ids"] = {"t1", "t2"};
  v1.push_back(p);
  write_text(base() / "_registry.json", json_dump_pretty(v1));

  auto m = open();
  auto got = m->get_project("abcd1234");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status.text(), "active");
  EXPECT_EQ(got->port, 0);
  EXPECT_EQ(got->path, (base() / "abcd1234-shop").string());
  EXPECT_EQ(got->linked_task_ids, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(log_count("sandbox registry loaded (v1→v2 migration)"), 1);

  Json saved = read_json(base() / "_registry.json");
  EXPECT_EQ(saved["version"], 2);
  ASSERT_EQ(saved["projects"].size(), 1u);
  const Json& sp = saved["projects"][0];
  EXPECT_EQ(sp["path"], "abcd1234-shop");
  EXPECT_EQ(sp["status"], "active");
  EXPECT_FALSE(sp.contains("port"));
  // Keys keep the record's order in the file.
  std::vector<std::string> keys;
  for (auto it = sp.begin(); it != sp.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "path", "created_at", "updated_at", "description",
                                            "status", "linked_task_ids", "preview_key"}));
  // The folder had no metadata file: it is written, with the relative path.
  Json meta = read_json(base() / "abcd1234-shop" / "_sandbox.json");
  EXPECT_EQ(meta["path"], "abcd1234-shop");
  EXPECT_EQ(file_mode(base() / "abcd1234-shop" / "_sandbox.json"), 0640u);
}

TEST_F(RegistryTest, VersionTwoRegistryLoads) {
  fs::create_directories(base() / "abcd1234-shop");
  Json reg = Json::object();
  reg["version"] = 2;
  reg["projects"] = Json::array({project_json("abcd1234", "shop", "abcd1234-shop")});
  reg["port_allocations"] = Json{{"24100", "abcd1234"}};
  write_text(base() / "_registry.json", json_dump_pretty(reg));

  auto m = open();
  EXPECT_EQ(ids_of(m->list_projects()), (std::vector<std::string>{"abcd1234"}));
  EXPECT_EQ(log_count("sandbox registry loaded (v2)"), 1);
  // Allocations are never read back.
  EXPECT_EQ(m->port_pool_info().allocated, 0);
  EXPECT_FALSE(read_json(base() / "_registry.json").contains("port_allocations"));
}

// Every project gets its own preview key: made with it, or when an older version's project (or
// one whose key was edited out of shape) is loaded; kept across restarts and in _sandbox.json,
// so an adopted folder keeps its addresses.
TEST_F(RegistryTest, EveryProjectHasAPreviewKeyOfItsOwn) {
  // Three starting points for a key: this record as project_json builds it, one with a misshapen
  // key, and one with a well-formed key that has to survive unchanged.
  write_project("abcd1234-old", project_json("abcd1234", "old", "abcd1234-old"));
  Json edited = project_json("beef0001", "edited", "beef0001-edited");
  edited["preview_key"] = "1234";
  write_project("beef0001-edited", edited);
  Json kept = project_json("cafe0001", "kept", "cafe0001-kept");
  kept["preview_key"] = "00112233445566778899aabbccddeeff";
  write_project("cafe0001-kept", kept);

  std::map<std::string, std::string> keys;
  {
    // The inner scope closes this manager before the next one opens the same base folder.
    auto m = open();
    auto made = m->create_project("new", "generic", "");
    ASSERT_TRUE(made) << made.error().text();
    for (const Project& p : m->list_projects()) {
      SCOPED_TRACE(p.id);
      EXPECT_TRUE(is_preview_key(p.preview_key)) << p.preview_key;
      EXPECT_EQ(m->preview_key(p.id), p.preview_key);
      EXPECT_EQ(read_json(fs::path(p.path) / "_sandbox.json")["preview_key"], p.preview_key);
      keys[p.id] = p.preview_key;
    }
    // get_project would accept these four bytes as a prefix of abcd1234; the key lookup does not.
    EXPECT_EQ(m->preview_key("abcd"), std::nullopt);  // exact ids only
  }
  // Three folders plus the created project. Checked before keys is indexed below, because
  // operator[] would quietly add a missing id.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys["cafe0001"], "00112233445566778899aabbccddeeff");
  std::set<std::string> distinct;
  for (const auto& [id, key] : keys) distinct.insert(key);
  EXPECT_EQ(distinct.size(), keys.size());

  {
    auto again = open();  // from the registry
    for (const auto& [id, key] : keys) EXPECT_EQ(again->preview_key(id), key) << id;
  }
  // With the registry gone, the keys can come back unchanged only from the _sandbox.json files,
  // which shows that the newly made ones were stored there too.
  fs::remove(base() / "_registry.json");
  auto adopted = open();  // from the folders alone
  for (const auto& [id, key] : keys) EXPECT_EQ(adopted->preview_key(id), key) << id;
}

TEST_F(RegistryTest, UnusableRegistryIsSetAsideAndProjectsComeBackFromTheirFolders) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Three ways to be unusable: valid JSON of an unknown shape, text cut off halfway, and the right
  // version with an entry that is not an object. One bad entry condemns the file as a whole.
  const Case cases[] = {
      {"object without version", R"({"projects":[{"id":"abcd1234","name":"lost"}]})"},
      {"not JSON", "{\"version\": 2, \"projects\": ["},
      {"version two with a broken entry", R"({"version":2,"projects":[42]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the set-aside file of the previous case, which would otherwise make the count below
    // 2.
    fs::remove_all(base());
    write_project("beef0001-kept", project_json("beef0001", "kept", "beef0001-kept"));
    write_text(base() / "_registry.json", c.text);

    auto m = open();
    // The id abcd1234 named in the first case has no folder, so it does not return; beef0001 does,
    // from its metadata file.
    EXPECT_EQ(ids_of(m->list_projects()), (std::vector<std::string>{"beef0001"}));
    auto aside = set_aside_files(base());
    ASSERT_EQ(aside.size(), 1u);
    // The set-aside copy keeps the unusable text byte for byte, so nothing in it is lost to the
    // rewrite.
    EXPECT_EQ(read_text(aside[0]), c.text);
    EXPECT_EQ(read_json(base() / "_registry.json")["projects"].size(), 1u);
  }
}

TEST_F(RegistryTest, AFailedRegistryWriteKeepsTheFileAndIsWrittenNextTime) {
  auto m = open();
  const fs::path reg = base() / "_registry.json";
  // The failure is limited to the create call. The registry from open() is already on disk, and
  // the later save has to succeed.
  fs_.fail_rename = true;
  auto p = m->create_project("shop", "generic", "");
  fs_.fail_rename = false;
  // Creating the project succeeds although the registry could not be written; the failure shows up
  // in the log alone.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(log_count("failed to write registry"), 1);
  EXPECT_TRUE(read_json(reg)["projects"].empty());  // the old file, whole
  // Nothing changed in between, so this save shows that the project was still held in memory.
  m->save_registry();
  ASSERT_EQ(read_json(reg)["projects"].size(), 1u);
  EXPECT_EQ(read_json(reg)["projects"][0]["id"], p->id);
}

TEST_F(RegistryTest, FoldersWithoutRegistryEntryAreDiscoveredOrAdopted) {
  // The metadata names a path that is not where the folder lies; the folder's real place wins
  // below.
  Json serving = project_json("feed0001", "api", "/somewhere/else/feed0001-api", "serving");
  serving["port"] = 24105;
  write_project("feed0001-api", serving);
  // A folder with a usable name and no metadata file, so its record has to be built from the name.
  fs::create_directories(base() / "abcd1234-my-app" / "src");
  // This and the next three are near misses of the form "eight-character id, dash, name": three
  // characters before the dash, nine characters, a leading underscore, and no dash at all.
  fs::create_directories(base() / "abc-app");
  fs::create_directories(base() / "abcd12345-long");
  fs::create_directories(base() / "_abcd1234-hidden");
  fs::create_directories(base() / "nodash");

  auto m = open();
  EXPECT_EQ(ids_of(m->list_projects()), (std::vector<std::string>{"abcd1234", "feed0001"}));

  auto api = m->get_project("feed0001");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status.text(), "active");
  EXPECT_EQ(api->port, 0);
  EXPECT_EQ(api->path, (base() / "feed0001-api").string());

  auto orphan = m->get_project("abcd1234");
  ASSERT_TRUE(orphan);
  // The name is what follows the id, with dashes turned into spaces: "abcd1234-my-app" gives "my
  // app".
  EXPECT_EQ(orphan->name, "my app");
  EXPECT_EQ(orphan->type, "generic");
  EXPECT_EQ(orphan->status.text(), "active");
  EXPECT_EQ(orphan->created_at, clock_.now());
  Json meta = read_json(base() / "abcd1234-my-app" / "_sandbox.json");
  EXPECT_EQ(meta["id"], "abcd1234");
  EXPECT_EQ(meta["name"], "my app");
  EXPECT_EQ(meta["path"], "abcd1234-my-app");
  // Counts abcd1234 alone: feed0001 brought its own metadata and is not reported as an orphan.
  EXPECT_EQ(log_count("recovered orphan project from directory"), 1);
  for (const char* ignored : {"abc-app", "abcd12345-long", "_abcd1234-hidden", "nodash"}) {
    // An ignored folder must also stay untouched, so no metadata file may appear in it.
    EXPECT_FALSE(fs::exists(base() / ignored / "_sandbox.json")) << ignored;
  }
}

TEST_F(RegistryTest, AMetadataFileThatCannotBeWrittenIsLogged) {
  // Without a metadata file the manager has to write one here, and that is the write that fails.
  fs::create_directories(base() / "abcd1234-locked");
  {
    zuvo::testing::FilePermissionsEnforced enforced;  // root too cannot write into a read-only folder
    ASSERT_TRUE(enforced.active());
    fs::permissions(base() / "abcd1234-locked", fs::perms(0555));
    auto m = open();
    fs::permissions(base() / "abcd1234-locked", fs::perms(0755));
    // The project is usable all the same: failing to write its metadata does not undo the
    // recovery.
    EXPECT_TRUE(m->get_project("abcd1234"));
  }
  EXPECT_FALSE(fs::exists(base() / "abcd1234-locked" / "_sandbox.json"));
  // A lower bound, since the test does not fix how often the write is tried.
  EXPECT_GE(log_count("failed to write project metadata"), 1);
}

TEST_F(RegistryTest, BrokenOrForeignMetadataFileIsSkippedAndKept) {
  write_text(base() / "abcd1234-broken" / "_sandbox.json", "{not json");
  // Lies outside the base folder, so its text must neither be changed nor turn up in the log.
  write_text(dir_.path() / "secret.txt", "top secret");
  fs::create_directories(base() / "beef0002-linked");
  fs::create_symlink(dir_.path() / "secret.txt", base() / "beef0002-linked" / "_sandbox.json");

  auto m = open();
  // Both folder names would qualify for recovery as orphans. A metadata file that is present but
  // unusable blocks that, whereas a missing one does not.
  EXPECT_TRUE(m->list_projects().empty());
  EXPECT_EQ(log_count("invalid _sandbox.json"), 2);
  EXPECT_EQ(read_text(base() / "abcd1234-broken" / "_sandbox.json"), "{not json");
  // Replacing the file would leave a regular file here, and writing through the link would change
  // secret.txt; this check and the next rule out both.
  EXPECT_TRUE(fs::is_symlink(base() / "beef0002-linked" / "_sandbox.json"));
  EXPECT_EQ(read_text(dir_.path() / "secret.txt"), "top secret");
  // A parse error that quoted its input would carry the linked file's text into the log.
  for (const auto& line : log_lines_) EXPECT_EQ(line.find("top secret"), std::string::npos);
}

TEST_F(RegistryTest, MovedFolderIsFoundByItsIdAndVanishedOneIsDropped) {
  // The folder on disk and the registry entry below share the id but differ in path, as after a
  // rename made while the manager was not running.
  write_project("abcd1234-new", project_json("abcd1234", "renamed", "abcd1234-new"));
  Json reg = Json::object();
  reg["version"] = 2;
  reg["projects"] = Json::array({project_json("abcd1234", "renamed", "abcd1234-old"),
                                 project_json("dead0001", "gone", "dead0001-gone")});
  write_text(base() / "_registry.json", json_dump_pretty(reg));

  auto m = open();
  auto moved = m->get_project("abcd1234");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->path, (base() / "abcd1234-new").string());
  EXPECT_FALSE(m->get_project("dead0001"));
  EXPECT_EQ(log_count("repaired project path"), 1);
  EXPECT_EQ(log_count("project directory missing, marking as stale"), 1);
  // The dropped record is kept whole in the log.
  EXPECT_EQ(log_count("dead0001-gone"), 2);
  EXPECT_EQ(log_count("registry validated and repaired"), 1);

  Json saved = read_json(base() / "_registry.json");
  // One entry and not two: the moved folder is matched to its old record and not added again as a
  // discovered project.
  ASSERT_EQ(saved["projects"].size(), 1u);
  EXPECT_EQ(saved["projects"][0]["path"], "abcd1234-new");
}

TEST_F(RegistryTest, AbsolutePathsOfAMovedBaseFolderAreRebased) {
  fs::create_directories(base() / "abcd1234-site");
  fs::create_directories(dir_.path() / "outside" / "beef0001-ext");
  Json reg = Json::object();
  reg["version"] = 2;
  // The recorded folder does not exist, but its last component does under the present base, so
  // /old/base/abcd1234-site becomes base()/abcd1234-site. The second entry points to an existing
  // folder and is left alone.
  reg["projects"] = Json::array({project_json("abcd1234", "site", "/old/base/abcd1234-site"),
                                 project_json("beef0001", "ext", (dir_.path() / "outside" / "beef0001-ext").string())});
  write_text(base() / "_registry.json", json_dump_pretty(reg));

  auto m = open();
  EXPECT_EQ(m->get_project("abcd1234")->path, (base() / "abcd1234-site").string());
  EXPECT_EQ(m->get_project("beef0001")->path, (dir_.path() / "outside" / "beef0001-ext").string());
  Json saved = read_json(base() / "_registry.json");
  ASSERT_EQ(saved["projects"].size(), 2u);
  EXPECT_EQ(saved["projects"][0]["path"], "abcd1234-site");
  // A folder outside the base keeps its absolute path in the files.
  EXPECT_EQ(saved["projects"][1]["path"], (dir_.path() / "outside" / "beef0001-ext").string());
}

TEST_F(RegistryTest, NamesDifferingOnlyInCaseBothLoadWithOneWarning) {
  write_project("abcd1234-app", project_json("abcd1234", "App", "abcd1234-app"));
  write_project("beef0001-app", project_json("beef0001", "app", "beef0001-app"));
  auto m = open();
  EXPECT_EQ(m->list_projects().size(), 2u);
  // One line for the pair, naming both ids, and not one for each project.
  EXPECT_EQ(log_count("duplicate project name detected"), 1);
  EXPECT_EQ(log_count("ids=\"abcd1234, beef0001\""), 1);
}

TEST_F(RegistryTest, LookupsByIdPrefixAndName) {
  // The ids abcd1234 and abce9999 share their first three bytes and differ at the fourth, and the
  // second project is named "abc". That lets one query tell a prefix match from a name match.
  write_project("abcd1234-shop", project_json("abcd1234", "Shop", "abcd1234-shop"));
  write_project("abce9999-blog", project_json("abce9999", "abc", "abce9999-blog"));
  write_project("beef0001-old", project_json("beef0001", "Old Thing", "beef0001-old", "archived"));
  auto m = open();

  struct Case {
    const char* query;
    const char* want;  // "" when nothing is found
  };
  const Case cases[] = {
      {"abcd1234", "abcd1234"},
      {"abcd", "abcd1234"},      // four bytes: a prefix
      {"abc", "abce9999"},       // three bytes: only a name
      {"ab", ""},
      {"SHOP", "abcd1234"},      // name, ignoring case
      {"old thing", "beef0001"},  // archived projects are still found
      {"beef0001", "beef0001"},
      {"abcd12345", ""},
      {"", ""},
  };
  // The last two queries are the edges of prefix matching: one longer than the id it begins with
  // finds nothing, and neither does the empty text, although it is a prefix of every id.
  for (const Case& c : cases) {
    auto got = m->get_project(c.query);
    EXPECT_EQ(got ? got->id : "", c.want) << c.query;
  }
  // Lookup by name and listing skip archived projects, while get_project above finds the same one.
  EXPECT_FALSE(m->get_project_by_name("Old Thing"));
  EXPECT_EQ(m->get_project_by_name("shop")->id, "abcd1234");
  EXPECT_EQ(ids_of(m->list_projects()), (std::vector<std::string>{"abcd1234", "abce9999"}));
}

TEST_F(RegistryTest, RelativeBaseFolderIsMadeAbsolute) {
  fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is changed just long enough to
  // construct the manager.
  fs::current_path(dir_.path());
  SandboxOptions o;
  o.base_dir = "rel/projects";
  o.port_min = 24100;
  o.port_max = 24200;
  SandboxManager m(o, zuvo::testing::test_env(clock_, log_));
  // Restored before the checks: a base folder kept relative would now resolve against another
  // folder, so the comparison needs the path made absolute at construction.
  fs::current_path(cwd);
  EXPECT_EQ(m.base_dir(), dir_.path() / "rel" / "projects");
  EXPECT_TRUE(fs::exists(dir_.path() / "rel" / "projects" / "_registry.json"));
}

}  // namespace
}  // namespace zuvo::sandbox
