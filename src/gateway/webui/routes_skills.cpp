// The skill group: listing, showing, switching, deleting and creating skills; discovering and
// importing SKILL.md files from GitHub (a seeker per request, on the request's context); and
// having the model write a skill. Failures of the services are 200 answers with status "error".
#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fields.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/routes.h"
#include "gateway/webui/internal/skill_routes_support.h"
#include "llm/answer_reading.h"
#include "llm/provider.h"
#include "skills/github_skill_seeker.h"
#include "skills/registry.h"
#include "skills/skill_generator.h"
#include "skills/skill_secrets.h"

namespace zuvo::gateway::webui {
namespace {

// Goes to the model as the system prompt, and the reply goes to SkillGenerator::parse_and_install,
// so the JSON shape asked for here must stay one the generator accepts. The text is not run
// through fmt, so its braces are literal.
constexpr std::string_view kSkillGenerationPrompt =
    "你是 ZUVOLANT 技能生成器。根据用户描述，生成一个结构化的 Skill JSON。\n"
    "\n"
    "## Skill 格式要求\n"
    "- id: 小写字母和连字符（如 \"web-scraping-workflow\"）\n"
    "- name: 显示名称（如 \"Web Scraping Workflow\"）\n"
    "- description: 触发描述，用 \"Use when...\" 格式，告诉 AI 何时使用此技能\n"
    "- category: workflow | tool | development | knowledge | research | productivity | meta-learning\n"
    "- tags: 相关标签数组\n"
    "- content: 技能正文（Markdown）\n"
    "\n"
    "## Content 结构（参考 ulbo/superpowers 风格）\n"
    "```markdown\n"
    "# {Skill Name}\n"
    "\n"
    "## Core Principle\n"
    "一句话核心原则\n"
    "\n"
    "## When to Use\n"
    "- 触发条件\n"
    "\n"
    "## Process\n"
    "1. 步骤一：具体说明\n"
    "2. 步骤二：具体说明\n"
    "\n"
    "## Key Rules\n"
    "- 规则与红线\n"
    "\n"
    "## Output Format\n"
    "期望输出的模板\n"
    "\n"
    "## Common Mistakes\n"
    "- ❌ 错误做法\n"
    "- ✅ 正确做法\n"
    "\n"
    "## Red Flags\n"
    "- \"这太简单了不需要...\" → 需要\n"
    "- \"我可以跳过...\" → 不可以\n"
    "```\n"
    "\n"
    "## 输出格式（严格 JSON，不要多余文字）\n"
    "{\"id\":\"...\",\"name\":\"...\",\"description\":\"Use when...\",\"category\":\"...\",\"tags\":[\"...\"],"
    "\"content\":\"# Markdown content...\"}";

// The error skills_delete gives for a builtin skill; /api/skills/toggle is the route that switches
// one off.
constexpr std::string_view kBuiltinDelete = "cannot delete builtin skill, use toggle to disable";

// The one way a skill leaves through the handlers here: list, detail, create, import and generate
// all pass it, so the secrets known to the masker are shown by name. A new handler that answers
// with a skill needs it too.
Json skill_view(const skills::Skill& skill, const SecretMasker& names) {
  return Json(skills::skill_with_secret_names(skill, names));
}

// Starts from an explicit array, so an empty list is sent as [] and not as null.
Json skills_list_json(const std::vector<skills::SkillPtr>& list, const SecretMasker& names) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(skill_view(*s, names));
  return out;
}

Json skills_categories_json(const skills::Registry& registry) {
  Json out = Json::array();
  for (const std::string& c : registry.categories()) out.push_back(c);
  return out;
}

// The raw-content address of a file in a repository named by its web address, on branch main.
std::string skills_raw_address(const skills::GitHubSeekerOptions& github, std::string repo_url,
                               const std::string& path) {
  // Strips the scheme and host to leave owner and repository. With one trailing slash dropped
  // below, "github.com/owner/repo/" and the path "a/SKILL.md" give the raw base followed by
  // "/owner/repo/main/a/SKILL.md".
  for (std::string_view prefix : {"https://github.com/", "http://github.com/", "github.com/"}) {
    if (repo_url.starts_with(prefix)) repo_url.erase(0, std::string_view(prefix).size());
  }
  if (repo_url.ends_with('/')) repo_url.pop_back();
  return github.raw_base + "/" + repo_url + "/main/" + path;
}

// Without a registry the answer keeps all three keys, with empty values. With one, the text search
// runs first and the category then narrows its result.
net::Response skills_list(WebUIGateway& console, net::Request& req) {
  const auto& registry = console.services().skills;
  if (!registry)
    return net::Response::json(Json{{"skills", Json::array()}, {"count", 0}, {"categories", Json::array()}});
  const std::string q = req.query_value("q");
  const std::string category = req.query_value("category");
  std::vector<skills::SkillPtr> list = q.empty() ? registry->skills() : registry->search(q);
  // An exact, case-sensitive match on the category. An empty parameter means no filter.
  if (!category.empty()) std::erase_if(list, [&](const skills::SkillPtr& s) { return s->category != category; });
  // The count is taken after filtering, while the categories come from the whole registry and so
  // do not shrink with the search.
  return net::Response::json(Json{
      {"skills", skills_list_json(list, secret_names(console.services()))},
      {"count", list.size()},
      {"categories", skills_categories_json(*registry)}});
}

// The checks go from the general to the particular: no registry is 503, no id is 400, an unknown
// id is 404.
net::Response skills_detail(WebUIGateway& console, net::Request& req) {
  const auto& registry = console.services().skills;
  if (!registry) return net::Response::error(503, kSkillsUnavailable);
  const std::string id = req.query_value("id");
  if (id.empty()) return net::Response::error(400, "missing id parameter");
  const auto skill = registry->get(id);
  if (!skill) return net::Response::error(404, "skill not found");
  return net::Response::json(skill_view(*skill, secret_names(console.services())));
}

// Both fields are read in one chain, so a body in which either cannot be read changes nothing in
// the registry.
net::Response skills_toggle(skills::Registry& registry, const Json& body) {
  std::string id;
  bool enabled = false;
  if (!BodyReader(body).text("id", id).boolean("enabled", enabled).ok()) return net::Response::error(400, "invalid JSON");
  return outcome_answer(registry.set_enabled(id, enabled));
}

net::Response skills_delete(skills::Registry& registry, const Json& body) {
  std::string id;
  if (!BodyReader(body).text("id", id).ok()) return net::Response::error(400, "invalid JSON");
  // Builtin skills are turned away before remove is called. An unknown id passes this test, and
  // the answer is then whatever remove reports.
  if (const auto skill = registry.get(id); skill && skill->builtin) return service_error(kBuiltinDelete);
  return outcome_answer(registry.remove(id));
}

// A skill saved from the views: each secret it names is put back, as the views showed it.
net::Response skills_create(const WebUIServices& services, skills::Registry& registry, const net::Request& req) {
  // Decodes the raw request body as a skill file, so saving follows the rules of decode_skill_file
  // and not those of BodyReader.
  auto skill = skills::decode_skill_file(req.body);
  if (!skill) return net::Response::error(400, "invalid JSON");
  // A body cannot mark its skill as builtin; such a mark would make skills_delete refuse it later.
  skill->builtin = false;
  if (skill->source.empty()) skill->source = skills::kSourceManualWebUI;
  // Copied because the skill is moved into the registry below, and the id is still needed to read
  // the stored skill back for the answer.
  const std::string id = skill->id;
  // The skill now stored under this id, or null for a new one, is passed in for the secrets to be
  // put back from. This must come before add, which may replace that skill. The shared pointer
  // lives until the call returns, so the raw pointer stays valid during it.
  if (auto put = skills::put_back_skill_secrets(*skill, registry.get(id).get(), services.secrets); !put) {
    return service_error(put.error().text());
  }
  if (auto s = registry.add(std::move(*skill)); !s) return service_error(s.error().text());
  return net::Response::json(Json{{"status", "ok"}, {"skill", skill_view(*registry.get(id), secret_names(services))}});
}

// Lists what a repository holds and installs nothing. The seeker works on the request's context,
// so it can stop when the request ends.
net::Response skills_discover(WebUIGateway& console, net::Request& req) {
  const auto& registry = console.services().skills;
  if (!registry) return net::Response::error(503, kSkillsUnavailable);
  const std::string repo = req.query_value("repo");
  if (repo.empty()) return net::Response::error(400, "missing repo parameter");
  skills::GitHubSkillSeeker seeker(registry, seeker_options(console), console.logger());
  auto found = seeker.discover_skills(req.ctx, repo);
  if (!found) return service_error(found.error().text());
  Json list = Json::array();
  // Here registry.get() is the shared pointer's own get, giving the raw registry, and not a lookup
  // of a skill. Each entry found is set against that registry.
  for (const auto& info : *found) list.push_back(enriched_entry(info, registry.get()));
  return net::Response::json(Json{{"skills", list}, {"count", found->size()}});
}

net::Response skills_import(WebUIGateway& console, const std::shared_ptr<skills::Registry>& registry,
                            net::Request& req) {
  // The body is parsed in two steps, JSON first and then the skill info, and both failures give
  // the same 400.
  auto doc = json_parse(req.body);
  if (!doc) return net::Response::error(400, "invalid JSON");
  auto info = skills::decode_github_skill_info(*doc);
  if (!info) return net::Response::error(400, "invalid JSON");
  // An address sent by the page is used as it is. It is built only when it is missing and both the
  // repository and the path are known, and it then points at the main branch.
  if (info->raw_url.empty() && !info->repo_url.empty() && !info->path.empty()) {
    info->raw_url = skills_raw_address(console.services().github, info->repo_url, info->path);
  }
  skills::GitHubSkillSeeker seeker(registry, seeker_options(console), console.logger());
  auto skill = seeker.import_skill(req.ctx, *info);
  if (!skill) return service_error(skill.error().text());
  return net::Response::json(Json{{"status", "ok"}, {"skill", skill_view(**skill, secret_names(console.services()))}});
}

net::Response skills_import_repo(WebUIGateway& console, const std::shared_ptr<skills::Registry>& registry,
                                 net::Request& req, const Json& body) {
  std::string repo_url;
  if (!BodyReader(body).text("repo_url", repo_url).ok()) return net::Response::error(400, "invalid JSON");
  skills::GitHubSkillSeeker seeker(registry, seeker_options(console), console.logger());
  // Yields the skills that were imported; their number and their views both come from this one
  // list.
  auto imported = seeker.import_repo(req.ctx, repo_url);
  if (!imported) return service_error(imported.error().text());
  return net::Response::json(
      Json{{"status", "ok"},
           {"imported", imported->size()},
           {"skills", skills_list_json(*imported, secret_names(console.services()))}});
}

// Nothing is installed until the last step: the request is decoded, the generator turns it into a
// prompt, the model answers, and parse_and_install reads the answer. A failure before that leaves
// the registry as it was.
net::Response skills_generate(WebUIGateway& console, const std::shared_ptr<skills::Registry>& registry,
                              net::Request& req) {
  auto request = skills::decode_generate_request(req.body);
  if (!request) return net::Response::error(400, "invalid JSON");
  skills::SkillGenerator generator(registry, console.logger());
  auto prompt = generator.generate_from_prompt(*request);
  if (!prompt) return service_error(prompt.error().text());
  const auto& getter = console.services().model;
  // Both an unset getter and one that returns null end in the kNoModel answer. The shared pointer
  // held here keeps the provider alive for the length of the call.
  const std::shared_ptr<llm::Provider> model = getter ? getter() : nullptr;
  if (!model) return service_error(kNoModel);
  llm::CompletionRequest call;
  call.system_prompt = kSkillGenerationPrompt;
  call.messages = {llm::ChatMessage{.role = "user", .content = *prompt}};
  // Caps the reply. A skill cut off at this point may no longer be complete JSON, and then comes
  // back through the error branch below.
  call.max_tokens = 2000;
  call.temperature = 0.7;
  auto reply = model->complete(req.ctx, call);
  if (!reply) return service_error(fmt::format("LLM generation failed: {}", reply.error().text()));
  // The skill is in what the answer shows: a reasoning model's thinking (braces and all) is none of it.
  const std::string shown = llm::without_reasoning(reply->content);
  auto skill = generator.parse_and_install(shown);
  if (!skill) {
    // The text the model showed goes back with the error, so the user can see what could not be
    // read as a skill.
    return net::Response::json(Json{{"status", "error"}, {"error", skill.error().text()}, {"raw_content", shown}});
  }
  return net::Response::json(Json{{"status", "ok"}, {"skill", skill_view(**skill, secret_names(console.services()))}});
}

}  // namespace

void register_skill_routes(WebUIGateway& console, net::HttpServer& server) {
  // Adapts a plain handler function to a route. The function pointer is copied into the inner
  // lambda, because this helper's own parameter is gone once the route is registered.
  auto any = [&console](net::Response (*handle)(WebUIGateway&, net::Request&)) {
    return [&console, handle](net::Request& req) { return handle(console, req); };
  };
  console.add_api_route(server, "/api/skills", {}, any(skills_list));
  console.add_api_route(server, "/api/skills/detail", {}, any(skills_detail));
  console.add_api_route(server, "/api/skills/github/discover", {}, any(skills_discover));
  console.add_api_route(server, "/api/skills/categories", {}, [&console](net::Request&) {
    const auto& registry = console.services().skills;
    // Without a registry the key is still there, with an empty array.
    return net::Response::json(Json{{"categories", registry ? skills_categories_json(*registry) : Json::array()}});
  });

  // POST routes: method, then the registry, then the body.
  add_skill_post_route(console, server, "/api/skills/toggle",
                       [](WebUIGateway&, const auto& registry, net::Request&, const Json& body) {
                         return skills_toggle(*registry, body);
                       });
  add_skill_post_route(console, server, "/api/skills/delete",
                       [](WebUIGateway&, const auto& registry, net::Request&, const Json& body) {
                         return skills_delete(*registry, body);
                       });
  add_skill_post_route(console, server, "/api/skills/create",
                       [](WebUIGateway& c, const auto& registry, net::Request& req, const Json&) {
                         // The parsed body is left unused here and in the import and generate
                         // routes, as those handlers decode the raw request with their own
                         // readers.
                         return skills_create(c.services(), *registry, req);
                       });
  add_skill_post_route(console, server, "/api/skills/github/import",
                       [](WebUIGateway& c, const auto& registry, net::Request& req, const Json&) {
                         return skills_import(c, registry, req);
                       });
  // Passed without a lambda because its parameters already match what the helper calls: console,
  // registry, request and body.
  add_skill_post_route(console, server, "/api/skills/github/import-repo", skills_import_repo);
  add_skill_post_route(console, server, "/api/skills/generate",
                       [](WebUIGateway& c, const auto& registry, net::Request& req, const Json&) {
                         return skills_generate(c, registry, req);
                       });
}

}  // namespace zuvo::gateway::webui
