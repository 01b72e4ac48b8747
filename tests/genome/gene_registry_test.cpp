/*
 * Drives a gene registry through its public calls and checks both what it returns and the JSON
 * files it leaves in a temporary directory. A test opens a registry, attaches genes, changes them
 * by forking, scoring or stepping versions, then reads them back from memory, from the file text
 * or through a second registry on the same directory. Tests that plant files do so before open(),
 * because loading is how a registry learns of them. Time comes from a fake clock, so stamped dates
 * are exact, and the log is captured so that warnings can be counted.
 */
#include "genome/gene_registry.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/time_zone.h"

namespace zuvo::genome {
namespace {

namespace fs = std::filesystem;

// Shares one directory, clock and log among the registries of a test. A registry held in a test
// body is destroyed before these members are, so the clock and the log outlive it.
class GeneRegistryTest : public zuvo::testing::TempDirTest {
 protected:
  // A second call while the first registry is still alive gives an independent one that knows just
  // what is on disk, which is how the tests prove that a change was saved and not merely held in
  // memory.
  std::unique_ptr<GeneRegistry> open() {
    return std::make_unique<GeneRegistry>(dir_.path(), zuvo::testing::test_env(clock_, log_.logger()));
  }
  fs::path gene_file(const std::string& id) const { return dir_.path() / "genes" / (id + ".json"); }
  // A file that cannot be read comes back as "", the same as an empty one, so a check for
  // non-empty text is enough to show that a gene was written.
  std::string on_disk(const std::string& id) const {
    auto t = read_file(gene_file(id));
    return t ? *t : "";
  }
  // Creates the directory itself because it runs before a registry is opened. The stream is a
  // temporary that closes at the end of its statement, so the bytes are on disk when put()
  // returns, and binary mode keeps line ends as given.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir_.path() / "genes");
    std::ofstream(dir_.path() / "genes" / name, std::ios::binary) << text;
  }
  // A gene file with the given lineage links, written as another process (or a hand) left it.
  void plant(const std::string& id, const std::vector<std::string>& parents, const std::vector<std::string>& children) {
    // Goes through the registry's own encoder, so a planted file is well formed and only its links
    // are unusual. The gene id doubles as the skill id and the file name; creator, method and
    // generation keep their defaults.
    SkillGene g;
    g.gene_id = id;
    g.skill_id = id;
    g.version = "1.0.0";
    g.lineage.parent_skills = parents;
    g.lineage.children = children;
    put(id + ".json", encode_gene_file(g));
  }

  // Pinned so that a time rendered in the local zone reads the same on each machine: the clock
  // starts at 22:13:20 UTC on 2023-11-14, which is already the 15th two hours further east.
  zuvo::testing::ScopedTimeZone tz_{"UTC"};
  FakeClock clock_{Time{} + std::chrono::seconds(1700000000)};
  zuvo::testing::LogCapture log_;
};

TEST_F(GeneRegistryTest, GeneFileRoundTripsEveryFieldWithNullListsAndZeroTime) {
  auto reg = open();
  EXPECT_EQ(reg->count(), 0u);
  EXPECT_EQ(reg->summary(), "No skill genes registered.");

  // Nothing is set here, so whatever is not zero or empty in the file was filled in by
  // attach_gene: the id from "zuvo-gene-" plus the skill, version 1.0.0, the economics block and
  // both timestamps.
  SkillGene bare;
  ASSERT_TRUE(reg->attach_gene("web-research", bare));
  // The comparison is exact, so key order, the two-space indent and the lack of a final newline
  // are part of the format. Empty lists are written as null, not [], and a gene that was never
  // invoked carries the year 1 as its time.
  const std::string expected =
      "{\n"
      "  \"gene_id\": \"zuvo-gene-web-research\",\n"
      "  \"skill_id\": \"web-research\",\n"
      "  \"version\": \"1.0.0\",\n"
      "  \"lineage\": {\n"
      "    \"creator\": \"\",\n"
      "    \"creation_method\": \"\",\n"
      "    \"parent_skills\": null,\n"
      "    \"generation\": 0,\n"
      "    \"mutations\": null,\n"
      "    \"fork_count\": 0,\n"
      "    \"children\": null\n"
      "  },\n"
      "  \"economics\": {\n"
      "    \"license\": \"free\",\n"
      "    \"price_model\": \"free\",\n"
      "    \"price_per_use\": 0,\n"
      "    \"creator_royalty\": 0.7,\n"
      "    \"ancestor_share\": 0.1,\n"
      "    \"platform_fee\": 0.2,\n"
      "    \"total_revenue\": 0,\n"
      "    \"total_installs\": 0,\n"
      "    \"active_users\": 0\n"
      "  },\n"
      "  \"fitness\": {\n"
      "    \"success_rate\": 0,\n"
      "    \"user_rating\": 0,\n"
      "    \"speed_score\": 0,\n"
      "    \"resource_efficiency\": 0,\n"
      "    \"adaptability\": 0,\n"
      "    \"overall_fitness\": 0,\n"
      "    \"invocation_count\": 0,\n"
      "    \"last_invoked\": \"0001-01-01T00:00:00Z\"\n"
      "  },\n"
      "  \"payload\": {\n"
      "    \"type\": \"\",\n"
      "    \"entry\": \"\",\n"
      "    \"dependencies\": null,\n"
      "    \"min_tier\": 0,\n"
      "    \"supported_tiers\": null\n"
      "  },\n"
      "  \"created_at\": \"2023-11-14T22:13:20Z\",\n"
      "  \"updated_at\": \"2023-11-14T22:13:20Z\"\n"
      "}";
  EXPECT_EQ(on_disk("zuvo-gene-web-research"), expected);

  // Every field set survives a write and a fresh load.
  SkillGene full;
  full.gene_id = "g-full";
  full.version = "2.3.4";
  full.lineage = {.creator = "me",
                  .creation_method = "self_discovered",
                  .parent_skills = {"p1"},
                  .generation = 4,
                  .mutations = {{4, "tuned", clock_.now()}},
                  .fork_count = 1,
                  .children = {"c1"}};
  full.economics.license = "mit";
  full.economics.creator_royalty = 0.5;
  full.economics.total_installs = 12;
  full.fitness = {.success_rate = 0.5,
                  .user_rating = 4,
                  .speed_score = 0.25,
                  .resource_efficiency = 0.75,
                  .adaptability = 1,
                  .overall_fitness = 0,
                  .invocation_count = 3,
                  .last_invoked = clock_.now()};
  full.payload = {
      .type = "prompt", .entry = "main.md", .dependencies = {"git"}, .min_tier = 1, .supported_tiers = {1, 2, 3}};
  ASSERT_TRUE(reg->attach_gene("full", full));
  auto reloaded = open();
  const auto got = reloaded->get_by_gene("g-full");
  ASSERT_TRUE(got.has_value());
  // The caller left these three fields unset and the registry supplied them: the skill from
  // attach_gene's first argument, the times from the clock. The expected copy needs the same
  // values before whole genes can be compared.
  full.skill_id = "full";
  full.created_at = clock_.now();
  full.updated_at = clock_.now();
  EXPECT_EQ(*got, full);  // royalty 0.5 keeps the caller's economics; the overall figure is as given
  EXPECT_EQ(reloaded->get_by_skill("full")->gene_id, "g-full");
  EXPECT_EQ(reloaded->count(), 2u);
}

TEST_F(GeneRegistryTest, AttachDefaultsForkAndRefusals) {
  auto reg = open();
  SkillGene mit;
  mit.economics.license = "mit";
  mit.economics.creator_royalty = 0;
  ASSERT_TRUE(reg->attach_gene("a", mit));
  EXPECT_EQ(reg->get_by_skill("a")->economics, Economics{});  // royalty 0: the whole default block

  // Attaching under a skill that already has a gene adds a second gene when the ids differ. Lookup
  // by skill then moves to the new one, while lookup by gene id still finds both.
  SkillGene second;
  second.gene_id = "zuvo-gene-a2";
  second.lineage.generation = 2;
  second.payload.entry = "run.sh";
  ASSERT_TRUE(reg->attach_gene("a", second));
  EXPECT_EQ(reg->get_by_skill("a")->gene_id, "zuvo-gene-a2");  // the newest gene of the skill
  EXPECT_TRUE(reg->get_by_gene("zuvo-gene-a").has_value());    // the older one stays

  clock_.advance(std::chrono::hours(1));
  // The child takes its id from the new skill name, its payload from the parent and its generation
  // from the parent plus one, here 2 + 1 = 3. The parent changes as well: its fork count rises and
  // the child's id joins its children.
  auto child = reg->fork("zuvo-gene-a2", "b", "me");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->gene_id, "zuvo-gene-b");
  EXPECT_EQ(child->lineage.generation, 3);
  EXPECT_EQ(child->lineage.parent_skills, std::vector<std::string>{"zuvo-gene-a2"});
  EXPECT_EQ(child->lineage.creation_method, "forked");
  EXPECT_EQ(child->version, "1.0.0");
  EXPECT_EQ(child->payload.entry, "run.sh");
  const auto parent = reg->get_by_gene("zuvo-gene-a2");
  EXPECT_EQ(parent->lineage.fork_count, 1);
  EXPECT_EQ(parent->lineage.children, std::vector<std::string>{"zuvo-gene-b"});
  EXPECT_NE(on_disk("zuvo-gene-a2").find("\"zuvo-gene-b\""), std::string::npos);  // both files rewritten
  EXPECT_FALSE(on_disk("zuvo-gene-b").empty());

  // The three forks run while this array is being built, before the loop looks at a result.
  // Forking zuvo-gene-b for skill "b" would produce zuvo-gene-b again, and since an id is also a
  // file name, one containing slashes is refused.
  struct Refusal {
    Result<SkillGene> result;
    std::string text;
  } refusals[] = {
      {reg->fork("zuvo-gene-none", "c", "me"), "gene not found: zuvo-gene-none"},
      {reg->fork("zuvo-gene-b", "b", "me"), "cannot fork gene zuvo-gene-b into its own id"},
      {reg->fork("zuvo-gene-b", "../../etc", "me"), "gene id \"zuvo-gene-../../etc\" is not a plain file name"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_FALSE(r.result.has_value()) << r.text;
    EXPECT_EQ(r.result.error().text(), r.text);
  }
  EXPECT_EQ(reg->get_by_gene("zuvo-gene-b")->lineage.fork_count, 0);  // nothing changed by the refusals
  // Statistics and rankings follow every change, a reload included.
  for (const auto& r : {open(), std::unique_ptr<GeneRegistry>()}) {
    const GeneRegistry& g = r ? *r : *reg;
    EXPECT_EQ(g.stats().most_forked, "zuvo-gene-a2");
    EXPECT_EQ(g.stats().forked, 1);
    EXPECT_EQ(g.stats().total_forks, 1);
  }
  // The royalty must be non-zero here: with 0 the default economics would replace the whole block
  // and the 7 installs would be lost, leaving nothing to rank.
  ASSERT_TRUE(reg->attach_gene("popular", SkillGene{.economics = {.creator_royalty = 0.5, .total_installs = 7}}));
  EXPECT_EQ(reg->popular_skills(1).front().gene_id, "zuvo-gene-popular");
  EXPECT_EQ(reg->stats().most_installed, "zuvo-gene-popular");
  EXPECT_EQ(reg->count(), 4u);
  EXPECT_FALSE(reg->attach_gene("x", SkillGene{.gene_id = "a/b"}).has_value());
  EXPECT_EQ(reg->update_fitness("nope", Fitness{}).error().text(), "gene not found: nope");
}

TEST_F(GeneRegistryTest, FitnessFiguresForAWorkedSample) {
  // The rating is out of 5 and is scaled to 0..1 before weighing, so 2 counts as 0.4. Success
  // weighs 0.3 and rating 0.25, which leaves 0.45 for the other three parts together, as full
  // marks add up to 1.0.
  struct Case {
    Fitness given;
    double overall;
  } cases[] = {
      {{.success_rate = 1, .user_rating = 5, .speed_score = 1, .resource_efficiency = 1, .adaptability = 1}, 1.0},
      {{.success_rate = 0.5, .user_rating = 2.5, .speed_score = 0.5, .resource_efficiency = 0.5, .adaptability = 0.5},
       0.5},
      // A claimed overall figure is discarded: the parts weigh 0.3 × 1 + 0.25 × 0.4 = 0.4.
      {{.success_rate = 1, .user_rating = 2, .overall_fitness = 0.99}, 0.4},
  };
  auto reg = open();
  ASSERT_TRUE(reg->attach_gene("s", SkillGene{}));
  for (const Case& c : cases) {
    ASSERT_TRUE(reg->update_fitness("zuvo-gene-s", c.given));
    EXPECT_NEAR(reg->get_by_gene("zuvo-gene-s")->fitness.overall_fitness, c.overall, 1e-12);
  }
  // Resets the invocation count and the rate, so the loop below starts as if the gene had never
  // run.
  ASSERT_TRUE(reg->update_fitness("zuvo-gene-s", Fitness{}));
  // The first outcome sets the rate outright, giving 1.0 and not a blend with the initial 0. Each
  // later one keeps nine tenths of the old rate and adds a tenth for a success, so two failures
  // give 0.9 and then 0.81. The other parts stay 0, so the overall figure is 0.3 times the rate,
  // ending at 0.243.
  const double rates[] = {1.0, 0.9, 0.81};
  const bool outcomes[] = {true, false, false};
  for (int i = 0; i < 3; ++i) {
    reg->record_invocation("zuvo-gene-s", outcomes[i]);
    const Fitness f = reg->get_by_gene("zuvo-gene-s")->fitness;
    EXPECT_NEAR(f.success_rate, rates[i], 1e-12);
    EXPECT_NEAR(f.overall_fitness, 0.3 * rates[i], 1e-12);
    EXPECT_EQ(f.invocation_count, i + 1);
  }
  reg->record_invocation("unknown", true);  // ignored

  // Rankings, statistics and search over three genes.
  ASSERT_TRUE(reg->attach_gene("t", SkillGene{.lineage = {.creation_method = "self_discovered"}}));
  ASSERT_TRUE(reg->update_fitness("zuvo-gene-t", {.success_rate = 1, .user_rating = 5}));  // 0.55
  ASSERT_TRUE(reg->attach_gene("web-research", SkillGene{.lineage = {.creator = "Alice"}}));
  const auto top = reg->fitness_ranking(2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].gene_id, "zuvo-gene-t");
  EXPECT_EQ(top[1].gene_id, "zuvo-gene-s");
  // A limit of zero or below means no limit, and one above the number of genes is cut to what
  // exists.
  for (int n : {0, -1, 3, 9}) EXPECT_EQ(reg->fitness_ranking(n).size(), 3u) << n;
  const GeneStats st = reg->stats();
  EXPECT_EQ(st.total_genes, 3);
  // The third gene has no fitness yet but still counts in the divisor, so the average is 0.793 / 3
  // and not 0.793 / 2.
  EXPECT_NEAR(st.avg_fitness, (0.243 + 0.55) / 3, 1e-9);
  EXPECT_EQ(st.top_fitness, "zuvo-gene-t");
  EXPECT_EQ(st.most_installed, "");  // nobody has installs above 0
  EXPECT_EQ(st.self_discovered, 1);
  // Genes with an empty creation method, here "s" and "web-research", are counted as manual.
  EXPECT_EQ(st.manual, 2);
  // Search ignores case in both directions: "WEB" finds a lower-case id and "alice" finds the
  // creator "Alice". An empty query matches all three genes.
  EXPECT_EQ(reg->search("WEB").size(), 1u);
  EXPECT_EQ(reg->search("alice").size(), 1u);
  EXPECT_EQ(reg->search("").size(), 3u);
}

TEST_F(GeneRegistryTest, VersionStepsAndHistory) {
  // The steps run one after another, so each column starts from the one before it. A version with
  // two parts has no patch to raise and is left alone by the mutation and minor steps, yet a major
  // step still gives 2.0.0. Parts that are not plain numbers count as 0: "x" steps to 1, and "v1"
  // as the major part steps to 1, which drops the "v".
  struct Case {
    std::string version;
    std::string after_mutation;
    std::string after_minor;
    std::string after_major;
  } cases[] = {
      {"1.2.3", "1.2.4", "1.3.0", "2.0.0"},
      {"1.2", "1.2", "1.2", "2.0.0"},
      {"v1.2.3", "v1.2.4", "v1.3.0", "1.0.0"},
      {"1.2.x", "1.2.1", "1.3.0", "2.0.0"},
  };
  auto reg = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Each round attaches the same gene id again, which replaces the previous gene with its
    // history. That is why generation and history length are 3 in each round and do not keep
    // growing.
    ASSERT_TRUE(reg->attach_gene("v", SkillGene{.version = c.version}));
    ASSERT_TRUE(reg->record_mutation("zuvo-gene-v", "fix typo"));
    EXPECT_EQ(reg->get_by_gene("zuvo-gene-v")->version, c.after_mutation);
    auto minor = reg->bump_minor_version("zuvo-gene-v", "feature");
    ASSERT_TRUE(minor.has_value());
    EXPECT_EQ(minor->old_version, c.after_mutation);
    EXPECT_EQ(minor->new_version, c.after_minor);
    auto major = reg->bump_major_version("zuvo-gene-v", "new API");
    ASSERT_TRUE(major.has_value());
    EXPECT_EQ(major->new_version, c.after_major);
    EXPECT_EQ(major->change, "BREAKING: new API");
    EXPECT_EQ(major->generation, 3);
    const auto history = reg->get_mutation_history("zuvo-gene-v");
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].change, "fix typo");
    EXPECT_EQ(history[2].generation, 3);
    EXPECT_EQ(history[2].change, "BREAKING: new API");
  }
  EXPECT_EQ(reg->record_mutation("none", "x").error().text(), "gene not found: none");
  EXPECT_FALSE(reg->bump_major_version("none", "x").has_value());
  EXPECT_TRUE(reg->get_mutation_history("none").empty());
  // The lineage text of the last gene.
  EXPECT_EQ(reg->lineage_tree("zuvo-gene-v"),
            "🧬 Lineage: v (v2.0.0)\n   Creator: \n   Method:  \n   Gen:     3\n   Mutations:\n"
            "     Gen 1: fix typo (2023-11-14)\n     Gen 2: feature (2023-11-14)\n"
            "     Gen 3: BREAKING: new API (2023-11-14)\n");
  EXPECT_EQ(reg->lineage_tree("none"), "Gene not found.");
}

TEST_F(GeneRegistryTest, VersionStepsAtTheLargestNumberFailAndChangeNothing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  enum class Step { kMutation, kMinor, kMajor };
  // Both the version part and the generation are signed 64-bit numbers, and adding one to the
  // largest is undefined in C++, so a step has to be refused before the addition. The last two
  // rows show that reaching the limit exactly is still allowed: 9223372036854775806.5.5 becomes
  // 9223372036854775807.0.0.
  struct Case {
    const char* what;
    std::string version;
    int64_t generation;
    Step step;
    std::string error;  // empty: the step works
    std::string after;
  } cases[] = {
      {"patch at the limit", "1.2.9223372036854775807", 0, Step::kMutation,
       "gene zuvo-gene-v: version 1.2.9223372036854775807 cannot be stepped further", ""},
      {"minor at the limit", "1.9223372036854775807.0", 0, Step::kMinor,
       "gene zuvo-gene-v: version 1.9223372036854775807.0 cannot be stepped further", ""},
      {"major at the limit", "9223372036854775807.0.0", 0, Step::kMajor,
       "gene zuvo-gene-v: version 9223372036854775807.0.0 cannot be stepped further", ""},
      {"generation at the limit", "1.0.0", kMax, Step::kMutation,
       "gene zuvo-gene-v: generation 9223372036854775807 cannot be stepped further", ""},
      {"generation at the limit, minor", "1.0.0", kMax, Step::kMinor,
       "gene zuvo-gene-v: generation 9223372036854775807 cannot be stepped further", ""},
      {"one below the limit", "1.2.9223372036854775806", kMax - 1, Step::kMutation, "", "1.2.9223372036854775807"},
      {"major one below the limit", "9223372036854775806.5.5", 0, Step::kMajor, "", "9223372036854775807.0.0"},
  };
  auto reg = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SkillGene gene{.version = c.version};
    gene.lineage.generation = c.generation;
    ASSERT_TRUE(reg->attach_gene("v", gene));
    const std::string file_before = on_disk("zuvo-gene-v");
    // Minor and major steps return a record on success where a mutation returns a plain status, so
    // only their errors are carried over and success leaves this at ok.
    Status st = ok();
    switch (c.step) {
      case Step::kMutation: st = reg->record_mutation("zuvo-gene-v", "x"); break;
      case Step::kMinor: if (auto r = reg->bump_minor_version("zuvo-gene-v", "x"); !r) st = fail(r.error()); break;
      case Step::kMajor: if (auto r = reg->bump_major_version("zuvo-gene-v", "x"); !r) st = fail(r.error()); break;
    }
    const SkillGene after = *reg->get_by_gene("zuvo-gene-v");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(after.version, c.after);
      EXPECT_EQ(after.lineage.generation, c.generation + 1);
      continue;
    }
    // A refused step must leave no trace: version, generation, history and the file's text are all
    // as they were after the attach. A half-applied step, such as a raised generation beside an
    // old version, would fail here.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(after.version, c.version);
    EXPECT_EQ(after.lineage.generation, c.generation);
    EXPECT_TRUE(after.lineage.mutations.empty());
    EXPECT_EQ(on_disk("zuvo-gene-v"), file_before);
  }
}

TEST_F(GeneRegistryTest, LineageWalksEndOnCyclesPlantedInTheFiles) {
  // A chain C -> B -> A with A's parent C (a cycle), and a diamond D -> {B2, C2} -> A2.
  plant("A", {"C"}, {"B"});
  plant("B", {"A"}, {"C"});
  plant("C", {"B"}, {"A"});
  plant("D", {"B2", "C2"}, {});
  plant("B2", {"A2"}, {"D"});
  plant("C2", {"A2"}, {"D"});
  plant("A2", {}, {"B2", "C2", "gone"});
  auto reg = open();
  // The walk goes depth first and lists the starting gene once when the cycle leads back to it,
  // then stops. From C that is B, A, C.
  EXPECT_EQ(reg->get_ancestors("C"), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(reg->get_descendants("A"), (std::vector<std::string>{"B", "C", "A"}));
  // A gene reached by two routes is listed once per route, so A2 appears after B2 and again after
  // C2. An id with no file, such as "gone", is still listed by the descendant walk.
  EXPECT_EQ(reg->get_ancestors("D"), (std::vector<std::string>{"B2", "A2", "C2", "A2"}));
  EXPECT_EQ(reg->get_descendants("A2"), (std::vector<std::string>{"B2", "D", "C2", "D", "gone"}));
  EXPECT_TRUE(reg->get_ancestors("none").empty());
  // A child missing from the registry is counted, not listed.
  EXPECT_EQ(reg->lineage_tree("A2"),
            "🧬 Lineage: A2 (v1.0.0)\n   Creator: \n   Method:  \n   Gen:     0\n   Forks:   3 children\n"
            "     └─ B2 (v1.0.0)\n     └─ C2 (v1.0.0)\n");
}

TEST_F(GeneRegistryTest, UnreadableGeneFilesAreSetAsideWithAWarning) {
  plant("good", {}, {});
  // Two kinds of bad content: JSON that is cut short, and valid JSON whose version is a number
  // where text is expected. Both are set aside the same way.
  put("broken.json", "{\"gene_id\": \"broken\", ");
  put("wrong-type.json", R"({"gene_id": "wrong-type", "version": 3})");
  put("notes.txt", "not a gene");
  // A directory with a .json name is neither loaded nor set aside, which the exact counts of two
  // below confirm.
  fs::create_directories(dir_.path() / "genes" / "sub.json");
  auto reg = open();
  EXPECT_EQ(reg->count(), 1u);
  EXPECT_TRUE(reg->get_by_gene("good").has_value());
  EXPECT_TRUE(fs::exists(dir_.path() / "genes" / "notes.txt"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path() / "genes")) names.insert(e.path().filename().string());
  EXPECT_FALSE(names.contains("broken.json"));
  EXPECT_FALSE(names.contains("wrong-type.json"));
  int aside = 0;
  // Set-aside files keep their content under a longer name; only the middle of that name is
  // matched, so the test does not depend on what follows it.
  for (const auto& n : names) aside += n.find(".json.corrupt-") != std::string::npos ? 1 : 0;
  EXPECT_EQ(aside, 2);
  EXPECT_EQ(log_.count({"level=WARN"}), 2);
}

}  // namespace
}  // namespace zuvo::genome
