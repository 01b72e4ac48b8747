/*
 * Drives the updater through check, download, patching, install and restart against a local fake
 * server, a temporary folder and a fake clock. In the fixture, old_ is the installed program and
 * new_ is what the server hands out; a test sets the server's answer, turns it into an UpdateInfo
 * through a real check, and passes that on to download and apply. Failures are judged by the error
 * text and by what is left on disk. Two tests fork a child that kills itself partway through an
 * install, and the last test runs real probe executables from the old build into the new one.
 */
#include "updater/updater.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "base/sha256.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/waits.h"
#include "updater/patch_fixture.h"

namespace zuvo::updater {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::FakeServer;
using zuvo::testing::LogCapture;
using zuvo::testing::TempDirTest;

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Sets up an installed program of version 1.0.0 in a temporary folder and a server offering its
// successor. Handlers registered on service_ capture the fixture, so they may read its members
// while a test runs.
class UpdaterTest : public TempDirTest {
 protected:
  // A constructor cannot use ASSERT macros, because they return a value-less statement, so a
  // failed write is recorded with EXPECT and the test body still runs.
  UpdaterTest() : old_(testing::program_bytes(64 * 1024, 1)), new_(testing::edited(old_)) {
    fs::create_directories(data());
    fs::create_directories(exe().parent_path());
    EXPECT_TRUE(write_file(exe(), old_, 0755));
    // This path must match the download_url that release() writes into the record.
    service_.on("GET", "/dl/zuvolant", [this](net::Request&) { return net::Response::text(200, new_); });
  }
  fs::path data() const { return dir_ / "data"; }
  fs::path exe() const { return dir_ / "bin" / "zuvolant"; }
  Env env() { return zuvo::testing::test_env(clock_, log_.logger()); }

  // Each call gives a fresh Updater over the same data folder, executable, clock and output, so
  // what one instance holds in memory is not seen by the next. An empty soft_url is replaced by
  // the fake server's address and options.executable is overwritten, so a test that needs an
  // unconfigured updater must construct it directly.
  std::unique_ptr<Updater> make(UpdaterConfig cfg = {}, UpdaterOptions options = {}) {
    if (cfg.soft_url.empty()) cfg.soft_url = service_.base_url() + "/";
    options.executable = exe();
    return std::make_unique<Updater>(cfg, "1.0.0", data(), env(), out_, std::move(options));
  }
  // A release of 2.0.0 as the service describes it; `extra` goes inside the record.
  std::string release(const std::string& version = "2.0.0", const std::string& extra = "") {
    // Size and digest are computed from new_, so the record is truthful unless a test alters it.
    // `extra` lands just before the closing brace and must therefore start with a comma.
    return R"({"version":")" + version + R"(","channel":"stable","platform":"linux","arch":"x64","filename":"zuvolant",)" +
           R"("filesize":)" + std::to_string(new_.size()) + R"(,"sha256":")" + sha256_hex(new_) +
           R"(","download_url":")" + service_.base_url() + R"(/dl/zuvolant","release_notes":"faster",)" +
           R"("published_at":"2026-12-01T00:00:00Z")" + extra + "}";
  }
  // Tests call this again to change the offer and rely on the newest answer for the route being
  // the one served.
  void offer(const std::string& latest_json) {
    service_.on_json("GET", "/api/v1/update/check", R"({"success":true,"has_update":true,"latest":)" + latest_json + "}");
  }
  // Goes through a real check with its own Updater, so the result has passed the same parsing as
  // in use. The function returns a value and so cannot ASSERT; after a failed check it records the
  // failure and returns a default UpdateInfo.
  UpdateInfo info(const std::string& latest_json) {
    offer(latest_json);
    auto found = make()->check(Context::background());
    EXPECT_TRUE(found) << found.error().text();
    return found.value_or(UpdateInfo{});
  }

  // Declaration order matters: new_ is built from old_, so old_ must come first. Members are
  // destroyed in reverse, so service_ goes before the new_ bytes that its handler reads.
  const std::string old_;
  const std::string new_;
  FakeServer service_;
  FakeClock clock_;
  LogCapture log_;
  std::ostringstream out_;
};

TEST_F(UpdaterTest, CheckAsksInThisBuildsWordsAndStoresTheOffer) {
  offer(release());
  auto u = make();
  auto found = u->check(Context::background());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->has_update);
  EXPECT_EQ(found->version, "2.0.0");
  ASSERT_TRUE(u->latest());
  EXPECT_EQ(u->latest()->version, "2.0.0");
  // The fake clock has not been advanced since the check, so the times can be compared exactly.
  EXPECT_EQ(u->last_check(), clock_.now());
  auto req = service_.requests().back();
  EXPECT_EQ(req.query_value("platform"), "linux");
  EXPECT_EQ(req.query_value("channel"), "stable");
  EXPECT_EQ(req.query_value("current_version"), "1.0.0");
  EXPECT_EQ(req.header("User-Agent"), user_agent("1.0.0"));
  EXPECT_TRUE(req.header("User-Agent").starts_with("zuvolant/1.0.0 (linux/"));
}

TEST_F(UpdaterTest, CheckTreatsNoReleaseAnOlderOneAndANullRecordAsUpToDate) {
  // The last two answers claim an update, but 0.9.0 and 1.0.0 are not newer than the running
  // 1.0.0, so the version comparison overrules the server's has_update. Unlike a failed check,
  // these outcomes are stored and move last_check.
  const std::string answers[] = {
      R"({"success":true,"has_update":false,"latest":null})",
      R"({"success":true,"has_update":true,"latest":null})",
      R"({"success":true,"has_update":true,"latest":)" + release("0.9.0") + "}",
      R"({"success":true,"has_update":true,"latest":)" + release("1.0.0") + "}",
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer);
    service_.on_json("GET", "/api/v1/update/check", answer);
    auto u = make();
    auto found = u->check(Context::background());
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_FALSE(found->has_update);
    ASSERT_TRUE(u->latest());
    EXPECT_FALSE(u->latest()->has_update);
    EXPECT_EQ(u->last_check(), clock_.now());
  }
}

TEST_F(UpdaterTest, FailedChecksChangeNothing) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string soft_url;  // empty: the fake
    std::string error;
  };
  // The error field is a prefix, which lets "decode response: " match whatever detail the parser
  // adds. The last two cases replace the service address itself and must be refused before a
  // request is made.
  const Case cases[] = {
      {"status 204", [this] { service_.on_status("GET", "/api/v1/update/check", 204); }, "", "check returned status 204"},
      {"success false", [this] { service_.on_json("GET", "/api/v1/update/check", R"({"success":false})"); }, "",
       "server returned success=false"},
      {"not JSON", [this] { service_.on_json("GET", "/api/v1/update/check", "<html>"); }, "", "decode response: "},
      {"plain http to another host", [] {}, "http://updates.example:8080", "only https addresses are fetched: "},
      {"file address", [] {}, "file:///etc/passwd", "only https addresses are fetched: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // The server's count runs on across the cases, so the comparison needs a starting value for
    // this one.
    const std::size_t before = service_.request_count();
    auto u = make({.soft_url = c.soft_url});
    auto found = u->check(Context::background());
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().text().starts_with(c.error)) << found.error().text();
    EXPECT_FALSE(u->latest());
    // A default Time means that no check has completed; a failure must not look like a recent
    // check.
    EXPECT_EQ(u->last_check(), Time{});
    if (!c.soft_url.empty()) {
      EXPECT_EQ(service_.request_count(), before) << "nothing was fetched";
    }
  }
  // Built without make(), which would fill in the empty service address.
  Updater unconfigured({}, "1.0.0", data(), env(), out_);
  EXPECT_FALSE(unconfigured.configured());
  auto refused = unconfigured.check(Context::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "update service not configured");
}

TEST_F(UpdaterTest, DownloadStagesTheVerifiedFileInTheUpdatesFolder) {
  struct Case {
    std::string name;
    std::string extra;
    std::string staged;
  };
  // The raw string holds two backslashes, which JSON reads as one, so the second name arrives as
  // ../../bin\evil/zuvolant-2 and just the part after the last slash may survive. The staged field
  // is a prefix because the default name goes on after "linux-".
  const Case cases[] = {
      {"the service's name", "", "zuvolant"},
      {"folder parts are dropped", R"(,"filename":"../../bin\\evil/zuvolant-2")", "zuvolant-2"},
      {"an empty name gets the default", R"(,"filename":"")", "zuvolant-2.0.0-linux-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A later key wins in the reader: the record's own keys are overridden by `extra`.
    auto record = release();
    // The record ends with its closing brace, so size() - 1 is the position just inside it.
    record.insert(record.size() - 1, c.extra);
    auto found = info(record);
    auto staged = make()->download(Context::background(), found);
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(staged->parent_path(), data() / "updates");
    EXPECT_TRUE(staged->filename().string().starts_with(c.staged)) << *staged;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both binaries, which are 69660
    // bytes each.
    EXPECT_TRUE(read_file(*staged).value_or("") == new_);
  }
  auto found = info(release());
  found.sha256 = upper(found.sha256);
  EXPECT_TRUE(make()->download(Context::background(), found)) << "a digest in upper case verifies";
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveNoFile) {
  const UpdateInfo good = info(release());
  struct Case {
    std::string name;
    std::function<void(UpdateInfo&)> spoil;
    std::string error;
    UpdaterOptions options{};
  };
  // Each entry spoils one field of a valid offer, so the expected error can be traced to that
  // field. The cap case leaves the offer alone and lowers the limit instead: the 69660-byte file
  // passes 1000 bytes while it is being written.
  const Case cases[] = {
      {"wrong digest", [](UpdateInfo& i) { i.sha256 = std::string(64, 'a'); }, "SHA256 mismatch: expected aaaa"},
      {"no digest", [](UpdateInfo& i) { i.sha256.clear(); }, "release has no SHA-256"},
      {"no address", [](UpdateInfo& i) { i.download_url.clear(); }, "no download URL"},
      {"not newer", [](UpdateInfo& i) { i.version = "1.0.0"; }, "release v1.0.0 is not newer than v1.0.0"},
      {"plain http elsewhere", [](UpdateInfo& i) { i.download_url = "http://downloads.example/zuvolant"; },
       "only https addresses are fetched"},
      {"missing file", [this](UpdateInfo& i) { i.download_url = service_.base_url() + "/dl/none"; },
       "download returned status 404"},
      {"larger than the cap", [](UpdateInfo&) {}, "download write failed: larger than 1000 bytes",
       UpdaterOptions{.max_download = 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateInfo i = good;
    c.spoil(i);
    // Clearing the folder keeps one case's files from affecting the next. It must exist again when
    // is_empty runs below, since that call throws for a missing path.
    fs::remove_all(data() / "updates");
    auto staged = make({}, c.options)->download(Context::background(), i);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().text().starts_with(c.error)) << staged.error().text();
    EXPECT_TRUE(fs::is_empty(data() / "updates"));
  }
}

TEST_F(UpdaterTest, SmartDownloadTakesAFittingPatchAndFallsBackOnAnyFault) {
  const std::string patch = testing::bsdiff_patch(dir_ / "data", old_, new_);
  // The handler holds its own copy of the patch because it stays registered on service_, which
  // outlives this test's local variables.
  service_.on("GET", "/dl/patch", [patch](net::Request&) { return net::Response::text(200, patch); });
  // Returns a fragment for the `extra` argument of release(), hence the leading comma. The digest
  // given here is that of the patch, separate from the digest of the full executable in the
  // record.
  const auto delta = [&](const std::string& from, const std::string& sha) {
    return R"(,"delta_patch":{"from_version":")" + from + R"(","patch_url":")" + service_.base_url() +
           R"(/dl/patch","patch_size":)" + std::to_string(patch.size()) + R"(,"sha256":")" + sha + R"("})";
  };
  {
    auto staged = make()->smart_download(Context::background(), info(release("2.0.0", delta("1.0.0", ""))));
    ASSERT_TRUE(staged) << staged.error().text();
    // The prefix is 21 characters long. The name shows which path was taken: a patched result gets
    // this generated name, while a full download keeps the service's "zuvolant".
    EXPECT_EQ(staged->filename().string().substr(0, 21), "zuvolant-2.0.0-linux-");
    EXPECT_TRUE(read_file(*staged).value_or("") == new_);
    EXPECT_NE(out_.str().find("⚡ 增量更新: v1.0.0 → v2.0.0 (patch "), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("✅ 增量更新完成，节省下载 "), std::string::npos) << out_.str();
    EXPECT_EQ(fs::status(*staged).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
  // The output stream is shared by all updaters of the fixture, so it is emptied for the next
  // block to see its own messages alone.
  out_.str("");
  {
    auto staged = make()->smart_download(Context::background(), info(release("2.0.0", delta("1.0.0", std::string(64, 'b')))));
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(staged->filename(), "zuvolant") << "the whole executable after the fallback";
    EXPECT_NE(out_.str().find("⚠️  增量更新失败 (patch SHA256 mismatch"), std::string::npos) << out_.str();
  }
  out_.str("");
  {
    // compare_versions ignores a leading "v", yet "v1.0.0" does not select the patch for the
    // running "1.0.0": the base version has to match as text. The full download then succeeds
    // without a message.
    auto staged = make()->smart_download(Context::background(), info(release("2.0.0", delta("v1.0.0", ""))));
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(out_.str(), "") << "a patch for another version is not tried";
  }
}

TEST_F(UpdaterTest, ApplyInstallsTheNewProgramAndKeepsTheOld) {
  // Gives the backup a known file to hold, which the scan of the backups folder looks for below.
  ASSERT_TRUE(write_file(data() / "tasks.json", "[]"));
  const UpdateInfo found = info(release());
  auto u = make();
  auto staged = u->download(Context::background(), found);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(u->apply(Context::background(), *staged, found.sha256));
  EXPECT_TRUE(read_file(exe()).value_or("") == new_);
  EXPECT_TRUE(read_file(fs::path(exe().string() + ".old")).value_or("") == old_);
  EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  bool backed_up = false;
  // The name of the backup folder is not fixed here, so every entry is searched for the file.
  for (const auto& e : fs::directory_iterator(data() / "backups"))
    backed_up |= fs::exists(e.path() / "tasks.json");
  EXPECT_TRUE(backed_up) << "a backup before every install";

  // A staged file changed after its download is refused; the program stays.
  ASSERT_TRUE(write_file(*staged, "tampered", 0755));
  // The digest is checked again at install time, on the bytes now on disk; having passed at
  // download is not enough.
  auto refused = u->apply(Context::background(), *staged, found.sha256);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("SHA256 mismatch")) << refused.error().text();
  EXPECT_TRUE(read_file(exe()).value_or("") == new_);

  Updater::cleanup_old_binary(exe());
  EXPECT_FALSE(fs::exists(exe().string() + ".old"));
}

// Forks a child for each step name, lets it install and kill itself when that step is reported,
// then inspects the executable from the parent. The file must hold all of the old bytes or all of
// the new ones, and stay executable.
TEST_F(UpdaterTest, KilledAtAnyStepOfAnInstallLeavesAWholeProgram) {
  const UpdateInfo found = info(release());
  auto staged = make()->download(Context::background(), found);
  ASSERT_TRUE(staged);
  // "none" matches no reported step, so that child runs to the end and shows that the install does
  // replace the program when it is not interrupted.
  for (std::string step : {"backup", "verify", "write", "keep-old", "install", "none"}) {
    SCOPED_TRACE(step);
    // Puts the old program back so that each round starts from the same state, whatever the
    // previous child did.
    ASSERT_TRUE(write_file(exe(), old_, 0755));
    const pid_t pid = ::fork();
    if (pid == 0) {
      UpdaterOptions options;
      options.on_apply_step = [step](std::string_view name) {
        // SIGKILL cannot be caught, so no destructor or handler in the child gets to tidy up, much
        // as in a sudden stop.
        if (name == step) ::kill(::getpid(), SIGKILL);
      };
      auto u = make({}, std::move(options));
      ::_exit(u->apply(Context::background(), *staged, found.sha256) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = read_file(exe()).value_or("");
    EXPECT_TRUE(now == old_ || now == new_) << "the program is whole";
    // A child killed at "install" must still leave the old bytes, which means the hook is called
    // before the step does its work.
    EXPECT_EQ(now == new_, step == "none") << "replaced only by the last step";
    EXPECT_EQ(::access(exe().c_str(), X_OK), 0);
  }
}

TEST_F(UpdaterTest, AnInstallStopsAtAFailedBackupAndAKilledOneLeavesNoCopyAfterTheNextStart) {
  const UpdateInfo found = info(release());
  auto staged = make()->download(Context::background(), found);
  ASSERT_TRUE(staged);
  // A memory.db that is not a database makes the backup incomplete, and the install must give up
  // before it touches the executable or creates the .old copy.
  ASSERT_TRUE(write_file(data() / "memory.db", "not a database"));
  auto refused = make()->apply(Context::background(), *staged, found.sha256);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("pre-update backup failed: backup incomplete")) << refused.error().text();
  EXPECT_TRUE(read_file(exe()).value_or("") == old_) << "the program is not replaced";
  EXPECT_FALSE(fs::exists(exe().string() + ".old"));
  // Without this the child's backup would fail as well, and it would never reach the "install"
  // step.
  fs::remove(data() / "memory.db");

  // Killed after the new program was written beside the old one, before it was renamed.
  const pid_t pid = ::fork();
  // The child leaves through SIGKILL or _exit, so it does not return into the test framework or
  // run the destructors of the fixture it shares with the parent, such as the one for the
  // temporary folder.
  if (pid == 0) {
    UpdaterOptions options;
    options.on_apply_step = [](std::string_view name) {
      if (name == "install") ::kill(::getpid(), SIGKILL);
    };
    ::_exit(make({}, std::move(options))->apply(Context::background(), *staged, found.sha256) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Confirms that the child died from a signal and did not finish or refuse the install, which
  // would make the leftovers below meaningless.
  ASSERT_TRUE(WIFSIGNALED(status));
  // A temporary file with another program's name in the same folder; the sweep must leave it in
  // place.
  ASSERT_TRUE(write_file(exe().parent_path() / ".other.tmp-abcdef12", "not ours"));
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(exe().parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
  };
  // One is the copy left by the killed child, the other the ".other" file written above.
  ASSERT_EQ(leftovers().size(), 2u);
  // The second argument is a cutoff compared with file times, so it comes from the real system
  // clock and not from the fake one. With a cutoff an hour ago the fresh copy is too new to
  // remove; with one an hour ahead it goes, and the count is 1 because the other program's file
  // does not match.
  EXPECT_EQ(sweep_install_leftovers(exe(), std::chrono::system_clock::now() - std::chrono::hours(1)), 0u)
      << "a copy being written now is left alone";
  EXPECT_EQ(sweep_install_leftovers(exe(), std::chrono::system_clock::now() + std::chrono::hours(1)), 1u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{".other.tmp-abcdef12"});
}

TEST_F(UpdaterTest, BackgroundCheckerAnnouncesOrInstallsThenAsksForARestart) {
  offer(release());
  {
    // Declared before the updater so that it is destroyed after it, as the callback writes to it
    // by reference.
    std::vector<std::string> found;
    auto u = make({.auto_check = true, .auto_apply = false});
    u->set_on_update_found([&](const UpdateInfo& i) { found.push_back(i.version); });
    const Context ctx = Context::background().with_cancel();
    u->start_background(ctx);
    // Wait until the background thread is asleep on the fake clock before moving it; time advanced
    // earlier would not count towards a sleep that has not begun.
    ASSERT_TRUE(clock_.wait_for_sleepers(1, zuvo::testing::kWait));
    EXPECT_EQ(service_.request_count(), 0u) << "the first check waits 30 s";
    clock_.advance(std::chrono::seconds(30));
    // The checker has finished its round and is sleeping again, so its callback and output can now
    // be examined.
    ASSERT_TRUE(clock_.wait_for_settled(1, zuvo::testing::kWait));
    EXPECT_EQ(found, std::vector<std::string>{"2.0.0"});
    EXPECT_NE(out_.str().find("\n🔔 新版本可用: v2.0.0 (当前: 1.0.0)\n   运行 `zuvolant update` 或访问 WebUI 进行更新\n\n"),
              std::string::npos)
        << out_.str();
    u->stop();
  }
  {
    bool restarting = false;
    auto u = make({.auto_check = true, .auto_apply = true});
    u->set_on_restart([&] { restarting = true; });
    const Context ctx = Context::background().with_cancel();
    u->start_background(ctx);
    ASSERT_TRUE(clock_.wait_for_sleepers(1, zuvo::testing::kWait));
    clock_.advance(std::chrono::seconds(30));
    ASSERT_TRUE(clock_.wait_for_settled(1, zuvo::testing::kWait));  // the 3 s pause
    // The file is already replaced and the restart callback has run while the checker is still in
    // its pause; the wait for the restart completes after the clock moves the last 3 seconds.
    EXPECT_TRUE(read_file(exe()).value_or("") == new_);
    EXPECT_TRUE(restarting);
    clock_.advance(std::chrono::seconds(3));
    // This timeout bounds the wait if no restart is signalled, so a failure does not hang the
    // test.
    EXPECT_TRUE(u->wait_restart(Context::background().with_timeout(zuvo::testing::kWait)));
    EXPECT_NE(out_.str().find("✅ 静默升级完成: v1.0.0 → v2.0.0\n🔄 3 秒后自动重启...\n"), std::string::npos) << out_.str();
    u->stop();
  }
  // With checking turned off, starting just logs the fact, and stop() must still be fine to call.
  auto off = make({.auto_check = false});
  off->start_background(Context::background());
  EXPECT_TRUE(log_.has("auto-update check disabled"));
  off->stop();
}

TEST(UpdaterVersions, ComparedPartByPart) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Parts compare as numbers, so 0.10.0 is above 0.9.9 and "2" is below "10", the reverse of text
  // order. Missing parts count as zero, which makes v1.2 equal to 1.2.0, and leading zeros have no
  // effect.
  const Case cases[] = {
      {"0.3.0", "0.3.0", 0}, {"0.3.1", "0.3.0", 1}, {"0.10.0", "0.9.9", 1}, {"v1.2", "1.2.0", 0},
      {"2", "10", -1}, {"0.03", "0.3", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace zuvo::updater

namespace zuvo::updater {
namespace {

// The whole path of an update, as the running program takes it: check, download, verify, install
// over its own file, execute the new file with the same arguments.
TEST(UpdaterRestart, AProgramInstallsItsUpdateAndRunsAgainAsTheNewBuild) {
  zuvo::testing::TempDir dir;
  const fs::path program = dir.path() / "bin" / "probe";
  fs::create_directories(program.parent_path());
  // The program overwrites its own file, so the test runs a copy and leaves the built probe
  // unchanged.
  fs::copy_file(ZUVO_RESTART_PROBE_V1, program);
  fs::permissions(program, static_cast<fs::perms>(0755));
  const std::string v2 = read_file(ZUVO_RESTART_PROBE_V2).value_or("");
  // An empty result means the second probe could not be read; stop here, before its digest is
  // offered as a release.
  ASSERT_FALSE(v2.empty());
  const std::string sha = sha256_hex(v2);

  FakeServer service;
  service.on("GET", "/dl/probe", [v2](net::Request&) { return net::Response::text(200, v2); });
  // Captures by reference are valid here because sha is declared before service and so outlives
  // it.
  service.on("GET", "/api/v1/update/check", [&](net::Request& req) {
    // The new build asks too: it is up to date.
    const bool old = req.target.find("current_version=1.0.0") != std::string::npos;
    // A shorter record than the fixture's, with no size, platform or channel; the update has to
    // work without them.
    const std::string latest = R"({"version":"2.0.0","filename":"probe","sha256":")" + sha + R"(","download_url":")" +
                               service.base_url() + R"(/dl/probe"})";
    return net::Response::json_text(old ? R"({"success":true,"has_update":true,"latest":)" + latest + "}"
                                        : R"({"success":true,"has_update":false})");
  });
  auto run = zuvo::testing::run_program(program.string(), {.args = {service.base_url(), (dir.path() / "data").string()},
                                                           .env = {{"PATH", "/usr/bin:/bin"}},
                                                           .cwd = dir.path(),
                                                           .input = {}});
  EXPECT_EQ(run.status, 0) << run.err;
  // Output from both builds arrives in the same capture, in order. The last line can come only
  // from the new file running after the restart, and the absence of a second "restarting" shows
  // that it did not update again.
  EXPECT_EQ(run.out, "probe version 1.0.0\nrestarting\nprobe version 2.0.0\n");
  EXPECT_TRUE(read_file(program).value_or("") == v2);
  EXPECT_TRUE(fs::exists(program.string() + ".old"));
}

}  // namespace
}  // namespace zuvo::updater
