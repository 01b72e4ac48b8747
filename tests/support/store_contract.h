// The contract every store with a state file keeps, as one suite run against each of them: a
// missing or blank file is an empty store; an unusable file is set aside and never overwritten
// (and when it cannot be moved, nothing is written over it); a failed write step leaves the old
// file intact and the change pending; changes survive a restart.
//
// A store joins the suite with one line in its test file, naming a function that describes it:
//   ZUVO_STATE_STORE_CONTRACT(TaskTracker, task_tracker_contract);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "support/fake_clock.h"
#include "support/faulty_file_system.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zuvo::testing {

// One open store, as the suite drives it.
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  // Makes one change and returns a text that names it (an id, a title) and that the file holds once
  // the change is written.
  virtual std::string change() = 0;
  // Writes pending changes now (as the store's owner would at shut-down or when asked).
  virtual void flush() = 0;
  // True when the store holds the change named `marker`.
  virtual bool holds(const std::string& marker) const = 0;
};

struct StoreContractSpec {
  std::string file_name;        // the state file, inside the store's folder
  std::string unparsable_text;  // content the store refuses to load
  std::string unparsable_log;   // what the store logs about it
  std::string write_failed_log;   // what the store logs when writing the file fails
  std::string rename_failed_log;  // ... and when renaming it into place fails
  // Opens (and loads) the store over `folder`.
  std::function<std::unique_ptr<StoreUnderTest>(const std::filesystem::path& folder, const Env& env)> open;
};

class StoreContractTest : public TempDirTest {
 protected:
  virtual StoreContractSpec spec() const = 0;

  void missing_or_blank_file_starts_empty();
  void unusable_file_is_set_aside_and_kept();
  void unusable_file_that_cannot_be_moved_is_never_overwritten();
  void failed_write_step_keeps_the_old_file_and_the_change_pending();
  void changes_survive_a_restart();

  std::unique_ptr<StoreUnderTest> open();
  std::filesystem::path file() const;
  std::string on_disk() const;  // "" when missing
  std::vector<std::filesystem::path> set_aside() const;

  FakeClock clock_;
  LogCapture log_;
  FaultyFileSystem fs_;
};

}  // namespace zuvo::testing

#define ZUVO_STATE_STORE_CONTRACT(Name, spec_fn)                                                   \
  class Name##StoreContract : public ::zuvo::testing::StoreContractTest {                          \
   protected:                                                                                      \
    ::zuvo::testing::StoreContractSpec spec() const override { return spec_fn(); }                 \
  };                                                                                               \
  TEST_F(Name##StoreContract, MissingOrBlankFileStartsEmpty) { missing_or_blank_file_starts_empty(); } \
  TEST_F(Name##StoreContract, UnusableFileIsSetAsideAndKept) { unusable_file_is_set_aside_and_kept(); } \
  TEST_F(Name##StoreContract, UnusableFileThatCannotBeMovedIsNeverOverwritten) {                   \
    unusable_file_that_cannot_be_moved_is_never_overwritten();                                     \
  }                                                                                                \
  TEST_F(Name##StoreContract, FailedWriteStepKeepsTheOldFileAndTheChangePending) {                 \
    failed_write_step_keeps_the_old_file_and_the_change_pending();                                 \
  }                                                                                                \
  TEST_F(Name##StoreContract, ChangesSurviveARestart) { changes_survive_a_restart(); }
