// The skill hub group: the hub list, browsing a hub (a GitHub repository through a seeker, or the
// outside skill hub's listing), installing from the outside hub, translating descriptions with
// the model router and upgrading a skill from the repository it came from.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/percent_text.h"
#include "base/text.h"
#include "config/secret_mask.h"
#include "gateway/webui/internal/routes.h"
#include "gateway/webui/internal/skill_routes_support.h"
#include "llm/answer_reading.h"
#include "llm/provider.h"
#include "net/http_client.h"
#include "net/redirect_guard.h"
#include "skills/hub_registry.h"

namespace zuvo::gateway::webui {
namespace {

constexpr std::string_view kHubUserAgent = "zuvolant-skill-seeker/1.0";
// Bounds how much of a hub's listing is read, 524,288 bytes. The listing is parsed as JSON, so one
// that is cut off at this size would fail to parse.
constexpr std::size_t kHubListingCap = 512 * 1024;
constexpr std::size_t kHubFileCap = 256 * 1024;
// Must agree with the range "bytes=0-2047" asked for in fetch_skill_description, which is 2048
// bytes with both ends counted. The cap still holds when a server ignores the range and sends the
// whole file with status 200.
constexpr std::size_t kHubDescriptionCap = 2048;
constexpr std::size_t kHubDescriptionFetches = 5;
constexpr std::string_view kHubNotConfigured = "skill hub service not configured";
// A fmt template whose one placeholder takes the number of texts. The numbered texts are appended
// after formatting, so braces in a description do no harm.
constexpr std::string_view kTranslatePrompt =
    "Translate the following {} skill descriptions to Chinese (简体中文). Return ONLY the translations, one per line, "
    "in the same order. No numbering, no extra text.";
constexpr std::string_view kTranslateSystem =
    "You are a translator. Translate skill descriptions to the target language. Return only translations, one per "
    "line, no numbering.";

// The base address of an outside hub: one trailing "/" dropped, "https://" added when it lacks a
// scheme.
std::string hub_base(std::string url) {
  if (url.ends_with('/')) url.pop_back();
  if (!url.starts_with("http")) url = "https://" + url;
  return url;
}

net::HttpClient& hub_client() {
  // One client for the whole process, built on first use, which C++ makes safe across threads; the
  // workers in hubs_browse reach it at the same time. The options given to send carry the limits
  // of the single call.
  static net::HttpClient client(net::HttpOptions{
      .timeout = std::chrono::seconds(30), .connect_timeout = std::chrono::seconds(10), .max_redirects = 3});
  return client;
}

// A GET of a hub's address under the console guard (`rules`): the console's own address is
// refused before anything is sent, and at every connection and redirect.
Result<net::HttpResponse> hub_get(const Context& ctx, const net::RedirectRules& rules, const std::string& url,
                                  std::size_t cap, Duration timeout, std::string_view range = {}) {
  // Refuses other schemes before anything else is looked at. The address is cut to 200 bytes in
  // the message, so a very long one does not fill the answer.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return failf(Errc::kInvalidArgument, "refused address {}", go_quote(truncate_bytes(url, 200)));
  }
  if (auto st = net::check_console_address(rules, url); !st) return fail(st.error());
  net::HttpRequest req{.method = "GET", .url = url};
  req.headers.set("User-Agent", kHubUserAgent);
  if (!range.empty()) req.headers.set("Range", range);
  net::HttpOptions options{.timeout = timeout, .max_redirects = 3, .max_body = cap};
  // Has to run before send, as it puts the rules into the very options send is given. The check
  // above covers the first address, and this covers the connections and redirects that follow.
  net::guard_client_keeping_limit(options, rules);
  return hub_client().send(ctx, req, options);
}

// A one-line description of a SKILL.md from its first 2048 bytes; empty when none is found or the
// answer is not 200/206.
std::string fetch_skill_description(const Context& ctx, const net::RedirectRules& rules, const std::string& url) {
  // The short timeout keeps one slow file from holding a worker of hubs_browse for long.
  auto answer = hub_get(ctx, rules, url, kHubDescriptionCap, std::chrono::seconds(5), "bytes=0-2047");
  // Only the file itself is read: an error page must not become a description.
  if (!answer || (answer->status != 200 && answer->status != 206)) return {};
  const std::string& text = answer->body;
  // A description in the front matter wins. The loop below is the fallback, which looks for the
  // first line of prose.
  if (auto described = skills::front_matter_description(text); described && !described->empty()) return *described;
  // inside is true between two "---" lines and seen turns true once such a block has closed. A
  // block that does not close within the bytes read yields no description.
  bool inside = false;
  bool seen = false;
  for (const std::string& raw : split(text, "\n")) {
    const std::string_view line = trim_space(raw);
    if (line == "---") {
      if (inside) seen = true;
      inside = !inside;
      continue;
    }
    if (inside || line.empty() || line.starts_with("#")) continue;
    // Without a closed front matter block, a line of up to 20 bytes is passed over as too short to
    // describe anything. "Short text." is skipped in a file with no such block, but is returned
    // when it follows one.
    if (!seen && line.size() <= 20) continue;
    // The limit is counted in bytes, not characters, so Chinese text reaches it after fewer
    // characters.
    return truncate_bytes(line, 200);
  }
  return {};
}

// The handlers of /api/skills/hubs, one per method; each needs the hub registry.
using HubsHandler = net::Response (*)(WebUIGateway&, skills::HubRegistry&, net::Request&);

// A hub as the page sees it: the password of its address masked (also in a name that was the
// address).
Json hub_shown(const skills::SkillHub& hub) {
  // The hub is serialised whole and the two keys are then overwritten, so neither keeps its
  // unmasked value. The hub itself is const and keeps its real address for fetching.
  Json j = hub;
  j["name"] = config::mask_url_password(hub.name);
  j["url"] = config::mask_url_password(hub.url);
  return j;
}

// Both the hub list and the answer to an added hub are built here, so stored addresses go out
// masked in either case.
Json hubs_list_json(const skills::HubRegistry& hubs) {
  Json list = Json::array();
  for (const auto& h : hubs.list()) list.push_back(hub_shown(h));
  return list;
}

// A hub address the page sent back, as it is to be used. The masked view of a stored hub's
// address (or of the service's address) sent back whole is that address; an edited one takes the
// password of a stored address on the same host; one without a masked password is used as sent.
// A masked password that matches no stored address is an error asking for the password again.
Result<std::string> hub_address_sent(const WebUIGateway& console, const skills::HubRegistry* hubs,
                                     const std::string& sent) {
  // The candidates are the stored hubs in list order, with the service's own address last. A null
  // registry leaves just the latter.
  std::vector<std::string> stored;
  if (hubs != nullptr) {
    for (auto& h : hubs->list()) stored.push_back(std::move(h.url));
  }
  stored.push_back(console.services().skill_hub_service_url);
  for (const std::string& url : stored) {
    // Whole matches are tried against all candidates before any password is filled in, so an
    // unedited address gets back exactly its own password and not that of another hub on the same
    // host. The test for empty skips a service address that is not set.
    if (!url.empty() && config::mask_url_password(url) == sent) return url;
  }
  for (const std::string& url : stored) {
    // A result equal to what was sent means that no password was filled in, so the search goes on
    // to the next candidate.
    if (auto unmasked = config::unmask_url_password(sent, url); unmasked && *unmasked != sent) return unmasked;
  }
  // With no stored address left to take a password from, this either hands back the text as sent
  // or gives the error for a password that is still masked.
  return config::unmask_url_password(sent, {});
}

net::Response hubs_list(WebUIGateway&, skills::HubRegistry& hubs, net::Request&) {
  return net::Response::json(Json{{"hubs", hubs_list_json(hubs)}});
}

net::Response hubs_add(WebUIGateway& console, skills::HubRegistry& hubs, net::Request& req) {
  auto body = json_parse(req.body);
  if (!body || !body->is_object()) return json_error(400, "invalid JSON");
  skills::SkillHub hub;
  if (!BodyReader(*body)
           .text("name", hub.name)
           .text("url", hub.url)
           .text("icon", hub.icon)
           .text("description", hub.description)
           .ok()) {
    return json_error(400, "invalid JSON");
  }
  // Tested before hub_address_sent, so that an empty address gets this message and is not compared
  // with the stored ones.
  if (hub.url.empty()) return json_error(400, "url is required");
  auto url = hub_address_sent(console, &hubs, hub.url);
  if (!url) return json_error(400, url.error().text());
  // From here on the hub holds the real address with its password, so whatever goes back to the
  // page has to be masked again.
  hub.url = std::move(*url);
  // The body has no say in the source: it is not among the fields read above.
  hub.source = "manual";
  if (auto s = hubs.add(std::move(hub)); !s) {
    // The registry's message may quote the address, hence the masking. The answer is a 200 with an
    // "error" key, where a bad request gets 400.
    return net::Response::json(Json{{"error", config::mask_url_password(s.error().text())}});
  }
  return net::Response::json(Json{{"status", "ok"}, {"hubs", hubs_list_json(hubs)}});
}

// The id comes from the query, not from a body. A refusal by the registry is answered as 200 with
// an "error" key.
net::Response hubs_remove(WebUIGateway&, skills::HubRegistry& hubs, net::Request& req) {
  const std::string id = req.query_value("id");
  if (id.empty()) return json_error(400, "id query param required");
  if (auto s = hubs.remove(id); !s) return net::Response::json(Json{{"error", s.error().text()}});
  return net::Response::json(Json{{"status", "ok"}});
}

net::Response hubs_browse_outside(WebUIGateway& console, net::Request& req, const skills::SkillHub& hub) {
  // Built once at the top because every answer below carries the hub, errors included.
  const Json hub_json = hub_shown(hub);
  // An outside hub without an address (seeded before the service was set) calls nobody.
  if (trim_space(hub.url).empty()) return net::Response::json(Json{{"error", kHubNotConfigured}, {"hub", hub_json}});
  std::string sort = req.query_value("sort");
  std::string limit = req.query_value("limit");
  // Missing parameters fall back to the 50 entries with the most stars, as far as the hub honours
  // sort and limit.
  if (sort.empty()) sort = "stars";
  if (limit.empty()) limit = "50";
  // The browser's values go into the query encoded: they can add no parameter of their own.
  const std::string url =
      fmt::format("{}/api/v1/skills?sort={}&limit={}", hub_base(hub.url), percent_escape(sort), percent_escape(limit));
  auto answer = hub_get(req.ctx, console_fetch_rules(console), url, kHubListingCap, std::chrono::seconds(15));
  if (!answer) {
    // The transport's message can contain the address that was asked for, so it is masked before
    // it is shown.
    return net::Response::json(
        Json{{"error", config::mask_url_password(fmt::format("failed to fetch Tovalux API: {}", answer.error().text()))},
             {"hub", hub_json}});
  }
  if (answer->status != 200) {
    return net::Response::json(
        Json{{"error", fmt::format("Tovalux API returned {}", answer->status)}, {"hub", hub_json}});
  }
  auto doc = json_parse(answer->body);
  // Gathers two failures, text that is not JSON and JSON of the wrong shape, so both leave through
  // the one error answer below. For instance {} passes and lists nothing, while {"items":{}} is
  // refused.
  Status shape = doc ? Status(ok()) : Status(fail(doc.error()));
  // A listing without items (or with null) lists nothing; anything else in their place is not a listing.
  if (doc && !(doc->is_object() && (!doc->contains("items") || (*doc)["items"].is_array() || (*doc)["items"].is_null()))) {
    shape = fail("no list of items", Errc::kInvalidArgument);
  }
  if (!shape) {
    return net::Response::json(
        Json{{"error", config::mask_url_password("failed to parse Tovalux API response: " + shape.error().text())},
             {"hub", hub_json}});
  }
  const auto& registry = console.services().skills;
  Json list = Json::array();
  // A named constant lets the conditional in the loop below yield a reference in both cases; with
  // a temporary array there, the whole listing would be copied.
  static const Json kNoItems = Json::array();
  const Json* items = json_find(*doc, "items");
  for (const Json& item : items != nullptr && items->is_array() ? *items : kNoItems) {
    // Entries that are not objects are dropped, so the count sent at the end can be lower than the
    // number of items the hub gave.
    if (!item.is_object()) continue;
    std::string slug, name, summary, version;
    // The zeros matter: an entry without a "stats" object is sent with these values. Read errors
    // are ignored field by field, so one odd field does not lose the entry.
    int64_t stars = 0, downloads = 0, installs = 0;
    (void)json_read_field(item, "slug", slug);
    (void)json_read_field(item, "displayName", name);
    (void)json_read_field(item, "summary", summary);
    // On a const Json, operator[] with a missing key is undefined behaviour, so contains has to be
    // asked first. The same goes for "stats" below.
    if (item.contains("latestVersion") && item["latestVersion"].is_object()) {
      (void)json_read_field(item["latestVersion"], "version", version);
    }
    if (item.contains("stats") && item["stats"].is_object()) {
      (void)json_read_field(item["stats"], "stars", stars);
      (void)json_read_field(item["stats"], "downloads", downloads);
      (void)json_read_field(item["stats"], "installsCurrent", installs);
    }
    // Must be built the same way as in hubs_install_outside, or the "installed" flag below would
    // not find the skill: the slug "abc" is "tovalux-abc" in both places.
    const std::string id = "tovalux-" + slug;
    list.push_back(Json{{"id", id},
                        {"name", name},
                        {"description", summary},
                        {"path", slug},
                        {"slug", slug},
                        {"version", version},
                        {"stars", stars},
                        {"downloads", downloads},
                        {"installs", installs},
                        {"installed", registry != nullptr && registry->get(id) != nullptr},
                        {"hub_type", skills::kHubTypeTovalux}});
  }
  // Taken before the list is moved into the answer, after which its size could no longer be relied
  // on.
  const std::size_t count = list.size();
  return net::Response::json(
      Json{{"skills", std::move(list)}, {"hub", hub_json}, {"count", count}, {"hub_type", "tovalux"}});
}

// Finds the hub, then splits by its type: an outside hub is read through its listing service, any
// other is taken as a GitHub repository and searched by a seeker.
net::Response hubs_browse(WebUIGateway& console, net::Request& req) {
  const auto& hubs = console.services().hubs;
  if (!hubs) return json_error(500, "hub registry not initialized");
  const std::string id = req.query_value("id");
  if (id.empty()) return json_error(400, "id query param required");
  const auto hub = hubs->get(id);
  if (!hub) return json_error(404, "hub not found");
  if (hub->type == skills::kHubTypeTovalux) return hubs_browse_outside(console, req, *hub);

  const auto& registry = console.services().skills;
  skills::GitHubSkillSeeker seeker(registry, seeker_options(console), console.logger());
  auto found = seeker.discover_skills(req.ctx, hub->url);
  if (!found) {
    // The message names the hub's address, which may hold a password, so the finished text is
    // masked as a whole.
    return net::Response::json(
        Json{{"error", config::mask_url_password(
                           fmt::format("failed to discover skills from {}: {}", hub->url, found.error().text()))},
             {"hub", hub_shown(*hub)}});
  }
  // Descriptions by a pool of at most five workers, each taking the next entry in turn (a hub of
  // thousands of skills costs five threads, not one each); each entry is written by one worker.
  std::vector<skills::GitHubSkillInfo> entries = std::move(*found);
  // Shared by the workers as a ticket counter: next++ hands each index out once, so no two threads
  // write the same entry and no lock is needed.
  std::atomic<std::size_t> next{0};
  // Built once, outside the block, because the workers hold a reference to it and read it until
  // they are joined.
  const net::RedirectRules rules = console_fetch_rules(console);
  {
    std::vector<std::jthread> pool;
    // Three entries start three workers, a thousand start five, and none start none.
    const std::size_t workers = std::min<std::size_t>(kHubDescriptionFetches, entries.size());
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&entries, &next, &req, &rules] {
        // The vector must not change size while the workers run, since they index into it. When
        // the request ends they take no further entries, and the rest keep the description the
        // seeker gave them.
        for (std::size_t i = next++; i < entries.size() && !req.ctx.done(); i = next++) {
          std::string description = fetch_skill_description(req.ctx, rules, entries[i].raw_url);
          // An empty result, from a failed fetch or a file without prose, leaves the entry's
          // earlier description in place.
          if (!description.empty()) entries[i].description = std::move(description);
        }
      });
    }
  }  // joined here
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(enriched_entry(e, registry.get()));
  return net::Response::json(Json{{"skills", std::move(list)}, {"hub", hub_shown(*hub)}, {"count", entries.size()}});
}

// Fetches the skill's file from the hub and stores it in the registry. A failed fetch does not
// stop the install: the skill is then made from the name and description in the request.
net::Response hubs_install_outside(WebUIGateway& console, const std::shared_ptr<skills::Registry>& registry,
                                   net::Request& req, const Json& body) {
  std::string slug, name, description, version, hub_url;
  if (!BodyReader(body)
           .text("slug", slug)
           .text("name", name)
           .text("description", description)
           .text("version", version)
           .text("hub_url", hub_url)
           .ok()) {
    return json_error(400, "invalid JSON");
  }
  if (slug.empty()) return json_error(400, "slug is required");
  // The request's own hub comes first, then the configured service. With neither there is nobody
  // to ask, and the install ends here.
  if (hub_url.empty()) hub_url = console.services().skill_hub_service_url;
  if (hub_url.empty()) return service_error(kHubNotConfigured);
  // The page knows hub addresses in masked form, so what it sent is first turned back into the
  // stored address with its password.
  auto stored_url = hub_address_sent(console, console.services().hubs.get(), hub_url);
  if (!stored_url) return json_error(400, stored_url.error().text());
  const std::string base = hub_base(std::move(*stored_url));
  // The slug comes from the request body and is escaped before it goes into the path, as is the
  // version in the query. An empty version adds no parameter.
  std::string url = fmt::format("{}/api/v1/skills/{}/file?path=SKILL.md", base, percent_escape(slug));
  if (!version.empty()) url += "&version=" + percent_escape(version);
  std::string content;
  auto answer = hub_get(req.ctx, console_fetch_rules(console), url, kHubFileCap, std::chrono::seconds(30));
  // A transport error and a status other than 200 are brought into one Status, so they share the
  // log line and the fallback text below.
  Status fetched = ok();
  if (!answer) {
    fetched = fail(answer.error());
  } else if (answer->status != 200) {
    fetched = failf(Errc::kGeneric, "HTTP {}", answer->status);
  } else {
    // A longer file installs its first 256 KiB (the read stops there).
    content = std::move(answer->body);
  }
  if (!fetched) {
    console.logger().warn("failed to fetch SKILL.md from Tovalux, using description fallback",
                          {{"slug", slug}, {"error", fetched.error()}});
    // A minimal skill text: the name "Foo" with the description "Does x" gives a "# Foo" heading,
    // an empty line and "Does x".
    content = fmt::format("# {}\n\n{}\n", name, description);
  }
  skills::Skill skill;
  skill.id = "tovalux-" + slug;
  skill.name = name;
  skill.description = description.empty() ? fmt::format("Skill from Tovalux: {}", name) : description;
  // The category here and the tags below are both read from the content, so they have to be worked
  // out before it is moved into the skill.
  skill.category = skills::detect_category(content);
  // The skill records where it came from, never the hub's password.
  skill.source = config::mask_url_password(fmt::format("{}{}/{}", skills::kSourceTovaluxPrefix, base, slug));
  skill.tags = skills::extract_tags(content, name);
  skill.content = std::move(content);
  skill.enabled = true;
  // Copied because the skill is moved into the registry on the next line, and the id is used
  // afterwards for the log and the lookup.
  const std::string id = skill.id;
  if (auto s = registry->add(std::move(skill)); !s) return service_error(config::mask_url_password(s.error().text()));
  console.logger().info("installed skill from Tovalux",
                        {{"id", id}, {"name", name}, {"slug", slug}, {"version", version}});
  return net::Response::json(Json{{"status", "ok"}, {"skill", *registry->get(id)}});
}

// A request that is understood gets one translation per text, in the same order. Where the model
// is missing, fails or gives too few lines, the original text takes the place.
net::Response hubs_translate(WebUIGateway& console, net::Request& req) {
  auto body = json_parse(req.body);
  if (!body || !body->is_object()) return json_error(400, "invalid JSON");
  std::vector<std::string> texts;
  std::string target;
  if (auto s = json_read_field(*body, "texts", texts, {.mode = JsonRead::kStrict, .where = "request"});
      !s || !BodyReader(*body).text("target", target).ok()) {
    return json_error(400, "invalid JSON");
  }
  auto all_of = [](const std::vector<std::string>& v) {
    Json out = Json::array();
    for (const auto& t : v) out.push_back(t);
    return out;
  };
  // With nothing to translate, the model is not called at all.
  if (texts.empty()) return net::Response::json(Json{{"translations", Json::array()}});
  std::string prompt = fmt::format(kTranslatePrompt, texts.size()) + "\n\n";
  // The texts are numbered from 1, as in "[1] first text", one to a line. The model may repeat
  // those marks, and the loop at the end takes them off again.
  for (std::size_t i = 0; i < texts.size(); ++i) prompt += fmt::format("[{}] {}\n", i + 1, texts[i]);
  const auto& getter = console.services().translation_model;
  const std::shared_ptr<llm::Provider> model = getter ? getter() : nullptr;
  if (!model) return net::Response::json(Json{{"translations", all_of(texts)}});
  llm::CompletionRequest call;
  call.system_prompt = kTranslateSystem;
  call.messages = {llm::ChatMessage{.role = "user", .content = prompt}};
  call.max_tokens = 2048;
  call.temperature = 0.3;
  auto reply = model->complete(req.ctx, call);
  if (!reply) {
    console.logger().warn("translation failed", {{"error", reply.error()}});
    // The originals go back together with the error, so the page still has a text for each entry.
    return net::Response::json(Json{{"translations", all_of(texts)}, {"error", reply.error().text()}});
  }
  // The translations are the lines the answer shows: a reasoning model's thinking is none of them.
  const std::vector<std::string> lines = split(llm::without_reasoning(reply->content), "\n");
  std::vector<std::string> out;
  // Lines are matched to texts by position: with three texts and two lines the third keeps its
  // original, and lines beyond the number of texts are ignored.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i >= lines.size()) {
      out.push_back(texts[i]);
      continue;
    }
    std::string line(trim_space(lines[i]));
    const std::size_t close = line.find(']');
    // Takes off a leading mark with up to three characters in the brackets: "[12] foo" has its
    // bracket at index 3 and becomes "foo". "[Note] foo" has it at 5 and stays whole, and so does
    // a bare "[1]", which is only three bytes long.
    if (line.size() > 3 && line.starts_with("[") && close != std::string::npos && close >= 1 && close <= 4) {
      line = std::string(trim_space(std::string_view(line).substr(close + 1)));
    }
    out.push_back(std::move(line));
  }
  return net::Response::json(Json{{"translations", all_of(out)}});
}

// Uses the source recorded in the skill to search the repository again, finds the entry with the
// same id and imports it through the same seeker.
net::Response hubs_upgrade(WebUIGateway& console, net::Request& req) {
  auto body = json_parse(req.body);
  if (!body || !body->is_object()) return json_error(400, "invalid JSON");
  std::string id;
  if (!BodyReader(*body).text("id", id).ok()) return json_error(400, "invalid JSON");
  if (id.empty()) return json_error(400, "id is required");
  const auto& registry = console.services().skills;
  // A missing registry and an unknown id both end as null here and get the same 404.
  const auto skill = registry ? registry->get(id) : nullptr;
  if (!skill) return json_error(404, "skill not found");
  if (!skill->source.starts_with(skills::kSourceGitHubPrefix)) {
    return net::Response::json(
        Json{{"error", config::mask_url_password(
                           fmt::format("skill source '{}' is not a GitHub repo — cannot upgrade", skill->source))}});
  }
  // What follows the prefix is the repository as the seeker takes it, and it appears again in the
  // error at the end.
  const std::string repo = skill->source.substr(skills::kSourceGitHubPrefix.size());
  skills::GitHubSkillSeeker seeker(registry, seeker_options(console), console.logger());
  auto found = seeker.discover_skills(req.ctx, repo);
  if (!found) return net::Response::json(Json{{"error", fmt::format("discover failed: {}", found.error().text())}});
  for (const auto& info : *found) {
    // Matched by id, so a skill that now has another id in the repository is not found and ends in
    // the last error. The first match settles the answer, whether its import succeeds or fails.
    if (info.id != id) continue;
    auto imported = seeker.import_skill(req.ctx, info);
    if (!imported)
      return net::Response::json(Json{{"error", fmt::format("import failed: {}", imported.error().text())}});
    return net::Response::json(Json{{"status", "ok"}, {"skill", **imported}});
  }
  return net::Response::json(Json{
      {"error", fmt::format("skill '{}' not found in repo '{}' — it may have been renamed or removed", id, repo)}});
}

}  // namespace

void register_skill_hub_routes(WebUIGateway& console, net::HttpServer& server) {
  // Wraps the three hub handlers with the check they share, so they can take the registry by
  // reference. The lookup is made per request, and the console is held by reference and must
  // outlive the routes.
  auto with_hubs = [&console](HubsHandler handle) {
    return [&console, handle](net::Request& req) {
      const auto& hubs = console.services().hubs;
      if (!hubs) return json_error(500, "hub registry not initialized");
      return handle(console, *hubs, req);
    };
  };
  console.add_api_route(server, "/api/skills/hubs", {},
                        {{"GET", with_hubs(hubs_list)},
                         {"POST", with_hubs(hubs_add)},
                         {"DELETE", with_hubs(hubs_remove)}});
  console.add_api_route(server, "/api/skills/hubs/browse", {},
                        [&console](net::Request& req) { return hubs_browse(console, req); });
  console.add_api_route(server, "/api/skills/tovalux/install", {.methods = {"POST"}, .method_error = "POST required"},
                        [&console](net::Request& req) {
                          // A copy of the shared pointer, which keeps the registry alive until the
                          // install is done, fetch included.
                          const auto registry = console.services().skills;
                          if (!registry) return json_error(503, kSkillsUnavailable);
                          auto body = json_parse(req.body);
                          // hubs_install_outside takes a body already known to be an object, so
                          // the shape is settled here before the call.
                          if (!body || !body->is_object()) return json_error(400, "invalid JSON");
                          return hubs_install_outside(console, registry, req, *body);
                        });
  console.add_api_route(server, "/api/skills/translate", {.methods = {"POST"}},
                        [&console](net::Request& req) { return hubs_translate(console, req); });
  console.add_api_route(server, "/api/skills/upgrade", {.methods = {"POST"}},
                        [&console](net::Request& req) { return hubs_upgrade(console, req); });
}

}  // namespace zuvo::gateway::webui
