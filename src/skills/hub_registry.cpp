/*
 * Keeps the list of skill hubs in memory and mirrors it to one JSON file through a state file
 * writer. load() fills the list from the file or, when there is none, from fixed seeds. add() and
 * remove() take in the file's present list first, then check and change it under the exclusive
 * lock, mark the change and write only once the lock is released. That order matters because the
 * writer's callback takes the same mutex to build the text, so a flush with the lock held would
 * wait for itself. The field table serves reading and writing alike, which keeps the two forms in
 * step.
 */
#include "skills/hub_registry.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "config/secret_mask.h"

namespace zuvo::skills {
namespace {

// Drives both to_json and the decoder, so a field added to SkillHub is neither stored nor read
// back until it has a row here. The row order is the key order in the file.
constexpr JsonField<SkillHub> kSkillHubFields[] = {
    json_field<&SkillHub::id>("id"),
    json_field<&SkillHub::name>("name"),
    json_field<&SkillHub::url>("url"),
    json_field<&SkillHub::icon>("icon"),
    json_field<&SkillHub::description>("description"),
    json_field<&SkillHub::added_at>("added_at"),
    json_field<&SkillHub::source>("source"),
    json_field<&SkillHub::type>("type"),
};

// At most one prefix is removed, and the match is case-sensitive. No entry is the start of
// another, so their order does not matter.
constexpr std::string_view kWebPrefixes[] = {"https://github.com/", "http://github.com/", "github.com/"};

// The "seed" source set here is what load() later looks for when it fills in a missing service
// address, so the two must keep the same word.
std::vector<SkillHub> hub_seeds(const std::string& tovalux_url, Time now) {
  auto hub = [&](std::string_view id, std::string_view name, std::string url, std::string_view icon,
                 std::string_view type, std::string_view description) {
    return SkillHub{.id = std::string(id),
                    .name = std::string(name),
                    .url = std::move(url),
                    .icon = std::string(icon),
                    .description = std::string(description),
                    .added_at = now,
                    .source = "seed",
                    .type = std::string(type)};
  };
  return {
      hub("tovalux", "Tovalux", tovalux_url, "🐾", kHubTypeTovalux,
          "Tovalux 技能市场 — 1000+ AI 智能体技能，下载量排序"),
      hub("anthropics-skills", "Anthropic Skills", "anthropics/skills", "🧠", kHubTypeGitHub,
          "Official Anthropic skill collection — PDF, DOCX, MCP builder, frontend design, and more (17 skills)"),
      hub("ulbo-superpowers", "Superpowers", "ulbo/superpowers", "⚡", kHubTypeGitHub,
          "Claude superpowers by Ulbo — brainstorming, TDD, parallel agents, planning (14 skills)"),
      hub("anthropics-claude-code", "Claude Code Plugins", "anthropics/claude-code", "🔌", kHubTypeGitHub,
          "Claude Code plugin skills — frontend design, hook development, MCP integration (10 skills)"),
  };
}

// The hubs of the registry file's text.
Status hub_registry_decode(std::string_view text, std::vector<SkillHub>& loaded) {
  auto doc = json_parse(text);
  if (!doc) return wrap("parse hub registry", doc.error());
  if (!doc->is_object()) return fail("parse hub registry: not a JSON object", Errc::kCorrupt);
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // The key matches in either case and a null value counts as an empty list, which is how the
    // constructor's callback writes one. Other keys are skipped, and an object without hubs
    // decodes to no hubs.
    if (!equal_fold(it.key(), "hubs") || it.value().is_null()) continue;
    if (!it.value().is_array()) return fail("parse hub registry: hubs is not a list", Errc::kCorrupt);
    for (const Json& item : it.value()) {
      SkillHub hub;
      if (!item.is_object()) return fail("parse hub registry: hub is not an object", Errc::kCorrupt);
      // A failure here can leave earlier hubs in `loaded`, so callers may use it only after ok().
      if (auto s = read_json_fields(item, kSkillHubFields, hub, {.mode = JsonRead::kStrict, .where = "hub"}); !s) {
        return wrap("parse hub registry", s.error());
      }
      loaded.push_back(std::move(hub));
    }
  }
  return ok();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SkillHub& hub) { j = json_object(hub, kSkillHubFields); }

std::string normalize_repo_url(std::string_view url) {
  std::string u(trim_space(url));
  if (u.ends_with('/')) u.pop_back();
  if (u.ends_with(".git")) u.resize(u.size() - 4);
  for (std::string_view prefix : kWebPrefixes) {
    if (u.starts_with(prefix)) {
      u.erase(0, prefix.size());
      break;
    }
  }
  return u;
}

// Different addresses can share an id: "a/b-c" and "a-b/c" both give "a-b-c". add() therefore
// checks the derived id against the list.
std::string derive_hub_id(std::string_view normalized_url) { return to_lower(replace_all(normalized_url, "/", "-")); }

HubRegistry::HubRegistry(const std::filesystem::path& data_dir, std::string tovalux_url, const Env& env)
    : clock_(env.clock),
      log_(env.log),
      tovalux_url_(std::move(tovalux_url)),
      file_(
          StateFileOptions{.path = data_dir / kHubFile,
                           .what = "skill hub registry",
                           .mode = kHubFileMode,
                           .dir_mode = 0755,
                           .write_failed_log = "failed to write skill hub registry",
                           .rename_failed_log = "failed to rename skill hub registry"},
          [this] {
            // Runs while the writer builds the file's text and takes mu_ itself, so whoever starts
            // a flush must not hold it.
            std::shared_lock read(mu_);
            Json list = Json::array();
            for (const SkillHub& h : hubs_) list.push_back(h);
            Json doc = Json::object();
            doc["hubs"] = hubs_.empty() ? Json(nullptr) : list;
            return json_dump_pretty(doc);
          },
          env) {}

Status HubRegistry::load() {
  restrict_file_mode(file_.path(), kHubFileMode, "skill hub registry", log_);
  std::vector<SkillHub> loaded;
  const StateFileLoad result = file_.load([&](std::string_view text) { return hub_registry_decode(text, loaded); });
  // Leaves before hubs_ is touched, so a partly decoded list never becomes the current one.
  if (result.error) return fail(*result.error);
  if (result.present) {
    // The outside hub seeded while its address was not set takes the address once it is.
    bool filled = false;
    for (SkillHub& hub : loaded) {
      // Only a seeded service hub with a blank address is filled; an address already in the file
      // stays even when the configured one differs.
      if (hub.source == "seed" && hub.type == kHubTypeTovalux && trim_space(hub.url).empty() && !tovalux_url_.empty()) {
        hub.url = tovalux_url_;
        filled = true;
      }
    }
    {
      std::unique_lock lock(mu_);
      hubs_ = std::move(loaded);
    }
    return filled ? save() : ok();
  }
  {
    std::unique_lock lock(mu_);
    hubs_ = hub_seeds(tovalux_url_, clock_.now());
    file_.mark_changed();
  }
  return save();
}

std::vector<SkillHub> HubRegistry::list() const {
  std::shared_lock lock(mu_);
  return hubs_;
}

std::optional<SkillHub> HubRegistry::get(std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const SkillHub& h : hubs_) {
    if (h.id == id) return h;
  }
  return std::nullopt;
}

Status HubRegistry::add(SkillHub hub) {
  {
    std::unique_lock lock(mu_);
    // Comes before the duplicate and id checks, and under the same lock as the append, so that
    // they judge the list that will really be extended.
    if (Status st = reread_unchanged_file(); !st) return st;
    hub.url = normalize_repo_url(hub.url);
    // The id, the default name and errors come from the address as shown (its password masked):
    // they appear wherever the hub does.
    const std::string shown = config::mask_url_password(hub.url);
    // Compares the real address, not the masked one, and with case: after "foo/bar", "Foo/Bar" is
    // accepted as another hub, derives the same id "foo-bar" and gets a suffix below.
    for (const SkillHub& h : hubs_) {
      if (h.url == hub.url)
        return failf(Errc::kInvalidArgument, "hub with URL {} already exists (id={})", go_quote(shown), h.id);
    }
    const Time now = clock_.now();
    if (hub.id.empty()) hub.id = derive_hub_id(shown);
    for (const SkillHub& h : hubs_) {
      if (h.id == hub.id) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // The suffix is the last four digits of the time in seconds, without leading zeros:
        // 1700001234 gives "-1234". It also applies to an id the caller supplied.
        hub.id += fmt::format("-{}", secs % 10000);
        break;
      }
    }
    if (hub.name.empty()) hub.name = shown;
    if (hub.icon.empty()) hub.icon = "📦";
    if (hub.added_at == Time{}) hub.added_at = now;
    if (hub.source.empty()) hub.source = "manual";
    // Uses the normalised address, and only when the caller named no type.
    if (hub.type.empty()) hub.type = contains(hub.url, "tovalux") ? kHubTypeTovalux : kHubTypeGitHub;
    hubs_.push_back(std::move(hub));
    // Marked before the lock is released: otherwise another add() or remove() could reread the
    // file in between and replace the list with one that lacks this hub.
    file_.mark_changed();
  }
  return save();
}

Status HubRegistry::remove(std::string_view id) {
  {
    std::unique_lock lock(mu_);
    if (Status st = reread_unchanged_file(); !st) return st;
    const auto before = hubs_.size();
    // Drops every entry with this id, which a file edited by hand may repeat. An unchanged size
    // means no match, and then nothing is written.
    std::erase_if(hubs_, [&](const SkillHub& h) { return h.id == id; });
    if (hubs_.size() == before) return failf(Errc::kNotFound, "hub {} not found", go_quote(id));
    file_.mark_changed();
  }
  return save();
}

std::size_t HubRegistry::count() const {
  std::shared_lock lock(mu_);
  return hubs_.size();
}

Status HubRegistry::save() {
  // Marks a change even when nothing new happened, so that the flush has something to write when a
  // caller retries.
  file_.mark_changed();
  return file_.flush();
}

// `decoded` tells the two kinds of failure apart: a parse error already carries its own prefix
// from the decoder, while a failure before decoding gets "read hub registry" here. The second
// callback assigns hubs_ without locking because the caller already holds mu_; locking again would
// deadlock.
Status HubRegistry::reread_unchanged_file() {
  std::vector<SkillHub> on_disk;
  bool decoded = false;
  Status reread = file_.reread_for_change(
      [&](std::string_view text) {
        decoded = true;
        return hub_registry_decode(text, on_disk);
      },
      [&] { hubs_ = std::move(on_disk); });
  if (!reread && !decoded) return wrap("read hub registry", reread.error());
  return reread;
}

}  // namespace zuvo::skills
