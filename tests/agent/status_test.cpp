/*
 * Checks how facts about the machine and the agent become text and JSON for the owner and the
 * language model. A probed profile is reduced to HardwareFacts, two sets of facts are compared
 * into a start-up report, and the Agent combines settings, components and attached services into a
 * status snapshot and prompt data. base_facts() is the shared baseline, so its numbers reappear in
 * expected strings throughout. The StatusTest fixture fills settings and components first; a test
 * changes them before its first agent() call, because that is when the agent picks them up. Time
 * comes from the fixture's clock, which makes uptimes exact.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "agent/process_memory.h"
#include "agent/startup_report.h"
#include "agent/agent_fixture.h"
#include "base/files.h"
#include "config/app_config.h"
#include "evolution/hardware_profile.h"
#include "evolution/software_capabilities.h"
#include "core/identity/prompt_data.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_patrol.h"
#include "core/growth/growth_tracker.h"
#include "core/identity/identity.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::FakeGateway;
using zuvo::testing::FakeStreamingGateway;
using zuvo::testing::TempDir;

// Baseline for the tests below: 40% memory use, 120.5 GB free, score 61.9 and tier 2 are quoted in
// expected report lines, so a changed value here must be followed there. The media text is left
// empty on purpose; tests that need one set it themselves.
HardwareFacts base_facts() {
  HardwareFacts f;
  f.cpu_model = "AMD Ryzen 7 5800X";
  f.cpu_cores = 8;
  f.cpu_threads = 16;
  f.ram_total_mb = 32768;
  f.ram_available_mb = 20480;
  f.ram_used_percent = 40;
  f.gpu_available = true;
  f.gpu_name = "NVIDIA GeForce RTX 3070";
  f.os = "linux";
  f.arch = "amd64";
  f.disk_free_gb = 120.5;
  f.score = 61.9;
  f.tier = 2;
  f.bottleneck = "disk";
  f.internet = true;
  return f;
}

TEST(HardwareFactsTest, TakenFromTheProbedProfile) {
  evolution::HardwareProfile p;
  // The processor's own architecture says x86_64 while the profile's arch further down says amd64.
  // The facts must carry the latter, or the comparison with base_facts() fails.
  p.cpu = {.cores = 8, .threads = 16, .freq_mhz = 3800, .model_name = "AMD Ryzen 7 5800X", .architecture = "x86_64"};
  // The swap figures are extra input: the facts still have to equal the baseline, which mentions
  // no swap.
  p.ram = {.total_mb = 32768, .available_mb = 20480, .used_percent = 40, .swap_total_mb = 2048, .swap_free_mb = 0};
  p.gpu = {.available = true, .name = "NVIDIA GeForce RTX 3070", .vendor = "NVIDIA", .memory_mb = 0,
           .cuda_support = false};
  p.storage = {.total_gb = 500, .free_gb = 120.5, .fs_type = "ext4"};
  p.network.has_internet = true;
  p.tier = 2;
  p.score = 61.9;
  p.bottleneck = "disk";
  p.os = "linux";
  p.arch = "amd64";
  EXPECT_EQ(hardware_facts_of(p), base_facts()) << "without software capabilities the media text stays empty";

  // Second half: the same profile with software attached may differ from the first result in the
  // media text alone.
  auto software = std::make_shared<evolution::SoftwareCapabilities>();
  software->ffmpeg_available = true;
  software->ffmpeg_path = "/usr/bin/ffmpeg";
  evolution::build_capability_summary(*software);
  p.software = software;
  HardwareFacts expected = base_facts();
  // The expected text comes from the same formatter, so this pins where the text is taken from and
  // leaves its wording free.
  expected.media_capabilities = evolution::format_for_prompt(*software);
  // Without this check an empty text would make the next comparison a mere repeat of the first
  // one.
  ASSERT_FALSE(expected.media_capabilities.empty());
  EXPECT_EQ(hardware_facts_of(p), expected);
}

// Each case edits one or both of two equal baselines and compares the whole report. Scores print
// rounded but are compared unrounded: 61.9 against 62.2 is reported although both show as 62. A
// NaN differs even from itself, so two undefined scores still produce a line. Disk space prints
// with one decimal, and the tie 100.25 comes out as 100.2.
TEST(StartupDiffTest, ReportsEachChangeInItsOrder) {
  struct Case {
    const char* name;
    // Both sides are passed because a gained card or a restored network needs the earlier facts
    // changed, not the current ones.
    std::function<void(HardwareFacts& prev, HardwareFacts& cur)> change;
    std::string lines;  // the report's change lines; empty means unchanged
  };
  const Case cases[] = {
      {"nothing", [](HardwareFacts&, HardwareFacts&) {}, ""},
      {"small drifts stay below the thresholds",
       [](HardwareFacts&, HardwareFacts& c) {
         // 120.5 to 116.5 GB and 40% to 48%: both moves stay under their limits, so the report
         // counts nothing.
         c.disk_free_gb -= 4;
         c.ram_used_percent += 8;
       },
       ""},
      {"exactly 10 points and 5 GB are not changes",
       [](HardwareFacts&, HardwareFacts& c) {
         // The limits are exclusive: 120.5 to 115.5 GB is a move of exactly 5, and 40% to 50% of
         // exactly 10, and neither is reported. Both differences are exact in binary floating
         // point, so rounding cannot tip the case.
         c.disk_free_gb -= 5;
         c.ram_used_percent += 10;
       },
       ""},
      {"memory size", [](HardwareFacts&, HardwareFacts& c) { c.ram_total_mb = 16384; }, "RAM: 32768MB → 16384MB"},
      {"memory use up", [](HardwareFacts&, HardwareFacts& c) { c.ram_used_percent = 55; }, "RAM usage: 40% → 55% ↑"},
      {"memory use down", [](HardwareFacts&, HardwareFacts& c) { c.ram_used_percent = 25; }, "RAM usage: 40% → 25% ↓"},
      {"less disk", [](HardwareFacts&, HardwareFacts& c) { c.disk_free_gb = 100.25; },
       "Disk free: 120.5GB → 100.2GB (↓less free)"},
      {"more disk", [](HardwareFacts&, HardwareFacts& c) { c.disk_free_gb = 200; },
       "Disk free: 120.5GB → 200.0GB (↑more free)"},
      {"card lost",
       [](HardwareFacts&, HardwareFacts& c) {
         c.gpu_available = false;
         // With the current name cleared, the name in the LOST line can only come from the
         // previous facts.
         c.gpu_name = "";
       },
       "GPU: LOST NVIDIA GeForce RTX 3070"},
      {"card gained",
       [](HardwareFacts& p, HardwareFacts& c) {
         // The current facts keep the baseline's available card, so removing it from the previous
         // side is enough to make it a gain; the reported name is the current one.
         p.gpu_available = false;
         c.gpu_name = "AMD Radeon RX 6800";
       },
       "GPU: GAINED AMD Radeon RX 6800"},
      {"tiny score change shows equal rounded values", [](HardwareFacts&, HardwareFacts& c) { c.score = 62.2; },
       "Score: 62 → 62 (↑improved)"},
      {"score down", [](HardwareFacts&, HardwareFacts& c) { c.score = 40; }, "Score: 62 → 40 (↓degraded)"},
      {"undefined score counts as changed", [](HardwareFacts& p, HardwareFacts& c) { p.score = c.score = NAN; },
       "Score: nan → nan (↑improved)"},
      {"tier", [](HardwareFacts&, HardwareFacts& c) { c.tier = 3; }, "Tier: 2 → 3"},
      {"offline", [](HardwareFacts&, HardwareFacts& c) { c.internet = false; }, "Network: OFFLINE (was online)"},
      {"online", [](HardwareFacts& p, HardwareFacts&) { p.internet = false; }, "Network: ONLINE (was offline)"},
      {"several, in the fixed order",
       [](HardwareFacts&, HardwareFacts& c) {
         // The edits run network, tier, memory, while the expected lines run memory, tier,
         // network: the order belongs to the report, not to the changes.
         c.internet = false;
         c.tier = 1;
         c.ram_total_mb = 8192;
       },
       "RAM: 32768MB → 8192MB\n  - Tier: 2 → 1\n  - Network: OFFLINE (was online)"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case keep one case's edits out of the next.
    HardwareFacts prev = base_facts();
    HardwareFacts cur = base_facts();
    c.change(prev, cur);
    const std::string report = startup_diff_report(prev, cur, "2026-01-14T09:00:00+08:00");
    if (c.lines.empty()) {
      EXPECT_EQ(report, "Environment unchanged since last boot (2026-01-14T09:00:00+08:00).") << c.name;
    } else {
      // The first bullet and the final newline are added here, so a case with several changes has
      // to spell out the separators between its own lines. The unchanged form has no final
      // newline.
      EXPECT_EQ(report, "Changes since last boot (2026-01-14T09:00:00+08:00):\n  - " + c.lines + "\n") << c.name;
    }
  }
}

// compute_startup_diff() fetches the stored profile and boot time from memory and leaves parsing
// to the reader it is given. The blocks go through the outcomes in turn: nothing stored, a failing
// read, an unparsable profile, and a profile without and then with a boot time.
TEST(StartupDiffTest, ReadsThePreviousStartFromMemory) {
  const StoredProfileReader reader = [](const std::string& stored) -> std::optional<HardwareFacts> {
    // Stands in for a parser: one exact text is accepted, and anything else yields nullopt, the
    // sign of an unreadable profile.
    if (stored != "{\"tier\":1}") return std::nullopt;
    HardwareFacts f = base_facts();
    // Only the tier differs from the current facts, so a successful read gives exactly one line, 1
    // → 2.
    f.tier = 1;
    return f;
  };
  const Context ctx = Context::background();
  {
    FakeMemory memory;
    EXPECT_EQ(compute_startup_diff(ctx, memory, base_facts(), reader), "First boot — no previous environment data.");
    // A failing key-value read gives the same answer as an empty store, so a broken memory does
    // not surface as an error here.
    memory.fail_kv = true;
    EXPECT_EQ(compute_startup_diff(ctx, memory, base_facts(), reader), "First boot — no previous environment data.");
  }
  {
    FakeMemory memory;
    // A value that exists but cannot be parsed gets its own message, distinct from a first boot.
    ASSERT_TRUE(memory.set_kv(ctx, "last_hw_profile", "{not json"));
    EXPECT_EQ(compute_startup_diff(ctx, memory, base_facts(), reader), "Could not parse previous hardware profile.");
  }
  {
    FakeMemory memory;
    ASSERT_TRUE(memory.set_kv(ctx, "last_hw_profile", "{\"tier\":1}"));
    EXPECT_EQ(compute_startup_diff(ctx, memory, base_facts(), reader),
              "Changes since last boot ():\n  - Tier: 1 → 2\n")
        << "without a stored boot time the parentheses stay empty";
    // The boot time is copied into the report as stored; the profile from the step above is still
    // in place.
    ASSERT_TRUE(memory.set_kv(ctx, "last_boot_time", "2026-01-14T09:00:00Z"));
    EXPECT_EQ(compute_startup_diff(ctx, memory, base_facts(), reader),
              "Changes since last boot (2026-01-14T09:00:00Z):\n  - Tier: 1 → 2\n");
  }
}

// process_mem_mb() picks the VmRSS line out of a status file and converts kB to MB with one
// decimal: 52378 / 1024 = 51.15..., shown as 51.2. The larger VmPeak line before it must not be
// picked up. Input it cannot use, including a unit other than kB, gives 0.
TEST(ProcessMemoryTest, ReadsTheResidentSetInMegabytes) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    double mb;
  };
  const Case cases[] = {
      {"rounded to one decimal", "Name:\tzuvolant\nVmPeak:\t  999999 kB\nVmRSS:\t   52378 kB\nThreads:\t9\n", 51.2},
      {"a half rounds away from zero", "VmRSS:\t 256 kB\n", 0.3},  // 0.25 MB
      {"no resident line", "Name:\tx\n", 0},
      {"garbage", "VmRSS: lots\n", 0},
      {"other unit", "VmRSS: 12 MB\n", 0},
  };
  for (const auto& c : cases) {
    // Every case writes to the same path, so each read has to reflect the content just written.
    const auto path = dir / "status";
    ASSERT_TRUE(write_file(path, c.content, 0644));
    EXPECT_DOUBLE_EQ(process_mem_mb(path), c.mb) << c.name;
  }
  // A file that does not exist also reads as 0 instead of failing.
  EXPECT_EQ(process_mem_mb(dir / "missing"), 0);
  EXPECT_GT(process_mem_mb(), 0) << "this process has resident memory";
}

// Gives every test a complete agent setup: an identity, tier data, hardware facts and a temporary
// data folder. The constructor only fills settings and components, so a test body can still
// replace parts before it asks for the agent.
class StatusTest : public AgentFixture {
 protected:
  StatusTest() {
    core::Persona persona;
    persona.personality = "curious and playful";
    components.identity = std::make_shared<core::Identity>("0b7c2f1e-uuid", "Zuvo", clock.now(), persona);
    settings.tier = 2;
    settings.tier_name = "Cat";
    settings.tier_emoji = "🐱";
    // Kept as a list here; the prompt shows it joined with a comma and a space.
    settings.tier_features = {"vector_memory", "distillation"};
    settings.hardware = base_facts();
    // Set separately because the baseline has no media text; the prompt must repeat this string as
    // it is.
    settings.hardware.media_capabilities = "## Media: ffmpeg 6.0";
    settings.workspace_dir = "/home/owner/.zuvolant/workspace";
    settings.startup_report = "Environment unchanged since last boot (x).";
    // The agent looks for its experience log in this folder, so a test can supply one by writing a
    // file to dir.
    settings.data_dir = dir.path();
  }
  TempDir dir;
};

// Takes the snapshot twice, with a router that has no provider and then with a working one, and
// finally checks the JSON form. The message count of 42 and the 1234 tokens come from the base
// fixture, as nothing here sets them.
TEST_F(StatusTest, StatusSnapshotFromFakes) {
  auto router = std::make_shared<FakeRouter>();
  // An empty active model forces the fallback to the provider's model list, whose first entry is
  // qwen2.5:7b.
  router->active = {.model = "", .provider_name = "", .description = ""};
  router->provider = std::make_shared<FakeProvider>("router", std::vector<std::string>{"qwen2.5:7b", "llama3"});
  components.router = router;
  // Gateways are listed in the order they were added, which the comparison below relies on.
  agent().add_gateway(std::make_shared<FakeStreamingGateway>("webui"));
  agent().add_gateway(std::make_shared<FakeGateway>("telegram"));

  AgentStatus s = agent().status();
  EXPECT_EQ(s.llm_provider, "not_configured") << "the router has no provider yet";
  EXPECT_EQ(s.llm_model, "");
  EXPECT_EQ(s.total_tokens, 1234);

  // The agent already exists at this point, so the next snapshot must ask the router again and not
  // reuse what it learned earlier.
  router->has_provider = true;
  start();
  // Uptime is measured from start() on the test clock, hence exactly 90 seconds.
  advance(std::chrono::seconds(90));
  s = agent().status();
  EXPECT_EQ(s.zuvo_id, "0b7c2f1e-uuid");
  EXPECT_EQ(s.name, "Zuvo");
  EXPECT_EQ(s.tier, 2);
  EXPECT_EQ(s.tier_name, "Cat");
  EXPECT_EQ(s.tier_emoji, "🐱");
  EXPECT_EQ(s.uptime, std::chrono::seconds(90));
  EXPECT_EQ(s.memory_stats.message_count, 42);
  EXPECT_EQ(s.active_gateways, (std::vector<std::string>{"webui", "telegram"}));
  EXPECT_EQ(s.llm_provider, "router");
  EXPECT_EQ(s.llm_model, "qwen2.5:7b") << "no active model: the entry point's first model";
  // Changing the router affects a new snapshot only; s was taken before and keeps its older
  // values.
  router->active.model = "deepseek-chat";
  EXPECT_EQ(agent().status().llm_model, "deepseek-chat");
  EXPECT_GT(s.process_mem_mb, 0);

  // The ordered JSON type preserves insertion order, where nlohmann's default type would sort the
  // keys and hide a change in their order.
  const nlohmann::ordered_json j = s;
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ZuvoID", "Name", "Tier", "TierName", "TierEmoji", "Uptime",
                                            "MemoryStats", "HWProfile", "ActiveGateways", "LLMProvider",
                                            "LLMModel", "process_mem_mb", "total_tokens"}));
  // Uptime is written as a count of nanoseconds: 90 s × 1,000,000,000.
  EXPECT_EQ(j["Uptime"], 90'000'000'000LL);
  EXPECT_EQ(j["MemoryStats"]["MessageCount"], 42);
  EXPECT_TRUE(nlohmann::ordered_json(AgentStatus{}).at("ActiveGateways").is_null()) << "no gateway: null";
}

// Covers the HWProfile entry of the status JSON: null without a profile, otherwise the profile's
// own JSON form. The bottleneck here is "gpu" while the fixture's hardware facts say "disk", which
// shows that the entry is taken from the profile and not from the facts.
TEST_F(StatusTest, StatusJsonCarriesTheHardwareProfile) {
  auto probed = std::make_shared<evolution::HardwareProfile>();
  probed->cpu.model_name = "AMD Ryzen 7 5800X";
  probed->cpu.cores = 8;
  probed->cpu.threads = 16;
  probed->ram.total_mb = 32768;
  probed->gpu.available = true;
  probed->gpu.name = "NVIDIA GeForce RTX 3070";
  probed->storage.free_gb = 120.5;
  probed->network.has_internet = true;
  probed->tier = 2;
  probed->score = 61.9;
  probed->bottleneck = "gpu";
  probed->os = "linux";
  probed->arch = "amd64";
  // Copied once all the other fields are set, so the two profiles differ in the software part
  // alone.
  auto with_software = std::make_shared<evolution::HardwareProfile>(*probed);
  with_software->software = std::make_shared<evolution::SoftwareCapabilities>();

  struct Case {
    const char* name;
    std::shared_ptr<const evolution::HardwareProfile> profile;
    bool software;  // whether the profile's software part is written
  };
  const Case cases[] = {
      {"no profile: null", nullptr, false},
      {"probed profile in its own JSON form", probed, false},
      {"profile with software capabilities", with_software, true},
  };
  for (const auto& c : cases) {
    settings.hw_profile = c.profile;
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->llm.model = "qwen2.5:7b";
    settings.config = cfg;
    // Each case needs an agent built from its own settings, so the fixture's shared one is not
    // used.
    Agent a(settings, components, clock, log.logger());
    // Compares pointers: the very same profile object has to come back, not an equal copy.
    EXPECT_EQ(a.hw_profile(), c.profile) << c.name << ": the profile is handed out unchanged";
    EXPECT_EQ(a.config(), cfg) << c.name;

    const nlohmann::ordered_json j = a.status();
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    // Asserted, not just expected, because the fixed positions 6 and 7 below need a list at least
    // that long.
    ASSERT_EQ(keys.size(), 13u) << c.name;
    EXPECT_EQ(keys[6], "MemoryStats") << c.name;
    EXPECT_EQ(keys[7], "HWProfile") << c.name;
    const auto& hw = j.at("HWProfile");
    if (!c.profile) {
      EXPECT_TRUE(hw.is_null()) << c.name;
      // The field lookups below would throw on a null value.
      continue;
    }
    // Equality with the direct conversion covers the whole content; the checks after it pin the
    // key names, which a renaming on both sides would otherwise slip past.
    EXPECT_EQ(hw, nlohmann::ordered_json(*c.profile)) << c.name;
    EXPECT_EQ(hw.at("CPU").at("ModelName"), "AMD Ryzen 7 5800X") << c.name;
    EXPECT_EQ(hw.at("RAM").at("TotalMB"), 32768) << c.name;
    EXPECT_EQ(hw.at("GPU").at("Name"), "NVIDIA GeForce RTX 3070") << c.name;
    EXPECT_EQ(hw.at("Storage").at("FreeGB"), 120.5) << c.name;
    EXPECT_EQ(hw.at("Network").at("HasInternet"), true) << c.name;
    EXPECT_EQ(hw.at("Tier"), 2) << c.name;
    EXPECT_EQ(hw.at("Score"), 61.9) << c.name;
    EXPECT_EQ(hw.at("Bottleneck"), "gpu") << c.name;
    EXPECT_EQ(hw.at("OS"), "linux") << c.name;
    EXPECT_EQ(hw.at("Arch"), "amd64") << c.name;
    // The software key is left out entirely when there is no such part, not written as null.
    EXPECT_EQ(hw.contains("software"), c.software) << c.name;
  }
}

// Wires up every optional source of the prompt and checks the text each one yields. Router, growth
// and skills are components and must be in place before the first agent() call, while sandbox and
// tools are attached to the agent afterwards.
TEST_F(StatusTest, PromptDataFromFakes) {
  auto router = std::make_shared<FakeRouter>();
  router->active = {.model = "deepseek-chat", .provider_name = "DeepSeek", .description = "fast and cheap"};
  // Numbers chosen to show the rounding in the statistics line: a cost of 0.01234 prints as 0.0123
  // and a latency of 812.6 as 813ms.
  router->usage = {{.provider_id = "deepseek",
                    .total_requests = 10,
                    .success_count = 9,
                    .error_count = 1,
                    .total_input_tokens = 1000,
                    .total_output_tokens = 200,
                    .total_cost = 0.01234,
                    .cost_currency = "CNY",
                    .avg_latency_ms = 812.6}};
  components.router = router;
  std::shared_ptr<core::GrowthTracker> growth =
      core::GrowthTracker::open(dir / "growth.json", zuvo::testing::test_env(clock, discard_logger()));
  core::GrowthRecord record;
  record.id = "g1";
  record.type = "self_learning";
  record.title = "learned";
  // With one record the growth summary is not empty, so the later comparison with the tracker's
  // own text means something.
  growth->add_record(record);
  components.growth = growth;
  // Only the brief summary has recognisable content; it must reach the prompt word for word, while
  // the empty lists and texts merely satisfy the interface.
  class Skills : public SkillLibrary {
   public:
    int64_t count() override { return 3; }
    std::vector<SkillInfo> skills() override { return {}; }
    std::string summary_brief() override { return "## Skills: 3 enabled."; }
    std::vector<SkillInfo> match_skills(const std::string&, int) override { return {}; }
    std::string skill_full_content(const std::vector<std::string>&) override { return ""; }
  };
  components.skills = std::make_shared<Skills>();
  class Sandbox : public SandboxService {
   public:
    void stop_all_servers() override {}
    std::string summary() override { return "2 active projects"; }
  };
  agent().attach_services(AttachedServices{.sandbox = std::make_shared<Sandbox>()});
  class Tools : public ToolExecutor {
   public:
    std::vector<llm::ToolDef> definitions() const override { return {}; }
    std::shared_ptr<ToolRunner> get(const std::string&) const override { return nullptr; }
    // The prompt lists these names in this order, joined by a comma and a space.
    std::vector<std::string> names() const override { return {"shell_exec", "read_file"}; }
  };
  agent().set_tools(std::make_shared<Tools>());
  // 2,500 bytes: only the last 2,000 enter the prompt, cut by bytes.
  const std::string log_text = std::string(499, 'a') + "经" + std::string(1998, 'b');
  // 499 + 3 + 1998 bytes: the Chinese character takes three bytes in UTF-8, at offsets 499 to 501.
  // Keeping the last 2,000 bytes cuts at offset 500, inside it.
  ASSERT_EQ(log_text.size(), 2500u);
  ASSERT_TRUE(write_file(dir / "经验记录.md", log_text, 0644));

  core::PromptData d = agent().build_prompt_data();
  // The agent has not been started yet, so there is no time to count from; the end of the test
  // covers the running form.
  EXPECT_EQ(d.uptime, "not started");
  EXPECT_EQ(d.name, "Zuvo");
  EXPECT_EQ(d.zuvo_id, "0b7c2f1e-uuid");
  EXPECT_EQ(d.tier, 2);
  EXPECT_EQ(d.tier_name, "Cat");
  EXPECT_EQ(d.capabilities, "vector_memory, distillation");
  EXPECT_EQ(d.personality, "curious and playful");
  EXPECT_EQ(d.cpu, "AMD Ryzen 7 5800X (8 cores/16 threads)");
  // Sizes are divided by 1024: 32768 MB gives 32.0 GB, and the 20480 MB available give 20.0 GB
  // below.
  EXPECT_EQ(d.ram, "32.0 GB (40% used)");
  EXPECT_EQ(d.gpu, "NVIDIA GeForce RTX 3070");
  EXPECT_EQ(d.os, "linux/amd64");
  EXPECT_DOUBLE_EQ(d.score, 61.9);
  EXPECT_EQ(d.bottleneck, "disk");
  EXPECT_EQ(d.tools, "shell_exec, read_file");
  EXPECT_EQ(d.workspace_dir, "/home/owner/.zuvolant/workspace");
  EXPECT_EQ(d.startup_report, "Environment unchanged since last boot (x).");
  EXPECT_EQ(d.disk_free_gb, "120.5 GB");
  EXPECT_EQ(d.ram_avail_gb, "20.0 GB");
  EXPECT_EQ(d.message_count, 42);
  EXPECT_EQ(d.skills_summary, "## Skills: 3 enabled.");
  EXPECT_EQ(d.model_name, "deepseek-chat");
  EXPECT_EQ(d.provider_name, "DeepSeek");
  EXPECT_EQ(d.model_description, "fast and cheap");
  // Compared with the tracker's own output, so the wording may change without breaking this test.
  EXPECT_EQ(d.growth_summary, growth->growth_summary_for_prompt());
  EXPECT_FALSE(d.growth_summary.empty());
  EXPECT_EQ(d.sandbox_summary, "2 active projects");
  EXPECT_EQ(d.api_stats_summary,
            "deepseek: 10 requests (9 ok, 1 err), 1000 input + 200 output tokens, cost: 0.0123 CNY, avg latency: "
            "813ms");
  EXPECT_EQ(d.experience_context, "...(earlier entries omitted)\n" + log_text.substr(500));
  // The notice in front is 29 bytes long including its newline, so offset 29 is where the kept log
  // begins: the last two bytes of the split character.
  EXPECT_EQ(d.experience_context.substr(29, 2), "\xbb\x8f") << "the cut may fall inside a character";
  // The log is read again once it changed, and not before.
  ASSERT_TRUE(write_file(dir / "经验记录.md", "one short entry", 0644));
  EXPECT_EQ(agent().build_prompt_data().experience_context, "one short entry");
  // Asked again with the file untouched, the answer must stay the same.
  EXPECT_EQ(agent().build_prompt_data().experience_context, "one short entry");
  // The new text is 17 bytes long against 15, so the file differs in size as well as in content.
  ASSERT_TRUE(write_file(dir / "经验记录.md", "two short entries", 0644));
  EXPECT_EQ(agent().build_prompt_data().experience_context, "two short entries");
  EXPECT_EQ(d.media_capabilities, "## Media: ffmpeg 6.0");

  start();
  // 3723 s = 3600 + 120 + 3, printed as 1h2m3s.
  advance(std::chrono::seconds(3723));
  EXPECT_EQ(agent().build_prompt_data().uptime, "1h2m3s");
}

// Fixes which source names the model. The router's active model wins over the configured name; if
// it is empty, the configured model and provider are used, with the router's description kept.
// Without a router or a configured name, the single provider gives its own name and first model.
TEST_F(StatusTest, PromptDataModelRule) {
  struct Case {
    const char* name;
    // Whether the agent gets a router at all; a router with an empty active model is a different
    // case from none.
    bool router;
    ActiveModelInfo active;
    std::string configured_model;
    std::shared_ptr<llm::Provider> direct;
    std::string model, provider, description;
  };
  const auto single = std::make_shared<FakeProvider>("openai_compat", std::vector<std::string>{"qwen2.5:3b"});
  const Case cases[] = {
      {"router's active model", true, {"gpt-4o", "OpenAI", "flagship"}, "ignored", nullptr, "gpt-4o", "OpenAI",
       "flagship"},
      {"configured name when the router has none", true, {"", "", "kept"}, "my-model", nullptr, "my-model",
       "openai", "kept"},
      {"single provider without a configured model", false, {}, "", single, "qwen2.5:3b", "openai_compat", ""},
      {"empty router, nothing configured", true, {}, "", nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    // Settings and components are copied so that one case's model, router or provider cannot carry
    // over into the next.
    AgentSettings s = settings;
    s.llm_model = c.configured_model;
    // The same for all cases, yet expected only where the configured model is used. With an empty
    // router and no configured model the provider stays empty too.
    s.llm_provider = "openai";
    AgentComponents parts = components;
    auto router = std::make_shared<FakeRouter>();
    router->active = c.active;
    parts.router = c.router ? router : nullptr;
    parts.llm = c.direct;
    Agent a(s, parts, clock, discard_logger());
    const core::PromptData d = a.build_prompt_data();
    EXPECT_EQ(d.model_name, c.model) << c.name;
    EXPECT_EQ(d.provider_name, c.provider) << c.name;
    EXPECT_EQ(d.model_description, c.description) << c.name;
  }
}

// An agent without identity, services or known hardware must still produce prompt data: processor
// and memory read "unknown", the card "none", and the optional sections are empty.
TEST_F(StatusTest, PromptDataWithoutOptionalPieces) {
  // Replaces the fixture's facts as a whole, which also drops the media text; the last check
  // depends on that.
  settings.hardware = HardwareFacts{};
  // Must be cleared before agent() is called, since the agent is built from these components.
  components.identity = nullptr;
  const core::PromptData d = agent().build_prompt_data();
  EXPECT_EQ(d.cpu, "unknown");
  EXPECT_EQ(d.ram, "unknown");
  EXPECT_EQ(d.gpu, "none");
  EXPECT_EQ(d.tools, "");
  EXPECT_EQ(d.skills_summary, "");
  EXPECT_EQ(d.growth_summary, "");
  EXPECT_EQ(d.sandbox_summary, "");
  EXPECT_EQ(d.api_stats_summary, "");
  EXPECT_EQ(d.experience_context, "") << "no experience log";
  EXPECT_EQ(d.media_capabilities, "");
}

}  // namespace
}  // namespace zuvo::agent::testing
