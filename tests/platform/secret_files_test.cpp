/*
 * Checks which paths count as secret and whether a process can close its memory to others. The
 * path tests compare answers with a fixed list of expected ones. The last test forks, because the
 * dumpable flag belongs to a whole process and the change must stay out of the test program.
 */
#include "platform/secret_files.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace zuvo::platform {
namespace {

TEST(OwnProcessSecretTest, CoversEnvironmentAndMemoryOfThisProcessAndItsThreadsOnly) {
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string path;
    bool secret;
  } cases[] = {
      {"/proc/" + own + "/environ", true},
      {"/proc/" + own + "/mem", true},
      {"/proc/" + own + "/task/" + own + "/environ", true},
      {"/proc/" + own + "/cmdline", true},
      {"/proc/" + own + "/status", false},
      {"/proc/1/environ", false},
      {"/proc/cpuinfo", false},
      {"/etc/environ", false},
      {"/proc/" + own, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_process_secret(c.path), c.secret) << c.path;
}

TEST(SecretFilesTest, DataFolderFilesWithDatabaseCompanions) {
  const auto files = secret_files_of("/d", {"/etc/zuvo/config.yaml", "/m/other.db"});
  for (const char* want : {"/d/config.yaml", "/d/llm_router.json", "/d/free_llm_keys.json", "/d/memory.db",
                           "/d/memory.db-wal", "/d/memory.db-shm", "/d/webui_token", "/d/skill_hubs.json",
                           "/etc/zuvo/config.yaml",
                           "/m/other.db-wal"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), std::filesystem::path(want)), files.end()) << want;
  }
  // An empty data folder gives no paths at all, not paths relative to the working folder.
  EXPECT_TRUE(secret_files_of("").empty());
}

TEST(SecretFilesTest, AnUndumpableProcessCannotBeReadByItsChildren) {
  // In a child process, so that the test program stays dumpable.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The exit code tells what went wrong: 2 means the child was not dumpable to begin with, so
    // the test would prove nothing, 3 that the call failed, 4 that the flag did not become 0.
    if (::prctl(PR_GET_DUMPABLE) != 1) ::_exit(2);
    if (!make_process_undumpable()) ::_exit(3);
    ::_exit(::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zuvo::platform
