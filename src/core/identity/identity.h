// The agent's lasting identity (a random id that never changes, a name, a creation time) and the
// persona in force, kept in `identity.yaml` in the data folder (mode 0640).
//
// The persona comes from the persona file (or the built-in one) unless the owner saved a system
// prompt on the profile page since: the file then records the persona file as it was at that save
// (`persona_saved_on_page`), and the start keeps the saved persona while the persona file is still
// the one the save saw. Whichever the owner changed last, the page or the persona file, is in force.
// An edit by hand of the persona `identity.yaml` holds (its personality, tone, traits...) counts as
// a page save: the file records the hash of the persona it last wrote, and a stored persona that no
// longer matches it is in force from the next start or page save, and kept by every page save.
// A persona file that cannot be read at a start (moved away for a while, a relative path read from
// another folder, no permission, empty) changes nothing: the page's persona and its record stay;
// without one the built-in persona is used. A page save while it cannot be read ties the page's
// persona to the content the file was last read with (by this start or an earlier one, which the
// file records), so that the same file's return is no change.
//
// Thread-safety: every method may be called from any thread. Message workers render prompts while
// the web console changes the name and the prompt text; a reader-writer lock guards the mutable
// fields, and each rendering works on a copy of the template taken under it. Saves are serialised,
// so two saves never write an older state over a newer one.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/identity/prompt_data.h"
#include "core/identity/persona.h"

namespace zuvo::core {

inline constexpr std::string_view kIdentityFileName = "identity.yaml";

class Identity {
 public:
  // `persona_file` is the persona file the start read (zuvo.persona_file; empty: the built-in
  // persona), which a page save records as it finds it.
  Identity(std::string zuvo_id, std::string name, Time created_at, Persona persona, std::string persona_file = {});
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const std::string& zuvo_id() const { return zuvo_id_; }  // immutable
  Time created_at() const { return created_at_; }          // immutable
  std::string name() const;
  Persona persona() const;

  // The web console's profile changes (the name is the persona's name too); the caller writes the
  // file with save_identity. A changed system prompt is the owner's persona from now on, until the
  // persona file changes.
  void set_name(std::string name);
  void set_system_prompt(std::string system_prompt);
  // The profile page's save: the name and the system prompt given (nullopt: left as they are)
  // written over the file at `path` as it is now, so that what the owner wrote there by hand since
  // the start stays in every field the save leaves (the name, the id and creation time, and the
  // persona after an earlier page save or an edit of it by hand), then set in memory (a persona
  // edited by hand is in force from the next start, as after a page save). A missing file gets the
  // whole identity. Errors, which change nothing: "read identity: ...", "parse identity: ..." (the file is
  // left as it is), or the write's.
  Status save_profile_change(const std::filesystem::path& path, const std::optional<std::string>& name,
                             const std::optional<std::string>& system_prompt);

  // The persona's system-prompt template rendered over `data`; the template text itself when it
  // does not render.
  std::string system_prompt_full(const PromptData& data) const;
  // The same over a record holding only the name, tier, tier name, capabilities (joined with ", ")
  // and personality.
  std::string system_prompt(int64_t tier, const std::string& tier_name,
                            const std::vector<std::string>& capabilities) const;
  // The greeting template rendered over a mapping holding only Name; the greeting text itself when
  // it does not render.
  std::string greeting_message() const;

  // Whether the start found no persona file to read at the path it was given (an empty path names
  // none), and whether the persona saved on the page is in force.
  bool persona_file_missing() const { return persona_file_missing_; }
  bool page_persona_in_force() const;

  // The YAML text of the file: zuvo_id, name, created_at, persona, persona_hash,
  // persona_file_read once a persona file was read, and persona_saved_on_page when the page's
  // persona is in force, in this order.
  std::string to_yaml() const;

  // What a page save found of the persona file: its path and persona_source_hash() (files of
  // earlier versions recorded persona_file_stamp() instead; a restore records kRestoredPersona).
  struct PersonaFileSeen {
    std::string path;
    std::string stamp;
    std::string hash;
    bool operator==(const PersonaFileSeen&) const = default;
  };

 private:
  friend Status save_identity(const Identity& identity, const std::filesystem::path& path);
  // What a page save records of the persona file now: a file that cannot be read is recorded with
  // the content the persona was last tied to.
  PersonaFileSeen persona_file_seen_now() const;
  friend Result<std::unique_ptr<Identity>> load_identity(const std::filesystem::path& data_dir,
                                                         const std::string& persona_path, Clock& clock);

  const std::string zuvo_id_;
  const Time created_at_;
  mutable std::shared_mutex mu_;
  std::string name_;  // guarded by mu_
  Persona persona_;   // guarded by mu_
  const std::string persona_file_;
  std::optional<PersonaFileSeen> saved_on_page_;  // guarded by mu_; set while the page's persona is in force
  bool persona_file_missing_ = false;             // set by load_identity
  // What a page save records of a persona file it cannot read: the content the persona was last
  // tied to, so that the file's return is no change. Set by load_identity.
  std::string last_read_hash_;
  // persona_source_hash() of the persona file's content as a start last read it (this one or an
  // earlier one); kept in the file. Set by load_identity.
  std::string persona_file_read_;
  mutable std::mutex save_mu_;  // serialises save_identity calls on this identity
};

// Writes the identity as YAML to `path`, mode 0640, replacing the file atomically.
Status save_identity(const Identity& identity, const std::filesystem::path& path);

// Loads `identity.yaml` from `data_dir`, creating it on first start. The persona is the one the file
// holds when the owner saved it on the page and `persona_path` still holds what that save saw (or a
// restore put it back since); otherwise it comes from `persona_path` (or the built-in one), and the
// file's record of the page save goes. The file's name wins unless empty.
// Errors: "load persona: ...", "read identity: ...", "parse identity: ...", "save identity: ...".
// A file that does not parse is left untouched (the agent must not start under a new id).
Result<std::unique_ptr<Identity>> load_identity(const std::filesystem::path& data_dir, const std::string& persona_path,
                                                Clock& clock);

// Whether `text` is an identity load_identity accepts as it stands: it parses and names a
// `zuvo_id`. Errors: "parse identity: ...".
Status check_identity_text(const std::string& text);

// The identity a backup restore puts in place: `restored` (the backup's identity.yaml, when it has
// one) with the id and creation time of `current` (the live file, when there is one), or `current`
// with the name `name` (the backup's settings' name) when the backup holds no identity. Empty
// `name` keeps the name. A page persona the backup recorded is kept by the next start whatever the
// persona file holds (kRestoredPersona). Errors: "parse identity: ..." for a text that load_identity
// would refuse.
Result<std::string> restored_identity_text(const std::optional<std::string>& current,
                                           const std::optional<std::string>& restored, const std::string& name);

// The name `identity.yaml` in `data_dir` gives the agent; empty when there is none or it cannot be
// read.
std::string stored_identity_name(const std::filesystem::path& data_dir);

// A stamp of the persona file at `path` that changes whenever the file is written, created or
// removed: "" for an empty path, "missing" for no file, its modification time, size and inode
// otherwise. Read only from the records of earlier versions.
std::string persona_file_stamp(const std::string& path);

// What the persona comes from, as a page save records it: "built-in" for an empty path, "missing"
// when there is no file or it is empty, "unreadable" when it cannot be read, else the SHA-256 of the file's content. The same content in
// another folder (a restore, a moved data folder) gives the same hash.
std::string persona_source_hash(const std::string& path);

// The record a restore leaves of a page persona: the next start keeps the page's persona whatever
// the persona file holds then (the restore is what the owner did last), and records that file.
inline constexpr std::string_view kRestoredPersona = "restored";
// persona_source_hash() of a persona file that is not there or is empty, and of one that is there
// but cannot be read (no permission, not a file): neither holds a persona.
inline constexpr std::string_view kMissingPersona = "missing";
inline constexpr std::string_view kUnreadablePersona = "unreadable";
inline bool persona_unreadable(std::string_view hash) { return hash == kMissingPersona || hash == kUnreadablePersona; }

}  // namespace zuvo::core
