/*
 * Exercises the file helpers against a real temporary folder: plain and atomic writes, reads,
 * folder creation, the sweep of temporary files, and the loading of state files. The state file
 * tests follow a bad file from the failed decode to its new name, so that a later save cannot
 * overwrite it. The remaining tests pin down how system error numbers become texts and codes, and
 * how those codes survive wrapping, because callers branch on them.
 */
#include "base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/error_of.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"

namespace zuvo {
namespace {

using zuvo::testing::TempDirTest;

// Keeps only the nine permission bits, so results compare directly with literals such as 0600; the
// file type bits in st_mode would otherwise be included.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class Files : public TempDirTest {};

TEST_F(Files, AtomicWriteReplacesContentAndTightensAnExistingMode) {
  const fs::path target = dir_ / "config.yaml";
  ASSERT_TRUE(write_file(target, "old", 0644));
  ASSERT_EQ(mode_of(target), 0644u);
  // Unlike a plain write, the atomic one applies the requested mode even when the target exists:
  // 0644 becomes 0600.
  ASSERT_TRUE(write_file_atomic(target, "new", 0600));
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  // No temporary files left behind.
  int entries = 0;
  // The target must be the only entry in the folder, whatever name a leftover might have.
  for (auto& e : fs::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(Files, AtomicWriteNeverShowsATornFile) {
  const fs::path target = dir_ / "tasks.json";
  // The two contents differ in both letter and length, so a cut-off file or a mix of old and new
  // equals neither.
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(write_file_atomic(target, a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto data = read_file(target);
      // A failed read counts as torn too: the target exists before the reader starts, and no
      // replacement may leave a moment without it.
      if (!data || (*data != a && *data != b)) ++torn;
    }
  });
  // Alternates the contents, starting with b at i = 0, so every write changes what the reader can
  // see.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_file_atomic(target, i % 2 ? a : b));
  // The reader loops until this flag is set, so it has to come before the join.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(Files, AtomicWriteIntoAMissingFolderFailsAndLeavesNothing) {
  auto st = write_file_atomic(dir_ / "missing" / "x.json", "{}");
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// The accepted names have something before ".tmp-" and exactly eight lowercase hex digits after
// it, optionally followed by -wal or -shm. The refused ones miss this narrowly: capitals, nine
// digits, ordinary words, or nothing in front. The sweep deletes, so a pattern that is too wide
// would cost an owner's file.
TEST(TemporaryFileName, OnlyTheShapesThisProgramMakes) {
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {".config.yaml.tmp-0f1e2d3c", true},        // an atomic write
      {".skill.json.tmp-1a2b3c4d", true},         // a replacement through the file system
      {"memory.db.tmp-1a2b3c4d", true},           // a copy of a file or of the database
      {"memory.db.staged.tmp-1a2b3c4d-wal", true},
      {".memory.db.staged.tmp-1a2b3c4d-shm", true},
      {".pre-update-20260101-000000.tmp-1a2b3c4d", true},  // a backup's work folder
      {"config.yaml", false},
      {".hidden", false},
      {".x.tmp-", false},
      {".tmp-1a2b3c4d", false},
      {"notes.tmp-1", false},
      // Names an owner makes up.
      {"draft.tmp-backup", false},
      {"notes.tmp-export2024", false},
      {"data.tmp-v2final", false},
      {".config.yaml.tmp-Ab12Cd", false},
      {"memory.db.tmp-1A2B3C4D", false},
      {".draft.tmp-version2", false},
      {".draft.tmp-1a2b3c4d9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temporary_file_name(c.name), c.temporary) << c.name;
}

TEST_F(Files, SweepRemovesOnlyOldTemporaryFilesDirectlyInTheFolder) {
  auto put = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file(p, "x"));
  };
  // The last entry lies inside a temporary folder, which goes as a whole. The sweep therefore
  // reports three removals: two files and one folder.
  const fs::path gone[] = {dir_ / ".config.yaml.tmp-0f1e2d3c", dir_ / "memory.db.tmp-1a2b3c4d",
                           dir_ / ".pre-update-20260101-000000.tmp-1a2b3c4d" / "memory.db"};
  const fs::path kept[] = {dir_ / "config.yaml", dir_ / "draft.tmp-backup",
                           dir_ / "skills" / ".skill.json.tmp-1a2b3c4d",  // not in a sub-folder
                           dir_ / "linked" / ".target.tmp-abcdef12"};
  for (const auto& p : gone) put(p);
  for (const auto& p : kept) put(p);
  // The link's own name has the temporary shape, yet both the link and the file it points to must
  // survive.
  fs::create_symlink(dir_ / "linked" / ".target.tmp-abcdef12", dir_ / ".link.tmp-abcdef12");

  // Nothing is older than a time in the past.
  EXPECT_EQ(sweep_temporary_files(dir_.path(), std::chrono::system_clock::now() - std::chrono::hours(1), {.folders = true}), 0u);
  // A cutoff one minute ahead makes the files just written count as old, without changing their
  // timestamps.
  EXPECT_EQ(sweep_temporary_files(dir_.path(), std::chrono::system_clock::now() + std::chrono::minutes(1), {.folders = true}), 3u);
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(dir_ / ".pre-update-20260101-000000.tmp-1a2b3c4d"));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(dir_ / ".link.tmp-abcdef12")) << "a link is no temporary file of ours";
}

TEST_F(Files, PlainWriteKeepsAnExistingMode) {
  const fs::path target = dir_ / "growth.json";
  ASSERT_TRUE(write_file(target, "1", 0600));
  // The mode argument matters only when the file is created; here 0600 stays although 0644 is
  // asked for.
  ASSERT_TRUE(write_file(target, "2", 0644));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(target).value(), "2");
}

TEST_F(Files, ReadStateFileTreatsMissingAndBlankAsEmpty) {
  // The read itself succeeds and the value inside is empty. A state file that does not exist yet
  // is a normal start, whereas read_file below reports the same path as kNotFound.
  EXPECT_FALSE(read_state_file(dir_ / "none.json").value());
  ASSERT_TRUE(write_file(dir_ / "blank.json", " \n"));
  EXPECT_FALSE(read_state_file(dir_ / "blank.json").value());
  auto missing = read_file(dir_ / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::kNotFound));
}

TEST_F(Files, MakeDirsAppliesModeToNewFoldersOnly) {
  ::umask(022);
  // The fixed umask makes the expected mode independent of the environment: 022 clears no bit that
  // 0750 has set.
  ASSERT_TRUE(make_dirs(dir_ / "a" / "b", 0750));
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0750u);
  ASSERT_TRUE(make_dirs(dir_ / "a" / "b", 0700));
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0750u);
  ASSERT_TRUE(write_file(dir_ / "file", "x"));
  // A plain file in the middle of the path cannot become a folder, so this has to fail.
  EXPECT_FALSE(make_dirs(dir_ / "file" / "sub"));
}

TEST_F(Files, UnparsableStateFileIsSetAsideNotOverwritten) {
  const fs::path target = dir_ / "tasks.json";
  ASSERT_TRUE(write_file(target, "{broken"));
  testing::LogCapture log(LogLevel::kInfo);
  FakeClock clock;
  set_aside_unparsable(target, "task list", Error("invalid JSON"), log.logger(), clock.now());
  set_aside_unparsable(target, "task list", Error("invalid JSON"), log.logger(), clock.now());  // nothing left to move
  EXPECT_FALSE(fs::exists(target));
  int corrupt = 0;
  for (auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().filename().string().starts_with("tasks.json.corrupt-")) {
      ++corrupt;
      // The broken bytes are kept unchanged under the new name, so they can still be inspected or
      // repaired.
      EXPECT_EQ(read_file(e.path()).value(), "{broken");
    }
  }
  EXPECT_EQ(corrupt, 1);
  EXPECT_TRUE(log.has("level=WARN"));
}

}  // namespace
}  // namespace zuvo

namespace zuvo {
namespace {

class StateFiles : public zuvo::testing::TempDirTest {};

// Each case puts a different thing at the path and checks three outcomes: whether data was loaded,
// which error came back, and whether the path is free for the next save. Missing and blank files
// give neither data nor an error.
TEST_F(StateFiles, LoadDecodesOrSetsAsideAndNeverLeavesABadFileToBeOverwritten) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool is_folder;       // a folder where the file should be: unreadable
    bool decode_accepts;
    bool want_present;
    bool want_error;
    bool want_set_aside;
    Errc want_code = Errc::kGeneric;  // of the error, when there is one
  } cases[] = {
      {"missing", nullptr, false, true, false, false, false},
      {"blank", " \n", false, true, false, false, false},
      {"good", "[1]", false, true, true, false, false},
      // Whatever the decoder said, its callers learn that the stored data does not decode.
      {"refused", "{broken", false, false, false, true, true, Errc::kCorrupt},
      {"unreadable", nullptr, true, true, false, true, true, Errc::kIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / (std::string(c.name) + ".json");
    if (c.content != nullptr) {
      ASSERT_TRUE(write_file(target, c.content));
    }
    if (c.is_folder) {
      // A folder at the path makes the read fail for a reason other than absence, which leads to
      // kIo instead of an empty load.
      ASSERT_TRUE(make_dirs(target));
    }
    std::string decoded;
    FakeClock clock;
    const StateFileLoad load =
        load_state_file(target, "test file", discard_logger(), clock.now(), [&](std::string_view text) -> Status {
          // Captured so that the good case can show the decoder received the file's text
          // unchanged.
          decoded = text;
          return c.decode_accepts ? ok() : fail("bad shape");
        });
    EXPECT_EQ(load.present, c.want_present);
    EXPECT_EQ(load.error.has_value(), c.want_error);
    if (load.error) {
      EXPECT_EQ(load.error->code(), c.want_code) << load.error->text();
    }
    EXPECT_TRUE(load.save_allowed);  // the bad file was moved out of the way
    if (c.want_present) {
      EXPECT_EQ(decoded, c.content);
    }
    // Something remains at the path if it was loaded or was merely blank. For "blank",
    // want_present is false but the content was neither set aside nor a folder, so the file stays;
    // for "refused", want_set_aside makes the condition false.
    EXPECT_EQ(fs::exists(target), c.want_present || (c.content != nullptr && !c.want_set_aside && !c.is_folder))
        << "a refused or unreadable file must not stay where the next save writes";
  }
}

TEST(ErrnoText, ReadsLikeGoSystemErrors) {
  // The texts start in lower case, unlike those of glibc's strerror, so they read well after a
  // prefix such as "open /x/y: ".
  EXPECT_EQ(errno_text(ENOENT), "no such file or directory");
  EXPECT_EQ(errno_text(EACCES), "permission denied");
}

// ENOTDIR counts as not found because a path that runs through a plain file cannot lead to
// anything. EDQUOT joins ENOSPC, since a used-up quota stops a write just as a full disk does.
TEST(FileError, NothingAtThePathIsNotFoundAFullDiskIsNoSpaceAndEveryOtherRefusalIsIo) {
  struct Case {
    int err;
    Errc want;
  } cases[] = {{ENOENT, Errc::kNotFound}, {ENOTDIR, Errc::kNotFound}, {EACCES, Errc::kIo}, {EISDIR, Errc::kIo},
               {ENOSPC, Errc::kNoSpace}, {EDQUOT, Errc::kNoSpace}, {EEXIST, Errc::kIo}};
  for (const Case& c : cases) {
    SCOPED_TRACE(errno_text(c.err));
    EXPECT_EQ(errno_code(c.err), c.want);
    const Error e = file_error("open", "/x/y", c.err);
    EXPECT_EQ(e.code(), c.want);
    // For EACCES this gives "open /x/y: permission denied".
    EXPECT_EQ(e.text(), "open /x/y: " + errno_text(c.err));
  }
}

// code() answers for the outermost error, while is() also looks through the causes. After
// with_code the chain therefore reports kCorrupt and still matches kInvalidArgument.
TEST(ErrorCode, WithCodeKeepsTheTextAndTheCausesAndWrappersInheritIt) {
  const Error cause("bad shape", Errc::kInvalidArgument);
  const Error inner = Error::wrap("field id", cause);
  const Error coded = inner.with_code(Errc::kCorrupt);
  EXPECT_EQ(coded.text(), "field id: bad shape");
  EXPECT_EQ(coded.code(), Errc::kCorrupt);
  EXPECT_TRUE(coded.is(Errc::kInvalidArgument));  // the cause keeps its own
  const Error outer = Error::wrap("load tasks", coded);
  // The wrap names no code, so it takes the one from the error it wraps.
  EXPECT_EQ(outer.code(), Errc::kCorrupt);
  EXPECT_EQ(outer.text(), "load tasks: field id: bad shape");
}

// The two readers differ on a folder: read_file reports kIo, read_regular_file kInvalidArgument.
// The latter also refuses the 100-byte file, because its cap here is 10.
TEST_F(Files, FailuresOfTheFileHelpersCarryTheCodeCallersTest) {
  ASSERT_TRUE(write_file(dir_ / "big", std::string(100, 'x')));
  ASSERT_TRUE(write_file(dir_ / "plain", "x"));
  ASSERT_TRUE(make_dirs(dir_ / "folder"));
  using zuvo::testing::error_of;
  zuvo::testing::expect_codes({
      {"read a missing file", error_of(read_file(dir_ / "nothing")), Errc::kNotFound},
      {"read below a file", error_of(read_file(dir_ / "plain" / "x")), Errc::kNotFound},
      {"read a folder", error_of(read_file(dir_ / "folder")), Errc::kIo},
      {"regular read of a folder", error_of(read_regular_file(dir_ / "folder", 1000)),
       Errc::kInvalidArgument},
      {"regular read over the cap", error_of(read_regular_file(dir_ / "big", 10)),
       Errc::kInvalidArgument},
      {"folder over a file", error_of(make_dirs(dir_ / "plain")), Errc::kIo},
      {"write into a missing folder", error_of(write_file_atomic(dir_ / "none" / "f", "x")), Errc::kNotFound},
  });
}

}  // namespace
}  // namespace zuvo
