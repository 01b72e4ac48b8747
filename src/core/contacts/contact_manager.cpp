/*
 * Holds contacts and groups in two maps ordered by id and mirrors each map to its own JSON file
 * through a state-file writer. A load or reread decodes the file text into a temporary map and
 * then moves it into the live one; a write goes the other way, from the live map through the field
 * tables to text. A changing method rereads both files, looks up its record, edits the maps and
 * marks the touched file changed. The write itself happens in the destructor of a guard object,
 * once the exclusive lock is gone. Lookups and lists use the maps alone and never touch the files.
 */
#include "core/contacts/contact_manager.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_fields.h"

namespace zuvo::core {

namespace {

constexpr std::string_view kContactsFile = "contacts.json";
constexpr std::string_view kGroupsFile = "groups.json";
constexpr std::string_view kDefaultName = "Zuvo";
constexpr std::string_view kDefaultAvatar = "🐱";
constexpr std::string_view kDefaultDescription = "Your AI assistant with full capabilities";
constexpr std::string_view kNewAvatar = "🤖";
constexpr std::string_view kNewGroupAvatar = "👥";

// One table serves both directions: decoding reads by it and to_json writes by it, so a field
// added here is loaded and saved without further code. Changing a key string means values stored
// under the old key are no longer found.
constexpr JsonField<Contact> kFields[] = {
    json_field<&Contact::id>("id"),
    json_field<&Contact::name>("name"),
    json_field<&Contact::avatar>("avatar"),
    json_field<&Contact::system_prompt>("system_prompt"),
    json_field<&Contact::description>("description"),
    json_field<&Contact::is_default>("is_default"),
    json_field<&Contact::created_at>("created_at"),
};

constexpr JsonField<Group> kGroupFields[] = {
    json_field<&Group::id>("id"),
    json_field<&Group::name>("name"),
    json_field<&Group::avatar>("avatar"),
    json_field<&Group::member_ids>("member_ids"),  // [] when empty
    json_field<&Group::created_at>("created_at"),
};

// A record with a member of the wrong type is not whole (id comes first, so it names the record).
template <typename T, std::size_t N>
T contact_record_from_json(const Json& j, const JsonField<T> (&fields)[N], bool& whole) {
  T record;
  whole = read_json_fields(j, fields, record, {.mode = JsonRead::kStrict, .where = "record"}).has_value();
  return record;
}

// Binds the field table, so that contact_decode can take the decoder as a plain function pointer.
Contact contact_from_json(const Json& j, bool& whole) { return contact_record_from_json(j, kFields, whole); }

Group group_from_json(const Json& j, bool& whole) { return contact_record_from_json(j, kGroupFields, whole); }

// Reads a JSON array of objects into `out` (keyed by id; a later entry replaces an earlier one);
// a record with a field of the wrong type is left out and noted.
template <typename T>
Status contact_decode(std::string_view text, T (*decode)(const Json&, bool&), std::map<std::string, T>& out) {
  auto parsed = json_parse(text);
  if (!parsed) return fail(parsed.error());
  // A file holding just `null` counts as an empty list, not as an error.
  if (parsed->is_null()) return ok();
  if (!parsed->is_array()) return fail("expected a JSON array");
  // Checked for the whole array before anything is decoded, so a non-object fails the file while
  // `out` is still untouched. An array such as [{...}, 5] is refused as a whole, whereas a wrong
  // field type inside an object costs only that one record.
  for (const Json& item : *parsed) {
    if (!item.is_object()) return fail("expected an array of objects");
  }
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    bool whole = true;
    T record = decode((*parsed)[i], whole);
    if (!whole) {
      // Left out of this run; the file with the record goes aside before the next save.
      note_unreadable_record(fmt::format("[{}] id={}", i, record.id), "a field has the wrong type");
      continue;
    }
    std::string id = record.id;
    out[id] = std::move(record);
  }
  return ok();
}

// Reads the file through `file` into `out`. A file that cannot be read or parsed is set aside by
// the writer and leaves `out` empty.
template <typename T>
void contact_load_file(StateFileWriter& file, T (*decode)(const Json&, bool&), std::map<std::string, T>& out) {
  // Decoding goes into a separate map, so a text that fails partway cannot leave half its records
  // in `out`.
  std::map<std::string, T> loaded;
  const StateFileLoad load = file.load([&](std::string_view text) { return contact_decode(text, decode, loaded); });
  if (load.present) out = std::move(loaded);
}

// Takes the file as it is now into `out` when every change reached it (see reread_for_change).
template <typename T>
Status contact_reread_file(StateFileWriter& file, std::string_view name, T (*decode)(const Json&, bool&),
                           std::map<std::string, T>& out) {
  std::map<std::string, T> on_disk;
  // The second callback is the only place that replaces `out`. When the writer does not call it,
  // because a change has not reached the file yet, the live map stays and that change is not lost
  // to the older file content.
  Status reread = file.reread_for_change([&](std::string_view text) { return contact_decode(text, decode, on_disk); },
                                         [&] { out = std::move(on_disk); });
  if (!reread) return wrap(fmt::format("read {}", name), reread.error());
  return ok();
}

template <typename T>
std::string contact_file_text(const std::map<std::string, T>& records) {
  // Starting from an explicit array makes an empty map come out as [] and not as null. Only the
  // values are written, in id order; the map keys are rebuilt from each record's id on loading.
  Json arr = Json::array();
  for (const auto& [id, record] : records) arr.push_back(record);
  return json_dump_pretty(arr);
}

// The writer of one of the two files; a failed write only logs: the live records keep the change,
// the loss shows only after the next start (and the next change tries again).
StateFileOptions contact_file_options(std::filesystem::path path, std::string what) {
  return StateFileOptions{.path = std::move(path),
                          .what = std::move(what),
                          .mode = 0644,
                          .write_failed_log = "failed to write contacts state file",
                          .rename_failed_log = "failed to write contacts state file"};
}

}  // namespace

void to_json(Json& j, const Contact& c) { j = json_object(c, kFields); }

void to_json(Json& j, const Group& g) { j = json_object(g, kGroupFields); }

// The paths are built from the member data_dir_, which is declared before the writers and so is
// already set; the parameter has been moved from by then. The callbacks capture `this`, which ties
// the writers to this very object.
ContactManager::ContactManager(std::filesystem::path data_dir, const Env& env)
    : data_dir_(std::move(data_dir)),
      clock_(env.clock),
      log_(env.log),
      contacts_file_(contact_file_options(data_dir_ / kContactsFile, "contacts file"),
                     [this] {
                       // std::shared_mutex is not recursive: a thread that ran this callback while
                       // holding mu_ exclusively would deadlock with itself. That is why a flush
                       // has to wait until the lock is released.
                       std::shared_lock read(mu_);
                       return contact_file_text(contacts_);
                     },
                     env),
      groups_file_(contact_file_options(data_dir_ / kGroupsFile, "groups file"),
                   [this] {
                     std::shared_lock read(mu_);
                     return contact_file_text(groups_);
                   },
                   env) {
  const FlushOnReturn flush(*this);
  std::unique_lock lock(mu_);
  load_contacts();
  load_groups();
  // Has to follow load_contacts, since it searches the loaded contacts for a default one. A
  // default contact made before the load would be lost when the loaded map is moved in.
  ensure_default_contact();
}

// Runs on error returns as well, so even a change that is refused after the guard exists gives
// earlier failed writes another try.
ContactManager::FlushOnReturn::~FlushOnReturn() { m_.flush(); }

// Call it without mu_ held, as the writers lock it to read the maps. The results are dropped, so
// the second file is tried whatever happened to the first, and a caller's change reports success
// even if its write failed.
void ContactManager::flush() {
  (void)contacts_file_.flush();
  (void)groups_file_.flush();
}

void ContactManager::load_contacts() { contact_load_file<Contact>(contacts_file_, &contact_from_json, contacts_); }

void ContactManager::load_groups() { contact_load_file<Group>(groups_file_, &group_from_json, groups_); }

// Call it before any lookup: it may replace both maps, and an iterator or reference taken earlier
// would then point to a destroyed record.
Status ContactManager::reread_files() {
  if (Status st = contact_reread_file<Contact>(contacts_file_, kContactsFile, &contact_from_json, contacts_); !st) return st;
  if (Status st = contact_reread_file<Group>(groups_file_, kGroupsFile, &group_from_json, groups_); !st) return st;
  // The default contact is always there, also when the owner removed it or its file by hand.
  ensure_default_contact();
  return ok();
}

void ContactManager::ensure_default_contact() {
  // The flag decides, not the id: a contact from the file with is_default set is enough, whatever
  // it is called.
  for (const auto& [id, c] : contacts_) {
    if (c.is_default) return;
  }
  Contact def;
  def.id = std::string(kDefaultContactId);
  def.name = std::string(kDefaultName);
  def.avatar = std::string(kDefaultAvatar);
  def.description = std::string(kDefaultDescription);
  def.is_default = true;
  def.created_at = clock_.now();
  contacts_[def.id] = std::move(def);
  // Only marks the file; the FlushOnReturn of the constructor or of the changing method writes it.
  // A group change can therefore also write contacts.json, when its reread found no default
  // contact.
  contacts_file_.mark_changed();
}

std::optional<Contact> ContactManager::get_contact(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = contacts_.find(id);
  if (it == contacts_.end()) return std::nullopt;
  return it->second;
}

std::optional<Group> ContactManager::get_group(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(id);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

std::vector<Contact> ContactManager::list_contacts() const {
  std::shared_lock lock(mu_);
  std::vector<Contact> out;
  out.reserve(contacts_.size());
  for (const auto& [id, c] : contacts_) out.push_back(c);
  auto def = std::find_if(out.begin(), out.end(), [](const Contact& c) { return c.is_default; });
  // A swap, not a rotation: the contact that was first takes the default's old place. Ids a, b,
  // zuvo-default come out as zuvo-default, b, a.
  if (def != out.end() && def != out.begin()) std::iter_swap(out.begin(), def);
  return out;
}

std::vector<Group> ContactManager::list_groups() const {
  std::shared_lock lock(mu_);
  std::vector<Group> out;
  out.reserve(groups_.size());
  // The order is that of the ids, which are random for created groups, so it says nothing about
  // age or name.
  for (const auto& [id, g] : groups_) out.push_back(g);
  return out;
}

Result<Contact> ContactManager::create_contact(const ContactFields& fields) {
  const std::string& avatar = fields.avatar;
  // Tested before the guard and the lock exist, so a call without a name neither waits nor reads
  // the files.
  if (fields.name.empty()) return fail("contact name is required", Errc::kInvalidArgument);
  const FlushOnReturn flush(*this);
  std::unique_lock lock(mu_);
  if (Status st = reread_files(); !st) return fail(st.error());
  // is_default keeps its initial false, so a created contact never becomes a second default.
  Contact c;
  // Draws again until the id is unused. The reread came first, so contacts added to the file by
  // hand count as taken too.
  do {
    c.id = short_id();
  } while (contacts_.contains(c.id));
  c.name = fields.name;
  c.avatar = avatar.empty() ? std::string(kNewAvatar) : avatar;
  c.system_prompt = fields.system_prompt;
  c.description = fields.description;
  c.created_at = clock_.now();
  contacts_[c.id] = c;
  contacts_file_.mark_changed();
  return c;
}

Result<Contact> ContactManager::update_contact(const std::string& id, const ContactFields& fields) {
  const FlushOnReturn flush(*this);
  std::unique_lock lock(mu_);
  if (Status st = reread_files(); !st) return fail(st.error());
  auto it = contacts_.find(id);
  if (it == contacts_.end()) return failf(Errc::kNotFound, "contact not found: {}", id);
  Contact& c = it->second;
  if (!fields.name.empty()) c.name = fields.name;
  if (!fields.avatar.empty()) c.avatar = fields.avatar;
  // Empty texts clear these two, so a caller that only renames has to pass the current prompt and
  // description along.
  c.system_prompt = fields.system_prompt;
  c.description = fields.description;
  contacts_file_.mark_changed();
  // `c` refers into the map; the returned copy is made before the locals are destroyed, thus still
  // under the lock.
  return c;
}

Status ContactManager::delete_contact(const std::string& id) {
  const FlushOnReturn flush(*this);
  std::unique_lock lock(mu_);
  if (Status st = reread_files(); !st) return fail(st.error());
  auto it = contacts_.find(id);
  if (it == contacts_.end()) return failf(Errc::kNotFound, "contact not found: {}", id);
  // Refused before any group is edited, so the memberships stay as they were.
  if (it->second.is_default) return fail("cannot delete default contact", Errc::kInvalidArgument);
  // The minimum of two members is checked only when a group is created: a group of two is left
  // with one here, and it stays.
  for (auto& [gid, g] : groups_) {
    auto m = std::find(g.member_ids.begin(), g.member_ids.end(), id);
    if (m != g.member_ids.end()) g.member_ids.erase(m);
  }
  // `it` is still valid, because only groups_ was edited since the lookup.
  contacts_.erase(it);
  contacts_file_.mark_changed();
  groups_file_.mark_changed();
  return ok();
}

Result<Group> ContactManager::create_group(const std::string& name, const std::string& avatar,
                                           const std::vector<std::string>& member_ids) {
  if (name.empty()) return fail("group name is required", Errc::kInvalidArgument);
  if (member_ids.size() < 2) return fail("group needs at least 2 members", Errc::kInvalidArgument);
  const FlushOnReturn flush(*this);
  std::unique_lock lock(mu_);
  if (Status st = reread_files(); !st) return fail(st.error());
  // Runs after the reread, so a member removed from the file by hand is already unknown here. One
  // unknown id refuses the whole group before anything is stored.
  for (const auto& m : member_ids) {
    if (!contacts_.contains(m)) return failf(Errc::kNotFound, "member not found: {}", m);
  }
  Group g;
  do {
    g.id = short_id("grp-");
  } while (groups_.contains(g.id));
  g.name = name;
  g.avatar = avatar.empty() ? std::string(kNewGroupAvatar) : avatar;
  g.member_ids = member_ids;
  g.created_at = clock_.now();
  groups_[g.id] = g;
  groups_file_.mark_changed();
  return g;
}

Result<Group> ContactManager::update_group(const std::string& id, const std::string& name, const std::string& avatar,
                                           const std::optional<std::vector<std::string>>& member_ids) {
  const FlushOnReturn flush(*this);
  std::unique_lock lock(mu_);
  if (Status st = reread_files(); !st) return fail(st.error());
  auto it = groups_.find(id);
  if (it == groups_.end()) return failf(Errc::kNotFound, "group not found: {}", id);
  Group& g = it->second;
  // Name and avatar change first and stay changed even when a member check fails below.
  if (!name.empty()) g.name = name;
  if (!avatar.empty()) g.avatar = avatar;
  if (member_ids) {
    // The full list is checked before it is assigned, so the members are replaced completely or
    // not at all.
    for (const auto& m : *member_ids) {
      if (!contacts_.contains(m)) return failf(Errc::kNotFound, "member not found: {}", m);
    }
    g.member_ids = *member_ids;
  }
  groups_file_.mark_changed();
  return g;
}

Status ContactManager::delete_group(const std::string& id) {
  const FlushOnReturn flush(*this);
  std::unique_lock lock(mu_);
  if (Status st = reread_files(); !st) return fail(st.error());
  auto it = groups_.find(id);
  if (it == groups_.end()) return failf(Errc::kNotFound, "group not found: {}", id);
  // Only the group goes; its member contacts stay.
  groups_.erase(it);
  groups_file_.mark_changed();
  return ok();
}

std::optional<std::vector<Contact>> ContactManager::get_group_members(const std::string& group_id) const {
  // One shared lock covers both maps, so the member list and the contacts come from the same
  // state.
  std::shared_lock lock(mu_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return std::nullopt;
  std::vector<Contact> out;
  for (const auto& m : it->second.member_ids) {
    // delete_contact takes its id out of the groups, but a hand-edited file can still name an
    // unknown contact. Members a, x, b without a contact x give a and b; a known group with no
    // contact left gives an empty list, not nullopt.
    if (auto c = contacts_.find(m); c != contacts_.end()) out.push_back(c->second);
  }
  return out;
}

}  // namespace zuvo::core
