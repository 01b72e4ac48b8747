// AI contacts (personas the owner talks to, each with its own chat "c-<id>") and groups of them,
// kept in `contacts.json` and `groups.json` in the data folder.
//
// One contact is always the default, "zuvo-default", which cannot be deleted. Thread-safety: one
// reader-writer lock guards both maps; lookups and lists take it shared and return copies, every
// change takes it exclusively from the lookup to the end of the change and then, before it returns,
// writes the changed file through its state-file writer (which reads the map under the shared
// lock), so the files are written one at a time and always hold a complete, current state. Every
// change is made over the files as they are now: a contact or group the owner removed or changed
// there by hand stays so (a missing file holds none; the default contact is made again).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "base/state_file_writer.h"

namespace zuvo::core {

inline constexpr std::string_view kDefaultContactId = "zuvo-default";

// JSON keys in declared order: id, name, avatar, system_prompt, description, is_default, created_at.
struct Contact {
  std::string id;  // 8 characters of a random UUID; "zuvo-default" for the default contact
  std::string name;
  std::string avatar;
  std::string system_prompt;  // the contact's own prompt; may be empty
  std::string description;
  bool is_default = false;
  Time created_at{};

  bool operator==(const Contact&) const = default;
};

// JSON keys in declared order: id, name, avatar, member_ids, created_at.
struct Group {
  std::string id;  // "grp-" and 8 characters of a random UUID
  std::string name;
  std::string avatar;
  std::vector<std::string> member_ids;  // contact ids in speaking order
  Time created_at{};

  bool operator==(const Group&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Contact& c);
void to_json(nlohmann::ordered_json& j, const Group& g);

// The editable texts of a contact, by name.
struct ContactFields {
  std::string name{};
  std::string avatar{};
  std::string system_prompt{};
  std::string description{};
};

class ContactManager {
 public:
  // Loads both files from `data_dir` and makes sure the default contact exists. A file that cannot
  // be read or parsed is set aside with a warning and counts as empty.
  ContactManager(std::filesystem::path data_dir, const Env& env);

  std::optional<Contact> get_contact(const std::string& id) const;
  std::optional<Group> get_group(const std::string& id) const;
  // All contacts, the default contact first.
  std::vector<Contact> list_contacts() const;
  std::vector<Group> list_groups() const;

  Result<Contact> create_contact(const ContactFields& fields);
  // Name and avatar change only when non-empty; prompt and description are always replaced.
  Result<Contact> update_contact(const std::string& id, const ContactFields& fields);
  // Removes the contact from every group's members too.
  Status delete_contact(const std::string& id);

  Result<Group> create_group(const std::string& name, const std::string& avatar,
                             const std::vector<std::string>& member_ids);
  // `member_ids` absent keeps the members; a given list (empty included) replaces them.
  Result<Group> update_group(const std::string& id, const std::string& name, const std::string& avatar,
                             const std::optional<std::vector<std::string>>& member_ids);
  Status delete_group(const std::string& id);
  // Writes changes whose write failed (they are also retried by the next change).
  void flush();

  // The member contacts in speaking order, skipping deleted ones; nullopt for an unknown group.
  std::optional<std::vector<Contact>> get_group_members(const std::string& group_id) const;

 private:
  // Writes both files' pending changes when it goes out of scope. Declared before the lock in every
  // changing method, so the writes run after the lock is released.
  class FlushOnReturn {
   public:
    explicit FlushOnReturn(ContactManager& m) : m_(m) {}
    ~FlushOnReturn();
    FlushOnReturn(const FlushOnReturn&) = delete;
    FlushOnReturn& operator=(const FlushOnReturn&) = delete;

   private:
    ContactManager& m_;
  };

  // REQUIRES: mu_ held exclusively.
  void load_contacts();
  // Before a change: takes each file as it is now when every change reached it, so that what the
  // owner changed or removed there by hand stays so; an error when one cannot be read now (nothing
  // changes).
  Status reread_files();
  void load_groups();
  void ensure_default_contact();

  const std::filesystem::path data_dir_;
  Clock& clock_;
  Logger& log_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Contact> contacts_;  // guarded by mu_
  std::map<std::string, Group> groups_;      // guarded by mu_
  // contacts.json and groups.json; declared last, they read the maps until they are closed.
  StateFileWriter contacts_file_;
  StateFileWriter groups_file_;
};

}  // namespace zuvo::core
