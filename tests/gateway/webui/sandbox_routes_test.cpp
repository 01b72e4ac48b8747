// The growth and sandbox group over real sockets: growth list, stats and export; projects, serve
// and stop, port pool, folder opening, deletion; instant pages and their answers.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "endpoints_fixture.h"

namespace zuvo::gateway::webui::testing {
namespace {

namespace fs = std::filesystem;

class SandboxRoutesTest : public EndpointFixture {
 protected:
  void add_growth(int n) {
    for (int i = 0; i < n; ++i) {
      core::GrowthRecord r;
      r.id = "g" + std::to_string(i);
      r.type = "task_completed";
      r.title = "record " + std::to_string(i);
      r.timestamp = clock_.now();
      growth_->add_record(r);
      clock_.advance(std::chrono::seconds(1));
    }
  }
  void write_project(const std::string& id, const std::string& name) {
    const fs::path folder = dir_.path() / "projects" / (id + "-" + name);
    fs::create_directories(folder);
    std::ofstream(folder / "_sandbox.json")
        << R"({"id":")" << id << R"(","name":")" << name << R"(","type":"web-static","status":"active"})";
    std::ofstream(folder / "index.html") << "<p>hi</p>";
  }
};

TEST_F(SandboxRoutesTest, GrowthListStatsAndExport) {
  build_services();
  add_growth(12);
  start();
  Json five = call_json("GET", "/api/growth?limit=5");
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0]["id"], "g11");  // newest first
  EXPECT_EQ(call_json("GET", "/api/growth?limit=abc").size(), 12u);
  EXPECT_EQ(call_json("GET", "/api/growth?limit=-3").size(), 0u);
  EXPECT_TRUE(call_json("GET", "/api/growth/stats").is_object());

  const std::string out = data_.string() + "/growth_md";
  // A GET writes nothing: the export takes a POST.
  EXPECT_EQ(call("GET", "/api/growth/export").status, 405);
  EXPECT_FALSE(fs::exists(out));
  Json first = call_json("POST", "/api/growth/export");
  EXPECT_EQ(first["exported"], 12);
  EXPECT_EQ(first["output_dir"], out);
  EXPECT_EQ(first["summary_path"], out + "/GROWTH_SUMMARY.md");
  EXPECT_EQ(first["message"], "Exported 12 growth records to " + out);
  EXPECT_TRUE(fs::exists(out + "/GROWTH_SUMMARY.md"));
  // Files that exist are left alone: the second export writes none.
  EXPECT_EQ(call_json("POST", "/api/growth/export")["exported"], 0);
}

TEST_F(SandboxRoutesTest, ProjectsServersPortsFoldersAndDeletion) {
  write_project("abcd1234", "site");
  start_with_services();
  Json projects = call_json("GET", "/api/sandbox/projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["id"], "abcd1234");
  run_cases({
      {"GET", "/api/sandbox/port-info", "", 200, "{\"port_min\":24900,\"port_max\":24910,\"allocated\":0}\n"},
      {"POST", "/api/sandbox/serve", R"({"project_id":"abcd1234"})", 200, "{\"status\":\"serving\",\"url\":", kPrefix},
      {"POST", "/api/sandbox/serve", R"({"project_id":"nope"})", 200, "{\"status\":\"error\",\"error\":", kPrefix},
      {"POST", "/api/sandbox/serve", R"({"project_id":1})", 400, "invalid json\n"},
      {"POST", "/api/sandbox/open-folder", R"({"project_id":"abcd1234"})", 200, "{\"status\":\"ok\"}\n"},
      {"POST", "/api/sandbox/open-folder", R"({"project_id":"nope"})", 200, "{\"status\":\"error\",\"error\":", kPrefix},
      {"POST", "/api/sandbox/open-folder", "{", 400, "invalid json\n"},
      {"GET", "/api/sandbox/delete", "", 405, "method not allowed\n"},
      {"POST", "/api/sandbox/delete", "{}", 400, "project_id required\n"},
      {"POST", "/api/sandbox/delete", "[", 400, "invalid json\n"},
      {"POST", "/api/sandbox/delete", R"({"project_id":"nope"})", 200, "{\"status\":\"error\",\"error\":", kPrefix},
      {"GET", "/api/sandbox/runtimes", "", 200, "[]\n"},
  });
  EXPECT_EQ(call_json("GET", "/api/sandbox/port-info")["allocated"], 1);
  // With the console, the address is its preview route, under the project's key, on the host the
  // request came in on: opening it from the console is never another site's navigation.
  sandbox_->set_web_ui_port(port_);
  const std::string key = projects[0]["preview_key"].get<std::string>();
  EXPECT_EQ(key.size(), 32u);
  for (const std::string& host : {"127.0.0.1:" + std::to_string(port_), "localhost:" + std::to_string(port_)}) {
    SCOPED_TRACE(host);
    auto served = json_parse(call("POST", "/api/sandbox/serve", R"({"project_id":"abcd1234"})", {{"Host", host}}).body);
    ASSERT_TRUE(served);
    EXPECT_EQ((*served)["url"], "http://" + host + "/project/abcd1234/" + key + "/");
  }
  ASSERT_EQ(opener_->opened().size(), 1u);
  EXPECT_TRUE(opener_->opened()[0].ends_with("abcd1234-site")) << opener_->opened()[0];
  run_cases({{"POST", "/api/sandbox/serve", R"({"project_id":"abcd1234","action":"stop"})", 200,
              "{\"status\":\"stopped\"}\n"}});
  EXPECT_EQ(call_json("GET", "/api/sandbox/port-info")["allocated"], 0);
  // Deletion stops the project, forgets it and removes its folder.
  run_cases({{"POST", "/api/sandbox/delete", R"({"project_id":"abcd1234"})", 200, "{\"status\":\"deleted\"}\n"}});
  EXPECT_EQ(call("GET", "/api/sandbox/projects").body, "[]\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "projects" / "abcd1234-site"));
}

TEST_F(SandboxRoutesTest, InstantPagesAndTheirAnswers) {
  start_with_services();
  auto page = sandbox_->create_ephemeral("Pick", "<p>menu</p>", std::chrono::minutes(5));
  ASSERT_TRUE(page) << page.error().text();
  Json pages = call_json("GET", "/api/ephemeral/pages");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["id"], page->id);
  run_cases({
      {"GET", "/api/ephemeral/callback", "", 405, "method not allowed\n"},
      {"POST", "/api/ephemeral/callback", R"({"choice":"A"})", 400, "missing page_id\n"},
      {"POST", "/api/ephemeral/callback", R"({"page_id":"x","n":1})", 400, "invalid json\n"},
      {"POST", "/api/ephemeral/callback", "{", 400, "invalid json\n"},
      {"POST", "/api/ephemeral/callback", R"({"page_id":"eph-00000000","choice":"A"})", 200,
       "{\"status\":\"error\",\"error\":", kPrefix},
      {"POST", "/api/ephemeral/callback", R"({"page_id":")" + page->id + R"(","choice":"A","note":null})", 200,
       "{\"status\":\"ok\"}\n"},
  });
  auto stored = sandbox_->get_ephemeral(page->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->callback_data, (sandbox::CallbackData{{"choice", "A"}, {"note", ""}}));
  // The answer reaches the agent as a message.
  auto msg = inbound_.pop(Context::background().with_timeout(std::chrono::seconds(10)));
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->text.find("choice: A"), std::string::npos) << msg->text;
  (void)sandbox_->close_ephemeral(page->id);
}

TEST_F(SandboxRoutesTest, WithoutServicesReadsAreEmptyAndActionsRefused) {
  build_services();
  services_.sandbox = nullptr;
  services_.growth = nullptr;
  start();
  run_cases({
      {"GET", "/api/growth", "", 200, "[]\n"},
      {"GET", "/api/growth/stats", "", 200, "{}\n"},
      {"POST", "/api/growth/export", "{}", 200, "{\"error\":\"growth tracker not available\"}\n"},
      {"GET", "/api/sandbox/projects", "", 200, "[]\n"},
      {"GET", "/api/sandbox/runtimes", "", 200, "[]\n"},
      {"GET", "/api/ephemeral/pages", "", 200, "[]\n"},
      {"GET", "/api/sandbox/port-info", "", 200, "{\"port_min\":0,\"port_max\":0,\"allocated\":0}\n"},
      {"POST", "/api/sandbox/serve", "{}", 400, "sandbox not initialized\n"},
      {"POST", "/api/sandbox/open-folder", "{}", 400, "sandbox not initialized\n"},
      {"POST", "/api/sandbox/delete", "{}", 400, "sandbox not initialized\n"},
      {"POST", "/api/ephemeral/callback", "{}", 400, "sandbox not initialized\n"},
  });
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
