// The skill registry: every skill of the agent in memory, keyed by id, each kept as its own JSON
// file "<id>.json" in the `skills` folder of the data folder.
//
// A plain store: it starts no task or timer. Thread-safety: one reader-writer lock guards the map.
// Reads (get, lists, search, categories, the prompt texts and match_skills) share it; add, remove
// and set_enabled hold it exclusively through the writing or deleting of the file, so two writes
// of one file never overlap. Records are handed out as immutable snapshots: a change puts a new
// record into the map and never touches one that a caller still holds.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/secret_masker.h"
#include "base/record_files.h"
#include "skills/skill.h"

namespace zuvo::skills {

using SkillPtr = std::shared_ptr<const Skill>;

inline constexpr std::string_view kSkillFolderName = "skills";
// Contents longer than this are cut in the pre-matched skill block.
inline constexpr std::size_t kSkillFullContentLimit = 2000;

class Registry {
 public:
  // Opens `data_dir`/skills (created with mode 0755 when missing; a failure to create it is
  // ignored) and loads every "*.json" file in it in file-name order, under the id each file holds;
  // a later file with the same id wins. Folders, hidden files, other names (the ".json" is
  // case-sensitive), blank files, files without an id and files whose id is not a plain file name
  // are passed over. A file that cannot be read or parsed is set aside with a warning (never
  // overwritten by a later save).
  Registry(const std::filesystem::path& data_dir, const Env& env);

  // Stores a new skill or replaces the one with the same id, stamps created_at (when unset) and
  // updated_at with one reading of the clock, and writes the file atomically. Fails, storing
  // nothing, for an empty id or name or an id that is not a plain file name. A failed write is the
  // result, but the map keeps the new record.
  Status add(Skill skill);
  // The skill with exactly this id, or null.
  SkillPtr get(std::string_view id) const;
  // Every skill, ordered by id.
  std::vector<SkillPtr> skills() const;
  // The enabled skills, ordered by id.
  std::vector<SkillPtr> enabled_skills() const;
  // Skills whose lower-cased name, description, category or one of whose tags contains the
  // lower-cased query; every skill for the empty query. Each once, ordered by id.
  std::vector<SkillPtr> search(std::string_view query) const;
  // Removes the skill and deletes its file. "skill not found: <id>" for an unknown id; otherwise
  // the deletion's error (the skill has left the map even then).
  Status remove(std::string_view id);
  // Switches a skill on or off, stamps updated_at and rewrites its file.
  Status set_enabled(std::string_view id, bool enabled);
  std::size_t count() const;
  // The distinct categories in first-seen order (skills by id), the empty one included when some
  // skill has none.
  std::vector<std::string> categories() const;
  // The skill directory for a prompt: guidance, then the enabled skills grouped by category.
  // Empty when there are no skills.
  std::string summary() const;
  // The one-line hint for the persona prompt with the number of enabled skills; empty when there
  // are no skills.
  std::string summary_brief() const;
  // The pre-matched skill block for the system prompt: two header texts, then for each id that
  // names an enabled skill, in the given order, its heading, trigger and content (cut after
  // kSkillFullContentLimit bytes). With `masker`, the secrets it knows are hidden in each text
  // before it is cut, so no part of one survives a cut unrecognised.
  std::string skill_full_content(const std::vector<std::string>& ids, const SecretMasker* masker = nullptr) const;
  // The skills that fit `query` best, best first, at most `limit` (3 when limit <= 0); empty when
  // none scores. See matching.h for the scoring.
  std::vector<SkillPtr> match_skills(std::string_view query, int limit) const;

  const std::filesystem::path& folder() const { return files_.dir(); }

 private:
  // REQUIRES: mu_ held exclusively.
  void load();
  Status write_skill_file(const Skill& skill);

  Clock& clock_;
  Logger& log_;
  FileSystem& fs_;
  RecordFiles files_;  // written under mu_ held exclusively
  mutable std::shared_mutex mu_;
  std::map<std::string, SkillPtr, std::less<>> skills_;  // guarded by mu_
  // Records (file names less ".json") of unusable files that could not be set aside: never
  // overwritten. Guarded by mu_.
  std::set<std::string, std::less<>> blocked_files_;
};

}  // namespace zuvo::skills
