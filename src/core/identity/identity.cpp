#include "core/identity/identity.h"

#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <regex>

#include "base/files.h"
#include "base/ids.h"
#include "base/sha256.h"
#include "base/text.h"

namespace zuvo::core {

namespace {

std::string ident_render_or_raw(const std::string& tpl, const TemplateData& data) {
  auto rendered = render_template(tpl, data);
  return rendered ? std::move(*rendered) : tpl;
}

void ident_emit_list(YAML::Emitter& out, const char* key, const std::vector<std::string>& items) {
  out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
  for (const auto& item : items) out << item;
  out << YAML::EndSeq;
}

void ident_emit_persona(YAML::Emitter& out, const Persona& p) {
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << p.name;
  out << YAML::Key << "personality" << YAML::Value << p.personality;
  out << YAML::Key << "language" << YAML::Value << p.language;
  out << YAML::Key << "tone" << YAML::Value << p.tone;
  ident_emit_list(out, "traits", p.traits);
  out << YAML::Key << "system_prompt" << YAML::Value << p.system_prompt;
  out << YAML::Key << "greeting" << YAML::Value << p.greeting;
  if (!p.long_goal.empty()) out << YAML::Key << "long_goal" << YAML::Value << p.long_goal;
  if (!p.relationships.empty()) {
    out << YAML::Key << "relationships" << YAML::Value << YAML::BeginMap;
    for (const auto& [k, v] : p.relationships) out << YAML::Key << k << YAML::Value << v;
    out << YAML::EndMap;
  }
  if (!p.core_values.empty()) ident_emit_list(out, "core_values", p.core_values);
  out << YAML::EndMap;
}

constexpr const char* kSavedOnPageKey = "persona_saved_on_page";
// persona_source_hash() of the persona file's content as a start last read it: a page save while
// the file is away or empty ties the page's persona to it, so that the file's return is no change.
constexpr const char* kPersonaFileReadKey = "persona_file_read";
// The hash of the persona mapping as this program last wrote it: a stored persona that no longer
// matches it was edited by hand since.
constexpr const char* kPersonaHashKey = "persona_hash";

// The hash of a stored persona, its name left out (the identity's name is kept at the top level and
// a rename or a restore may set the persona's to it).
std::string stored_persona_hash(Persona p) {
  p.name.clear();
  YAML::Emitter out;
  ident_emit_persona(out, p);
  return sha256_hex(out.c_str());
}

struct IdentStored {
  std::string zuvo_id;
  std::string name;
  Time created_at{};
  std::optional<Persona> persona;
  std::optional<Identity::PersonaFileSeen> saved_on_page;
  std::optional<std::string> persona_hash;
  std::string persona_file_read;

  // Whether the owner edited the stored persona by hand since this program last wrote it (a file of
  // an earlier version, with no hash, cannot tell).
  bool persona_edited_by_hand() const {
    return persona && persona_hash && *persona_hash != stored_persona_hash(*persona);
  }
};

// A time as YAML writes one: RFC 3339, or a YAML timestamp such as "2024-01-02" (midnight UTC),
// "2024-01-02 10:00:00" (UTC when no zone is given) or "2024-1-2t10:00:00.5 +8".
Result<Time> parse_yaml_time(const std::string& text) {
  if (auto t = parse_rfc3339(text)) return t;
  static const std::regex kDate(R"(^(\d{4})-(\d{1,2})-(\d{1,2})$)");
  static const std::regex kDateTime(
      R"(^(\d{4})-(\d{1,2})-(\d{1,2})(?:[Tt]|[ \t]+)(\d{1,2}):(\d{2}):(\d{2})(\.\d+)?[ \t]*(Z|[+-]\d{1,2}(?::\d{2})?)?$)");
  auto two = [](const std::ssub_match& m) { return m.length() == 1 ? "0" + m.str() : m.str(); };
  std::smatch m;
  std::string rfc;
  if (std::regex_match(text, m, kDate)) {
    rfc = fmt::format("{}-{}-{}T00:00:00Z", m[1].str(), two(m[2]), two(m[3]));
  } else if (std::regex_match(text, m, kDateTime)) {
    std::string zone = m[8].matched ? m[8].str() : "Z";
    if (zone != "Z") {
      const std::size_t colon = zone.find(':');
      std::string hours = zone.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
      if (hours.size() == 1) hours = "0" + hours;
      zone = zone.substr(0, 1) + hours + (colon == std::string::npos ? ":00" : zone.substr(colon));
    }
    rfc = fmt::format("{}-{}-{}T{}:{}:{}{}{}", m[1].str(), two(m[2]), two(m[3]), two(m[4]), m[5].str(), m[6].str(),
                      m[7].str(), zone);
  } else {
    return parse_rfc3339(text);  // its error names what is wrong
  }
  return parse_rfc3339(rfc);
}

Result<IdentStored> ident_parse_yaml(const std::string& text) {
  try {
    const YAML::Node root = YAML::Load(text);
    IdentStored out;
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return fail("expected a mapping at the top level");
    auto text_of = [&](const char* key, std::string& dst) -> Status {
      const YAML::Node n = root[key];
      if (!n || n.IsNull()) return ok();
      if (!n.IsScalar()) return failf(Errc::kCorrupt, "{}: expected a text", key);
      dst = n.as<std::string>();
      return ok();
    };
    if (auto st = text_of("zuvo_id", out.zuvo_id); !st) return fail(st.error());
    if (auto st = text_of("name", out.name); !st) return fail(st.error());
    std::string created;
    if (auto st = text_of("created_at", created); !st) return fail(st.error());
    if (!created.empty()) {
      auto t = parse_yaml_time(created);
      if (!t) return wrap("created_at", t.error());
      out.created_at = *t;
    }
    // The stored persona is in force only after a page save, but it must always be well-formed.
    if (const YAML::Node p = root["persona"]; p && !p.IsNull()) {
      YAML::Emitter e;
      e << p;
      auto persona = parse_persona(e.c_str());
      if (!persona) return fail(persona.error());
      out.persona = std::move(*persona);
    }
    if (const YAML::Node seen = root[kSavedOnPageKey]; seen && !seen.IsNull()) {
      if (!seen.IsMap()) return failf(Errc::kCorrupt, "{}: expected a mapping", kSavedOnPageKey);
      Identity::PersonaFileSeen file;
      for (auto [key, dst] : {std::pair{"persona_file", &file.path}, std::pair{"stamp", &file.stamp},
                              std::pair{"hash", &file.hash}}) {
        const YAML::Node n = seen[key];
        if (n && !n.IsNull() && !n.IsScalar()) return failf(Errc::kCorrupt, "{}.{}: expected a text", kSavedOnPageKey, key);
        if (n && n.IsScalar()) *dst = n.as<std::string>();
      }
      out.saved_on_page = std::move(file);
    }
    if (const YAML::Node h = root[kPersonaHashKey]; h && h.IsScalar()) out.persona_hash = h.as<std::string>();
    if (const YAML::Node r = root[kPersonaFileReadKey]; r && r.IsScalar()) out.persona_file_read = r.as<std::string>();
    return out;
  } catch (const std::exception& e) {
    return failf(Errc::kCorrupt, "yaml: {}", e.what());
  }
}

// A stored identity the agent may run under. A file without an id is as broken as an unparsable
// one: the agent must not run nameless.
Result<IdentStored> ident_parse_loadable(const std::string& text) {
  auto stored = ident_parse_yaml(text);
  if (!stored) return wrap("parse identity", stored.error().with_code(Errc::kCorrupt));
  if (trim_space(stored->zuvo_id).empty()) return fail("parse identity: zuvo_id is missing", Errc::kCorrupt);
  return stored;
}

// The file's text: zuvo_id, name, created_at, persona, persona_hash, persona_file_read once a persona
// file was read, and persona_saved_on_page when the page's persona is in force, in this order.
std::string identity_yaml(const IdentStored& stored) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "zuvo_id" << YAML::Value << stored.zuvo_id;
  out << YAML::Key << "name" << YAML::Value << stored.name;
  out << YAML::Key << "created_at" << YAML::Value << format_rfc3339_nano(stored.created_at);
  const Persona persona = stored.persona.value_or(Persona{});
  out << YAML::Key << "persona" << YAML::Value;
  ident_emit_persona(out, persona);
  out << YAML::Key << kPersonaHashKey << YAML::Value << stored_persona_hash(persona);
  if (!stored.persona_file_read.empty()) {
    out << YAML::Key << kPersonaFileReadKey << YAML::Value << stored.persona_file_read;
  }
  if (const auto& seen = stored.saved_on_page) {
    out << YAML::Key << kSavedOnPageKey << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "persona_file" << YAML::Value << seen->path;
    if (!seen->stamp.empty()) out << YAML::Key << "stamp" << YAML::Value << seen->stamp;
    if (!seen->hash.empty()) out << YAML::Key << "hash" << YAML::Value << seen->hash;
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace

Identity::Identity(std::string zuvo_id, std::string name, Time created_at, Persona persona, std::string persona_file)
    : zuvo_id_(std::move(zuvo_id)),
      created_at_(created_at),
      name_(std::move(name)),
      persona_(std::move(persona)),
      persona_file_(std::move(persona_file)) {}

std::string Identity::name() const {
  std::shared_lock lock(mu_);
  return name_;
}

Persona Identity::persona() const {
  std::shared_lock lock(mu_);
  return persona_;
}

void Identity::set_name(std::string name) {
  std::unique_lock lock(mu_);
  persona_.name = name;
  name_ = std::move(name);
}

Identity::PersonaFileSeen Identity::persona_file_seen_now() const {
  PersonaFileSeen seen{.path = persona_file_, .stamp = {}, .hash = persona_source_hash(persona_file_)};
  // A file away at the save is not taken for a new one when it comes back.
  if (persona_unreadable(seen.hash) && !last_read_hash_.empty() && !persona_unreadable(last_read_hash_)) {
    seen.hash = last_read_hash_;
  }
  return seen;
}

void Identity::set_system_prompt(std::string system_prompt) {
  // Taken before the lock: a read may be slow and readers must not wait on it.
  PersonaFileSeen seen = persona_file_seen_now();
  std::unique_lock lock(mu_);
  if (persona_.system_prompt == system_prompt) return;
  persona_.system_prompt = std::move(system_prompt);
  saved_on_page_ = std::move(seen);
}

bool Identity::page_persona_in_force() const {
  std::shared_lock lock(mu_);
  return saved_on_page_.has_value();
}

std::string Identity::system_prompt_full(const PromptData& data) const {
  std::string tpl;
  {
    std::shared_lock lock(mu_);
    tpl = persona_.system_prompt;
  }
  return ident_render_or_raw(tpl, prompt_template_data(data));
}

std::string Identity::system_prompt(int64_t tier, const std::string& tier_name,
                                    const std::vector<std::string>& capabilities) const {
  PromptData data;
  std::string tpl;
  {
    std::shared_lock lock(mu_);
    tpl = persona_.system_prompt;
    data.name = name_;
    data.personality = persona_.personality;
  }
  data.tier = tier;
  data.tier_name = tier_name;
  data.capabilities = join(capabilities, ", ");
  return ident_render_or_raw(tpl, prompt_template_data(data));
}

std::string Identity::greeting_message() const {
  TemplateData data;
  data.kind = TemplateData::Kind::kMapping;
  std::string tpl;
  {
    std::shared_lock lock(mu_);
    tpl = persona_.greeting;
    data.fields.push_back({"Name", name_});
  }
  return ident_render_or_raw(tpl, data);
}

std::string Identity::to_yaml() const {
  std::shared_lock lock(mu_);
  return identity_yaml(IdentStored{.zuvo_id = zuvo_id_,
                                   .name = name_,
                                   .created_at = created_at_,
                                   .persona = persona_,
                                   .saved_on_page = saved_on_page_,
                                   .persona_hash = {},
                                   .persona_file_read = persona_file_read_});
}

Status Identity::save_profile_change(const std::filesystem::path& path, const std::optional<std::string>& name,
                                     const std::optional<std::string>& system_prompt) {
  std::lock_guard save_lock(save_mu_);
  std::optional<PersonaFileSeen> seen;
  if (system_prompt) seen = persona_file_seen_now();
  IdentStored out;
  {
    std::shared_lock lock(mu_);
    out = IdentStored{.zuvo_id = zuvo_id_, .name = name_, .created_at = created_at_, .persona = persona_,
                      .saved_on_page = saved_on_page_, .persona_hash = {}, .persona_file_read = persona_file_read_};
  }
  auto text = read_state_file(path);
  if (!text) return wrap("read identity", text.error());
  if (text->has_value()) {
    auto stored = ident_parse_loadable(**text);
    if (!stored) return fail(stored.error());
    // The persona the file holds is the one in force after a page save or an edit of it by hand
    // (what the owner wrote there stays); otherwise a changed prompt makes the persona running now
    // the page's.
    const bool brings_file_persona = stored->persona_edited_by_hand();
    if (stored->persona && (stored->saved_on_page || !system_prompt || brings_file_persona)) {
      out.persona = std::move(stored->persona);
    }
    out.zuvo_id = std::move(stored->zuvo_id);
    out.name = std::move(stored->name);
    out.created_at = stored->created_at;
    out.saved_on_page = std::move(stored->saved_on_page);
    // The hand-edited persona is the owner's from now on, as a page save's is.
    if (brings_file_persona && !out.saved_on_page) {
      if (!seen) seen = persona_file_seen_now();
      out.saved_on_page = seen;
    }
  }
  if (name) {
    out.name = *name;
    out.persona->name = *name;
  }
  if (system_prompt) {
    out.persona->system_prompt = *system_prompt;
    out.saved_on_page = seen;
  }
  if (Status st = write_file_atomic(path, identity_yaml(out), 0640); !st) return st;
  // In force once written: a save that failed changes nothing, and its retry writes again.
  std::unique_lock lock(mu_);
  if (name) {
    persona_.name = *name;
    name_ = *name;
  }
  if (system_prompt) {
    persona_.system_prompt = *system_prompt;
    saved_on_page_ = std::move(seen);
  }
  return ok();
}

Status save_identity(const Identity& identity, const std::filesystem::path& path) {
  std::lock_guard lock(identity.save_mu_);
  return write_file_atomic(path, identity.to_yaml(), 0640);
}

Result<std::unique_ptr<Identity>> load_identity(const std::filesystem::path& data_dir, const std::string& persona_path,
                                                Clock& clock) {
  const std::filesystem::path file = data_dir / kIdentityFileName;
  auto text = read_state_file(file);
  if (!text) return wrap("read identity", text.error());
  std::optional<IdentStored> stored;
  if (text->has_value()) {
    auto loaded = ident_parse_loadable(**text);
    if (!loaded) return fail(loaded.error());
    stored = std::move(*loaded);
  }
  // The page's persona while the persona file still holds what its save saw (the same content under
  // another path too), or since a restore put it back.
  const std::string source_hash = persona_source_hash(persona_path);
  const bool file_missing = persona_unreadable(source_hash);
  // A stored persona edited by hand is what the owner chose last, as a page save is: in force, and
  // recorded with the persona file as it is now.
  const bool edited_by_hand = stored && stored->persona_edited_by_hand();
  bool page_persona = edited_by_hand;
  if (!page_persona && stored && stored->persona && stored->saved_on_page) {
    const Identity::PersonaFileSeen& seen = *stored->saved_on_page;
    if (seen.hash == kRestoredPersona || file_missing ||
        (seen.hash == kUnreadablePersona && seen.path == persona_path)) {
      // A file that cannot be read is no change of it: it may be back at the next start. A save
      // while the file was there but could not be read cannot tell its return from a change: the
      // page's persona stays, tied from now on to the content the file has. (A file written where
      // there was none is a change.)
      page_persona = true;
    } else if (!seen.hash.empty()) {
      page_persona = seen.hash == source_hash;
    } else {  // a record of an earlier version
      page_persona = seen.path == persona_path && seen.stamp == persona_file_stamp(persona_path);
    }
  }
  const Identity::PersonaFileSeen now_seen =
      page_persona && file_missing && stored->saved_on_page
          ? *stored->saved_on_page
          : Identity::PersonaFileSeen{.path = persona_path, .stamp = {}, .hash = source_hash};
  Persona persona;
  if (page_persona) {
    persona = *stored->persona;
  } else {
    auto from_file = load_persona(persona_path);
    if (!from_file) return wrap("load persona", from_file.error());
    persona = std::move(*from_file);
  }
  // The file keeps a record only while the page's persona is in force, in today's form, and shows
  // the persona in force: a backup made from now on carries what is true, and a hand edit starts
  // from it. A hand edit is recorded; a file of an earlier version gets the hash that tells the next.
  const bool shows_other_persona = !page_persona && stored && stored->persona &&
                                   stored_persona_hash(*stored->persona) != stored_persona_hash(persona);
  // The content of the persona file this start read, or, when it read none, the one a start read
  // before (a file away or empty is no new content).
  const bool read_content = !file_missing && !persona_path.empty();
  const std::string file_read = read_content ? source_hash : stored ? stored->persona_file_read : std::string();
  const bool record_changed =
      stored && (edited_by_hand || shows_other_persona || (stored->persona && !stored->persona_hash) ||
                 stored->persona_file_read != file_read ||
                 (stored->saved_on_page && (!page_persona || *stored->saved_on_page != now_seen)));
  if (!stored) {
    // First start (an empty file holds no identity either).
    std::string name = persona.name;
    auto identity = std::make_unique<Identity>(new_uuid(), std::move(name), clock.now(), std::move(persona), persona_path);
    identity->persona_file_missing_ = file_missing;
    identity->last_read_hash_ = source_hash;
    identity->persona_file_read_ = file_read;
    if (auto st = save_identity(*identity, file); !st) return wrap("save identity", st.error());
    return identity;
  }
  std::string name = stored->name.empty() ? persona.name : stored->name;
  auto identity = std::make_unique<Identity>(std::move(stored->zuvo_id), std::move(name), stored->created_at,
                                             std::move(persona), persona_path);
  if (page_persona) identity->saved_on_page_ = now_seen;
  identity->persona_file_missing_ = file_missing;
  // A page save while the file cannot be read ties the page's persona to the content the file was
  // last read with, by this start or an earlier one.
  identity->last_read_hash_ = file_missing && page_persona ? now_seen.hash
                              : file_missing && !file_read.empty() ? file_read
                                                                   : source_hash;
  identity->persona_file_read_ = file_read;
  if (record_changed) {
    if (auto st = save_identity(*identity, file); !st) return wrap("save identity", st.error());
  }
  return identity;
}

Status check_identity_text(const std::string& text) {
  if (auto stored = ident_parse_loadable(text); !stored) return fail(stored.error());
  return ok();
}

Result<std::string> restored_identity_text(const std::optional<std::string>& current,
                                           const std::optional<std::string>& restored, const std::string& name) {
  const std::optional<std::string>& base = restored ? restored : current;
  if (!base) return std::string();
  if (auto st = check_identity_text(*base); !st) return fail(st.error());
  try {
    YAML::Node root = YAML::Load(*base);
    if (restored && current && check_identity_text(*current)) {
      // The agent keeps its own id: the backup brings back what the owner changed.
      const YAML::Node live = YAML::Load(*current);
      root["zuvo_id"] = live["zuvo_id"];
      if (live["created_at"]) root["created_at"] = live["created_at"];
    }
    if (restored) {
      // The backup's page persona is what the owner chose last: kept whatever the persona file
      // holds at the next start (the backup may come from another folder, the file edited since).
      if (YAML::Node seen = root[kSavedOnPageKey]; seen && seen.IsMap()) {
        seen.remove("stamp");
        seen["hash"] = std::string(kRestoredPersona);
      }
    }
    if (!restored && !name.empty()) {
      root["name"] = name;
      if (root["persona"] && root["persona"].IsMap()) root["persona"]["name"] = name;
    }
    YAML::Emitter out;
    out << root;
    std::string text = out.c_str();
    text += '\n';
    if (auto st = check_identity_text(text); !st) return fail(st.error());
    return text;
  } catch (const std::exception& e) {
    return failf(Errc::kCorrupt, "parse identity: yaml: {}", e.what());
  }
}

std::string stored_identity_name(const std::filesystem::path& data_dir) {
  auto text = read_state_file(data_dir / kIdentityFileName);
  if (!text || !text->has_value()) return {};
  auto stored = ident_parse_loadable(**text);
  return stored ? std::string(trim_space(stored->name)) : std::string();
}

std::string persona_source_hash(const std::string& path) {
  if (path.empty()) return "built-in";
  auto text = read_file(path);
  if (!text && !text.error().is(Errc::kNotFound)) return std::string(kUnreadablePersona);
  // An empty file holds no persona, as none.
  if (!text || trim_space(*text).empty()) return std::string(kMissingPersona);
  return sha256_hex(*text);
}

std::string persona_file_stamp(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{}.{:09}/{}/{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino);
}

}  // namespace zuvo::core
