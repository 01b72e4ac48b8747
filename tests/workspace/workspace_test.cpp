/*
 * Runs Workspace against a real folder on disk. Tests work under "ws" inside dir_, often change
 * files there directly, and then compare what the workspace returns with what the disk holds. The
 * expected values pin folder modes, listing order, the exact JSON of info() and the opening words
 * of error texts, so changing any of these in Workspace breaks a test here.
 */
#include "workspace/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "support/file_permissions.h"
#include "support/temp_dir.h"

namespace zuvo::workspace {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::TempDirTest;

class WorkspaceTest : public TempDirTest {
 protected:
  fs::path base() const { return dir_ / "ws"; }
  // EXPECT_TRUE is used because gtest's ASSERT macros need a function returning void, and this one
  // returns the workspace.
  Workspace make() {
    auto ws = Workspace::create(base());
    EXPECT_TRUE(ws) << ws.error().text();
    return *ws;
  }
};

TEST_F(WorkspaceTest, CreatesFoldersAndHeartbeatOnceAndKeepsAnOwnersFile) {
  Workspace ws = make();
  for (const fs::path& p : {base(), base() / "sessions", base() / "cron"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits from st_mode, leaving the nine permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0750u) << p;
  }
  EXPECT_EQ(read_file(base() / "HEARTBEAT.md").value_or(""),
            "# ZUVOLANT Heartbeat\n\nActive tasks and proactive work items go here.\n");

  // The second create() must leave this text alone. The older ws then returns it too, so the
  // heartbeat has to be read from disk on request.
  ASSERT_TRUE(write_file(base() / "HEARTBEAT.md", "my list\n"));
  ASSERT_TRUE(Workspace::create(base()));
  EXPECT_EQ(ws.get_heartbeat().value_or(""), "my list\n");
}

TEST_F(WorkspaceTest, ListsOnlySessionFoldersAndCronFilesInNameOrder) {
  Workspace ws = make();
  // "b" is made before "a", and "z.job" before "m.job", so creation order cannot pass for name
  // order. The stray file and the folder under cron must be left out of the counts.
  fs::create_directories(base() / "sessions" / "b");
  fs::create_directories(base() / "sessions" / "a");
  ASSERT_TRUE(write_file(base() / "sessions" / "stray.txt", "x"));
  ASSERT_TRUE(write_file(base() / "cron" / "z.job", "x"));
  ASSERT_TRUE(write_file(base() / "cron" / "m.job", "x"));
  fs::create_directories(base() / "cron" / "folder");

  auto sessions = ws.list_sessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].id, "a");
  EXPECT_EQ((*sessions)[0].name, "a");
  EXPECT_EQ((*sessions)[0].path, (base() / "sessions" / "a").string());
  EXPECT_NE((*sessions)[0].created_at, Time{});
  EXPECT_EQ((*sessions)[1].id, "b");

  auto cron = ws.list_cron_jobs();
  ASSERT_TRUE(cron);
  ASSERT_EQ(cron->size(), 2u);
  EXPECT_EQ((*cron)[0].file_name, "m.job");
  EXPECT_EQ((*cron)[1].name, "z.job");
  EXPECT_EQ((*cron)[1].path, (base() / "cron" / "z.job").string());
}

TEST_F(WorkspaceTest, InfoWritesNullListsWhenEmptyAndAnEmptyHeartbeatWhenItIsGone) {
  Workspace ws = make();
  fs::remove(base() / "HEARTBEAT.md");
  Json j = ws.info();
  // Comparing the whole string fixes the key order as well, and null rather than [] for an empty
  // list.
  EXPECT_EQ(json_dump(j), "{\"base_dir\":\"" + base().string() +
                              "\",\"session_count\":0,\"cron_count\":0,\"sessions\":null,\"cron_jobs\":null,"
                              "\"heartbeat\":\"\"}");
  EXPECT_FALSE(fs::exists(base() / "HEARTBEAT.md"));  // only the next start writes it again
  // The same missing file is an error here, while info() turns it into an empty string.
  EXPECT_FALSE(ws.get_heartbeat());

  ASSERT_TRUE(ws.create_session("s1", zuvo::real_clock()));
  ASSERT_TRUE(write_file(base() / "cron" / "job", "x"));
  Json filled = ws.info();
  EXPECT_EQ(filled["session_count"], 1);
  EXPECT_EQ(filled["cron_count"], 1);
  EXPECT_EQ(filled["sessions"][0]["id"], "s1");
  EXPECT_EQ(filled["cron_jobs"][0]["file_name"], "job");
}

TEST_F(WorkspaceTest, SessionNamesMustBeOneFolderInsideTheSessionsFolder) {
  Workspace ws = make();
  auto made = ws.create_session("project-x", zuvo::real_clock());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path, (base() / "sessions" / "project-x").string());
  EXPECT_TRUE(ws.create_session("project-x", zuvo::real_clock())) << "an existing folder is no failure";
  // "a/b" stays below sessions but is two levels deep, and "." would be the sessions folder
  // itself.
  for (const std::string bad : {"", ".", "..", "../escape", "a/b"}) {
    auto r = ws.create_session(bad, zuvo::real_clock());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("create session: ")) << r.error().text();
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

TEST_F(WorkspaceTest, CreationFailuresNameTheStep) {
  // A regular file as the parent makes folder creation fail whatever the user's rights.
  ASSERT_TRUE(write_file(dir_ / "file", "x"));
  auto r = Workspace::create(dir_ / "file" / "ws");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("create workspace dir " + (dir_ / "file" / "ws").string() + ": "))
      << r.error().text();
}

TEST_F(WorkspaceTest, AnUnwritableFolderFailsOnTheHeartbeat) {
  // The workspace folders stand, but the heartbeat cannot be written into a read-only folder.
  fs::create_directories(base());
  auto made = Workspace::create(base());
  ASSERT_TRUE(made);
  // With the file still there, create() would keep it and have nothing to write.
  fs::remove(base() / "HEARTBEAT.md");
  zuvo::testing::FilePermissionsEnforced enforced;  // root too
  ASSERT_TRUE(enforced.active());
  ASSERT_EQ(::chmod(base().c_str(), 0500), 0);
  // The result is checked only after the mode is restored, because a failing ASSERT returns at
  // once and would leave the folder read-only.
  auto denied = Workspace::create(base());
  ::chmod(base().c_str(), 0750);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().text().starts_with("create heartbeat: ")) << denied.error().text();
}

}  // namespace
}  // namespace zuvo::workspace
