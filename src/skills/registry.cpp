#include "skills/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "base/text.h"

namespace zuvo::skills {

namespace {

constexpr std::string_view kSkillFileExtension = ".json";
constexpr std::string_view kSkillErrIDRequired = "skill ID is required";
constexpr std::string_view kSkillErrNameRequired = "skill name is required";
constexpr std::string_view kSkillBriefFormat =
    "## Skills: {} enabled. Use `skill_manager` tool (action: \"search\", query: \"...\") to find and load "
    "relevant skills on demand. Do NOT guess skill content — always search first.\n";
constexpr std::string_view kSkillSummaryHeader = "## Skill System ({} skills, {} enabled)\n";
constexpr std::string_view kSkillSummaryGuidance =
    "\n### How to Use Skills\n"
    "On EVERY task, check whether any skill below applies, even when there is only a 1% chance that it does. "
    "Skills hold proven workflows: following one beats improvising.\n"
    "\n**Invocation Rule:** Before starting ANY task:\n"
    "1. Scan the skill list below for a skill that fits the task.\n"
    "2. If a skill's trigger or description matches, follow that skill's process.\n"
    "3. Process skills (brainstorming, debugging, planning) come before implementation skills.\n"
    "4. Announce the skill in use: \"Using [Skill Name] for this task\".\n"
    "\n### Skill Directory\n";
constexpr std::string_view kSkillFullHeader =
    "\n## Pre-Matched Active Skills\n"
    "The following skills were matched to the user's request. Follow their process directly.\n\n";
constexpr std::string_view kSkillTruncatedNote = "\n...(content truncated for token efficiency)";

struct KnownCategory {
  std::string_view name;
  std::string_view icon;
};
constexpr KnownCategory kKnownCategories[] = {
    {"workflow", "⚙️"}, {"development", "💻"},  {"research", "🔍"},      {"productivity", "📋"},
    {"tool", "🔧"},     {"knowledge", "📚"},    {"meta-learning", "🧠"}, {"project", "🏗️"},
};
constexpr std::string_view kOtherCategoryIcon = "📦";

bool skill_known_category(std::string_view category) {
  return std::ranges::any_of(kKnownCategories, [&](const KnownCategory& k) { return k.name == category; });
}

// The category with its first character in upper case ("meta-learning" -> "Meta-learning").
std::string skill_title_case(std::string_view category) {
  if (category.empty()) return {};
  const Rune first = decode_rune(category, 0);
  std::string out = to_upper(category.substr(0, first.size));
  out += category.substr(first.size);
  return out;
}

}  // namespace

Registry::Registry(const std::filesystem::path& data_dir, Clock& clock, Logger& log)
    : folder_(data_dir / kSkillFolderName), clock_(clock), log_(log) {
  (void)make_dirs(folder_, 0755);  // a folder that cannot be made shows up as an empty registry
  std::unique_lock lock(mu_);
  load();
}

std::filesystem::path Registry::file_of(std::string_view id) const {
  return folder_ / (std::string(id) + std::string(kSkillFileExtension));
}

void Registry::load() {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSkillFileExtension)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    files.push_back(it->path());
  }
  std::ranges::sort(files, [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });

  for (const auto& path : files) {
    Skill skill;
    const StateFileLoad loaded =
        load_state_file(path, "skill file", log_, clock_.now(), [&](std::string_view text) -> Status {
          auto decoded = decode_skill_file(text);
          if (!decoded) return fail(decoded.error());
          skill = std::move(*decoded);
          return ok();
        });
    if (!loaded.save_allowed) blocked_files_.insert(path.filename().string());
    if (!loaded.present || skill.id.empty()) continue;
    if (auto st = check_skill_id(skill.id); !st) {
      log_.warn("skill file skipped", {{"path", path.string()}, {"error", st.error()}});
      continue;
    }
    std::string id = skill.id;
    skills_[std::move(id)] = std::make_shared<const Skill>(std::move(skill));
  }
}

Status Registry::write_skill_file(const Skill& skill) {
  const auto path = file_of(skill.id);
  if (blocked_files_.contains(path.filename().string())) {
    return failf(Errc::kCorrupt, "write {}: an unreadable skill file stands there and could not be set aside",
                 path.string());
  }
  return write_file_atomic(path, encode_skill_file(skill), 0644);
}

Status Registry::add(Skill skill) {
  if (skill.id.empty()) return fail(std::string(kSkillErrIDRequired), Errc::kInvalidArgument);
  if (skill.name.empty()) return fail(std::string(kSkillErrNameRequired), Errc::kInvalidArgument);
  if (auto st = check_skill_id(skill.id); !st) return st;

  std::unique_lock lock(mu_);
  const Time now = clock_.now();
  if (is_zero(skill.created_at)) skill.created_at = now;
  skill.updated_at = now;
  auto record = std::make_shared<const Skill>(std::move(skill));
  skills_.insert_or_assign(record->id, record);
  return write_skill_file(*record);
}

SkillPtr Registry::get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = skills_.find(id);
  return it == skills_.end() ? nullptr : it->second;
}

std::vector<SkillPtr> Registry::get_all() const {
  std::shared_lock lock(mu_);
  std::vector<SkillPtr> out;
  out.reserve(skills_.size());
  for (const auto& [id, skill] : skills_) out.push_back(skill);
  return out;
}

std::vector<SkillPtr> Registry::get_enabled() const {
  std::shared_lock lock(mu_);
  std::vector<SkillPtr> out;
  for (const auto& [id, skill] : skills_) {
    if (skill->enabled) out.push_back(skill);
  }
  return out;
}

std::vector<SkillPtr> Registry::search(std::string_view query) const {
  const std::string q = to_lower(query);
  std::shared_lock lock(mu_);
  std::vector<SkillPtr> out;
  for (const auto& [id, skill] : skills_) {
    bool hit = contains(to_lower(skill->name), q) || contains(to_lower(skill->description), q) ||
               contains(to_lower(skill->category), q);
    hit = hit || std::ranges::any_of(skill->tags, [&](const std::string& tag) { return contains(to_lower(tag), q); });
    if (hit) out.push_back(skill);
  }
  return out;
}

Status Registry::remove(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = skills_.find(id);
  if (it == skills_.end()) return failf(Errc::kNotFound, "skill not found: {}", id);
  skills_.erase(it);
  const auto path = file_of(id);
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    return fail(file_error("remove", path, err));
  }
  return ok();
}

Status Registry::set_enabled(std::string_view id, bool enabled) {
  std::unique_lock lock(mu_);
  auto it = skills_.find(id);
  if (it == skills_.end()) return failf(Errc::kNotFound, "skill not found: {}", id);
  Skill changed = *it->second;
  changed.enabled = enabled;
  changed.updated_at = clock_.now();
  it->second = std::make_shared<const Skill>(std::move(changed));
  return write_skill_file(*it->second);
}

std::size_t Registry::count() const {
  std::shared_lock lock(mu_);
  return skills_.size();
}

std::vector<std::string> Registry::categories() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, skill] : skills_) {
    if (std::ranges::find(out, skill->category) == out.end()) out.push_back(skill->category);
  }
  return out;
}

std::string Registry::summary_brief() const {
  std::shared_lock lock(mu_);
  if (skills_.empty()) return {};
  const auto enabled = std::ranges::count_if(skills_, [](const auto& entry) { return entry.second->enabled; });
  return fmt::format(kSkillBriefFormat, enabled);
}

std::string Registry::summary() const {
  std::shared_lock lock(mu_);
  if (skills_.empty()) return {};
  // Enabled skills by category; std::map keeps the other categories in a steady order.
  std::map<std::string, std::vector<const Skill*>> by_category;
  std::size_t enabled = 0;
  for (const auto& [id, skill] : skills_) {
    if (!skill->enabled) continue;
    ++enabled;
    by_category[skill->category].push_back(skill.get());
  }
  std::string out = fmt::format(kSkillSummaryHeader, skills_.size(), enabled);
  out += kSkillSummaryGuidance;
  for (const KnownCategory& known : kKnownCategories) {
    auto it = by_category.find(std::string(known.name));
    if (it == by_category.end()) continue;
    out += fmt::format("\n**{} {}**\n", known.icon, skill_title_case(known.name));
    for (const Skill* skill : it->second) {
      out += fmt::format("- **{}** (`{}`): {}", skill->name, skill->id, skill->description);
      if (!skill->trigger.empty()) out += fmt::format(" [Trigger: {}]", skill->trigger);
      out += '\n';
    }
  }
  for (const auto& [category, list] : by_category) {
    if (skill_known_category(category)) continue;
    out += fmt::format("\n**{} {}**\n", kOtherCategoryIcon, skill_title_case(category));
    for (const Skill* skill : list) out += fmt::format("- **{}** (`{}`): {}\n", skill->name, skill->id, skill->description);
  }
  return out;
}

std::string Registry::skill_full_content(const std::vector<std::string>& ids) const {
  std::shared_lock lock(mu_);
  std::string out(kSkillFullHeader);
  for (const auto& id : ids) {
    auto it = skills_.find(id);
    if (it == skills_.end() || !it->second->enabled) continue;
    const Skill& skill = *it->second;
    out += fmt::format("### 🎯 {} (`{}`)\n", skill.name, skill.id);
    if (!skill.trigger.empty()) out += fmt::format("**Trigger:** {}\n", skill.trigger);
    out += '\n';
    if (skill.content.size() > kSkillFullContentLimit) {
      out += cut_bytes(skill.content, kSkillFullContentLimit);
      out += kSkillTruncatedNote;
    } else {
      out += skill.content;
    }
    out += "\n\n---\n\n";
  }
  return out;
}

}  // namespace zuvo::skills
