/*
 * Exercises ContactManager against a real temporary folder: the built-in default contact, groups
 * that refer to contacts by id, refusals, and recovery from damaged files. The fixture opens
 * managers on one folder with one fake clock, and a test of persistence destroys its manager and
 * opens another, so the state has to pass through contacts.json and groups.json. Two adapters also
 * put both files through the shared store contract.
 */
#include "core/contacts/contact_manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support/error_of.h"
#include "support/fake_clock.h"
#include "support/store_contract.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::core {
namespace {

class ContactManagerTest : public zuvo::testing::TempDirTest {
 protected:
  // Builds a new manager on the same folder at each call. For a reload, reset the first one before
  // calling it again, so that the second can know only what the files hold.
  std::unique_ptr<ContactManager> open() { return std::make_unique<ContactManager>(dir_.path(
      ), zuvo::testing::test_env(clock_, discard_logger())); }
  // A file that cannot be read is parsed as "null", so that one cause gives one failure instead of
  // two. The failures are non-fatal and the caller gets a null Json, so a check that follows may
  // fail as well.
  Json read_json(const char* name) {
    auto text = read_file(dir_ / name);
    EXPECT_TRUE(text) << name;
    auto j = json_parse(text ? *text : "null");
    EXPECT_TRUE(j);
    return j ? *j : Json();
  }
  FakeClock clock_;
};

// contacts.json and groups.json each keep the contract of every state file.
class ContactsUnderTest : public zuvo::testing::StoreUnderTest {
 public:
  ContactsUnderTest(const fs::path& folder, const Env& env) : m_(folder, env) {}
  std::string change() override { return m_.create_contact({.name = "Ada"}).value().id; }
  void flush() override { m_.flush(); }
  bool holds(const std::string& marker) const override { return m_.get_contact(marker).has_value(); }

 protected:
  ContactManager m_;
};

class GroupsUnderTest final : public ContactsUnderTest {
 public:
  using ContactsUnderTest::ContactsUnderTest;
  // A group needs at least two members that exist, so two contacts are made first. The marker
  // returned is the group's id, not a contact's.
  std::string change() override {
    const std::string a = ContactsUnderTest::change();
    const std::string b = ContactsUnderTest::change();
    return m_.create_group("Team", "", {a, b}).value().id;
  }
  // The inherited version would search the contacts for a group id and miss it.
  bool holds(const std::string& marker) const override { return m_.get_group(marker).has_value(); }
};

// Store decides which kind of record the contract changes and looks up. With what = "groups file"
// the expected log line is "groups file is unreadable"; save failures have the same message for
// both files.
template <typename Store>
zuvo::testing::StoreContractSpec contacts_contract(std::string file, std::string unparsable, std::string what) {
  return {.file_name = std::move(file),
          .unparsable_text = std::move(unparsable),
          .unparsable_log = what + " is unreadable",
          .write_failed_log = "failed to write contacts state file",
          .rename_failed_log = "failed to write contacts state file",
          .open = [](const fs::path& folder, const Env& env) {
            return std::make_unique<Store>(folder, env);
          }};
}
zuvo::testing::StoreContractSpec contact_file_contract() {
  return contacts_contract<ContactsUnderTest>("contacts.json", "{not json", "contacts file");
}
zuvo::testing::StoreContractSpec group_file_contract() {
  // This text is valid JSON, but an object where the file holds an array, so it covers the check
  // of the shape and not the parser.
  return contacts_contract<GroupsUnderTest>("groups.json", R"({"id":"grp-1"})", "groups file");
}

ZUVO_STATE_STORE_CONTRACT(ContactFile, contact_file_contract)
ZUVO_STATE_STORE_CONTRACT(GroupFile, group_file_contract)

TEST_F(ContactManagerTest, FreshFolderHoldsOnlyTheDefaultContact) {
  auto m = open();
  const auto list = m->list_contacts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "zuvo-default");
  EXPECT_EQ(list[0].name, "Zuvo");
  EXPECT_EQ(list[0].avatar, "🐱");
  EXPECT_EQ(list[0].description, "Your AI assistant with full capabilities");
  EXPECT_TRUE(list[0].is_default);
  // Opening stores the default contact at once, but writes no groups file while there are no
  // groups.
  EXPECT_FALSE(fs::exists(dir_ / "groups.json"));

  const Json file = read_json("contacts.json");
  ASSERT_TRUE(file.is_array());
  ASSERT_EQ(file.size(), 1u);
  std::vector<std::string> keys;
  // Comparing vectors fixes the order of the keys as well as their names.
  for (const auto& [k, v] : file[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "avatar", "system_prompt", "description", "is_default",
                                            "created_at"}));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "contacts.json").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves the permission bits: the owner may write,
  // all others may only read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ContactManagerTest, DefaultIsAddedWhenNoStoredContactIsDefault) {
  // Neither record is marked as default, though one has the default contact's id. The flag
  // decides, so the default is added, and it takes the place of "Impostor" instead of giving two
  // records with one id.
  ASSERT_TRUE(write_file(dir_ / "contacts.json",
                         R"([{"id":"aaaa1111","name":"Ann","is_default":false},
                             {"id":"zuvo-default","name":"Impostor","is_default":false}])"));
  auto m = open();
  const auto list = m->list_contacts();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "zuvo-default");  // first, though "aaaa1111" sorts before it
  EXPECT_EQ(list[0].name, "Zuvo");
  EXPECT_EQ(list[1].name, "Ann");
  EXPECT_EQ(read_json("contacts.json").size(), 2u);
  // And it survives a reload.
  m.reset();
  EXPECT_EQ(open()->get_contact("zuvo-default")->name, "Zuvo");
}

TEST_F(ContactManagerTest, GroupWithAWrongTypedFieldIsKeptAsideNotLoadedEmpty) {
  const std::string text = R"([{"id":"grp-ok","name":"A","member_ids":["a","b"]},
                               {"id":"grp-bad","name":"B","member_ids":["a",7]}])";
  ASSERT_TRUE(write_file(dir_ / "groups.json", text));
  auto m = open();
  EXPECT_TRUE(m->get_group("grp-ok").has_value());
  EXPECT_FALSE(m->get_group("grp-bad").has_value());  // never a group with no members
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("groups.json.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]).value_or(""), text);
}

TEST_F(ContactManagerTest, RefusalsCarryTheCodeCallersBranchOn) {
  auto m = open();
  // One real contact lets the group rows fail for the reason they name: {a} is refused for its
  // count alone, while {a, "ghost"} passes the count and fails at the lookup.
  auto a = m->create_contact({.name = "A"});
  ASSERT_TRUE(a);
  using zuvo::testing::error_of;
  zuvo::testing::expect_codes({
      {"nameless contact", error_of(m->create_contact({})), Errc::kInvalidArgument},
      {"update of an unknown contact", error_of(m->update_contact("nope", {.name = "x"})), Errc::kNotFound},
      {"delete of an unknown contact", error_of(m->delete_contact("nope")), Errc::kNotFound},
      {"delete of the default contact", error_of(m->delete_contact("zuvo-default")), Errc::kInvalidArgument},
      {"group of one", error_of(m->create_group("G", "", {a->id})), Errc::kInvalidArgument},
      {"group with a missing member", error_of(m->create_group("G", "", {a->id, "ghost"})), Errc::kNotFound},
      {"update of an unknown group", error_of(m->update_group("grp-x", "", "", std::nullopt)), Errc::kNotFound},
      {"delete of an unknown group", error_of(m->delete_group("grp-x")), Errc::kNotFound},
  });
}

TEST_F(ContactManagerTest, DefaultContactCannotBeDeleted) {
  auto m = open();
  auto st = m->delete_contact("zuvo-default");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cannot delete default contact");
  st = m->delete_contact("nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "contact not found: nope");
  EXPECT_TRUE(m->get_contact("zuvo-default"));
}

TEST_F(ContactManagerTest, CreateAndUpdateContact) {
  auto m = open();
  EXPECT_EQ(m->create_contact({}).error().text(), "contact name is required");
  auto c = m->create_contact({.name = "Ann", .system_prompt = "be brief", .description = "helper"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id.size(), 8u);
  EXPECT_EQ(c->avatar, "🤖");
  EXPECT_FALSE(c->is_default);
  EXPECT_EQ(c->created_at, clock_.now());

  // An empty name or avatar means "keep", but an empty system prompt or description is stored as
  // given. A caller that changes one field must therefore send the current prompt and description
  // along, or they are lost.
  auto u = m->update_contact(c->id, {});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, "Ann");  // kept
  EXPECT_EQ(u->avatar, "🤖");
  EXPECT_EQ(u->system_prompt, "");  // cleared
  EXPECT_EQ(u->description, "");
  EXPECT_EQ(m->update_contact("nope", {.name = "x"}).error().text(), "contact not found: nope");

  // Changes are on disk.
  m.reset();
  auto again = open()->get_contact(c->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *u);
}

TEST_F(ContactManagerTest, GroupMembershipFollowsDeletedContacts) {
  auto m = open();
  auto a = m->create_contact({.name = "A"});
  auto b = m->create_contact({.name = "B"});
  auto c = m->create_contact({.name = "C"});
  ASSERT_TRUE(a && b && c);
  auto g = m->create_group("Team", "", {a->id, b->id, c->id});
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->id.starts_with("grp-"));
  EXPECT_EQ(g->id.size(), 12u);
  EXPECT_EQ(g->avatar, "👥");

  ASSERT_TRUE(m->delete_contact(b->id));
  EXPECT_EQ(m->get_group(g->id)->member_ids, (std::vector<std::string>{a->id, c->id}));
  // The group may shrink below two members this way: the minimum is checked when a group is
  // created, not when a contact goes.
  ASSERT_TRUE(m->delete_contact(a->id));
  EXPECT_EQ(m->get_group(g->id)->member_ids, (std::vector<std::string>{c->id}));
  auto members = m->get_group_members(g->id);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].name, "C");
  EXPECT_FALSE(m->get_group_members("grp-nope"));

  m.reset();
  EXPECT_EQ(open()->get_group(g->id)->member_ids, (std::vector<std::string>{c->id}));
}

TEST_F(ContactManagerTest, CreateGroupChecks) {
  auto m = open();
  auto a = m->create_contact({.name = "A"});
  ASSERT_TRUE(a);
  struct Case {
    const char* name;
    std::vector<std::string> members;
    const char* error;  // null: success
  };
  // The rows show the order of the checks: name, count, lookup. The first row's member list is the
  // one the last row accepts, so the name alone can refuse it. The lookup reports the first
  // missing id, "ghost", and not "ghost2".
  const Case cases[] = {
      {"", {a->id, a->id}, "group name is required"},
      {"G", {"unknown"}, "group needs at least 2 members"},  // counted before any lookup
      {"G", {}, "group needs at least 2 members"},
      {"G", {a->id, "ghost", "ghost2"}, "member not found: ghost"},
      {"G", {a->id, a->id}, nullptr},  // entries are counted, not distinct contacts
  };
  for (const Case& c : cases) {
    auto g = m->create_group(c.name, "", c.members);
    if (c.error == nullptr) {
      EXPECT_TRUE(g) << g.error().text();
    } else {
      ASSERT_FALSE(g) << c.error;
      EXPECT_EQ(g.error().text(), c.error);
    }
  }
  EXPECT_EQ(m->list_groups().size(), 1u);
}

TEST_F(ContactManagerTest, UpdateGroupMemberLists) {
  auto m = open();
  auto a = m->create_contact({.name = "A"});
  auto b = m->create_contact({.name = "B"});
  auto g = m->create_group("Team", "", {a->id, b->id});
  ASSERT_TRUE(g);

  auto kept = m->update_group(g->id, "", "", std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->member_ids, g->member_ids);

  auto bad = m->update_group(g->id, "Renamed", "", std::vector<std::string>{"ghost"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "member not found: ghost");
  EXPECT_EQ(m->list_groups()[0].name, "Renamed");  // the live record keeps the new name...
  EXPECT_EQ(read_json("groups.json")[0]["name"], "Team");  // ...but nothing was written

  // An empty list is not the same as std::nullopt: it removes all members, and the minimum of two
  // that create_group asks for does not apply here.
  auto emptied = m->update_group(g->id, "", "", std::vector<std::string>{});
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->member_ids.empty());
  // No members must be written as [] and not as null.
  EXPECT_TRUE(read_json("groups.json")[0]["member_ids"].is_array());

  EXPECT_EQ(m->update_group("grp-x", "", "", std::nullopt).error().text(), "group not found: grp-x");
  EXPECT_EQ(m->delete_group("grp-x").error().text(), "group not found: grp-x");
  ASSERT_TRUE(m->delete_group(g->id));
  EXPECT_TRUE(m->list_groups().empty());
}

TEST_F(ContactManagerTest, UnparsableFilesAreSetAsideNotOverwritten) {
  ASSERT_TRUE(write_file(dir_ / "contacts.json", "{not json"));
  ASSERT_TRUE(write_file(dir_ / "groups.json", R"({"id":"grp-1"})"));
  auto m = open();
  EXPECT_EQ(m->list_contacts().size(), 1u);
  EXPECT_TRUE(m->list_groups().empty());
  int set_aside = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("contacts.json.corrupt-") || n.starts_with("groups.json.corrupt-")) ++set_aside;
  }
  EXPECT_EQ(set_aside, 2);
}

TEST_F(ContactManagerTest, MembersOfTheWrongTypeMakeTheFileUnusable) {
  // The whole file is refused, as for text that does not parse: set aside with every value in it,
  // never rewritten with the odd value dropped.
  struct Case {
    std::string file;
    std::string text;
  };
  // The contact rows are marked as default: were such a record loaded, no default would be added
  // and the list would again hold one contact. The check of the id "zuvo-default" tells the two
  // outcomes apart.
  const Case cases[] = {
      {"contacts.json", R"([{"id":"c-1","name":5,"is_default":true}])"},
      {"contacts.json", R"([{"id":"c-1","name":"Ann","is_default":"yes"}])"},
      {"contacts.json", R"([{"id":7,"name":"Ann","is_default":true}])"},
      {"contacts.json", R"([{"id":"c-1","name":"Ann","is_default":true,"created_at":"yesterday"}])"},
      {"groups.json", R"([{"id":"grp-1","name":"G","member_ids":"c-1"}])"},
      {"groups.json", R"([{"id":"grp-1","name":["G"]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears the folder between rows, or copies set aside by an earlier row for the same file name
    // would be counted again.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    ASSERT_TRUE(write_file(dir_ / c.file, c.text));
    auto m = open();
    ASSERT_EQ(m->list_contacts().size(), 1u);
    EXPECT_EQ(m->list_contacts()[0].id, "zuvo-default");
    EXPECT_TRUE(m->list_groups().empty());
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with(c.file + ".corrupt-")) kept.push_back(read_file(e.path()).value_or(""));
    }
    // Comparing with a one-element list checks both that one copy exists and that its text is
    // unchanged.
    EXPECT_EQ(kept, std::vector<std::string>{c.text});
  }
  // Null members count as absent.
  for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
  // is_default is true here, so no default contact is added and "Ann" is the only entry.
  ASSERT_TRUE(write_file(dir_ / "contacts.json", R"([{"id":"c-1","name":"Ann","avatar":null,"is_default":true}])"));
  auto m = open();
  ASSERT_EQ(m->list_contacts().size(), 1u);
  EXPECT_EQ(m->list_contacts()[0].name, "Ann");
}

}  // namespace
}  // namespace zuvo::core
