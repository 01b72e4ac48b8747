// The agent's lasting identity (a random id that never changes, a name, a creation time) and the
// persona in force, kept in `identity.yaml` in the data folder (mode 0640).
//
// Thread-safety: every method may be called from any thread. Message workers render prompts while
// the web console changes the name and the prompt text; a reader-writer lock guards the mutable
// fields, and each rendering works on a copy of the template taken under it. Saves are serialised,
// so two saves never write an older state over a newer one.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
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
  Identity(std::string zuvo_id, std::string name, Time created_at, Persona persona);
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const std::string& zuvo_id() const { return zuvo_id_; }  // immutable
  Time created_at() const { return created_at_; }          // immutable
  std::string name() const;
  Persona persona() const;

  // The web console's profile changes (the name is the persona's name too); the caller writes the
  // file with save_identity.
  void set_name(std::string name);
  void set_system_prompt(std::string system_prompt);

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

  // The YAML text of the file: zuvo_id, name, created_at, persona, in this order.
  std::string to_yaml() const;

 private:
  friend Status save_identity(const Identity& identity, const std::filesystem::path& path);

  const std::string zuvo_id_;
  const Time created_at_;
  mutable std::shared_mutex mu_;
  std::string name_;  // guarded by mu_
  Persona persona_;   // guarded by mu_
  mutable std::mutex save_mu_;  // serialises save_identity calls on this identity
};

// Writes the identity as YAML to `path`, mode 0640, replacing the file atomically.
Status save_identity(const Identity& identity, const std::filesystem::path& path);

// Loads `identity.yaml` from `data_dir`, creating it on first start. The persona always comes from
// `persona_path` (or the built-in one), whatever the file holds; the file's name wins unless empty.
// Errors: "load persona: ...", "read identity: ...", "parse identity: ...", "save identity: ...".
// A file that does not parse is left untouched (the agent must not start under a new id).
Result<std::unique_ptr<Identity>> load_identity(const std::filesystem::path& data_dir, const std::string& persona_path,
                                                Clock& clock);

// Whether `text` is an identity load_identity accepts as it stands: it parses and names a
// `zuvo_id`. Errors: "parse identity: ...".
Status check_identity_text(const std::string& text);

}  // namespace zuvo::core
