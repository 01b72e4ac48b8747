#include "core/identity/identity.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/text.h"
#include "core/identity/persona.h"
#include "support/fake_clock.h"
#include "support/file_permissions.h"
#include "support/temp_dir.h"

namespace zuvo::core {
namespace {

using zuvo::testing::TempDir;
using zuvo::testing::TempDirTest;

mode_t identity_file_mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class PersonaTest : public TempDirTest {};
class IdentityTest : public TempDirTest {
 protected:
  fs::path id_file() const { return dir_ / "identity.yaml"; }
  // The owner's hand edit of the stored persona "grumpy", "dry", [lazy] to "A calm old dog",
  // "doglike", [stubborn].
  void edit_stored_persona() const {
    auto text = read_file(id_file());
    ASSERT_TRUE(text);
    std::string edited = replace_all(*text, "personality: grumpy", "personality: A calm old dog");
    edited = replace_all(edited, "tone: dry", "tone: doglike");
    edited = replace_all(edited, "- lazy\n", "- stubborn\n");
    ASSERT_NE(edited, *text);
    ASSERT_TRUE(write_file(id_file(), edited));
  }
  FakeClock clock_;
};

TEST_F(PersonaTest, BuiltinForEmptyPathOrMissingFile) {
  for (const std::string& path : {std::string(), (dir_ / "nope.yaml").string()}) {
    auto p = load_persona(path);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, builtin_persona()) << path;
  }
  const Persona b = builtin_persona();
  EXPECT_EQ(b.name, "Zuvo");
  EXPECT_EQ(b.personality, "A curious and playful cyber-cat, helpful and loyal to its owner");
  EXPECT_EQ(b.traits, (std::vector<std::string>{"curious", "adaptive", "loyal", "independent", "playful"}));
  EXPECT_EQ(b.greeting, "Meow~ I'm {{.Name}}! Let me take a look at my new home...");
  EXPECT_TRUE(b.system_prompt.starts_with("You are {{.Name}}, a self-evolving AI assistant with the spirit of a cat.\n"
                                          "Current evolution tier: Tier {{.Tier}} ({{.TierName}}).\n"
                                          "Available capabilities: {{.Capabilities}}.\n"));
}

TEST_F(PersonaTest, ReadsFileAndLeavesAbsentKeysEmpty) {
  ASSERT_TRUE(write_file(dir_ / "tom.yaml",
                         "name: Tom\npersonality: grumpy\ntraits: [lazy, \"fat\"]\n"
                         "system_prompt: |\n  I am {{.Name}} on {{.CPU}}.\nrelationships:\n  jerry: rival\n"
                         "unknown_key: ignored\n"));
  auto p = load_persona((dir_ / "tom.yaml").string());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->name, "Tom");
  EXPECT_EQ(p->personality, "grumpy");
  EXPECT_EQ(p->traits, (std::vector<std::string>{"lazy", "fat"}));
  EXPECT_EQ(p->system_prompt, "I am {{.Name}} on {{.CPU}}.\n");
  EXPECT_EQ(p->relationships.at("jerry"), "rival");
  EXPECT_EQ(p->greeting, "");
  EXPECT_EQ(p->language, "");
  EXPECT_TRUE(p->core_values.empty());
}

TEST_F(PersonaTest, BrokenFilesAreErrors) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"not YAML", "name: [unclosed\n"},
      {"not a mapping", "- a\n- b\n"},
      {"traits not a list", "traits: lazy\n"},
      {"name not a text", "name: {a: b}\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(dir_ / "p.yaml", c.text));
    EXPECT_FALSE(load_persona((dir_ / "p.yaml").string())) << c.name;
  }
}

// A persona file that cannot be read (a folder, no permission) or is empty holds no persona: the
// built-in one is used, never an empty persona or an error.
TEST_F(PersonaTest, AnUnreadableOrEmptyFileGivesTheBuiltinPersona) {
  const fs::path locked = dir_ / "locked.yaml";
  ASSERT_TRUE(write_file(locked, "system_prompt: Locked away\n"));
  ::chmod(locked.c_str(), 0);
  for (const char* empty : {"", "  \n\n"}) {
    ASSERT_TRUE(write_file(dir_ / "empty.yaml", empty));
    auto p = load_persona((dir_ / "empty.yaml").string());
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, builtin_persona());
    EXPECT_EQ(persona_source_hash((dir_ / "empty.yaml").string()), kMissingPersona);
  }
  zuvo::testing::FilePermissionsEnforced enforced;
  ASSERT_TRUE(enforced.active());
  for (const fs::path& path : {dir_.path(), locked}) {
    auto p = load_persona(path.string());
    ASSERT_TRUE(p) << path << ": " << p.error().text();
    EXPECT_EQ(*p, builtin_persona()) << path;
    EXPECT_EQ(persona_source_hash(path.string()), kUnreadablePersona) << path;
  }
}

TEST_F(IdentityTest, FirstStartCreatesFileWithBuiltinPersona) {
  auto id = load_identity(dir_.path(), "", clock_);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ((*id)->zuvo_id().size(), 36u);
  EXPECT_EQ((*id)->name(), "Zuvo");
  EXPECT_EQ((*id)->created_at(), clock_.now());
  EXPECT_EQ(identity_file_mode(id_file()), 0640u);

  const YAML::Node root = YAML::LoadFile(id_file().string());
  EXPECT_EQ(root["zuvo_id"].as<std::string>(), (*id)->zuvo_id());
  EXPECT_EQ(root["name"].as<std::string>(), "Zuvo");
  YAML::Emitter e;
  e << root["persona"];
  auto stored = parse_persona(e.c_str());
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, builtin_persona());  // the whole persona, the long template included, round-trips
  // Keys in their declared order.
  auto text = read_file(id_file());
  ASSERT_TRUE(text);
  EXPECT_LT(text->find("zuvo_id:"), text->find("\nname:"));
  EXPECT_LT(text->find("\nname:"), text->find("created_at:"));
  EXPECT_LT(text->find("created_at:"), text->find("persona:"));
}

// The stored persona edited by hand (personality, tone, traits) is the persona from the next start,
// rendered into the prompt, until the persona file is written; a persona file written while the
// stored one is as the program wrote it is taken anew.
TEST_F(IdentityTest, SecondStartKeepsIdAndTimeAndTakesThePersonaChangedLast) {
  const std::string persona_file = (dir_ / "persona.yaml").string();
  auto first = load_identity(dir_.path(), persona_file, clock_);
  ASSERT_TRUE(first);
  clock_.advance(std::chrono::hours(5));
  const auto start = [&] {
    auto id = load_identity(dir_.path(), persona_file, clock_);
    EXPECT_TRUE(id) << id.error().text();
    if (id) {
      EXPECT_EQ((*id)->zuvo_id(), (*first)->zuvo_id());
      EXPECT_EQ((*id)->created_at(), (*first)->created_at());
    }
    return id ? (*id)->persona() : Persona{};
  };
  EXPECT_EQ(start(), builtin_persona());

  ASSERT_TRUE(write_file(persona_file,
                         "personality: grumpy\ntone: dry\ntraits: [lazy]\nsystem_prompt: \"I am {{.Personality}}\"\n"));
  EXPECT_EQ(start().personality, "grumpy") << "the persona file written since";

  ASSERT_NO_FATAL_FAILURE(edit_stored_persona());
  for (int i = 0; i < 2; ++i) {
    const Persona p = start();
    EXPECT_EQ(p.personality, "A calm old dog") << "start " << i;
    EXPECT_EQ(p.tone, "doglike") << "start " << i;
    EXPECT_EQ(p.traits, (std::vector<std::string>{"stubborn"})) << "start " << i;
  }
  {
    auto id = load_identity(dir_.path(), persona_file, clock_);
    ASSERT_TRUE(id);
    EXPECT_TRUE((*id)->page_persona_in_force());
    EXPECT_EQ((*id)->system_prompt(1, "Kitten", {}), "I am A calm old dog");
  }

  ASSERT_TRUE(write_file(persona_file, "personality: grumpier\nsystem_prompt: \"I am {{.Personality}}\"\n"));
  EXPECT_EQ(start().personality, "grumpier") << "the persona file written after the hand edit";
}

// A page save made after the stored persona was edited by hand, of the name or of the system
// prompt, writes only what it changed: the hand-edited fields stay in the file and are in force
// after a restart.
TEST_F(IdentityTest, APageSaveKeepsTheStoredPersonasHandEdits) {
  struct Case {
    const char* name;
    std::optional<std::string> new_name;
    std::optional<std::string> new_prompt;
  };
  const Case cases[] = {
      {"prompt", std::nullopt, "I am {{.Name}}, {{.Personality}}"},
      {"name", "Rex", std::nullopt},
      {"both", "Rex", "I am {{.Name}}, {{.Personality}}"},
  };
  const std::string persona_file = (dir_ / "persona.yaml").string();
  ASSERT_TRUE(write_file(persona_file,
                         "name: Tom\npersonality: grumpy\ntone: dry\ntraits: [lazy]\nsystem_prompt: From the file\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(id_file());
    auto id = load_identity(dir_.path(), persona_file, clock_);
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_NO_FATAL_FAILURE(edit_stored_persona());

    const Status saved = (*id)->save_profile_change(id_file(), c.new_name, c.new_prompt);
    ASSERT_TRUE(saved) << saved.error().text();
    const YAML::Node root = YAML::LoadFile(id_file().string());
    EXPECT_EQ(root["persona"]["personality"].as<std::string>(), "A calm old dog");
    EXPECT_EQ(root["persona"]["tone"].as<std::string>(), "doglike");
    EXPECT_EQ(root["persona"]["traits"].as<std::vector<std::string>>(), (std::vector<std::string>{"stubborn"}));
    EXPECT_EQ(root["persona"]["system_prompt"].as<std::string>(), c.new_prompt.value_or("From the file"));
    EXPECT_EQ(root["name"].as<std::string>(), c.new_name.value_or("Tom"));

    auto restarted = load_identity(dir_.path(), persona_file, clock_);
    ASSERT_TRUE(restarted) << restarted.error().text();
    const Persona p = (*restarted)->persona();
    EXPECT_EQ(p.personality, "A calm old dog");
    EXPECT_EQ(p.tone, "doglike");
    EXPECT_EQ(p.traits, (std::vector<std::string>{"stubborn"}));
    EXPECT_EQ(p.system_prompt, c.new_prompt.value_or("From the file"));
    EXPECT_EQ((*restarted)->name(), c.new_name.value_or("Tom"));
    if (c.new_prompt) {
      EXPECT_EQ((*restarted)->system_prompt(1, "Kitten", {}),
                fmt::format("I am {}, A calm old dog", c.new_name.value_or("Tom")));
    }
  }
}

TEST_F(IdentityTest, StoredNameWinsUnlessEmpty) {
  ASSERT_TRUE(write_file(dir_ / "tom.yaml", "name: Tom\n"));
  const std::string persona = (dir_ / "tom.yaml").string();
  ASSERT_TRUE(write_file(id_file(), "zuvo_id: abc\nname: Felix\ncreated_at: 2025-03-01T08:00:00.5+01:00\n"));
  auto felix = load_identity(dir_.path(), persona, clock_);
  ASSERT_TRUE(felix) << felix.error().text();
  EXPECT_EQ((*felix)->name(), "Felix");
  EXPECT_EQ((*felix)->zuvo_id(), "abc");
  EXPECT_EQ((*felix)->created_at(), *parse_rfc3339("2025-03-01T07:00:00.5Z"));

  ASSERT_TRUE(write_file(id_file(), "zuvo_id: abc\nname: \"\"\n"));
  auto tom = load_identity(dir_.path(), persona, clock_);
  ASSERT_TRUE(tom);
  EXPECT_EQ((*tom)->name(), "Tom");
}

TEST_F(IdentityTest, CreatedAtMayBeAYamlDateOrDateTime) {
  struct Case {
    std::string written;
    std::string want;  // RFC 3339
  };
  const Case cases[] = {
      {"2024-01-02", "2024-01-02T00:00:00Z"},
      {"2024-01-02 10:00:00", "2024-01-02T10:00:00Z"},
      {"2024-1-2 10:00:00", "2024-01-02T10:00:00Z"},
      {"2024-01-02t10:00:00.25", "2024-01-02T10:00:00.25Z"},
      {"2024-01-02 10:00:00 +8", "2024-01-02T02:00:00Z"},
      {"2024-01-02 10:00:00.5-05:30", "2024-01-02T15:30:00.5Z"},
      {"2024-01-02T10:00:00Z", "2024-01-02T10:00:00Z"},
      {"\"2024-01-02T10:00:00+01:00\"", "2024-01-02T09:00:00Z"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(id_file(), "zuvo_id: abc\nname: Felix\ncreated_at: " + c.written + "\n"));
    auto id = load_identity(dir_.path(), "", clock_);
    ASSERT_TRUE(id) << c.written << ": " << id.error().text();
    EXPECT_EQ((*id)->created_at(), *parse_rfc3339(c.want)) << c.written;
  }
  for (const std::string bad : {"2024-13-02", "2024-01-02 25:00:00", "2024-01-02 10:00"}) {
    ASSERT_TRUE(write_file(id_file(), "zuvo_id: abc\ncreated_at: " + bad + "\n"));
    auto r = load_identity(dir_.path(), "", clock_);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("parse identity: created_at: ")) << r.error().text();
  }
}

TEST_F(IdentityTest, FailuresNameTheStepAndOverwriteNothing) {
  ASSERT_TRUE(write_file(dir_ / "bad.yaml", "traits: oops\n"));
  auto r = load_identity(dir_.path(), (dir_ / "bad.yaml").string(), clock_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("load persona: ")) << r.error().text();
  EXPECT_FALSE(fs::exists(id_file()));

  const std::string broken = "zuvo_id: [1, 2\n";
  ASSERT_TRUE(write_file(id_file(), broken));
  r = load_identity(dir_.path(), "", clock_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("parse identity: ")) << r.error().text();
  EXPECT_EQ(*read_file(id_file()), broken);

  ASSERT_TRUE(write_file(id_file(), "zuvo_id: x\ncreated_at: yesterday\n"));
  r = load_identity(dir_.path(), "", clock_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("parse identity: created_at: ")) << r.error().text();

  // A file without an id is broken too, and stays as it is.
  for (const char* no_id : {"name: Felix\n", "zuvo_id: \"\"\nname: Felix\n", "# only a comment\n"}) {
    ASSERT_TRUE(write_file(id_file(), no_id));
    r = load_identity(dir_.path(), "", clock_);
    ASSERT_FALSE(r) << no_id;
    EXPECT_EQ(r.error().text(), "parse identity: zuvo_id is missing");
    EXPECT_EQ(*read_file(id_file()), no_id);
  }

  // An unwritable data folder: the new identity cannot be saved.
  r = load_identity(dir_ / "missing-folder", "", clock_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("save identity: ")) << r.error().text();
}

// A system prompt saved on the page is the persona at every later start, until the persona file
// is written (or another one is named); a page save after that wins again. A save of the text in
// force changes nothing.
TEST_F(IdentityTest, APersonaSavedOnThePageStaysUntilThePersonaFileChanges) {
  const std::string persona_file = (dir_ / "persona.yaml").string();
  const auto prompt_at_start = [&](const std::string& path) {
    auto id = load_identity(dir_.path(), path, clock_);
    EXPECT_TRUE(id) << id.error().text();
    return id ? (*id)->persona().system_prompt : std::string();
  };
  const auto save_on_page = [&](const std::string& text, const std::string& name = {}) {
    auto id = load_identity(dir_.path(), persona_file, clock_);
    ASSERT_TRUE(id);
    if (!name.empty()) (*id)->set_name(name);
    (*id)->set_system_prompt(text);
    ASSERT_TRUE(save_identity(**id, id_file()));
  };
  ASSERT_EQ(prompt_at_start(persona_file), std::string(kBuiltinSystemPrompt));

  ASSERT_NO_FATAL_FAILURE(save_on_page("Custom {{.Name}}", "Felix"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(prompt_at_start(persona_file), "Custom {{.Name}}") << "start " << i;
  auto id = load_identity(dir_.path(), persona_file, clock_);
  ASSERT_TRUE(id);
  PromptData felix;
  felix.name = "Felix";
  EXPECT_EQ((*id)->system_prompt_full(felix), "Custom Felix");
  EXPECT_EQ((*id)->name(), "Felix");
  // The same content under another path (a data folder moved or restored elsewhere) is the same
  // persona file; another file named since is the persona.
  EXPECT_EQ(prompt_at_start((dir_ / "moved.yaml").string()), "Custom {{.Name}}") << "no file there either";
  ASSERT_TRUE(write_file(dir_ / "other.yaml", "system_prompt: Another file\n"));
  EXPECT_EQ(prompt_at_start((dir_ / "other.yaml").string()), "Another file") << "another persona file named since";
  EXPECT_EQ(prompt_at_start(persona_file), std::string(kBuiltinSystemPrompt)) << "the file was named last";
  ASSERT_NO_FATAL_FAILURE(save_on_page("Custom {{.Name}} again"));

  ASSERT_TRUE(write_file(persona_file, "system_prompt: From the file\n"));
  EXPECT_EQ(prompt_at_start(persona_file), "From the file");
  // A rename, or a save of the text in force, leaves the file's persona in force.
  ASSERT_NO_FATAL_FAILURE(save_on_page("From the file", "Tom"));
  EXPECT_EQ(prompt_at_start(persona_file), "From the file");
  ASSERT_TRUE(write_file(persona_file, "system_prompt: The file, edited\n"));
  EXPECT_EQ(prompt_at_start(persona_file), "The file, edited");

  ASSERT_NO_FATAL_FAILURE(save_on_page("The page again"));
  EXPECT_EQ(prompt_at_start(persona_file), "The page again");
  EXPECT_EQ(identity_file_mode(id_file()), 0640u);

  // A copy of the file in another folder, as a backup carries it, with the persona file's content
  // there: the page's persona too.
  TempDir elsewhere;
  const std::string copied = (elsewhere.path() / "persona.yaml").string();
  ASSERT_TRUE(write_file(copied, "system_prompt: The file, edited\n"));
  ASSERT_TRUE(write_file(elsewhere.path() / "identity.yaml", *read_file(id_file())));
  auto moved = load_identity(elsewhere.path(), copied, clock_);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ((*moved)->persona().system_prompt, "The page again");
}

// A restore brings back the backup's page persona whatever the persona file holds by then (edited
// since, or another file in another folder); the start after it records that file, so that an edit
// of the file after the restore wins again.
TEST_F(IdentityTest, ARestoredPagePersonaIsKeptUntilTheFileChangesAfterTheRestore) {
  const std::string persona_file = (dir_ / "persona.yaml").string();
  ASSERT_TRUE(write_file(persona_file, "system_prompt: The file\n"));
  {
    auto id = load_identity(dir_.path(), persona_file, clock_);
    ASSERT_TRUE(id);
    (*id)->set_system_prompt("The page");
    ASSERT_TRUE(save_identity(**id, id_file()));
  }
  auto backup = read_file(id_file());
  ASSERT_TRUE(backup);
  ASSERT_TRUE(write_file(persona_file, "system_prompt: The file, edited by hand\n"));
  auto restored = restored_identity_text(*backup, *backup, "");
  ASSERT_TRUE(restored) << restored.error().text();
  ASSERT_TRUE(write_file(id_file(), *restored));
  for (int start = 0; start < 2; ++start) {
    auto id = load_identity(dir_.path(), persona_file, clock_);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ((*id)->persona().system_prompt, "The page") << "start " << start;
  }
  ASSERT_TRUE(write_file(persona_file, "system_prompt: Edited after the restore\n"));
  auto id = load_identity(dir_.path(), persona_file, clock_);
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)->persona().system_prompt, "Edited after the restore");
}

// A persona file that cannot be read at a start is no change of it: the page's persona is used, its
// record stays as it was (the file is not rewritten), and the start says the file was missing. Only
// an edit of the file's content, or a page save, replaces the page's persona.
TEST_F(IdentityTest, APagePersonaStaysWhileItsPersonaFileCannotBeRead) {
  const auto save_on_page = [&](const fs::path& data_dir, const std::string& persona_path, const std::string& text) {
    auto id = load_identity(data_dir, persona_path, clock_);
    ASSERT_TRUE(id) << id.error().text();
    (*id)->set_system_prompt(text);
    ASSERT_TRUE(save_identity(**id, data_dir / "identity.yaml"));
  };
  struct Start {
    std::string prompt;
    bool missing = false;
    bool page = false;
  };
  const auto start = [&](const fs::path& data_dir, const std::string& persona_path) {
    auto id = load_identity(data_dir, persona_path, clock_);
    EXPECT_TRUE(id) << id.error().text();
    if (!id) return Start{};
    return Start{(*id)->persona().system_prompt, (*id)->persona_file_missing(), (*id)->page_persona_in_force()};
  };

  // The file away for one start, then back.
  const std::string persona_file = (dir_ / "persona.yaml").string();
  ASSERT_TRUE(write_file(persona_file, "system_prompt: The file\n"));
  ASSERT_NO_FATAL_FAILURE(save_on_page(dir_.path(), persona_file, "The page"));
  const std::string record = *read_file(id_file());
  ASSERT_TRUE(fs::remove(persona_file));
  for (int i = 0; i < 2; ++i) {
    const Start away = start(dir_.path(), persona_file);
    EXPECT_EQ(away.prompt, "The page") << "start " << i;
    EXPECT_TRUE(away.missing);
    EXPECT_TRUE(away.page);
    EXPECT_EQ(*read_file(id_file()), record) << "the record is not rewritten";
  }
  ASSERT_TRUE(write_file(persona_file, "system_prompt: The file\n"));
  const Start back = start(dir_.path(), persona_file);
  EXPECT_EQ(back.prompt, "The page");
  EXPECT_FALSE(back.missing);
  // A page save while the file is away ties the persona to the content it was last read with.
  ASSERT_TRUE(fs::remove(persona_file));
  ASSERT_NO_FATAL_FAILURE(save_on_page(dir_.path(), persona_file, "The page, saved while the file was away"));
  ASSERT_TRUE(write_file(persona_file, "system_prompt: The file\n"));
  EXPECT_EQ(start(dir_.path(), persona_file).prompt, "The page, saved while the file was away");
  // An edit of the file still wins; then a missing file leaves no page persona to keep.
  ASSERT_TRUE(write_file(persona_file, "system_prompt: The file, edited\n"));
  EXPECT_EQ(start(dir_.path(), persona_file).prompt, "The file, edited");
  ASSERT_TRUE(fs::remove(persona_file));
  const Start builtin = start(dir_.path(), persona_file);
  EXPECT_EQ(builtin.prompt, std::string(kBuiltinSystemPrompt));
  EXPECT_TRUE(builtin.missing);
  EXPECT_FALSE(builtin.page);

  // A restore into another folder whose persona file sits in the old folder, which is then removed.
  TempDir old_folder;
  TempDir new_folder;
  const std::string old_persona = (old_folder.path() / "persona.yaml").string();
  ASSERT_TRUE(write_file(old_persona, "system_prompt: The old file\n"));
  ASSERT_NO_FATAL_FAILURE(save_on_page(old_folder.path(), old_persona, "The restored page"));
  auto restored = restored_identity_text(std::nullopt, *read_file(old_folder.path() / "identity.yaml"), "");
  ASSERT_TRUE(restored) << restored.error().text();
  ASSERT_TRUE(write_file(new_folder.path() / "identity.yaml", *restored));
  EXPECT_EQ(start(new_folder.path(), old_persona).prompt, "The restored page");
  fs::remove_all(old_folder.path());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(start(new_folder.path(), old_persona).prompt, "The restored page") << i;
  fs::create_directories(old_folder.path());
  ASSERT_TRUE(write_file(old_persona, "system_prompt: The old file\n"));
  EXPECT_EQ(start(new_folder.path(), old_persona).prompt, "The restored page") << "the same content back";

  // A relative persona path read from another folder than the one it was saved in.
  TempDir home;
  ASSERT_TRUE(write_file(home.path() / "persona.yaml", "system_prompt: The home file\n"));
  const fs::path was = fs::current_path();
  fs::current_path(home.path());
  save_on_page(dir_.path(), "persona.yaml", "The page at home");
  fs::current_path(dir_.path());
  const Start elsewhere = start(dir_.path(), "persona.yaml");
  fs::current_path(home.path());
  const Start at_home = start(dir_.path(), "persona.yaml");
  fs::current_path(was);
  EXPECT_EQ(elsewhere.prompt, "The page at home");
  EXPECT_TRUE(elsewhere.missing);
  EXPECT_EQ(at_home.prompt, "The page at home");
}

// The profile page's save while the persona file is away (moved, unreadable, emptied) keeps the
// page's persona when the same file comes back; a start with no readable file and no page persona
// takes the built-in one. A save made while the start had no content of the file either keeps the
// page's persona when the file comes, until the file's content changes after that.
TEST_F(IdentityTest, APagePersonaSavedWhileThePersonaFileIsAwayOutlivesItsReturn) {
  const fs::path persona_file = dir_ / "persona.yaml";
  const std::string original = "system_prompt: The file\n";
  const auto prompt_at_start = [&] {
    auto id = load_identity(dir_.path(), persona_file.string(), clock_);
    EXPECT_TRUE(id) << id.error().text();
    return id ? (*id)->persona().system_prompt : std::string();
  };
  struct Away {
    const char* name;
    std::function<void()> take;
  };
  const Away aways[] = {
      {"renamed", [&] { fs::rename(persona_file, dir_ / "persona.yaml.away"); }},
      {"emptied", [&] { ASSERT_TRUE(write_file(persona_file, "")); }},
      {"unreadable", [&] { ::chmod(persona_file.c_str(), 0); }},
  };
  for (const Away& away : aways) {
    SCOPED_TRACE(away.name);
    fs::remove(id_file());
    fs::remove(persona_file);
    ASSERT_TRUE(write_file(persona_file, original));
    auto id = load_identity(dir_.path(), persona_file.string(), clock_);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ((*id)->persona().system_prompt, "The file");
    away.take();
    {
      zuvo::testing::FilePermissionsEnforced enforced;
      ASSERT_TRUE(enforced.active());
      ASSERT_TRUE((*id)->save_profile_change(id_file(), std::nullopt, "The page"));
      EXPECT_EQ(prompt_at_start(), "The page") << "the file still away";
    }
    fs::remove(dir_ / "persona.yaml.away");
    fs::remove(persona_file);
    ASSERT_TRUE(write_file(persona_file, original));
    EXPECT_EQ(prompt_at_start(), "The page") << "the same file back";
    ASSERT_TRUE(write_file(persona_file, "system_prompt: The file, edited\n"));
    EXPECT_EQ(prompt_at_start(), "The file, edited");
  }

  // The same when the start itself found the file away, no page save having come before: the
  // content an earlier start read is what the file's return brings back.
  for (const Away& away : aways) {
    SCOPED_TRACE(std::string(away.name) + " at the start");
    fs::remove(id_file());
    fs::remove(persona_file);
    ASSERT_TRUE(write_file(persona_file, original));
    EXPECT_EQ(prompt_at_start(), "The file");
    away.take();
    {
      zuvo::testing::FilePermissionsEnforced enforced;
      ASSERT_TRUE(enforced.active());
      auto id = load_identity(dir_.path(), persona_file.string(), clock_);
      ASSERT_TRUE(id) << id.error().text();
      EXPECT_EQ((*id)->persona().system_prompt, std::string(kBuiltinSystemPrompt));
      ASSERT_TRUE((*id)->save_profile_change(id_file(), std::nullopt, "The page"));
    }
    fs::remove(dir_ / "persona.yaml.away");
    fs::remove(persona_file);
    ASSERT_TRUE(write_file(persona_file, original));
    EXPECT_EQ(prompt_at_start(), "The page") << "the same file back";
    EXPECT_EQ(prompt_at_start(), "The page") << "a second start";
    ASSERT_TRUE(write_file(persona_file, "system_prompt: The file, edited\n"));
    EXPECT_EQ(prompt_at_start(), "The file, edited");
  }

  // No readable file at the start and no page persona: the built-in one, for each way of being away.
  fs::remove(id_file());
  ASSERT_TRUE(write_file(persona_file, ""));
  EXPECT_EQ(prompt_at_start(), std::string(kBuiltinSystemPrompt));
  ASSERT_TRUE(write_file(persona_file, original));
  ::chmod(persona_file.c_str(), 0);
  {
    zuvo::testing::FilePermissionsEnforced enforced;
    ASSERT_TRUE(enforced.active());
    EXPECT_EQ(prompt_at_start(), std::string(kBuiltinSystemPrompt));
    auto id = load_identity(dir_.path(), persona_file.string(), clock_);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE((*id)->persona_file_missing());
    ASSERT_TRUE((*id)->save_profile_change(id_file(), std::nullopt, "Saved with no file known"));
  }
  ::chmod(persona_file.c_str(), 0640);
  EXPECT_EQ(prompt_at_start(), "Saved with no file known") << "the file readable again";
  EXPECT_EQ(prompt_at_start(), "Saved with no file known") << "a second start";
  ASSERT_TRUE(write_file(persona_file, "system_prompt: The file, edited\n"));
  EXPECT_EQ(prompt_at_start(), "The file, edited");
}

// What a backup restore puts in place: the backup's identity under the agent's own id and time, or
// the live one with the backup's name.
TEST(RestoredIdentity, KeepsTheAgentsIdAndTakesWhatTheOwnerChanged) {
  const std::string live = "zuvo_id: live-id\nname: Rex\ncreated_at: 2026-01-02T03:04:05Z\npersona:\n  system_prompt: now\n";
  const std::string backed_up =
      "zuvo_id: other-id\nname: Mimi\ncreated_at: 2025-01-01T00:00:00Z\npersona:\n  system_prompt: then\n";
  struct Case {
    std::string what;
    std::optional<std::string> current, restored;
    std::string name;
    std::string want_id, want_name, want_prompt;  // want_id "" : no identity given
  };
  const Case cases[] = {
      {"the backup's identity", live, backed_up, "Ignored", "live-id", "Mimi", "then"},
      {"an older backup: its name", live, std::nullopt, "Mimi", "live-id", "Mimi", "now"},
      {"an older backup without a name", live, std::nullopt, "", "live-id", "Rex", "now"},
      {"no live identity", std::nullopt, backed_up, "", "other-id", "Mimi", "then"},
      {"nothing", std::nullopt, std::nullopt, "Mimi", "", "", ""},
  };
  for (const Case& c : cases) {
    auto text = restored_identity_text(c.current, c.restored, c.name);
    ASSERT_TRUE(text) << c.what << ": " << text.error().text();
    if (c.want_id.empty()) {
      EXPECT_EQ(*text, "") << c.what;
      continue;
    }
    const YAML::Node n = YAML::Load(*text);
    EXPECT_EQ(n["zuvo_id"].as<std::string>(), c.want_id) << c.what;
    EXPECT_EQ(n["name"].as<std::string>(), c.want_name) << c.what;
    EXPECT_EQ(n["persona"]["system_prompt"].as<std::string>(), c.want_prompt) << c.what;
    if (c.current) {
      EXPECT_EQ(n["created_at"].as<std::string>(), "2026-01-02T03:04:05Z") << c.what;
    }
  }
  EXPECT_FALSE(restored_identity_text(live, std::string("zuvo_id: [broken"), ""));
  EXPECT_FALSE(restored_identity_text(live, std::string("name: no id\n"), ""));
}

TEST_F(IdentityTest, RenderingFallsBackToTheTemplateText) {
  Persona p;
  p.system_prompt = "CPU {{.CPU}}, up {{.Uptime}}";
  p.greeting = "Hi {{.Name}} {{if .Name}}";
  Identity id("id", "Tom", Time{}, p);
  PromptData data;
  data.cpu = "Ryzen (8 cores/16 threads)";
  data.uptime = "1h0m0s";
  EXPECT_EQ(id.system_prompt_full(data), "CPU Ryzen (8 cores/16 threads), up 1h0m0s");
  EXPECT_EQ(id.greeting_message(), "Hi {{.Name}} {{if .Name}}");  // unclosed: unrendered

  id.set_system_prompt("Mood: {{.Mood}}");
  EXPECT_EQ(id.system_prompt_full(PromptData{}), "Mood: {{.Mood}}");
  id.set_system_prompt("");
  data.name = "x";
  EXPECT_EQ(id.system_prompt_full(data), "");
}

TEST_F(IdentityTest, BuiltinTemplateModelLines) {
  Identity id("id", "Zuvo", Time{}, builtin_persona());
  const std::string backend = "Your LLM backend: ";
  const std::string info = "Model info: ";
  struct Case {
    const char* model;
    const char* description;
    bool want_backend, want_info;
  };
  const Case cases[] = {{"", "", false, false}, {"", "desc", false, false}, {"gpt-x", "", true, false},
                        {"gpt-x", "fast", true, true}};
  for (const Case& c : cases) {
    PromptData d;
    d.name = "Zuvo";
    d.tier = 2;
    d.tier_name = "Kitten";
    d.capabilities = "chat, tools";
    d.model_name = c.model;
    d.provider_name = "acme";
    d.model_description = c.description;
    const std::string out = id.system_prompt_full(d);
    ASSERT_TRUE(out.starts_with("You are Zuvo, a self-evolving AI assistant with the spirit of a cat.\n"
                                "Current evolution tier: Tier 2 (Kitten).\nAvailable capabilities: chat, tools.\n"))
        << out.substr(0, 300);
    EXPECT_EQ(out.find(backend) != std::string::npos, c.want_backend) << c.model << "/" << c.description;
    EXPECT_EQ(out.find(info) != std::string::npos, c.want_info) << c.model << "/" << c.description;
    if (c.want_info) {
      EXPECT_NE(out.find("Your LLM backend: gpt-x (provider: acme).\nModel info: fast\n"), std::string::npos);
    }
    EXPECT_EQ(out.find("{{"), std::string::npos);
    EXPECT_NE(out.find("## CRITICAL RULES — ABSOLUTE CONSTRAINTS"), std::string::npos);
  }
}

TEST_F(IdentityTest, BuiltinTemplateOptionalSections) {
  Identity id("id", "Zuvo", Time{}, builtin_persona());
  const std::string bare = id.system_prompt_full(PromptData{});
  PromptData full;
  full.media_capabilities = "MEDIA-X";
  full.sandbox_summary = "SANDBOX-X";
  full.skills_summary = "SKILLS-X";
  full.growth_summary = "GROWTH-X";
  full.api_stats_summary = "API-X";
  full.experience_context = "EXP-X";
  const std::string rich = id.system_prompt_full(full);
  const char* markers[] = {"== MEDIA & VISION CAPABILITIES ==\nMEDIA-X", "Project sandbox: SANDBOX-X", "SKILLS-X",
                           "GROWTH-X", "Your API Usage: API-X",
                           "## 经验记录 (Past Experience — USE THIS TO REDUCE TOOL ROUNDS)"};
  std::size_t last = 0;
  for (const char* m : markers) {
    EXPECT_EQ(bare.find(m), std::string::npos) << m;
    const std::size_t at = rich.find(m);
    ASSERT_NE(at, std::string::npos) << m;
    EXPECT_GT(at, last) << m;  // in their order
    last = at;
  }
  EXPECT_NE(rich.find("EXP-X"), std::string::npos);
}

TEST_F(IdentityTest, SystemPromptAndGreetingUseOnlyTheirFields) {
  Persona p;
  p.system_prompt = "{{.Name}}|{{.Tier}}|{{.TierName}}|{{.Capabilities}}|{{.Personality}}|{{.CPU}}";
  p.personality = "calm";
  p.greeting = "Meow~ I'm {{.Name}}!";
  Identity id("id", "Tom", Time{}, p);
  EXPECT_EQ(id.system_prompt(3, "Cat", {"a", "b"}), "Tom|3|Cat|a, b|calm|");
  EXPECT_EQ(id.greeting_message(), "Meow~ I'm Tom!");
}

}  // namespace
}  // namespace zuvo::core
