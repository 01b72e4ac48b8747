// Helpers shared by the console's two skill route groups: the answer shapes and the checks every
// POST endpoint of the skill pages makes first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/web_ui_gateway.h"
#include "net/http_server.h"
#include "net/redirect_guard.h"
#include "skills/github_skill_seeker.h"
#include "skills/registry.h"

namespace zuvo::gateway::webui {

inline constexpr std::string_view kSkillsUnavailable = "skills not available";

// The console guard for what the skill pages fetch (hub addresses come from the model, a page or a
// hub list): nothing is sent to the console's own address, and no redirect leads from a public
// address to a local one.
inline net::RedirectRules console_fetch_rules(const WebUIGateway& console) {
  net::RedirectRules rules;
  rules.console_host = console.options().host;
  rules.console_port = console.wait_serving(std::chrono::milliseconds(0));
  return rules;
}

// The GitHub settings of the skill pages' seekers, under the console guard.
inline skills::GitHubSeekerOptions seeker_options(const WebUIGateway& console) {
  skills::GitHubSeekerOptions options = console.services().github;
  options.redirects = console_fetch_rules(console);
  return options;
}

// {status: "ok"}, or {status: "error", error} with 200 when the service refused.
inline net::Response outcome_answer(const Status& s) {
  return s ? status_answer("ok") : service_error(s.error().text());
}

// A discovered skill with whether the registry already holds it.
inline Json enriched_entry(const skills::GitHubSkillInfo& info, const skills::Registry* registry) {
  Json j = info;
  j["installed"] = registry != nullptr && registry->get(info.id) != nullptr;
  return j;
}

using SkillPostHandler = std::function<net::Response(WebUIGateway&, const std::shared_ptr<skills::Registry>&,
                                                     net::Request&, const Json& body)>;

// Registers a POST-only skill path: 405 "POST required", then 503 without a skill registry, then
// 400 for a body that is not a JSON object, then `handle`.
inline void add_skill_post_route(WebUIGateway& console, net::HttpServer& server, std::string path,
                                 SkillPostHandler handle) {
  console.add_api_route(server, std::move(path), {.methods = {"POST"}, .method_error = "POST required"},
                        [&console, handle = std::move(handle)](net::Request& req) {
                          const auto registry = console.services().skills;
                          if (!registry) return net::Response::error(503, kSkillsUnavailable);
                          auto body = json_parse(req.body);
                          if (!body || !body->is_object()) return net::Response::error(400, "invalid JSON");
                          return handle(console, registry, req, *body);
                        });
}

}  // namespace zuvo::gateway::webui
