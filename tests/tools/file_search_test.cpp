#include "tools/file_search.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/time_zone.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::run_tool;
using testing::set_mtime;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class FileSearchTest : public testing::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    // Every file and folder gets the time 1970-01-01 00:16:40 UTC unless a test changes it.
    put_file(workspace_ / "README.md", "# Readme\nTODO: write\n");
    put_file(workspace_ / "src" / "main.go", "package main\nfunc main() {}\n// TODO later\n");
    put_file(workspace_ / "src" / "util.go", "package main\n");
    put_file(workspace_ / "docs" / "guide.txt", "call a(b now\n");
    put_file(workspace_ / ".env", "TOKEN=TODO\n");
    put_file(workspace_ / ".config" / "hidden.go", "TODO\n");
    put_file(workspace_ / "node_modules" / "dep.go", "TODO\n");
    put_file(workspace_ / "build" / "out.go", "TODO\n");
    put_file(workspace_ / "image.png", "TODO\n");
    put_file(workspace_ / "zeros.txt", std::string("TODO\0\0\0", 7));
    put_file(workspace_ / "empty.txt", "");
    put_file(workspace_ / "deep" / "a" / "b" / "c" / "d" / "e" / "f.txt", "TODO deep\n");
    std::string big(3u << 20, 'x');
    big.replace(0, 4, "TODO");
    put_file(workspace_ / "big.log", big);
    for (const auto& entry : fs::recursive_directory_iterator(workspace_)) set_mtime(entry.path(), 1000);
  }

  std::string search(const Json& args, const Context& ctx = Context::background()) {
    return run_tool(FileSearchTool(workspace_, FileAccessPolicy::for_data_dir(data_)), json_dump(args), ctx);
  }

  zuvo::testing::ScopedTimeZone utc_{"UTC0"};
};

TEST_F(FileSearchTest, FindMatchesNamesByGlobOrTextSkippingHiddenAndBuildFolders) {
  const std::string ws = workspace_.string();
  struct Case {
    Json args;
    std::string answer;
  } cases[] = {
      {{{"action", "find"}, {"pattern", "*.go"}},
       "Found 2 match(es) for '*.go' in " + ws +
           ":\n\n[FILE] src/main.go  (42 B, 1970-01-01 00:16)\n[FILE] src/util.go  (13 B, 1970-01-01 00:16)\n"},
      {{{"action", "find"}, {"pattern", "readme"}},
       "Found 1 match(es) for 'readme' in " + ws + ":\n\n[FILE] README.md  (21 B, 1970-01-01 00:16)\n"},
      {{{"action", "find"}, {"pattern", "readme"}, {"case_sensitive", true}},
       "No files matching 'readme' found in " + ws + " (searched up to depth 10)"},
      {{{"action", "find"}, {"pattern", ".env"}},
       "Found 1 match(es) for '.env' in " + ws + ":\n\n[FILE] .env  (11 B, 1970-01-01 00:16)\n"},
      {{{"action", "find"}, {"pattern", "doc"}},
       "Found 1 match(es) for 'doc' in " + ws + ":\n\n[DIR]  docs  (1970-01-01 00:16)\n"},
      {{{"action", "find"}, {"pattern", "f.txt"}, {"max_depth", 5}},
       "No files matching 'f.txt' found in " + ws + " (searched up to depth 5)"},
      {{{"action", "find"}, {"pattern", "f.txt"}, {"max_depth", 6}},
       "Found 1 match(es) for 'f.txt' in " + ws + ":\n\n[FILE] deep/a/b/c/d/e/f.txt  (10 B, 1970-01-01 00:16)\n"},
      {{{"action", "find"}, {"pattern", "*.go"}, {"max_results", 1}},
       "Found 1 match(es) for '*.go' in " + ws +
           ":\n\n[FILE] src/main.go  (42 B, 1970-01-01 00:16)\n\n(results capped at 1, use more specific pattern or "
           "path)"},
      {{{"action", "find"}, {"pattern", "*.go"}, {"path", "src"}},
       "Found 2 match(es) for '*.go' in " + (workspace_ / "src").string() +
           ":\n\n[FILE] main.go  (42 B, 1970-01-01 00:16)\n[FILE] util.go  (13 B, 1970-01-01 00:16)\n"},
      {{{"action", "find"}}, "Error: pattern is required for find action (e.g. '*.go', 'config*', 'README.md')"},
      {{{"action", "FIND"}, {"pattern", "x"}}, "Error: unknown action. Use: find, grep, locate, tree, recent"},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.args), c.answer) << c.args.dump();
}

TEST_F(FileSearchTest, ResultLimitIsCappedAt200) {
  for (int i = 0; i < 250; ++i) put_file(workspace_ / "many" / ("m" + std::to_string(1000 + i) + ".dat"), "x");
  const std::string answer = search({{"action", "find"}, {"pattern", "*.dat"}, {"max_results", 500}});
  EXPECT_TRUE(answer.starts_with("Found 200 match(es) for '*.dat'")) << answer.substr(0, 60);
  EXPECT_TRUE(answer.ends_with("\n(results capped at 200, use more specific pattern or path)"));
}

TEST_F(FileSearchTest, GrepSearchesTextFilesOnly) {
  const std::string ws = workspace_.string();
  struct Case {
    Json args;
    std::string answer;
  } cases[] = {
      {{{"action", "grep"}, {"pattern", "todo"}},
       "Found 3 match(es) for 'todo':\n\n--- README.md ---\n  L2: TODO: write\n\n--- deep/a/b/c/d/e/f.txt ---\n"
       "  L1: TODO deep\n\n--- src/main.go ---\n  L3: // TODO later\n"},
      {{{"action", "grep"}, {"pattern", "todo"}, {"case_sensitive", true}}, "No matches for 'todo' in " + ws},
      {{{"action", "grep"}, {"pattern", "TODO"}, {"file_pattern", "*.go"}},
       "Found 1 match(es) for 'TODO':\n\n--- src/main.go ---\n  L3: // TODO later\n"},
      {{{"action", "grep"}, {"pattern", "nothing"}, {"file_pattern", "*.go"}},
       "No matches for 'nothing' in " + ws + " (files: *.go)"},
      {{{"action", "grep"}, {"pattern", "^func\\s+\\w+\\(\\)"}},
       "Found 1 match(es) for '^func\\s+\\w+\\(\\)':\n\n--- src/main.go ---\n  L2: func main() {}\n"},
      {{{"action", "grep"}, {"pattern", "a(b"}},  // not an expression: searched for literally
       "Found 1 match(es) for 'a(b':\n\n--- docs/guide.txt ---\n  L1: call a(b now\n"},
      {{{"action", "grep"}, {"pattern", "TODO"}, {"max_results", 1}},
       "Found 1 match(es) for 'TODO':\n\n--- README.md ---\n  L2: TODO: write\n\n(results capped at 1, use "
       "file_pattern or narrower search)"},
      {{{"action", "grep"}}, "Error: pattern is required for grep action (e.g. 'TODO', 'func main', 'import.*fmt')"},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.args), c.answer) << c.args.dump();
}

TEST_F(FileSearchTest, GrepCutsLongLinesAndPassesOverSecrets) {
  put_file(workspace_ / "long.txt", "   " + std::string(300, 'L') + "  \n");
  EXPECT_EQ(search({{"action", "grep"}, {"pattern", "LLL"}}),
            "Found 1 match(es) for 'LLL':\n\n--- long.txt ---\n  L1: " + std::string(200, 'L') + "...\n");

  put_file(data_ / "config.yaml", "api_key: sk-findme\n");
  put_file(data_ / "notes.txt", "sk-findme too\n");
  fs::create_symlink(data_ / "config.yaml", workspace_ / "innocent.txt");
  EXPECT_EQ(search({{"action", "grep"}, {"pattern", "sk-findme"}, {"path", data_.string()}}),
            "Found 1 match(es) for 'sk-findme':\n\n--- notes.txt ---\n  L1: sk-findme too\n");
  EXPECT_EQ(search({{"action", "grep"}, {"pattern", "sk-findme"}}), "No matches for 'sk-findme' in " + workspace_.string());
}

TEST_F(FileSearchTest, HostileExpressionsRunInLinearTime) {
  // A backtracking engine needs about 2^n steps for these on a line of n letters without a match.
  put_file(workspace_ / "hostile" / "aaa.txt", std::string(100000, 'a') + "!\n");
  for (std::string pattern : {"(a+)+$x", "(a|aa)*c", "^(a*)*b$", "(.*a){30}z"}) {
    EXPECT_EQ(search({{"action", "grep"}, {"pattern", pattern}, {"path", "hostile"}}),
              "No matches for '" + pattern + "' in " + (workspace_ / "hostile").string());
  }
  // Back-references do not exist in linear-time expressions: the pattern is searched as text.
  EXPECT_EQ(search({{"action", "grep"}, {"pattern", "(a)\\1"}, {"path", "hostile"}}),
            "No matches for '(a)\\1' in " + (workspace_ / "hostile").string());
}

TEST_F(FileSearchTest, AnEndedContextStopsTheWalk) {
  Context ctx = Context::background().with_cancel();
  ctx.cancel();
  EXPECT_EQ(search({{"action", "find"}, {"pattern", "*.go"}}, ctx), "Error walking directory: context canceled");
  EXPECT_EQ(search({{"action", "grep"}, {"pattern", "x"}}, ctx), "Error walking directory: context canceled");
  EXPECT_EQ(search({{"action", "tree"}}, ctx), workspace_.string() + "\n\n(0 entries)");
}

TEST_F(FileSearchTest, TreeIndentsByLevelUpToFiveAndFiveHundredEntries) {
  EXPECT_EQ(search({{"action", "tree"}, {"path", "deep"}, {"max_depth", 2}}),
            (workspace_ / "deep").string() + "\n+-- a/\n  +-- b/\n    +-- c/\n\n(3 entries)");
  EXPECT_EQ(search({{"action", "tree"}, {"path", "deep"}}),  // at most 5 levels below the root's entries
            (workspace_ / "deep").string() +
                "\n+-- a/\n  +-- b/\n    +-- c/\n      +-- d/\n        +-- e/\n          |-- f.txt (10 B)\n\n"
                "(6 entries)");

  for (int count : {499, 500, 501}) {
    const fs::path dir = dir_.path() / ("flat" + std::to_string(count));
    for (int i = 0; i < count; ++i) put_file(dir / ("f" + std::to_string(1000 + i)), "");
    const std::string answer = search({{"action", "tree"}, {"path", dir.string()}});
    const bool note = answer.find("\n... (tree truncated at 500 entries)") != std::string::npos;
    EXPECT_EQ(note, count >= 500) << count;
    EXPECT_TRUE(answer.ends_with("(" + std::to_string(std::min(count, 500)) + " entries)")) << count;
  }
}

TEST_F(FileSearchTest, RecentListsTheNewestFilesFirst) {
  set_mtime(workspace_ / "src" / "util.go", 5000);
  set_mtime(workspace_ / "docs" / "guide.txt", 3000);
  set_mtime(workspace_ / "README.md", 3000);
  EXPECT_EQ(search({{"action", "recent"}, {"max_results", 4}}),
            "Most recently modified files in " + workspace_.string() +
                ":\n\n  1970-01-01 01:23:20  13 B  src/util.go\n  1970-01-01 00:50:00  21 B  README.md\n"
                "  1970-01-01 00:50:00  13 B  docs/guide.txt\n  1970-01-01 00:16:40  11 B  .env\n");
  EXPECT_EQ(search({{"action", "recent"}, {"file_pattern", "*.md"}}),
            "Most recently modified files in " + workspace_.string() +
                ":\n\n  1970-01-01 00:50:00  21 B  README.md\n");
  EXPECT_EQ(search({{"action", "recent"}, {"path", "docs"}, {"file_pattern", "*.go"}}),
            "No files found in " + (workspace_ / "docs").string());

  for (int i = 0; i < 120; ++i) put_file(workspace_ / "gen" / ("g" + std::to_string(1000 + i) + ".txt"), "");
  const std::string answer = search({{"action", "recent"}, {"path", "gen"}, {"max_results", 200}});
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 2 + 100);
}

TEST_F(FileSearchTest, LocateSearchesTheHomeFoldersOnceEach) {
  const fs::path home = dir_.path() / "home";
  put_file(home / "Documents" / "proj" / "note-x.txt", "1");
  put_file(home / "Desktop" / "Note-y.txt", "22");
  put_file(home / "Music" / "note-z.txt", "3");  // not a searched folder
  fs::create_directories(home / "Documents" / "notes");
  ScopedEnv env("HOME", home.string());
  EXPECT_EQ(search({{"action", "locate"}, {"pattern", "note"}, {"path", (home / "Documents").string()}}),
            "Located 3 file(s) matching 'note':\n\n" + (home / "Documents" / "notes").string() + "\n" +
                (home / "Documents" / "proj" / "note-x.txt").string() + " (1 B)\n" +
                (home / "Desktop" / "Note-y.txt").string() + " (2 B)\n");
  EXPECT_EQ(search({{"action", "locate"}, {"pattern", "nowhere"}}),
            "No files matching 'nowhere' found in workspace or common directories");
  EXPECT_EQ(search({{"action", "locate"}}), "Error: pattern is required for locate action");
}

// Stands for the owner's folder allow-list: reads inside one folder only.
class InsideOneFolderGuard final : public FileGuard {
 public:
  explicit InsideOneFolderGuard(fs::path folder) : folder_(std::move(folder)) {}
  Status check_read(const fs::path& p) const override {
    return is_within(p, folder_) ? ok() : fail("access denied: " + p.string() + " is outside allowed directories");
  }
  Status check_write(const fs::path& p) const override { return check_read(p); }

 private:
  fs::path folder_;
};

// Every action that walks a folder refuses one the owner does not allow, with the guard's reason:
// no names listed from it, and no "No matches" that reads as an answer.
TEST_F(FileSearchTest, FoldersOutsideTheAllowedOnesAreRefused) {
  put_file(dir_.path() / "outside" / "private_notes.txt", "TODO secret plan\n");
  auto policy = FileAccessPolicy::for_data_dir(data_, {}, std::make_shared<InsideOneFolderGuard>(canonical_form(workspace_)));
  auto run = [&](const Json& args) { return run_tool(FileSearchTool(workspace_, policy), json_dump(args)); };
  const std::string outside = (dir_.path() / "outside").string();
  for (const char* action : {"find", "grep", "tree", "recent"}) {
    SCOPED_TRACE(action);
    const std::string refused = run({{"action", action}, {"pattern", "*"}, {"path", outside}});
    EXPECT_TRUE(refused.starts_with("Error: access denied: ")) << refused;
    EXPECT_EQ(refused.find("private_notes"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("No matches"), std::string::npos) << refused;
    const std::string relative_escape = run({{"action", action}, {"pattern", "*"}, {"path", "../outside"}});
    EXPECT_TRUE(relative_escape.starts_with("Error: access denied: ")) << relative_escape;
  }
  EXPECT_NE(run({{"action", "find"}, {"pattern", "*.go"}}).find("main.go"), std::string::npos);
  EXPECT_NE(run({{"action", "grep"}, {"pattern", "TODO"}}).find("README.md"), std::string::npos);
}

TEST(FormatSizeTest, PicksTheUnitByMagnitude) {
  struct Case {
    uint64_t bytes;
    std::string text;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},         {1536, "1.5 KB"},
               {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"},
               {5368709120, "5.0 GB"}};
  for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace zuvo::tools
