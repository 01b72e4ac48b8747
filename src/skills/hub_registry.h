// HubRegistry: the owner's list of skill hubs — GitHub repositories holding SKILL.md files, or a
// skill-hub service — kept in `skill_hubs.json` in the data folder, seeded the first time. It only
// stores the list; it fetches nothing.
//
// The file is written atomically after every change. A file that cannot be read or parsed is set
// aside ("<name>.corrupt-<time>") with a warning and never overwritten; the list then holds only
// what is added afterwards.
//
// Thread-safety: one reader-writer lock (mu_) guards the list; add and remove hold it exclusively
// (the write happens after it is released, through the writer's own save lock); lookups share
// it and hand out copies.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/env.h"
#include "base/state_file_writer.h"

namespace zuvo::skills {

inline constexpr std::string_view kHubFile = "skill_hubs.json";
// The file may hold hub addresses with passwords: the owner's only, also when it was found wider.
inline constexpr mode_t kHubFileMode = 0600;
inline constexpr std::string_view kHubTypeGitHub = "github";
inline constexpr std::string_view kHubTypeTovalux = "tovalux";

// JSON keys in declared order.
struct SkillHub {
  std::string id{};
  std::string name{};
  std::string url{};  // "owner/repo" for a GitHub hub; the service's base address otherwise
  std::string icon{};
  std::string description{};
  Time added_at{};
  std::string source{};  // "seed", "manual" (default), or what the adding caller names
  std::string type{};    // "github" or "tovalux"

  bool operator==(const SkillHub&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SkillHub& hub);

// The repository part of a GitHub address: trimmed, one trailing "/" and a trailing ".git"
// dropped, then the web host prefix (https, http or bare) dropped. Other text stays as it is.
std::string normalize_repo_url(std::string_view url);
// "/" replaced by "-", lower-cased: "Foo/Bar" gives "foo-bar".
std::string derive_hub_id(std::string_view normalized_url);

class HubRegistry {
 public:
  // `tovalux_url`: the skill-hub service's base address for the first seed (empty: not configured).
  HubRegistry(const std::filesystem::path& data_dir, std::string tovalux_url, const Env& env);
  HubRegistry(const HubRegistry&) = delete;
  HubRegistry& operator=(const HubRegistry&) = delete;

  // Reads the file, or writes the four seeds when there is none. "read hub registry: ..." or
  // "parse hub registry: ..." for an unusable file (set aside; the list stays empty).
  Status load();
  std::vector<SkillHub> list() const;
  std::optional<SkillHub> get(std::string_view id) const;
  // add() and remove() change the list over the file as it is now: a hub the owner removed, added
  // or changed there by hand since the registry read it stays so ("read hub registry: ..." or
  // "parse hub registry: ..." for a file that cannot be read now: nothing changes).
  // Normalises the address, refuses one already listed ("hub with URL %q already exists (id=%s)"),
  // derives the id and fills the defaults, appends and writes. The id, the default name and the
  // error show the address with its password masked.
  Status add(SkillHub hub);
  // "hub %q not found" for an id that is not listed.
  Status remove(std::string_view id);
  std::size_t count() const;
  // Writes the list now (every change already does): after a failed write, the list kept in
  // memory goes to the file. REQUIRES: mu_ not held.
  Status save();

 private:
  // Takes the file's list as it is now (a missing file holds none) when every change reached it.
  // REQUIRES: mu_ held alone.
  Status reread_unchanged_file();

  Clock& clock_;
  Logger& log_;
  const std::string tovalux_url_;
  mutable std::shared_mutex mu_;
  std::vector<SkillHub> hubs_;  // guarded by mu_; in the order added
  StateFileWriter file_;
};

}  // namespace zuvo::skills
