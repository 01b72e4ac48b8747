#include "skills/github_skill_seeker.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::skills {
namespace {

using zuvo::testing::FakeServer;

constexpr std::string_view kTree =
    R"({"sha":"x","tree":[{"path":"skills/tdd/SKILL.md","type":"blob"},{"path":"README.md","type":"blob"},)"
    R"({"path":"Skill.md","type":"blob"},{"path":"skills/tdd","type":"tree"}],"truncated":false})";

class GitHubSkillSeekerTest : public zuvo::testing::TempDirTest {
 protected:
  GitHubSkillSeekerTest() {
    seeker_ = std::make_unique<GitHubSkillSeeker>(
        registry_,
        GitHubSeekerOptions{.api_base = api_.base_url(), .raw_base = raw_.base_url(), .web_base = "https://github.com"},
        log_.logger());
  }
  void serve_file(const std::string& path, std::string text, int status = 200) {
    raw_.on("GET", path, [text = std::move(text), status](net::Request&) {
      net::Response r;
      r.status = status;
      r.body = text;
      return r;
    });
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>(dir_.path(), zuvo::testing::test_env(zuvo::real_clock(), zuvo::discard_logger()));
  zuvo::testing::LogCapture log_;
  FakeServer api_;
  FakeServer raw_;
  std::unique_ptr<GitHubSkillSeeker> seeker_;
};

TEST_F(GitHubSkillSeekerTest, DiscoversSkillFilesAndFallsBackToMaster) {
  api_.on_status("GET", "/repos/ulbo/superpowers/git/trees/main", 404, R"({"message":"Not Found"})");
  api_.on_json("GET", "/repos/ulbo/superpowers/git/trees/master", std::string(kTree));
  for (std::string repo : {"ulbo/superpowers", "https://github.com/ulbo/superpowers.git/"}) {
    auto found = seeker_->discover_skills(Context::background(), repo);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0],
              (GitHubSkillInfo{.id = "github-ulbo-superpowers-tdd",
                               .name = "Tdd",
                               .repo_url = "https://github.com/ulbo/superpowers",
                               .path = "skills/tdd/SKILL.md",
                               .raw_url = raw_.base_url() + "/ulbo/superpowers/master/skills/tdd/SKILL.md"}));
    EXPECT_EQ((*found)[1].id, "github-ulbo-superpowers-root-skill");
    EXPECT_EQ((*found)[1].name, "Root Skill");
  }
  const auto req = api_.requests().front();
  EXPECT_EQ(req.query, "recursive=1");
  EXPECT_EQ(req.header("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(req.header("User-Agent"), "zuvolant-skill-seeker/1.0");
  EXPECT_EQ(req.header("Authorization"), "");
}

TEST_F(GitHubSkillSeekerTest, RefusedNamesNeverReachTheApi) {
  struct Case {
    std::string repo;
    std::string error_start;
  } cases[] = {
      {"ulbo", "invalid GitHub URL: ulbo (expected owner/repo)"},
      {"../etc", "invalid GitHub owner or repository name \"..\""},
      {"owner/..", "invalid GitHub owner or repository name \"..\""},
      {"%2e%2e/repo", "invalid GitHub owner or repository name \"%2e%2e\""},
      {"owner/re po", "invalid GitHub owner or repository name"},
      {"owner/a?b=c", "invalid GitHub owner or repository name"},
      {std::string(300, 'a') + "/repo", "invalid GitHub owner or repository name"},
  };
  for (const Case& c : cases) {
    auto r = seeker_->discover_skills(Context::background(), c.repo);
    ASSERT_FALSE(r.has_value()) << c.repo;
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
  }
  EXPECT_EQ(api_.request_count(), 0u);
}

TEST_F(GitHubSkillSeekerTest, ImportsWriteSkillFilesOnlyFromGoodAnswers) {
  api_.on_json("GET", "/repos/o/r/git/trees/main",
               R"({"tree":[{"path":"a/SKILL.md","type":"blob"},{"path":"b/SKILL.md","type":"blob"},)"
               R"({"path":"c/SKILL.md","type":"blob"}]})");
  serve_file("/o/r/main/a/SKILL.md",
             "---\nname: a\ndescription: \"Use when you plan a git workflow\"\n---\n# A\nreview the plan with git\n");
  serve_file("/o/r/main/b/SKILL.md", "<html>rate limited</html>", 403);
  serve_file("/o/r/main/c/SKILL.md", std::string(kMaxSkillFileBytes + 1, 'x'));

  auto imported = seeker_->import_repo(Context::background(), "o/r");
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  ASSERT_EQ(imported->size(), 1u);
  const Skill& a = *(*imported)[0];
  EXPECT_EQ(a.id, "github-o-r-a");
  EXPECT_EQ(a.description, "Use when you plan a git workflow");
  EXPECT_EQ(a.category, "workflow");
  EXPECT_EQ(a.source, "github:o/r");
  EXPECT_TRUE(a.enabled);
  EXPECT_TRUE(std::filesystem::exists(registry_->folder() / "github-o-r-a.json"));
  EXPECT_FALSE(registry_->get("github-o-r-b"));  // a 403 page is never a skill
  EXPECT_FALSE(registry_->get("github-o-r-c"));  // over the cap
  EXPECT_TRUE(log_.has({"failed to import skill", "id=github-o-r-b", "GitHub returned 403"}));
  EXPECT_TRUE(log_.has({"failed to import skill", "id=github-o-r-c", "larger than 102400 bytes"}));

  // An entry sent back by a page may only name the configured raw-content address.
  struct Refused {
    std::string raw_url;
  } refused[] = {{"http://169.254.169.254/latest/meta-data"},
                 {"file:///etc/passwd"},
                 {raw_.base_url() + ".evil.test/o/r/main/a/SKILL.md"}};
  for (const Refused& r : refused) {
    auto got =
        seeker_->import_skill(Context::background(), GitHubSkillInfo{.id = "x", .name = "X", .raw_url = r.raw_url});
    ASSERT_FALSE(got.has_value()) << r.raw_url;
    EXPECT_TRUE(got.error().text().starts_with("fetch content: refused skill address")) << got.error().text();
  }
  EXPECT_FALSE(registry_->get("x"));

  // An entry with content is stored without a fetch; an unreachable raw address stores nothing.
  auto with_content = seeker_->import_skill(
      Context::background(),
      GitHubSkillInfo{.id = "y", .name = "Y", .repo_url = "https://github.com/o/r", .content = "short"});
  ASSERT_TRUE(with_content.has_value());
  EXPECT_EQ((*with_content)->description, "Skill imported from https://github.com/o/r");
  raw_.stop();
  auto unreachable = seeker_->import_skill(
      Context::background(), GitHubSkillInfo{.id = "z", .name = "Z", .raw_url = raw_.url("/o/r/main/z/SKILL.md")});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().text().starts_with("fetch content: fetch skill content: "))
      << unreachable.error().text();
  EXPECT_FALSE(registry_->get("z"));
}

TEST(SkillTextTest, DescriptionsCategoriesTagsAndNames) {
  struct Desc {
    std::string text, description;
  } descs[] = {
      {"---\ndescription: 'quoted value'\n---\nbody text that is long enough", "quoted value"},
      {"# Title\n\nshort line\n" + std::string(250, 'd') + "\n", std::string(200, 'd') + "..."},
      {"# Only a title\n```code fence line that is long```\n", ""},
      {"---\nname: x\n---\nThis line is certainly longer than twenty bytes.",
       "This line is certainly longer than twenty bytes."},
  };
  for (const Desc& d : descs) EXPECT_EQ(extract_skill_description(d.text), d.description) << d.text;
  EXPECT_EQ(detect_category("nothing relevant here"), "workflow");
  EXPECT_EQ(detect_category("run the cli command through the api tool"), "tool");
  EXPECT_EQ(detect_category("write a test, refactor the code, build"), "development");
  const auto tags = extract_tags("mentions git and the api", "Code Review Wizard");
  EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()),
            (std::set<std::string>{"code", "review", "wizard", "git", "api"}));
  EXPECT_EQ(extract_tags("tdd test debug plan review git brainstorm refactor deploy api workflow", "A Long Skill Name")
                .size(),
            10u);
  EXPECT_EQ(format_skill_name("systematic-debugging"), "Systematic Debugging");
  EXPECT_EQ(format_skill_name("snake_case-x"), "Snake_case X");
}

}  // namespace
}  // namespace zuvo::skills
