/*
 * Tests the store that keeps one key per free provider id in a JSON file. The cases cover the
 * file's exact text and mode, edits made by hand between two changes, and files that cannot be
 * read or written. The fixture gives the tests a fake clock and a logger that collects its lines,
 * so they can check that a key reaches neither the log nor an error text. At the end an adapter
 * puts the same store through the shared state store contract.
 */
#include "support/fake_clock.h"
#include "llm/free_key_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/faulty_file_system.h"
#include "support/store_contract.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::llm {
namespace {

// The tests search for the part SECRET, not the whole key, so a log line or error that quotes only
// a piece around it is caught too.
constexpr char kSecret[] = "gsk_SECRET_do_not_log_123";

class FreeKeyStoreTest : public zuvo::testing::TempDirTest {
 protected:
  // The fixture does not create the data folder. A test that writes this file by hand before the
  // store's first save must create the folder itself.
  std::filesystem::path file() const { return dir_ / "data" / "free_llm_keys.json"; }
  unsigned mode_of(const std::filesystem::path& p) const {
    // Zeroed so that a failed stat yields mode 0 after the reported failure. The check is an
    // EXPECT because ASSERT macros cannot be used in a function that returns a value.
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  void expect_no_secret_logged() const {
    for (const auto& l : lines_) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  }

  // Members are built in this order: the logger's sink appends to lines_, and keys_ is built from
  // the clock and the logger, so both must come before it.
  FakeClock clock_;
  std::vector<std::string> lines_;
  Logger log_{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view l) { lines_.emplace_back(l); }};
  FreeKeyStore keys_{file(), zuvo::testing::test_env(clock_, log_)};
};

// A missing file counts as an empty store, not an error, and loading must not create it.
TEST_F(FreeKeyStoreTest, FirstStartWithoutTheFileIsEmpty) {
  ASSERT_TRUE(keys_.load());
  EXPECT_EQ(keys_.count(), 0u);
  EXPECT_EQ(keys_.get("groq"), std::nullopt);
  EXPECT_FALSE(keys_.has_key("groq"));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(FreeKeyStoreTest, SetWritesTheWholeFileOwnerOnly) {
  ASSERT_TRUE(keys_.set("groq", kSecret));
  EXPECT_EQ(keys_.get("groq"), kSecret);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0755u);
  ASSERT_TRUE(keys_.set("cerebras", "csk-2"));
  // The ids come out sorted, so cerebras stands before groq though it was set later. The text is
  // compared whole, including the two-space indent and the missing final newline.
  EXPECT_EQ(*read_file(file()), std::string("{\n  \"cerebras\": \"csk-2\",\n  \"groq\": \"") + kSecret + "\"\n}");

  FreeKeyStore again(file(), zuvo::testing::test_env(clock_, log_));
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.all(), keys_.all());
  expect_no_secret_logged();
}

// An entry with an empty key is counted by count() but not reported by has_key(). The steps share
// one store, so each expected count builds on the steps before it.
TEST_F(FreeKeyStoreTest, EmptyKeysCountButAreNotKeys) {
  struct Step {
    std::string op;  // "set" or "remove"
    std::string id;
    std::string key;
    bool has_key;
    std::size_t count;
  };
  const Step steps[] = {
      {"set", "groq", "", false, 1},
      {"set", "groq", "k1", true, 1},
      {"set", "groq", "", false, 1},
      {"remove", "groq", "", false, 0},
      {"remove", "never-stored", "", false, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.op + " " + s.id);
    // Removing the file first makes the existence check below prove a write by this very step, not
    // a leftover of an earlier one.
    std::filesystem::remove(file());
    ASSERT_TRUE(s.op == "set" ? keys_.set(s.id, s.key) : keys_.remove(s.id));
    EXPECT_EQ(keys_.has_key(s.id), s.has_key);
    EXPECT_EQ(keys_.count(), s.count);
    // Every change rewrites the file, also removing an id that was not there.
    EXPECT_TRUE(std::filesystem::exists(file()));
  }
}

TEST_F(FreeKeyStoreTest, LooserModeIsTightenedAtLoadAndOnSave) {
  std::filesystem::create_directories(file().parent_path());
  ASSERT_TRUE(write_file(file(), std::string("{\"groq\": \"") + kSecret + "\"}", 0644));
  // chmod is not subject to the umask, so the file surely starts at 0644. Otherwise it might
  // already be 0600 and the check after load() would prove nothing.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(keys_.load());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(keys_.get("groq"), kSecret);

  // Loosened again with no load() in between, so this time it is the change itself that must bring
  // the mode back to 0600.
  ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
  ASSERT_TRUE(keys_.set("other", "x"));
  EXPECT_EQ(mode_of(file()), 0600u);
  expect_no_secret_logged();
}

// A key set or removed after the owner edited the file by hand changes only its own id: a key the
// owner rotated or removed there stays so.
TEST_F(FreeKeyStoreTest, AChangeGoesOverTheFileAsItIsNow) {
  ASSERT_TRUE(keys_.load());
  ASSERT_TRUE(keys_.set("groq", "gsk-old"));
  ASSERT_TRUE(keys_.set("cerebras", "csk-old"));
  // Behind the store's back this rotates groq, drops cerebras and adds mistral. The store still
  // holds cerebras in memory, and the next set must not bring it back.
  ASSERT_TRUE(write_file(file(), R"({"groq": "gsk-rotated", "mistral": "m-by-hand"})"));
  ASSERT_TRUE(keys_.set("cohere", "co-1"));
  EXPECT_EQ(keys_.all(), (std::map<std::string, std::string>{{"cohere", "co-1"}, {"groq", "gsk-rotated"}, {"mistral", "m-by-hand"}}));
  FreeKeyStore again(file(), zuvo::testing::test_env(clock_, log_));
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.all(), keys_.all());
  ASSERT_TRUE(write_file(file(), R"({"groq": "gsk-rotated-2", "cohere": "co-1"})"));
  ASSERT_TRUE(keys_.remove("cohere"));
  EXPECT_EQ(*read_file(file()), "{\n  \"groq\": \"gsk-rotated-2\"\n}");
  // A file that cannot be read now is not written over: nothing changes.
  ASSERT_TRUE(write_file(file(), "{not json"));
  EXPECT_FALSE(keys_.set("groq", "gsk-new"));
  EXPECT_EQ(*read_file(file()), "{not json");
}

TEST_F(FreeKeyStoreTest, FailedSaveKeepsTheChangeInMemory) {
  std::filesystem::create_directories(dir_ / "data");
  // A regular file stands where the store needs a folder, so the save fails for any user, even
  // root, whom permission bits would not stop.
  ASSERT_TRUE(write_file(dir_ / "blocker", "x"));
  FreeKeyStore store(dir_ / "blocker" / "free_llm_keys.json", zuvo::testing::test_env(clock_, log_));
  auto saved = store.set("groq", kSecret);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("write free keys: ")) << saved.error().text();
  EXPECT_EQ(saved.error().text().find("SECRET"), std::string::npos);
  // Unlike a change refused over an unreadable file, a change whose write fails still serves the
  // key from memory.
  EXPECT_EQ(store.get("groq"), kSecret);
}

TEST_F(FreeKeyStoreTest, UnparsableFileIsSetAsideWithoutQuotingAKey) {
  std::filesystem::create_directories(file().parent_path());
  // The first two texts are not valid JSON. The last two are, but have the wrong shape: an array
  // at the top, and a number where a key string belongs.
  const std::string bad[] = {
      std::string("{\"groq\": ") + kSecret + "}",  // the key lost its quotes
      std::string("{\"groq\": \"") + kSecret,      // cut short
      "[\"a\"]",
      "{\"groq\": 12345}",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write_file(file(), text, 0600));
    FreeKeyStore store(file(), zuvo::testing::test_env(clock_, log_));
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with("parse free keys: ")) << loaded.error().text();
    EXPECT_EQ(loaded.error().text().find("SECRET"), std::string::npos) << loaded.error().text();
    EXPECT_EQ(store.count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
  std::size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(file().parent_path())) {
    if (!e.path().filename().string().starts_with("free_llm_keys.json.corrupt-")) continue;
    ++aside;
    EXPECT_EQ(mode_of(e.path()), 0600u);
  }
  // The test does not move the clock between the four loads, so set-aside names must differ by
  // more than the time. A reused name would leave fewer than four files.
  EXPECT_EQ(aside, std::size(bad));
  expect_no_secret_logged();

  ASSERT_TRUE(write_file(file(), "null", 0600));
  // Puts an entry in memory first, so the zero count after load() shows that a file holding null
  // replaces what the store had with nothing.
  keys_.set("x", "y").value();
  ASSERT_TRUE(write_file(file(), "null", 0600));
  ASSERT_TRUE(keys_.load());
  EXPECT_EQ(keys_.count(), 0u);
}

TEST_F(FreeKeyStoreTest, AnUnreadableFileThatCannotBeSetAsideIsNeverOverwritten) {
  std::filesystem::create_directories(file().parent_path());
  const std::string damaged = std::string("{\"groq\": \"") + kSecret + "\", oops}";
  ASSERT_TRUE(write_file(file(), damaged, 0600));
  zuvo::testing::FaultyFileSystem fs;
  // With renames failing, the damaged file stays at its path, and the later set has to fail and
  // leave its bytes as they are.
  fs.fail_rename = true;
  FreeKeyStore store(file(), zuvo::testing::test_env(clock_, log_, fs));
  ASSERT_FALSE(store.load());
  auto saved = store.set("cerebras", "csk-1");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("write free keys: ")) << saved.error().text();
  EXPECT_EQ(*read_file(file()), damaged);
  expect_no_secret_logged();
}

// Adapts the key store to the contract's interface. Results of load, set and save are dropped
// here, since the contract also opens damaged files and breaks writes; it judges by holds(), the
// files and the log.
class FreeKeyStoreUnderTest final : public zuvo::testing::StoreUnderTest {
 public:
  FreeKeyStoreUnderTest(const std::filesystem::path& folder, const Env& env)
      : store_(folder / "free_llm_keys.json", env) {
    (void)store_.load();
  }
  std::string change() override {
    // The id doubles as the marker that holds() looks up: the first change stores free-1 with key
    // sk-free-1. Numbering restarts with each adapter, so a reopened one begins at free-1 again.
    const std::string id = "free-" + std::to_string(++n_);
    (void)store_.set(id, "sk-" + id);
    return id;
  }
  void flush() override { (void)store_.save(); }
  bool holds(const std::string& marker) const override { return store_.get(marker).has_value(); }

 private:
  FreeKeyStore store_;
  int n_ = 0;
};

// The file name must match the one the adapter's constructor appends to the folder, or the
// contract would look at a different file than the store uses.
zuvo::testing::StoreContractSpec free_key_store_contract() {
  return {.file_name = "free_llm_keys.json",
          .unparsable_text = "{\"free-1\": ",
          .unparsable_log = "free provider key file is unreadable",
          .write_failed_log = "failed to write free provider key file",
          .rename_failed_log = "failed to rename free provider key file",
          .open = [](const std::filesystem::path& folder, const Env& env) {
            return std::make_unique<FreeKeyStoreUnderTest>(folder, env);
          }};
}

ZUVO_STATE_STORE_CONTRACT(FreeKeyStore, free_key_store_contract)

}  // namespace
}  // namespace zuvo::llm
