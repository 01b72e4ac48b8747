// The skill endpoints over real sockets: a console on 127.0.0.1 with a real skill registry and hub
// list in a temporary folder, a fake GitHub API and raw-content host, a fake outside skill hub and
// scripted models.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_fixture.h"
#include "skills/hub_registry.h"
#include "skills/registry.h"
#include "support/fake_server.h"
#include "support/scripted_provider.h"
#include "support/test_env.h"

namespace zuvo::gateway::webui::testing {
namespace {

using zuvo::testing::FakeServer;
using zuvo::testing::ScriptedProvider;

class SkillRoutesTest : public ConsoleFixture {
 protected:
  SkillRoutesTest() {
    registry_ = std::make_shared<skills::Registry>(dir_.path() / "data", zuvo::testing::test_env(zuvo::real_clock(), zuvo::discard_logger()));
    hubs_ = std::make_shared<skills::HubRegistry>(dir_.path() / "data", outside_.base_url(),
                                                  Env{.clock = clock_, .log = logs_.logger(), .fs = real_file_system()});
    EXPECT_TRUE(hubs_->load());
    services_.skills = registry_;
    services_.hubs = hubs_;
    services_.github = {.api_base = api_.base_url(), .raw_base = raw_.base_url(), .web_base = "https://github.com"};
    services_.model = [this] { return model_; };
    services_.translation_model = [this] { return translator_; };
  }
  // One request; the answer's status and body.
  std::pair<int, std::string> call(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = zuvo::testing::http_request(port_, method, target, body, headers);
    EXPECT_TRUE(r.has_value()) << target;
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  }
  Json json_of(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto [status, text] = call(method, target, body);
    EXPECT_EQ(status, 200) << target << ": " << text;
    auto j = json_parse(text);
    return j ? *j : Json();
  }
  void add_skill(const std::string& id, const std::string& category, bool builtin = false) {
    skills::Skill s;
    s.id = id;
    s.name = id;
    s.category = category;
    s.builtin = builtin;
    s.tags = {"git"};
    ASSERT_TRUE(registry_->add(s));
  }

  std::shared_ptr<skills::Registry> registry_;
  std::shared_ptr<skills::HubRegistry> hubs_;
  std::shared_ptr<llm::Provider> model_;
  std::shared_ptr<llm::Provider> translator_;
  FakeServer api_;
  FakeServer raw_;
  FakeServer outside_;
};

TEST_F(SkillRoutesTest, SkillEndpointsAnswerAndRefuseAsTheConsoleExpects) {
  add_skill("git-flow", "workflow");
  add_skill("git-tool", "tool");
  add_skill("builtin-one", "knowledge", true);
  start();

  const Json listed = json_of("GET", "/api/skills?q=GIT&category=workflow");
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["skills"][0]["id"], "git-flow");
  EXPECT_EQ(listed["categories"].size(), 3u);
  EXPECT_EQ(json_of("GET", "/api/skills?category=Workflow")["count"], 0);
  EXPECT_EQ(json_of("GET", "/api/skills/detail?id=git-tool")["category"], "tool");
  EXPECT_EQ(json_of("GET", "/api/skills/categories")["categories"].size(), 3u);

  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // the body, or its beginning for JSON answers
  } cases[] = {
      {"GET", "/api/skills/detail", "", 400, "missing id parameter"},
      {"GET", "/api/skills/detail?id=nope", "", 404, "skill not found"},
      {"GET", "/api/skills/toggle", "", 405, "POST required"},
      {"POST", "/api/skills/toggle", "{not json", 400, "invalid JSON"},
      {"POST", "/api/skills/toggle", R"({"id":"nope","enabled":true})", 200,
       R"({"status":"error","error":"skill not found: nope"})"},
      {"POST", "/api/skills/toggle", R"({"id":"builtin-one","enabled":true})", 200, R"({"status":"ok"})"},
      {"POST", "/api/skills/delete", R"({"id":"builtin-one"})", 200,
       R"({"status":"error","error":"cannot delete builtin skill, use toggle to disable"})"},
      {"POST", "/api/skills/delete", R"({"id":"git-tool"})", 200, R"({"status":"ok"})"},
      {"POST", "/api/skills/create", R"({"name":"no id"})", 200, R"({"status":"error")"},
      {"GET", "/api/skills/github/discover", "", 400, "missing repo parameter"},
      {"GET", "/api/skills/github/discover?repo=../x", "", 200, R"({"status":"error","error":"invalid GitHub owner)"},
      {"POST", "/api/skills/generate", R"({"topic":""})", 200, R"({"status":"error","error":"topic is required"})"},
      {"POST", "/api/skills/generate", R"({"topic":"git"})", 200,
       R"({"status":"error","error":"LLM not configured. Add an API provider in LLM Router first."})"},
  };
  for (const Case& c : cases) {
    auto [status, body] = call(c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.target << ": " << body;
    EXPECT_TRUE(body.starts_with(c.answer)) << c.method << " " << c.target << ": " << body;
  }
  EXPECT_TRUE(registry_->get("builtin-one")->enabled);
  EXPECT_FALSE(registry_->get("git-tool"));

  const Json created = json_of("POST", "/api/skills/create", R"({"id":"mine","name":"Mine","builtin":true})");
  EXPECT_EQ(created["status"], "ok");
  EXPECT_EQ(created["skill"]["builtin"], false);
  EXPECT_EQ(created["skill"]["source"], "manual:webui");
  auto [options_status, options_body] = call("OPTIONS", "/api/skills/delete");
  EXPECT_EQ(options_status, 200);
  EXPECT_TRUE(options_body.empty());
}

TEST_F(SkillRoutesTest, GitHubDiscoveryImportAndGeneration) {
  api_.on_json("GET", "/repos/a/b/git/trees/main", R"({"tree":[{"path":"x/SKILL.md","type":"blob"}]})");
  raw_.on("GET", "/a/b/main/x/SKILL.md", [](net::Request&) {
    net::Response r;
    r.body = "---\ndescription: Use when reviewing code\n---\n# X\n";
    return r;
  });
  add_skill("github-a-b-x", "tool");
  start();

  const Json found = json_of("GET", "/api/skills/github/discover?repo=https://github.com/a/b");
  EXPECT_EQ(found["count"], 1);
  EXPECT_EQ(found["skills"][0]["installed"], true);
  EXPECT_EQ(found["skills"][0]["raw_url"], raw_.base_url() + "/a/b/main/x/SKILL.md");

  // No raw address: rebuilt from the repository's web address (trailing slash) and the path.
  const Json imported =
      json_of("POST", "/api/skills/github/import",
              R"({"id":"github-a-b-x","name":"X","repo_url":"https://github.com/a/b/","path":"x/SKILL.md"})");
  EXPECT_EQ(imported["status"], "ok");
  EXPECT_EQ(imported["skill"]["description"], "Use when reviewing code");
  EXPECT_EQ(imported["skill"]["source"], "github:a/b/");  // the address as sent, after the web host
  // A page cannot point an import at another host.
  const Json refused = json_of("POST", "/api/skills/github/import",
                               R"({"id":"evil","name":"E","raw_url":"http://169.254.169.254/latest"})");
  EXPECT_EQ(refused["status"], "error");
  EXPECT_FALSE(registry_->get("evil"));
  const Json repo = json_of("POST", "/api/skills/github/import-repo", R"({"repo_url":"a/b"})");
  EXPECT_EQ(repo["imported"], 1);

  // Generation: a malformed answer is an error with the raw text and stores nothing.
  auto model = std::make_shared<ScriptedProvider>(ScriptedProvider::texts({"Sorry, no JSON today.", R"(```json
{"id":"tdd","name":"TDD","description":"Use when coding","category":"workflow","content":"# TDD"}
```)", R"(<think>a {"id":"draft"} first</think>
{"id":"tdd2","name":"TDD 2","description":"Use when coding","category":"workflow","content":"# TDD"})"}));
  model_ = model;
  const Json bad = json_of("POST", "/api/skills/generate", R"({"topic":"TDD"})");
  EXPECT_EQ(bad["status"], "error");
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("parse generated skill JSON: ")) << bad;
  EXPECT_EQ(bad["raw_content"], "Sorry, no JSON today.");
  EXPECT_FALSE(registry_->get("tdd"));
  const Json good = json_of("POST", "/api/skills/generate", R"({"topic":"TDD"})");
  EXPECT_EQ(good["status"], "ok");
  EXPECT_EQ(good["skill"]["source"], "generated:llm");
  // A reasoning model's thinking before the skill is set aside.
  const Json thought = json_of("POST", "/api/skills/generate", R"({"topic":"TDD"})");
  EXPECT_EQ(thought["status"], "ok") << thought;
  EXPECT_TRUE(registry_->get("tdd2"));
  const auto request = model->requests().front();
  EXPECT_TRUE(
      request.system_prompt.starts_with("你是 ZUVOLANT 技能生成器。根据用户描述，生成一个结构化的 Skill JSON。"));
  EXPECT_EQ(request.messages.front().content, "生成一个关于「TDD」的技能。\n风格: superpowers");
  EXPECT_EQ(request.max_tokens, 2000);
}

TEST_F(SkillRoutesTest, HubsBrowseInstallTranslateAndUpgrade) {
  // A GitHub hub whose descriptions come from ranged reads; one answers 404 with a page.
  api_.on_json("GET", "/repos/h/r/git/trees/main",
               R"({"tree":[{"path":"good/SKILL.md","type":"blob"},{"path":"gone/SKILL.md","type":"blob"}]})");
  raw_.on("GET", "/h/r/main/good/SKILL.md", [](net::Request& req) {
    net::Response r;
    r.status = req.headers.value("Range") == "bytes=0-2047" ? 206 : 200;
    r.body = "# Good\nA description line that is long enough.\n";
    return r;
  });
  raw_.on_status("GET", "/h/r/main/gone/SKILL.md", 404, "<html><script>alert(1)</script> not found page text</html>");
  // The outside hub: a listing with hostile markup, a file for one slug, nothing for another.
  outside_.on_json("GET", "/api/v1/skills",
                   R"({"items":[{"slug":"pdf","displayName":"<img src=x onerror=alert(1)>","summary":"PDF tools",)"
                   R"("stats":{"stars":5,"downloads":9,"installsCurrent":2},"latestVersion":null}]})");
  outside_.on("GET", "/api/v1/skills/pdf/file", [](net::Request&) {
    net::Response r;
    r.body = "# PDF\nUse the api tool\n";
    return r;
  });
  outside_.on_status("GET", "/api/v1/skills/missing/file", 404);
  start();

  EXPECT_EQ(json_of("GET", "/api/skills/hubs")["hubs"].size(), 4u);
  const Json added = json_of("POST", "/api/skills/hubs", R"({"url":"h/r","name":"Hub"})");
  EXPECT_EQ(added["status"], "ok");
  EXPECT_EQ(json_of("POST", "/api/skills/hubs", R"({"url":"h/r"})")["error"],
            "hub with URL \"h/r\" already exists (id=h-r)");
  auto [no_url_status, no_url_body] = call("POST", "/api/skills/hubs", R"({"name":"x"})");
  EXPECT_EQ(no_url_status, 400);
  EXPECT_NE(no_url_body.find(R"({"error":"url is required"})"), std::string::npos);

  const Json browsed = json_of("GET", "/api/skills/hubs/browse?id=h-r");
  ASSERT_TRUE(browsed.contains("count")) << browsed;
  ASSERT_EQ(browsed["count"], 2);
  EXPECT_EQ(browsed["skills"][0]["description"], "A description line that is long enough.");
  EXPECT_EQ(browsed["skills"][1]["description"], "");  // never from a 404 page
  const auto ranged = raw_.requests();
  EXPECT_TRUE(std::ranges::all_of(ranged, [](const auto& r) { return r.header("Range") == "bytes=0-2047"; }));

  const Json outside = json_of("GET", "/api/skills/hubs/browse?id=tovalux");
  ASSERT_TRUE(outside.contains("skills")) << outside;
  EXPECT_EQ(outside["hub_type"], "tovalux");
  EXPECT_EQ(outside["skills"][0]["version"], "");
  EXPECT_EQ(outside["skills"][0]["stars"], 5);
  auto [raw_status, raw_body] = call("GET", "/api/skills/hubs/browse?id=tovalux");
  EXPECT_NE(raw_body.find("\\u003cimg src=x onerror=alert(1)\\u003e"), std::string::npos)
      << raw_body;  // served as text
  const auto listing = outside_.requests().front();
  EXPECT_EQ(listing.query, "sort=stars&limit=50");

  const Json installed =
      json_of("POST", "/api/skills/tovalux/install",
              R"({"slug":"pdf","name":"PDF","version":"1.2","hub_url":")" + outside_.base_url() + R"(/"})");
  ASSERT_EQ(installed["status"], "ok") << installed;
  EXPECT_EQ(installed["skill"]["content"], "# PDF\nUse the api tool\n");
  EXPECT_EQ(outside_.requests().back().query, "path=SKILL.md&version=1.2");
  EXPECT_EQ(json_of("POST", "/api/skills/tovalux/install", R"({"slug":"missing","name":"Gone"})")["error"],
            "skill hub service not configured");  // no address given and none configured
  const Json fallback = json_of(
      "POST", "/api/skills/tovalux/install",
      R"({"slug":"missing","name":"Gone","description":"was here","hub_url":")" + outside_.base_url() + R"("})");
  ASSERT_TRUE(fallback.contains("skill")) << fallback;
  EXPECT_EQ(fallback["skill"]["content"], "# Gone\n\nwas here\n");

  // Translation: without a model the texts come back; with one, numbered lines are cleaned.
  EXPECT_EQ(json_of("POST", "/api/skills/translate", R"({"texts":["a","b"],"target":"zh"})")["translations"],
            Json({"a", "b"}));
  translator_ = std::make_shared<ScriptedProvider>(
      ScriptedProvider::texts({"[1] 甲\n[2] 乙", "<think>\n[1] a guess\n</think>\n[1] 丙\n[2] 丁"}));
  EXPECT_EQ(json_of("POST", "/api/skills/translate", R"({"texts":["a","b","c"]})")["translations"],
            Json({"甲", "乙", "c"}));
  // A reasoning model's thinking is no translation.
  EXPECT_EQ(json_of("POST", "/api/skills/translate", R"({"texts":["a","b"]})")["translations"], Json({"丙", "丁"}));

  // Upgrades only from GitHub sources.
  EXPECT_EQ(json_of("POST", "/api/skills/upgrade", R"({"id":"tovalux-pdf"})")["error"],
            "skill source 'tovalux:" + outside_.base_url() + "/pdf' is not a GitHub repo — cannot upgrade");
  skills::Skill from_hub;
  from_hub.id = "github-h-r-good";
  from_hub.name = "Old";
  from_hub.source = "github:h/r";
  ASSERT_TRUE(registry_->add(from_hub));
  const Json upgraded = json_of("POST", "/api/skills/upgrade", R"({"id":"github-h-r-good"})");
  ASSERT_EQ(upgraded["status"], "ok") << upgraded;
  EXPECT_EQ(upgraded["skill"]["name"], "Good");
}

TEST_F(SkillRoutesTest, WrongTypedMembersAreRefusedOnEverySkillAndHubPath) {
  start();
  add_skill("x", "tool");
  const bool enabled = registry_->get("x")->enabled;
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/api/skills/toggle", R"({"id":5})"},
      {"/api/skills/toggle", R"({"id":"x","enabled":"yes"})"},
      {"/api/skills/toggle", R"([1])"},
      {"/api/skills/delete", R"({"id":5})"},
      {"/api/skills/create", R"({"id":5,"name":"n"})"},
      {"/api/skills/github/import", R"({"id":"a","repo_url":5})"},
      {"/api/skills/github/import-repo", R"({"repo_url":5})"},
      {"/api/skills/generate", R"({"topic":5})"},
      {"/api/skills/hubs", R"({"url":5})"},
      {"/api/skills/tovalux/install", R"({"slug":5})"},
      {"/api/skills/tovalux/install", R"({"slug":"pdf","hub_url":["x"]})"},
      {"/api/skills/translate", R"({"texts":["a"],"target":5})"},
      {"/api/skills/upgrade", R"({"id":5})"},
  };
  for (const Case& c : cases) {
    auto [status, body] = call("POST", c.target, c.body);
    EXPECT_EQ(status, 400) << c.target << " " << c.body << ": " << body;
    EXPECT_NE(body.find("invalid JSON"), std::string::npos) << c.target << " " << c.body << ": " << body;
  }
  ASSERT_NE(registry_->get("x"), nullptr) << "not deleted";
  EXPECT_EQ(registry_->get("x")->enabled, enabled) << "not toggled";
  EXPECT_TRUE(outside_.requests().empty());
}

TEST_F(SkillRoutesTest, OutsideHubAnswersAsTheServiceSends) {
  // A file over 256 KiB installs its first 256 KiB; a listing without items lists nothing.
  const std::string big = "# Big\n" + std::string(300 * 1024, 'a');
  outside_.on("GET", "/api/v1/skills/big/file", [big](net::Request&) {
    net::Response r;
    r.body = big;
    return r;
  });
  outside_.on_json("GET", "/api/v1/skills", R"({"total":0})");
  start();
  const Json installed = json_of("POST", "/api/skills/tovalux/install",
                                 R"({"slug":"big","name":"Big","hub_url":")" + outside_.base_url() + R"("})");
  ASSERT_EQ(installed["status"], "ok") << installed;
  EXPECT_EQ(registry_->get("tovalux-big")->content, big.substr(0, 256 * 1024));
  const Json listed = json_of("GET", "/api/skills/hubs/browse?id=tovalux");
  EXPECT_EQ(listed["skills"], Json::array()) << listed;
  EXPECT_EQ(listed["count"], 0);
}

// A hub address (from the model, a page or a hub list) never reaches the console itself: named
// directly or through a redirect, by the outside hub's client and by the GitHub seeker. An install
// then falls back to the description instead of storing the console's answer as a skill.
TEST_F(SkillRoutesTest, HubClientsNeverFetchTheConsolesOwnAddress) {
  start();
  const std::string console_config = fmt::format("http://127.0.0.1:{}/api/config", port_);
  outside_.on("GET", "/api/v1/skills/jump/file", [console_config](net::Request&) { return net::Response::redirect(302, console_config); });
  api_.on("GET", "/repos/a/b/git/trees/main", [console_config](net::Request&) { return net::Response::redirect(302, console_config); });
  struct Case {
    std::string slug;
    std::string hub_url;
  } cases[] = {
      {"direct", fmt::format("http://localhost:{}/api/config?", port_)},
      {"jump", outside_.base_url()},
  };
  for (const Case& c : cases) {
    const Json installed = json_of("POST", "/api/skills/tovalux/install",
                                   R"({"slug":")" + c.slug + R"(","name":"N","description":"D","hub_url":")" + c.hub_url + R"("})");
    ASSERT_EQ(installed["status"], "ok") << installed;
    EXPECT_EQ(registry_->get("tovalux-" + c.slug)->content, "# N\n\nD\n") << c.slug;
  }
  std::string logged;
  for (const std::string& line : logs_.lines()) logged += line + "\n";
  EXPECT_NE(logged.find("the console's own address"), std::string::npos) << logged;

  const Json found = json_of("GET", "/api/skills/github/discover?repo=a/b");
  EXPECT_EQ(found["status"], "error") << found;
  EXPECT_NE(found["error"].get<std::string>().find("the console's own address"), std::string::npos) << found;
}

TEST_F(SkillRoutesTest, AnOutsideHubWithoutAnAddressIsNotConfigured) {
  auto hubs = std::make_shared<skills::HubRegistry>(dir_.path() / "unset", "",
                                                    Env{.clock = clock_, .log = logs_.logger(), .fs = real_file_system()});
  ASSERT_TRUE(hubs->load());
  services_.hubs = hubs;
  start();
  const Json browsed = json_of("GET", "/api/skills/hubs/browse?id=tovalux");
  EXPECT_EQ(browsed["error"], "skill hub service not configured") << browsed;
  EXPECT_EQ(browsed["hub"]["id"], "tovalux");
  EXPECT_FALSE(browsed.contains("skills"));
  EXPECT_TRUE(outside_.requests().empty());
}

// A hub's password stays out of every answer (lists, browse results, errors, installed skills),
// and a masked address sent back reaches the hub with the stored password.
TEST_F(SkillRoutesTest, AHubsPasswordIsShownMaskedAndKeptWhenSentBack) {
  const std::string secret_url = "http://hubuser:hub-s3cret@" + outside_.base_url().substr(7);
  const std::string masked_url = "http://hubuser:****@" + outside_.base_url().substr(7);
  auto hubs = std::make_shared<skills::HubRegistry>(dir_.path() / "secret", secret_url,
                                                    Env{.clock = clock_, .log = logs_.logger(), .fs = real_file_system()});
  ASSERT_TRUE(hubs->load());
  services_.hubs = hubs;
  outside_.on_json("GET", "/api/v1/skills", R"({"items":[{"slug":"pdf","displayName":"PDF"}]})");
  outside_.on("GET", "/api/v1/skills/pdf/file", [](net::Request&) {
    net::Response r;
    r.body = "# PDF\nFrom the private hub\n";
    return r;
  });
  start();
  const auto reached_with_password = [this] {
    return !outside_.requests().empty() &&
           outside_.requests().back().header("Authorization") == "Basic aHVidXNlcjpodWItczNjcmV0";
  };
  std::vector<std::string> answers;  // every raw answer below, none may carry the password

  auto [listed_status, listed] = call("GET", "/api/skills/hubs");
  answers.push_back(listed);
  const Json hub_list = json_parse(listed).value_or(Json());
  EXPECT_EQ(hub_list["hubs"][0]["url"], masked_url) << listed;
  EXPECT_EQ(hubs->get("tovalux")->url, secret_url);

  auto [browsed_status, browsed] = call("GET", "/api/skills/hubs/browse?id=tovalux");
  answers.push_back(browsed);
  EXPECT_NE(browsed.find(R"("slug":"pdf")"), std::string::npos) << browsed;
  EXPECT_EQ(json_parse(browsed).value_or(Json())["hub"]["url"], masked_url) << browsed;
  EXPECT_TRUE(reached_with_password());

  // Install by the address the list showed (whole or edited on the same host); a masked password
  // for another host has no stored password to take and installs nothing.
  struct Case {
    std::string slug, hub_url;
    int status;
  } cases[] = {
      {"pdf", masked_url, 200},
      {"pdf", masked_url + "/", 200},
      {"pdf", "http://hubuser:****@127.0.0.2:9", 400},
  };
  for (const Case& c : cases) {
    (void)registry_->remove("tovalux-" + c.slug);
    const std::size_t sent_before = outside_.requests().size();
    auto [status, body] = call("POST", "/api/skills/tovalux/install",
                               R"({"slug":")" + c.slug + R"(","name":"PDF","hub_url":")" + c.hub_url + R"("})");
    answers.push_back(body);
    EXPECT_EQ(status, c.status) << c.hub_url << ": " << body;
    if (c.status != 200) {
      EXPECT_NE(body.find("enter the password again"), std::string::npos) << body;
      EXPECT_EQ(outside_.requests().size(), sent_before) << c.hub_url;
      EXPECT_EQ(registry_->get("tovalux-" + c.slug), nullptr) << c.hub_url;
      continue;
    }
    EXPECT_TRUE(reached_with_password()) << c.hub_url;
    const auto skill = registry_->get("tovalux-" + c.slug);
    ASSERT_NE(skill, nullptr) << c.hub_url;
    EXPECT_EQ(skill->content, "# PDF\nFrom the private hub\n");
    EXPECT_EQ(skill->source, "tovalux:" + masked_url + "/pdf");
  }
  answers.push_back(call("GET", "/api/skills").second);
  answers.push_back(call("POST", "/api/skills/upgrade", R"({"id":"tovalux-pdf"})").second);

  // A GitHub hub with a password: listed masked, its masked address sent again is the same hub,
  // and the seeker's refusal names it masked.
  auto [added_status, added] = call("POST", "/api/skills/hubs", R"({"url":"https://gh:gh-s3cret@git.example/a/b"})");
  answers.push_back(added);
  EXPECT_NE(added.find(R"("url":"https://gh:****@git.example/a/b")"), std::string::npos) << added;
  auto [again_status, again] = call("POST", "/api/skills/hubs", R"({"url":"https://gh:****@git.example/a/b"})");
  answers.push_back(again);
  EXPECT_NE(again.find("already exists"), std::string::npos) << again;
  EXPECT_EQ(hubs->count(), 5u);
  const auto github_hub = hubs->list().back();
  EXPECT_EQ(github_hub.url, "https://gh:gh-s3cret@git.example/a/b");
  EXPECT_EQ(github_hub.id, "https:--gh:****@git.example-a-b");
  auto [refused_status, refused] = call("GET", "/api/skills/hubs/browse?id=https%3A--gh%3A%2A%2A%2A%2A%40git.example-a-b");
  answers.push_back(refused);
  EXPECT_NE(refused.find("failed to discover skills from https://gh:****@git.example/a/b"), std::string::npos)
      << refused;

  for (const std::string& answer : answers) {
    EXPECT_EQ(answer.find("s3cret"), std::string::npos) << answer;
  }
}

// The threads of this process now.
int process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(SkillRoutesTest, BrowsingAGitHubHubFetchesDescriptionsThroughABoundedPool) {
  constexpr int kSkills = 60;
  std::string tree = R"({"tree":[)";
  for (int i = 0; i < kSkills; ++i) {
    tree += fmt::format(R"({}{{"path":"s{}/SKILL.md","type":"blob"}})", i == 0 ? "" : ",", i);
  }
  api_.on_json("GET", "/repos/h/r/git/trees/main", tree + "]}");
  std::atomic<int> peak{0};
  for (int i = 0; i < kSkills; ++i) {
    raw_.on("GET", fmt::format("/h/r/main/s{}/SKILL.md", i), [&peak, i](net::Request&) {
      int seen = process_threads();
      for (int p = peak.load(); seen > p && !peak.compare_exchange_weak(p, seen);) {
      }
      net::Response r;
      r.body = fmt::format("# S{}\nThe skill number {} does a useful thing.\n", i, i);
      return r;
    });
  }
  start();
  ASSERT_TRUE(json_of("POST", "/api/skills/hubs", R"({"url":"h/r"})").contains("status"));
  const int before = process_threads();
  const Json browsed = json_of("GET", "/api/skills/hubs/browse?id=h-r");
  ASSERT_EQ(browsed["count"], kSkills) << browsed;
  for (int i = 0; i < kSkills; ++i) {
    EXPECT_EQ(browsed["skills"][i]["description"], fmt::format("The skill number {} does a useful thing.", i));
  }
  // Five fetch workers plus the servers' own connection threads: far from one thread per skill.
  EXPECT_LT(peak.load() - before, 25) << "threads before " << before << ", at most " << peak.load();
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
