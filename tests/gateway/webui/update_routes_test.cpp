// The update group over real sockets, against a fake update service on 127.0.0.1: check, status,
// apply with the pages' notice and the restart 3 s later, and the answers without an updater.
#include <openssl/evp.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "endpoints_fixture.h"
#include "support/fake_server.h"
#include "updater/updater.h"

namespace zuvo::gateway::webui::testing {
namespace {

namespace fs = std::filesystem;

std::string sha256_of(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

class UpdateRoutesTest : public EndpointFixture {
 protected:
  UpdateRoutesTest() {
    fs::create_directories(exe().parent_path());
    EXPECT_TRUE(write_file(exe(), old_program_, 0755));
    service_.on("GET", "/dl/zuvolant", [this](net::Request&) { return net::Response::text(200, new_program_); });
  }
  fs::path exe() const { return dir_.path() / "bin" / "zuvolant"; }
  std::string release() const {
    return R"({"version":"2.0.0","channel":"stable","platform":"linux","arch":"x64","filename":"zuvolant","filesize":)" +
           std::to_string(new_program_.size()) + R"(,"sha256":")" + sha256_of(new_program_) +
           R"(","download_url":")" + service_.base_url() + R"(/dl/zuvolant","release_notes":"faster",)" +
           R"("published_at":"2026-12-01T00:00:00Z"})";
  }
  void with_updater() {
    updater::UpdaterOptions o;
    o.executable = exe();
    updater_ = std::make_shared<updater::Updater>(updater::UpdaterConfig{.soft_url = service_.base_url()}, "1.2.3",
                                                  data_, zuvo::testing::test_env(clock_, logs_.logger()), out_, o);
    slot_->updater.store(updater_);
    services_.self_updater = slot_;
  }

  const std::string old_program_ = std::string(4096, 'o');
  const std::string new_program_ = std::string(4096, 'n') + "v2";
  zuvo::testing::FakeServer service_;
  std::ostringstream out_;
  std::shared_ptr<UpdaterSlot> slot_ = std::make_shared<UpdaterSlot>();
  std::shared_ptr<updater::Updater> updater_;
};

TEST_F(UpdateRoutesTest, WithoutAnUpdater) {
  start_with_services();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/api/update/check", 200, "{\"has_update\":false,\"error\":\"updater not initialized\"}\n"},
      {"GET", "/api/update/status", 200, "{\"has_update\":false}\n"},
      {"POST", "/api/update/apply", 200, "{\"success\":false,\"error\":\"updater not initialized\"}\n"},
      {"GET", "/api/update/apply", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = call(c.method, c.target, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

TEST_F(UpdateRoutesTest, CheckStatusAndApplyWithTheRestart) {
  build_services();
  with_updater();
  start();
  // Before any check: no last_check, the running version, nothing to apply.
  EXPECT_EQ(call("GET", "/api/update/status").body, "{\"has_update\":false,\"current_version\":\"1.2.3\"}\n");
  EXPECT_EQ(call("POST", "/api/update/apply", "{}").body,
            "{\"success\":false,\"error\":\"no update available, run check first\"}\n");

  service_.on_json("GET", "/api/v1/update/check", R"({"success":false})");
  Json refused = call_json("GET", "/api/update/check");
  EXPECT_EQ(refused["has_update"], false);
  EXPECT_EQ(refused["error"], "server returned success=false");

  service_.on_json("GET", "/api/v1/update/check", R"({"success":true,"has_update":true,"latest":)" + release() + "}");
  Json found = call_json("GET", "/api/update/check");
  std::vector<std::string> keys;
  for (const auto& [k, v] : found.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"has_update", "last_check", "version", "channel", "filesize",
                                            "release_notes", "published_at", "download_url"}));
  EXPECT_EQ(found["version"], "2.0.0");
  Json status = call_json("GET", "/api/update/status");
  EXPECT_EQ(status["has_update"], true);
  EXPECT_TRUE(status.contains("last_check"));
  EXPECT_FALSE(status.contains("download_url"));

  auto page = open_settled_page();
  ASSERT_TRUE(page) << page.error().text();
  Json applied = call_json("POST", "/api/update/apply", "{}");
  EXPECT_EQ(applied, Json::parse(R"({"success":true,"version":"2.0.0","message":"更新已安装，即将自动重启","restarting":true})"));
  EXPECT_EQ(*read_file(exe()), new_program_);
  Json notice = frame_of_type(*page, "update_restarting");
  EXPECT_EQ(notice.value("text", ""), "已更新到 v2.0.0，3 秒后自动重启...");

  // The restart is asked for 3 s later.
  // The console's status loop sleeps too.
  ASSERT_TRUE(clock_.wait_for_sleepers(2, std::chrono::seconds(10)));
  clock_.advance(std::chrono::seconds(3));
  EXPECT_TRUE(updater_->wait_restart(Context::background().with_timeout(std::chrono::seconds(10))));
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
