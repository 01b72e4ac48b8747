/*
 * Checks how agent DNA is created, mutated, written as JSON and read back, using a real folder
 * inside a temporary directory. The fixture gives each registry a fake clock, a log collected line
 * by line and, where trait values matter, a scripted random source, so times, messages and
 * mutations can be compared exactly. Registry tests call create_genesis, spawn or save, then look
 * at the result, the file and the log together. The inherit tests call the trait arithmetic
 * directly, without a registry.
 */
#include "support/fake_clock.h"
#include "memory/genetic/dna_registry.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace zuvo::memory::genetic {
namespace {

namespace fs = std::filesystem;

// Hands out the given numbers in turn, then starts over.
RandomSource sequence(std::vector<double> values) {
  // The position sits behind a shared pointer, so copies of the lambda carry on one sequence
  // instead of each restarting at the first number. The list must not be empty, as the index is
  // taken modulo its size.
  auto next = std::make_shared<std::size_t>(0);
  return [values = std::move(values), next] { return values[(*next)++ % values.size()]; };
}

// Keeps just the permission bits: st_mode also holds the file type, which would spoil a comparison
// with 0640 or 0750. A failed stat is recorded as a test failure, but the caller goes on.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Tests the shape only: length, the four hyphens and the version digit at index 14. The length
// comes first because it guards the indexing after it.
bool is_uuid4(const std::string& s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[14] == '4' && s[18] == '-' && s[23] == '-';
}

class DnaRegistryTest : public zuvo::testing::TempDirTest {
 protected:
  // Registries built in one test share the folder, clock and log. The clock is seen live:
  // advancing it after this call changes the times the registry writes. Tests that pass no random
  // source do not check mutated trait values.
  DNARegistry registry(RandomSource random = {}) { 
    return DNARegistry(dir_.path(), Env{.clock = clock_, .log = log_, .fs = real_file_system()}, std::move(random));
  }
  // The part must lie within a single log line; text spread over two lines is not found.
  bool logged(std::string_view part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  fs::path genetic() const { return dir_.path() / "genetic"; }

  FakeClock clock_;
  std::vector<std::string> lines_;
  // Declared after lines_, which its sink appends to: members are destroyed in reverse order, so
  // the vector outlives the logger.
  Logger log_{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view l) { lines_.emplace_back(l); }};
};

TEST_F(DnaRegistryTest, GenesisWritesOneFileInKeyOrder) {
  auto reg = registry();
  // Checked before the first record is made, so it is building the registry that creates the
  // folder with this mode.
  EXPECT_EQ(mode_of(genetic()), 0750u);
  auto dna = reg.create_genesis("A");
  ASSERT_TRUE(dna.has_value()) << dna.error().text();

  EXPECT_TRUE(is_uuid4(dna->dna_id)) << dna->dna_id;
  EXPECT_EQ(dna->agent_id, "A");
  EXPECT_EQ(dna->species, "zuvo");
  EXPECT_EQ(dna->generation, 0);
  EXPECT_EQ(dna->parent_dna, "");
  // A first-generation agent takes the defaults as they are; mutation belongs to spawn.
  EXPECT_EQ(dna->traits, default_traits());
  EXPECT_EQ(dna->traits.size(), 8u);
  EXPECT_EQ(dna->core_values,
            (std::vector<std::string>{"truthfulness", "helpfulness", "continuous_learning", "user_safety"}));
  EXPECT_TRUE(dna->default_skills.empty());
  EXPECT_EQ(dna->created_at, clock_.now());
  EXPECT_EQ(dna->metadata, (std::map<std::string, std::string>{{"origin", "genesis"}}));

  const fs::path file = genetic() / "dna_A.json";
  EXPECT_EQ(mode_of(file), 0640u);
  auto text = read_file(file);
  ASSERT_TRUE(text.has_value());
  // Comparing the whole text pins what a parsed comparison would miss: key order, two-space
  // indentation, traits sorted by name, an empty list on one line and no newline at the end.
  EXPECT_EQ(*text, "{\n"
                   "  \"dna_id\": \"" + dna->dna_id + "\",\n"
                   "  \"agent_id\": \"A\",\n"
                   "  \"species\": \"zuvo\",\n"
                   "  \"generation\": 0,\n"
                   "  \"parent_dna\": \"\",\n"
                   "  \"traits\": {\n"
                   "    \"creativity\": 0.7,\n"
                   "    \"curiosity\": 0.8,\n"
                   "    \"empathy\": 0.6,\n"
                   "    \"independence\": 0.6,\n"
                   "    \"loyalty\": 0.9,\n"
                   "    \"persistence\": 0.8,\n"
                   "    \"playfulness\": 0.7,\n"
                   "    \"precision\": 0.7\n"
                   "  },\n"
                   "  \"core_values\": [\n"
                   "    \"truthfulness\",\n"
                   "    \"helpfulness\",\n"
                   "    \"continuous_learning\",\n"
                   "    \"user_safety\"\n"
                   "  ],\n"
                   "  \"default_skills\": [],\n"
                   "  \"created_at\": \"" + format_rfc3339_nano(clock_.now()) + "\",\n"
                   "  \"metadata\": {\n"
                   "    \"origin\": \"genesis\"\n"
                   "  }\n"
                   "}");
  EXPECT_TRUE(logged("msg=\"genesis DNA created\" agent_id=A dna_id=" + dna->dna_id));

  // get has two layers: the result tells whether reading worked, the optional inside it whether
  // there is a record at all. Both are checked before the double dereference.
  auto back = reg.get("A");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, *dna);
}

TEST_F(DnaRegistryTest, SpawnInheritsWithMutation) {
  // Per trait (ascending names) a size draw and a sign draw: +0.1 for the first four, -0.15 after.
  auto reg = registry(sequence({0.5, 0.9, 0.5, 0.9, 0.5, 0.9, 0.5, 0.9, 1.0, 0.1, 1.0, 0.1, 1.0, 0.1, 1.0, 0.1}));
  auto parent = reg.create_genesis("A");
  ASSERT_TRUE(parent.has_value());
  // Changed in memory only, not saved. The child still gets the skill below, so spawn works from
  // the record it is handed and not from the parent's file.
  parent->default_skills = {"web_search"};
  // Separates the two creation times, so a child that copied its parent's created_at would be
  // noticed.
  clock_.advance(std::chrono::minutes(5));

  auto child = reg.spawn(*parent);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  EXPECT_TRUE(is_uuid4(child->dna_id));
  EXPECT_TRUE(is_uuid4(child->agent_id));
  EXPECT_NE(child->dna_id, child->agent_id);
  EXPECT_NE(child->dna_id, parent->dna_id);
  EXPECT_EQ(child->species, "zuvo");
  EXPECT_EQ(child->generation, 1);
  EXPECT_EQ(child->parent_dna, parent->dna_id);
  EXPECT_EQ(child->core_values, parent->core_values);
  EXPECT_EQ(child->default_skills, (std::vector<std::string>{"web_search"}));
  EXPECT_EQ(child->created_at, clock_.now());
  EXPECT_EQ(child->metadata, (std::map<std::string, std::string>{{"origin", "spawn"}, {"parent_agent", "A"}}));

  // 0.7 p + 0.2 b with p = b is 0.9 b.
  const std::map<std::string, double> expected = {
      {"creativity", 0.63 + 0.1},  {"curiosity", 0.72 + 0.1},    {"empathy", 0.54 + 0.1},
      {"independence", 0.54 + 0.1}, {"loyalty", 0.81 - 0.15},    {"persistence", 0.72 - 0.15},
      {"playfulness", 0.63 - 0.15}, {"precision", 0.63 - 0.15},
  };
  // Creativity, for example, falls from 0.7 to 0.63 and rises by 0.1 to 0.73, while precision
  // falls to 0.63 and then to 0.48. The size check catches surplus traits, which the loop over
  // expected names would pass over.
  ASSERT_EQ(child->traits.size(), expected.size());
  for (const auto& [name, value] : expected) EXPECT_NEAR(child->traits.at(name), value, 1e-12) << name;

  EXPECT_TRUE(fs::exists(genetic() / ("dna_" + child->agent_id + ".json")));
  EXPECT_TRUE(logged("msg=\"child DNA spawned\" parent_dna=" + parent->dna_id + " child_dna=" + child->dna_id +
                     " generation=1"));

  // The generation counts from the direct parent, and parent_agent names that parent, not the
  // agent the line began with.
  auto grandchild = reg.spawn(*child);
  ASSERT_TRUE(grandchild.has_value());
  EXPECT_EQ(grandchild->generation, 2);
  EXPECT_EQ(grandchild->metadata.at("parent_agent"), child->agent_id);
}

TEST_F(DnaRegistryTest, SpawnAtTheLargestGenerationFailsAndWritesNothing) {
  auto reg = registry(sequence({0.5}));
  auto parent = reg.create_genesis("A");
  ASSERT_TRUE(parent.has_value());
  // One more step would overflow the signed counter, so spawn has to refuse before it adds.
  parent->generation = std::numeric_limits<int64_t>::max();
  const auto files_before = std::distance(fs::directory_iterator(genetic()), fs::directory_iterator());
  auto child = reg.spawn(*parent);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().text(), "spawn DNA: generation 9223372036854775807 cannot be stepped further");
  EXPECT_EQ(std::distance(fs::directory_iterator(genetic()), fs::directory_iterator()), files_before);
  // The largest value itself is still a valid generation: one below it can be stepped once more.
  parent->generation = std::numeric_limits<int64_t>::max() - 1;
  auto last = reg.spawn(*parent);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->generation, std::numeric_limits<int64_t>::max());
}

TEST(InheritTest, WeightsMissingTraitsAndClamping) {
  struct Case {
    const char* what;
    std::map<std::string, double> parent;
    std::map<std::string, double> base;
    std::vector<double> draws;
    std::map<std::string, double> expected;
  };
  // The expected numbers fit a mutation of rate * (0.5 + first draw), with the second draw
  // choosing the sign. For humor, 0.7 * 0.9 = 0.63, and a first draw of 0.0 adds 0.1 * 0.5 = 0.05.
  // At the upper clamp, 0.9 + 0.15 = 1.05 is cut to 1; at the lower, 0 - 0.1 is cut to 0. The
  // union case has two traits but two draws, so the sequence starts over for b.
  const Case cases[] = {
      {"a trait only the parent has keeps 0.7 p", {{"humor", 0.9}}, {}, {0.0, 0.5}, {{"humor", 0.63 + 0.05}}},
      {"a default the parent lacks becomes 0.2 b", {}, {{"loyalty", 0.9}}, {0.0, 0.2}, {{"loyalty", 0.18 - 0.05}}},
      {"clamped at 1", {{"x", 1.0}}, {{"x", 1.0}}, {1.0, 0.9}, {{"x", 1.0}}},
      {"clamped at 0", {{"x", 0.0}}, {{"x", 0.0}}, {0.5, 0.0}, {{"x", 0.0}}},
      {"names are the union", {{"a", 0.5}}, {{"b", 0.5}}, {0.0, 0.9}, {{"a", 0.35 + 0.05}, {"b", 0.1 + 0.05}}},
  };
  for (const Case& c : cases) {
    // The numbers are the parent's weight, the base's weight and the mutation rate. A new sequence
    // is built for each case, so its draws begin at the first.
    const auto out = inherit(c.parent, c.base, 0.7, 0.2, 0.1, sequence(c.draws));
    ASSERT_EQ(out.size(), c.expected.size()) << c.what;
    for (const auto& [name, value] : c.expected) EXPECT_NEAR(out.at(name), value, 1e-12) << c.what;
  }
  // The rate scales the mutation: 0.2 doubles it.
  EXPECT_NEAR(inherit({{"x", 0.5}}, {}, 1.0, 0.0, 0.2, sequence({0.0, 0.9})).at("x"), 0.6, 1e-12);
}

TEST(InheritTest, ProcessRandomKeepsEveryChildTraitInItsBand) {
  const auto& defaults = default_traits();
  for (int i = 0; i < 500; ++i) {
    const auto out = inherit(defaults, defaults, 0.7, 0.2, 0.1, process_random);
    for (const auto& [name, b] : defaults) {
      // The sign of a mutation is random, so only its distance from 0.9 b is bounded. Clamping
      // cannot blur this: the defaults run from 0.6 to 0.9, so results stay between 0.54 - 0.15 =
      // 0.39 and 0.81 + 0.15 = 0.96.
      const double offset = std::abs(out.at(name) - 0.9 * b);
      EXPECT_GE(offset, 0.05 - 1e-12) << name;
      EXPECT_LE(offset, 0.15 + 1e-12) << name;
    }
  }
}

TEST_F(DnaRegistryTest, UnsafeAgentIdsAreRefused) {
  auto reg = registry();
  // The last id is built with an explicit length, since a plain literal would end at the NUL and
  // become the harmless "a".
  const std::string ids[] = {"", ".", "..", "../escape", "a/b", "/etc/passwd", "a\\b", std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    auto got = reg.get(id);
    ASSERT_FALSE(got.has_value()) << go_quote(id);
    EXPECT_TRUE(got.error().is(Errc::kInvalidArgument)) << go_quote(id);
    AgentDNA dna;
    dna.agent_id = id;
    auto saved = reg.save(dna);
    ASSERT_FALSE(saved.has_value()) << go_quote(id);
    EXPECT_TRUE(saved.error().is(Errc::kInvalidArgument));
    auto genesis = reg.create_genesis(id);
    ASSERT_FALSE(genesis.has_value());
    // create_genesis puts its own step in front of the refusal, so the text is matched here rather
    // than the code alone.
    EXPECT_TRUE(genesis.error().text().starts_with("save genesis DNA: invalid agent id ")) << genesis.error().text();
  }
  EXPECT_TRUE(fs::is_empty(genetic())) << "nothing was written";
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));

  // Dots inside a name are fine.
  ASSERT_TRUE(reg.create_genesis("agent.v2").has_value());
  ASSERT_TRUE(reg.create_genesis(".hidden").has_value());
  EXPECT_TRUE(fs::exists(genetic() / "dna_agent.v2.json"));
}

TEST_F(DnaRegistryTest, GetMissingCorruptAndReplaced) {
  auto reg = registry();
  auto missing = reg.get("nobody");
  // An unknown agent is not a failure: the call succeeds with an empty optional.
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_FALSE(missing->has_value());

  // Broken syntax, a list instead of an object, and fields of the wrong type all have to end in
  // the same kind of error, not in a half-filled record.
  for (const char* bad : {"{not json", "[1,2]", R"({"generation":"one"})", R"({"traits":{"x":"high"}})",
                          R"({"created_at":"yesterday"})", R"({"metadata":{"origin":1}})"}) {
    ASSERT_TRUE(write_file(genetic() / "dna_bad.json", bad).has_value());
    auto got = reg.get("bad");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().text().starts_with("parse DNA: ")) << got.error().text();
  }

  // A directory under the record's name makes the read itself fail, whatever rights the test runs
  // with. That must differ from both a missing and an unparsable record.
  fs::create_directories(genetic() / "dna_dir.json");
  auto unreadable = reg.get("dir");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().text().starts_with("read DNA: ")) << unreadable.error().text();

  // Saving again replaces the record and tightens a looser mode.
  auto first = reg.create_genesis("B");
  ASSERT_TRUE(first.has_value());
  ::chmod((genetic() / "dna_B.json").c_str(), 0666);
  AgentDNA changed = *first;
  changed.traits["curiosity"] = 0.1;
  changed.default_skills = {"coding"};
  ASSERT_TRUE(reg.save(changed).has_value());
  EXPECT_EQ(mode_of(genetic() / "dna_B.json"), 0640u);
  auto back = reg.get("B");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, changed);
}

TEST_F(DnaRegistryTest, ListAllReadsEveryParsableFile) {
  auto reg = registry();
  auto a = reg.create_genesis("a");
  auto c = reg.create_genesis("c");
  ASSERT_TRUE(a && c);
  ASSERT_TRUE(write_file(genetic() / "notes.txt", "not json").has_value());
  // Most fields are absent here, and the record is still accepted: a missing field is no parse
  // error, unlike one of the wrong type.
  ASSERT_TRUE(write_file(genetic() / "other.json", R"({"agent_id":"imported","generation":3})").has_value());
  ASSERT_TRUE(write_file(genetic() / "dna_broken.json", "{").has_value());
  fs::create_directories(genetic() / "dna_sub.json");

  auto all = reg.list_all();
  ASSERT_TRUE(all.has_value()) << all.error().text();
  // The text file, the broken record and the directory drop out. The expected order follows the
  // file names: dna_a.json, dna_c.json, other.json.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], *a);
  EXPECT_EQ((*all)[1], *c);
  EXPECT_EQ((*all)[2].agent_id, "imported") << "any JSON object is a record, whatever its file name";
  EXPECT_EQ((*all)[2].generation, 3);

  // A folder that has vanished counts as having no records, in contrast to one that is there but
  // cannot be listed.
  fs::remove_all(genetic());
  auto none = reg.list_all();
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST_F(DnaRegistryTest, ListAllSetsAnUnparsableRecordAsideWithAWarning) {
  auto reg = registry();
  ASSERT_TRUE(reg.create_genesis("a").has_value());
  ASSERT_TRUE(write_file(genetic() / "dna_broken.json", "{").has_value());
  auto all = reg.list_all();
  ASSERT_TRUE(all.has_value()) << all.error().text();
  // One bad record does not fail the listing; the good one is still returned.
  EXPECT_EQ(all->size(), 1u);
  EXPECT_FALSE(fs::exists(genetic() / "dna_broken.json"));
  // The suffix comes from the fake clock, which has not moved, so the exact name can be built
  // here.
  EXPECT_TRUE(fs::exists(genetic() / ("dna_broken.json.corrupt-" + format_time(clock_.now(), "20060102-150405"))));
  EXPECT_TRUE(logged("msg=\"DNA is unreadable; set aside\""));
}

TEST_F(DnaRegistryTest, FailedSavesAreReportedWithTheirStep) {
  // The folder cannot be made: a file stands where it should be.
  ASSERT_TRUE(write_file(dir_.path() / "genetic", "in the way").has_value());
  // Building the registry gives no error to check although its folder cannot be made; the trouble
  // shows up at the first save.
  auto reg = registry();
  auto genesis = reg.create_genesis("A");
  ASSERT_FALSE(genesis.has_value());
  EXPECT_TRUE(genesis.error().text().starts_with("save genesis DNA: ")) << genesis.error().text();

  // Put together by hand, because no genesis record can be stored here. spawn does not need the
  // parent on disk, so it gets as far as saving the child.
  AgentDNA parent;
  parent.agent_id = "A";
  parent.traits = default_traits();
  auto child = reg.spawn(parent);
  ASSERT_FALSE(child.has_value());
  EXPECT_TRUE(child.error().text().starts_with("save child DNA: ")) << child.error().text();
  // The messages about a created or spawned agent must come only after a successful save.
  EXPECT_FALSE(logged("level=INFO"));

  auto list = reg.list_all();
  EXPECT_FALSE(list.has_value()) << "a folder that cannot be read is an error";
}

}  // namespace
}  // namespace zuvo::memory::genetic
