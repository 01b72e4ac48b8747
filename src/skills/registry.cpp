/*
 * Keeps skills in a map in memory and mirrors each change to one file per skill. The constructor
 * fills the map from the folder through load; after that, lookups and prompt texts come from the
 * map alone. A change goes to the map first and then to disk, under one exclusive lock, so a
 * failed write or deletion is reported while the map already shows the new state. load also notes
 * which record names still have an unusable file in place, and write_skill_file refuses those
 * names.
 */
#include "skills/registry.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "base/unicode_text.h"

namespace zuvo::skills {

namespace {

constexpr std::string_view kSkillFileExtension = ".json";
constexpr std::string_view kSkillErrIDRequired = "skill ID is required";
constexpr std::string_view kSkillErrNameRequired = "skill name is required";
// Passed to fmt::format, so {} is the slot for the enabled count, and a literal brace added to
// this text would have to be doubled.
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
// The order here is the order of the category sections in summary(). Names are compared byte for
// byte, so "Workflow" does not match "workflow" and is listed among the other categories.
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
  // Takes a whole character rather than one byte, so a category that starts with a multi-byte
  // UTF-8 letter is not split.
  const Rune first = decode_rune(category, 0);
  std::string out = to_upper(category.substr(0, first.size));
  out += category.substr(first.size);
  return out;
}

}  // namespace

Registry::Registry(const std::filesystem::path& data_dir, const Env& env)
    : clock_(env.clock),
      log_(env.log),
      fs_(env.fs),
      files_(RecordFilesOptions{.dir = data_dir / kSkillFolderName,
                                .what = "skill file",
                                .suffix = std::string(kSkillFileExtension),
                                .mode = 0644,
                                .dir_mode = 0755},
             env) {
  (void)fs_.make_dirs(files_.dir(), 0755);  // a folder that cannot be made shows up as an empty registry
  std::unique_lock lock(mu_);
  load();
}

void Registry::load() {
  // The status returned for a file decides its fate: ok() leaves it where it is, whether or not a
  // skill came out of it, while a failure marks it as unusable and has it set aside.
  const RecordFilesLoad loaded = files_.load([&](std::string_view name, std::string_view text) -> Status {
    if (trim_space(text).empty()) return ok();  // a blank file holds no skill
    auto decoded = decode_skill_file(text);
    if (!decoded) return fail(decoded.error());
    Skill skill = std::move(*decoded);
    // A file holding null, or an object without an id, decodes to a skill with an empty id and is
    // skipped without a warning.
    if (skill.id.empty()) return ok();
    // The id comes from the file's contents, not from its name, and it names the file on the next
    // save, so it gets the same check as in add().
    if (auto st = check_skill_id(skill.id); !st) {
      log_.warn("skill file skipped", {{"path", (files_.dir() / (std::string(name) + std::string(kSkillFileExtension))).string()},
                                       {"error", st.error()}});
      return ok();
    }
    // Copied before the move below: the right side of an assignment is evaluated first, so
    // skill.id would already be moved from when the key was read.
    std::string id = skill.id;
    skills_[std::move(id)] = std::make_shared<const Skill>(std::move(skill));
    return ok();
  });
  blocked_files_.insert(loaded.kept_records.begin(), loaded.kept_records.end());
}

Status Registry::write_skill_file(const Skill& skill) {
  // Nothing here takes a name out of this set, so such a skill can be added and changed in the map
  // while each save of it fails, until a new registry is built.
  if (blocked_files_.contains(skill.id)) {
    auto path = files_.path_of(skill.id);
    return failf(Errc::kCorrupt, "write {}: an unreadable skill file stands there and could not be set aside",
                 path ? path->string() : skill.id);
  }
  return files_.write(skill.id, encode_skill_file(skill));
}

Status Registry::add(Skill skill) {
  // These checks need only the argument, so they run before the lock is taken.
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
  // The shared pointer is copied under the lock, so the caller's record stays alive after a later
  // remove() or replacement.
  return it == skills_.end() ? nullptr : it->second;
}

std::vector<SkillPtr> Registry::skills() const {
  std::shared_lock lock(mu_);
  std::vector<SkillPtr> out;
  out.reserve(skills_.size());
  for (const auto& [id, skill] : skills_) out.push_back(skill);
  return out;
}

std::vector<SkillPtr> Registry::enabled_skills() const {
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
  // Unlike RecordFiles::remove, a file that is already gone is reported.
  auto path = files_.path_of(id);
  if (!path) return fail(path.error());
  return fs_.remove(*path);
}

Status Registry::set_enabled(std::string_view id, bool enabled) {
  std::unique_lock lock(mu_);
  auto it = skills_.find(id);
  if (it == skills_.end()) return failf(Errc::kNotFound, "skill not found: {}", id);
  // Records are const and may be held by callers, so the switch is made on a copy that then takes
  // the old record's place. Setting the value a skill already has still stamps a new time and
  // rewrites the file.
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
    // The linear search keeps first-seen order without a second container: skills a, b and c in
    // categories tool, project and tool give tool, project.
    if (std::ranges::find(out, skill->category) == out.end()) out.push_back(skill->category);
  }
  return out;
}

std::string Registry::summary_brief() const {
  std::shared_lock lock(mu_);
  if (skills_.empty()) return {};
  // Can be zero: a registry with only disabled skills still gives the hint.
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
    // Plain pointers are enough because the lock is held until the text is built, so no record can
    // leave the map meanwhile. Skills stay in id order within a category.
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
    // Already printed by the loop above; without this skip a known category would appear twice.
    if (skill_known_category(category)) continue;
    out += fmt::format("\n**{} {}**\n", kOtherCategoryIcon, skill_title_case(category));
    for (const Skill* skill : list) out += fmt::format("- **{}** (`{}`): {}\n", skill->name, skill->id, skill->description);
  }
  return out;
}

std::string Registry::skill_full_content(const std::vector<std::string>& ids, const SecretMasker* masker) const {
  auto hidden = [masker](const std::string& text) { return masker != nullptr ? masker->masked(text) : text; };
  std::shared_lock lock(mu_);
  std::string out(kSkillFullHeader);
  for (const auto& id : ids) {
    auto it = skills_.find(id);
    // Unknown and disabled ids are skipped silently, and an id given twice is printed twice.
    if (it == skills_.end() || !it->second->enabled) continue;
    const Skill& skill = *it->second;
    out += fmt::format("### 🎯 {} (`{}`)\n", hidden(skill.name), skill.id);
    if (!skill.trigger.empty()) out += fmt::format("**Trigger:** {}\n", hidden(skill.trigger));
    out += '\n';
    const std::string content = hidden(skill.content);
    // The limit counts bytes of the masked text. Content of exactly 2000 bytes goes out whole;
    // 2001 bytes are cut, and the note comes on top of the limit.
    if (content.size() > kSkillFullContentLimit) {
      out += cut_bytes(content, kSkillFullContentLimit);
      out += kSkillTruncatedNote;
    } else {
      out += content;
    }
    out += "\n\n---\n\n";
  }
  return out;
}

}  // namespace zuvo::skills
