/*
 * Drives the page tool through its JSON actions and compares the replies with the state of a real
 * sandbox manager, so a correct text with a wrong effect still fails. The fixture builds a new
 * manager and tool for each test. A page's id is cut out of the create reply and then used both
 * for later tool calls and for direct lookups in the manager. One test takes a page from creation
 * to closing, and the other covers requests that must be turned down.
 */
#include "tools/ephemeral_page.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sandbox/sandbox_manager.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

using testing::run_tool;

// A real sandbox manager on a fake clock: pages are served on loopback ports the pool finds free.
class EphemeralPageToolTest : public testing::ToolsTest {
 protected:
  // The base set-up runs first, and the manager must exist before the tool that is built on it.
  void SetUp() override {
    ToolsTest::SetUp();
    sandbox::SandboxOptions options;
    options.base_dir = dir_.path() / "sandbox";
    options.port_min = 31200;
    options.port_max = 31400;
    manager_ = std::make_shared<sandbox::SandboxManager>(std::move(options), zuvo::testing::test_env(clock_, zuvo::default_logger()));
    tool_ = std::make_unique<EphemeralPageTool>(manager_);
  }
  std::string run(std::string_view args) { return run_tool(*tool_, args); }
  // The page id of a create answer.
  static std::string id_of(const std::string& created) {
    // The label is six characters long and the id ends at the line break. In "Instant page
    // created!\n  ID: eph-1\n" the label starts at 22 and the break is at 33, so 33 - 22 - 6 = 5
    // characters are taken.
    const auto at = created.find("  ID: ");
    return created.substr(at + 6, created.find('\n', at) - at - 6);
  }

  // Declared before the manager so that it is destroyed after it.
  zuvo::FakeClock clock_;
  std::shared_ptr<sandbox::SandboxManager> manager_;
  std::unique_ptr<EphemeralPageTool> tool_;
};

// The steps build on one another: the list reply near the end depends on the earlier retitling,
// the callback and the closing of the second page. A lifetime of -3 minutes is replaced by 10,
// while 30 is kept.
TEST_F(EphemeralPageToolTest, CreateUpdateListAndClose) {
  EXPECT_EQ(run(R"({"action":"list"})"), "No active ephemeral pages.");
  const std::string created = run(R"({"action":"create","title":"Lunch","body_html":"<p>pick</p>","ttl_minutes":-3})");
  const std::string id = id_of(created);
  const auto page = manager_->get_ephemeral(id);
  ASSERT_TRUE(page.has_value()) << created;
  EXPECT_EQ(page->ttl, std::chrono::minutes(10));
  EXPECT_EQ(created,
            "Instant page created!\n  ID: " + id + "\n  Title: Lunch\n  URL: " + page->url +
                "\n  TTL: 10 minutes\n\nTell the user to open: " + page->url +
                "\nWhen the user interacts with the page, you'll receive their choices as a callback message.");

  const std::string longer = run(R"({"action":"create","title":"Long","body_html":"<p>x</p>","ttl_minutes":30})");
  EXPECT_NE(longer.find("\n  TTL: 30 minutes\n"), std::string::npos);
  EXPECT_EQ(manager_->get_ephemeral(id_of(longer))->ttl, std::chrono::minutes(30));
  // Closed here so that the later list shows exactly one page.
  ASSERT_TRUE(manager_->close_ephemeral(id_of(longer)));

  // Update without a title keeps the page's title; with one it replaces it.
  EXPECT_EQ(run(R"({"action":"update","page_id":")" + id + R"(","body_html":"<p>new</p>"})"),
            "Ephemeral page " + id + " updated. User can refresh to see changes.");
  EXPECT_EQ(manager_->get_ephemeral(id)->title, "Lunch");
  EXPECT_EQ(manager_->get_ephemeral(id)->html_body, "<p>new</p>");
  run(R"({"action":"update","page_id":")" + id + R"(","title":"Dinner","body_html":"<p>n</p>"})");
  EXPECT_EQ(manager_->get_ephemeral(id)->title, "Dinner");

  // Delivers a user's choices directly to the manager, without a browser, so that the list has
  // callback data to show.
  ASSERT_TRUE(manager_->handle_ephemeral_callback(id, {{"choice", "pizza"}, {"size", "L"}}));
  EXPECT_EQ(run(R"({"action":"list"})"), "Active ephemeral pages (1):\n\n  [" + id + "] Dinner\n    URL: " + page->url +
                                             "\n    Status: active\n    Callback data: map[choice:pizza size:L]\n\n");

  EXPECT_EQ(run(R"({"action":"close","page_id":")" + id + R"("})"), "Ephemeral page " + id + " closed and cleaned up.");
  EXPECT_FALSE(manager_->get_ephemeral(id).has_value());
}

// Answers are compared by their start because the manager's own error text follows the "Error
// updating page: " and "Error closing page: " prefixes. Missing arguments are reported before the
// page is looked up.
TEST_F(EphemeralPageToolTest, Refusals) {
  struct Case {
    std::string args;
    std::string answer_start;
  } cases[] = {
      {R"({"action":"create","body_html":"<p/>"})", "Error: 'title' is required for create action"},
      {R"({"action":"create","title":"t"})", "Error: 'body_html' is required for create action"},
      {R"({"action":"update","body_html":"x"})", "Error: 'page_id' is required for update action"},
      {R"({"action":"update","page_id":"eph-1"})", "Error: 'body_html' is required for update action"},
      {R"({"action":"update","page_id":"eph-none","body_html":"x"})", "Error updating page: "},
      {R"({"action":"close"})", "Error: 'page_id' is required for close action"},
      {R"({"action":"close","page_id":"eph-none"})", "Error closing page: "},
      {R"({"action":"open"})", "Error: unknown action \"open\". Use: create, update, close, list"},
  };
  for (const Case& c : cases) {
    const std::string answer = run(c.args);
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << c.args << " -> " << answer;
  }
  EXPECT_NE(run(R"({"action":"close","page_id":"eph-none"})").find("eph-none"), std::string::npos);
  // A lifetime given as a string fails while the arguments are parsed. That yields an error result
  // instead of reply text, even though the action is missing as well.
  auto bad = tool_->execute(Context::background(), R"({"ttl_minutes":"5"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("parse args: "));
}

}  // namespace
}  // namespace zuvo::tools
