// Runtime detection over a temporary search path of fake programs, and project commands: the
// text for the model, its cut, exit errors and time-outs that kill the whole process group.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "base/time_text.h"
#include "sandbox/runtimes.h"
#include "sandbox_fixture.h"
#include "support/process_state.h"
#include "support/waits.h"

namespace zuvo::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_program(const fs::path& p, std::string_view script) {
  write_text(p, fmt::format("#!/bin/sh\n{}\n", script));
  ::chmod(p.c_str(), 0755);
}

class RuntimeDetectionTest : public SandboxTest {
 protected:
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path home() const { return dir_.path() / "home"; }
  RuntimeSearch search() const {
    RuntimeSearch s;
    s.path_list = bin().string();
    s.home = home();
    s.system_dirs = {dir_.path() / "nothing-here"};
    // A bound for probes that answer: a loaded machine may take a while to start a shell.
    s.version_timeout = zuvo::testing::kWait;
    return s;
  }
};

TEST_F(RuntimeDetectionTest, FindsPresentProgramsWithTheirVersions) {
  fs::create_directories(bin());
  write_program(bin() / "python3", "echo 'Python 3.12.1'");
  write_program(bin() / "git", "printf 'git version 2.39.2\\nsecond line\\n'");
  write_program(bin() / "gcc", "echo gcc-broken; exit 3");
  write_program(bin() / "make", fmt::format("echo {}", std::string(200, 'm')));
  write_program(bin() / "npm", "echo '  10.2.4  ' >&2");
  // Outside the search path, in the home folder's usual places.
  write_program(home() / ".nvm/versions/node/v20.1.0/bin/node", "echo v20.1.0");
  write_program(home() / "go/bin/go", "echo 'go version go1.22.1 linux/amd64'");

  const auto found = detect_runtimes(search());
  struct Case {
    std::string name;
    fs::path path;
    std::string version;
  };
  const Case cases[] = {
      {"python", bin() / "python3", "Python 3.12.1"},  // found under its second command name
      {"git", bin() / "git", "git version 2.39.2"},     // first line only
      {"gcc", bin() / "gcc", ""},                        // non-zero exit: empty version
      {"make", bin() / "make", std::string(80, 'm')},    // cut to 80 bytes
      {"npm", bin() / "npm", "10.2.4"},                  // standard error counts, trimmed
      {"node", home() / ".nvm/versions/node/v20.1.0/bin/node", "v20.1.0"},
      {"go", home() / "go/bin/go", "go version go1.22.1 linux/amd64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(found.contains(c.name));
    EXPECT_EQ(found.at(c.name).path, c.path.string());
    EXPECT_EQ(found.at(c.name).version, c.version);
  }
  EXPECT_EQ(found.size(), std::size(cases));  // pip and npx are absent

  // A program slower than the probe's bound.
  write_program(bin() / "docker", "sleep 60; echo late");
  RuntimeSearch hasty = search();
  hasty.version_timeout = 300ms;
  const auto slow = detect_runtimes(hasty);
  ASSERT_TRUE(slow.contains("docker"));
  EXPECT_EQ(slow.at("docker").version, "timeout");
}

TEST_F(RuntimeDetectionTest, NothingFoundGivesAnEmptyTable) {
  fs::create_directories(bin());
  const auto found = detect_runtimes(search());
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(runtime_summary(found), "No runtimes detected");
}

TEST_F(RuntimeDetectionTest, ManagerSummaryShortensVersions) {
  fs::create_directories(bin());
  write_program(bin() / "python", "echo 'Python 3.12.1'");
  write_program(bin() / "npm", "echo 10.2.4");
  SandboxOptions o;
  o.base_dir = base();
  o.runtime_search = search();
  SandboxManager m(std::move(o), zuvo::testing::test_env(clock_, log_));
  EXPECT_EQ(m.detected_runtimes(), 2);
  EXPECT_EQ(m.summary(), "Runtimes: npm 10.2.4, python 3.12.1");
  ASSERT_TRUE(m.create_project("a", "generic", "").has_value());
  EXPECT_EQ(m.summary(), "Projects: 1. Runtimes: npm 10.2.4, python 3.12.1");
}

// The version probes can take a second: constructing the manager must not run them (the program
// builds it before its console opens); the first use does, once, and every later use reads the
// table it left.
TEST_F(RuntimeDetectionTest, ProbesRunOnFirstUseNotAtConstruction) {
  std::atomic<int> runs{0};
  SandboxOptions o;
  o.base_dir = base();
  o.runtime_prober = [&runs](const RuntimeSearch&, const Context&) {
    ++runs;
    return std::map<std::string, RuntimeInfo>{{"python", {"python", "/usr/bin/python3", "Python 3.12.1"}}};
  };
  SandboxManager m(std::move(o), zuvo::testing::test_env(clock_, log_));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(log_count("runtime detection complete"), 0);
  ASSERT_TRUE(m.create_project("a", "generic", "").has_value());
  EXPECT_EQ(runs.load(), 0);

  EXPECT_EQ(m.summary(), "Projects: 1. Runtimes: python 3.12.1");
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(m.detected_runtimes(), 1);
  EXPECT_EQ(m.runtimes().at("python").path, "/usr/bin/python3");
  EXPECT_EQ(m.runtime_summary(), "python: /usr/bin/python3 (Python 3.12.1)");
  m.detect_runtimes_in_background();  // already done: nothing more runs
  EXPECT_EQ(m.detected_runtimes(), 1);
  EXPECT_EQ(runs.load(), 1);
}

// Started in the background, the detection is the one every user waits for: a user arriving while
// it runs gets its table, and the probes run once.
TEST_F(RuntimeDetectionTest, BackgroundDetectionIsSharedWithUsersArrivingMeanwhile) {
  std::atomic<int> runs{0};
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SandboxOptions o;
  o.base_dir = base();
  o.runtime_prober = [&](const RuntimeSearch&, const Context&) {
    if (runs++ == 0) started.set_value();
    released.wait();
    return std::map<std::string, RuntimeInfo>{{"npm", {"npm", "/usr/bin/npm", "10.2.4"}}};
  };
  SandboxManager m(std::move(o), zuvo::testing::test_env(clock_, log_));
  m.detect_runtimes_in_background();
  started.get_future().wait();  // the probes are running on the manager's task
  EXPECT_EQ(m.list_projects().size(), 0u);  // the manager answers meanwhile
  auto user = std::async(std::launch::async, [&m] { return m.detected_runtimes(); });
  m.detect_runtimes_in_background();  // a second start does not run the probes again
  release.set_value();
  EXPECT_EQ(user.get(), 1);
  EXPECT_EQ(m.summary(), "Runtimes: npm 10.2.4");
  EXPECT_EQ(runs.load(), 1);
}

TEST(ProjectOutputCut, KeepsHeadMarkerAndTailBeyondSixteenThousandBytes) {
  std::string exact(16000, 'a');
  EXPECT_EQ(cut_project_output(exact, {}), exact);
  std::string over = std::string(8000, 'h') + std::string(4001, 'x') + std::string(4000, 't');
  std::string cut = cut_project_output(over, {});
  EXPECT_EQ(cut, std::string(8000, 'h') + "\n... (output truncated) ...\n" + std::string(4000, 't'));
  EXPECT_EQ(cut.size(), 8000u + 28u + 4000u);
}

class ProjectCommandTest : public RuntimeDetectionTest {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    write_program(bin() / "python3", "echo 'Python 3.12.1'");
    SandboxOptions o;
    o.base_dir = base();
    o.runtime_search = search();
    manager_ = std::make_unique<SandboxManager>(std::move(o), zuvo::testing::test_env(clock_, log_));
    auto p = manager_->create_project("cmd", "generic", "");
    ASSERT_TRUE(p.has_value());
    project_ = *p;
  }
  std::string header() const { return fmt::format("[sandbox:{}] Working dir: {}\n", project_.id, project_.path); }

  std::unique_ptr<SandboxManager> manager_;
  Project project_;
};

TEST_F(ProjectCommandTest, OutputTextForTheModel) {
  struct Case {
    std::string command;
    std::string expected_after_header;
  };
  const Case cases[] = {
      {"echo hi", "hi\n"},
      {"echo oops >&2; exit 1", "\n[stderr] oops\n\n[exit error] exit status 1"},
      {"true", ""},
      {"pwd", project_.path + "\n"},                                   // runs in the project folder
      {"command -v python3", (bin() / "python3").string() + "\n"},     // runtime folders lead PATH
      {"cat; echo done", "done\n"},                                     // stdin is empty
      {"echo ${ZUVO_SECRET:-unset}", "unset\n"},                        // no ZUVO_* variables
  };
  ::setenv("ZUVO_SECRET", "x", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto text = manager_->run_in_project(Context::background(), project_.id, c.command);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, header() + c.expected_after_header);
  }
  ::unsetenv("ZUVO_SECRET");
}

TEST_F(ProjectCommandTest, LongOutputIsCut) {
  auto text = manager_->run_in_project(Context::background(), project_.id, "head -c 20000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 8000u + 28u + 4000u);
  EXPECT_TRUE(text->starts_with(header()));
  EXPECT_NE(text->find("\n... (output truncated) ...\n"), std::string::npos);
}

TEST_F(ProjectCommandTest, TimeOutKillsTheWholeGroup) {
  // The shell prints its background child's pid and waits for it; the limit is to strike after
  // the print.
  struct Run {
    std::chrono::milliseconds limit;
    std::string text;
    std::chrono::steady_clock::duration took;
  };
  const auto child_of = [this](const Run& r) {
    return r.text.starts_with(header()) ? static_cast<pid_t>(std::atol(r.text.c_str() + header().size())) : 0;
  };
  const Run run = zuvo::testing::with_growing_limit(
      [this](std::chrono::milliseconds limit) {
        const auto start = std::chrono::steady_clock::now();
        auto text = manager_->run_in_project(Context::background(), project_.id, "sleep 60 & echo $!; wait", limit);
        EXPECT_TRUE(text.has_value()) << text.error().text();
        return Run{limit, text.value_or(""), std::chrono::steady_clock::now() - start};
      },
      [&](const Run& r) { return child_of(r) > 0; });
  const pid_t child = child_of(run);
  ASSERT_GT(child, 0) << run.text;
  EXPECT_LT(run.took, 60s) << "the run waited for the command";
  EXPECT_EQ(run.text, fmt::format("{}{}\n\n[exit error] command timed out after {}", header(), child,
                                  format_duration(run.limit)));
  EXPECT_TRUE(zuvo::testing::wait_gone(child)) << "the background child outlived the time-out";
}

TEST_F(ProjectCommandTest, UnknownOrInexactIdFails) {
  for (std::string id : {std::string("nope"), project_.id.substr(0, 5), std::string("cmd")}) {
    auto text = manager_->run_in_project(Context::background(), id, "echo hi");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code(), Errc::kNotFound);
    EXPECT_EQ(text.error().text(), fmt::format("project \"{}\" not found", id));
  }
}

TEST_F(ProjectCommandTest, RunSetsTheUpdateTime) {
  clock_.advance(1h);
  ASSERT_TRUE(manager_->run_in_project(Context::background(), project_.id, "true").has_value());
  EXPECT_EQ(manager_->get_project(project_.id)->updated_at, project_.updated_at + 1h);
}

// Probes still running when the program stops end with it: closing the manager cancels the
// background detection instead of waiting for every probe's own time-out.
TEST_F(RuntimeDetectionTest, ClosingTheManagerStopsTheBackgroundProbes) {
  std::promise<void> started;
  std::atomic<bool> saw_cancel{false};
  SandboxOptions o;
  o.base_dir = base();
  o.runtime_prober = [&](const RuntimeSearch&, const Context& ctx) {
    started.set_value();
    (void)ctx.sleep_for(std::chrono::minutes(10));  // a probe that would outlive any shut-down bound
    saw_cancel = ctx.done();
    return std::map<std::string, RuntimeInfo>{};
  };
  auto m = std::make_unique<SandboxManager>(std::move(o), zuvo::testing::test_env(clock_, log_));
  m->detect_runtimes_in_background();
  started.get_future().wait();
  m.reset();  // returns only once the detection has ended
  EXPECT_TRUE(saw_cancel.load());
}

}  // namespace
}  // namespace zuvo::sandbox
