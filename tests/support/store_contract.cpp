/*
 * Runs a store through its state-file contract, using just spec(), the StoreUnderTest interface
 * and the bytes on disk. A typical check prepares the file or arms a fault in fs_, opens a store,
 * makes a change and flushes it. It then looks for the change's marker in memory through holds()
 * and in the file through on_disk(). Stores opened in one test share clock_, log_ and fs_, so a
 * fault flag stays in force until the check resets it.
 */
#include "support/store_contract.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/files.h"

namespace zuvo::testing {

namespace fs = std::filesystem;

std::unique_ptr<StoreUnderTest> StoreContractTest::open() { return spec().open(dir_.path(), Env{.clock = clock_, .log = log_.logger(), .fs = fs_}); }

fs::path StoreContractTest::file() const { return dir_ / spec().file_name; }

std::string StoreContractTest::on_disk() const { return read_file(file()).value_or(""); }

std::vector<fs::path> StoreContractTest::set_aside() const {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().filename().string().starts_with(spec().file_name + ".corrupt-")) out.push_back(e.path());
  }
  return out;
}

void StoreContractTest::missing_or_blank_file_starts_empty() {
  for (const char* content : {"<none>", "", " \n\t"}) {
    SCOPED_TRACE(content);
    // Clears the file left by the previous round, which holds that round's marker.
    fs::remove(file());
    if (std::string_view(content) != "<none>") {
      ASSERT_TRUE(write_file(file(), content));
    }
    auto store = open();
    EXPECT_TRUE(set_aside().empty());
    const std::string marker = store->change();
    store->flush();
    EXPECT_TRUE(store->holds(marker));
    EXPECT_NE(on_disk().find(marker), std::string::npos);
  }
}

void StoreContractTest::unusable_file_is_set_aside_and_kept() {
  const std::string bad = spec().unparsable_text;
  ASSERT_TRUE(write_file(file(), bad));
  auto store = open();
  EXPECT_TRUE(log_.has("is unreadable; set aside"));
  EXPECT_TRUE(log_.has(spec().unparsable_log));
  const auto aside = set_aside();
  // Stops the test here on a wrong count, because aside[0] is read next.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]).value_or(""), bad);

  const std::string marker = store->change();
  store->flush();
  EXPECT_NE(on_disk().find(marker), std::string::npos);
  EXPECT_EQ(read_file(aside[0]).value_or(""), bad);

  // A file that cannot even be read is set aside the same way.
  store.reset();
  // The file now has loadable content, so just the failing read can make it unusable. The fault
  // covers the load alone.
  fs_.fail_read = true;
  auto again = open();
  fs_.fail_read = false;
  EXPECT_EQ(set_aside().size(), 2u);
  EXPECT_FALSE(again->holds(marker));
}

void StoreContractTest::unusable_file_that_cannot_be_moved_is_never_overwritten() {
  const std::string bad = spec().unparsable_text;
  ASSERT_TRUE(write_file(file(), bad));
  // The fault is lifted right after loading. The later flush could therefore rename normally, and
  // an unchanged file shows that the store itself held back.
  fs_.fail_rename = true;
  auto store = open();
  fs_.fail_rename = false;
  EXPECT_TRUE(log_.has("could not be set aside"));
  const std::string marker = store->change();
  store->flush();
  EXPECT_TRUE(store->holds(marker));  // kept in memory
  // Closing first means a write made on destruction would be caught too.
  store.reset();
  EXPECT_EQ(on_disk(), bad);
  EXPECT_TRUE(set_aside().empty());
}

void StoreContractTest::failed_write_step_keeps_the_old_file_and_the_change_pending() {
  struct Case {
    const char* name;
    // A pointer to member lets one loop arm a different flag for each case.
    std::atomic<bool> FaultyFileSystem::*fault;
    bool rename;
  };
  const Case cases[] = {
      {"write", &FaultyFileSystem::fail_write, false},
      {"sync", &FaultyFileSystem::fail_sync, false},
      {"rename", &FaultyFileSystem::fail_rename, true},
      {"stop before rename", &FaultyFileSystem::stop_before_rename, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    // An earlier case's message must not satisfy this case's log check.
    log_.clear();
    auto store = open();
    const std::string first = store->change();
    store->flush();
    ASSERT_NE(on_disk().find(first), std::string::npos);

    (fs_.*c.fault) = true;
    const std::string second = store->change();
    store->flush();
    (fs_.*c.fault) = false;
    const StoreContractSpec s = spec();
    EXPECT_TRUE(log_.has(c.rename ? s.rename_failed_log : s.write_failed_log));
    // A store may log one text for both failures; checking for its absence would then contradict
    // the line above.
    if (s.rename_failed_log != s.write_failed_log) {
      EXPECT_FALSE(log_.has(c.rename ? s.write_failed_log : s.rename_failed_log));
    }
    EXPECT_TRUE(store->holds(second));
    EXPECT_NE(on_disk().find(first), std::string::npos);
    EXPECT_EQ(on_disk().find(second), std::string::npos);
    {
      // Opened beside the first store, which still has the change pending, and closed before that
      // store flushes again.
      auto reopened = open();  // what a restart right now would find
      EXPECT_TRUE(reopened->holds(first));
      EXPECT_FALSE(reopened->holds(second));
    }

    // Still pending: the next flush writes it, and the next change too.
    store->flush();
    EXPECT_NE(on_disk().find(second), std::string::npos);
    const std::string third = store->change();
    store->flush();
    EXPECT_NE(on_disk().find(second), std::string::npos);
    EXPECT_NE(on_disk().find(third), std::string::npos);
  }
}

void StoreContractTest::changes_survive_a_restart() {
  std::string marker;
  {
    auto store = open();
    marker = store->change();
  }  // closed without an explicit flush
  auto store = open();
  EXPECT_TRUE(store->holds(marker));
  EXPECT_TRUE(set_aside().empty());
}

}  // namespace zuvo::testing
