/*
 * Checks what the tools have in common: decoding a model's JSON arguments into typed fields,
 * writing schemas as text, the registry that holds the tools, and the function that fills it.
 * Arguments are decoded first, and a failure there becomes a failed result, whereas a missing
 * value is answered in words. The registry finds tools by name and hands out their definitions as
 * a list, which it keeps until another tool is registered. The full tool set is tested once
 * without services, once with them, and once for description only.
 */
#include "tools/tool.h"

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tools/register_tools.h"
#include "tools/registry.h"
#include "sandbox/sandbox_manager.h"
#include "service_fakes.h"
#include "skills/registry.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

using testing::run_tool;

// One field for each type the decoding tests cover. The empty string, 0 and false are what a test
// sees when a key was absent, null or unknown.
struct Record {
  std::string text;
  int64_t number = 0;
  bool flag = false;
};

// Pairs each key with a pointer into r, through which decode_args writes its values, so r must
// stay alive and in place for as long as the list is used.
std::vector<ArgField> record_fields(Record& r) {
  return {{"text", &r.text}, {"number", &r.number}, {"flag", &r.flag}};
}

// The leniency covers the case of keys, extra keys, null values and blanks around the object. It
// does not extend to the type of a value, which the next test covers.
TEST(DecodeArgsTest, FillsFieldsTheWayTheModelsJsonIsMeant) {
  struct Case {
    std::string args;
    std::string text;
    int64_t number;
    bool flag;
  } cases[] = {
      {R"({"text":"a","number":7,"flag":true})", "a", 7, true},
      {R"({"TEXT":"upper","Number":-3})", "upper", -3, false},                 // keys match without case
      {R"({"Text":"first","text":"exact"})", "exact", 0, false},               // the later key wins
      {R"({"text":"x","other":[1,2],"deep":{"a":1}})", "x", 0, false},         // unknown keys ignored
      {R"({"text":null,"number":null})", "", 0, false},                        // null leaves the field
      {"null", "", 0, false},                                                  // null is an empty record
      {"  {}  ", "", 0, false},
      {R"({"number":9223372036854775807})", "", 9223372036854775807, false},  // the largest integer
  };
  for (const Case& c : cases) {
    // Fresh for each row: a value left over from the row before would hide a field that was not
    // written.
    Record r;
    auto s = decode_args(c.args, record_fields(r));
    ASSERT_TRUE(s.has_value()) << c.args << ": " << s.error().text();
    EXPECT_EQ(r.text, c.text) << c.args;
    EXPECT_EQ(r.number, c.number) << c.args;
    EXPECT_EQ(r.flag, c.flag) << c.args;
  }
}

// A value must be of the field's own kind: "5" is not taken for 5, nor 1 for true, and 1e2 is
// refused although it equals 100. The largest int64_t is 2^63 - 1, or 9223372036854775807, so
// 9223372036854775808 is refused rather than wrapped to a negative number. Text made only of
// blanks is treated like empty text.
TEST(DecodeArgsTest, RefusesTextThatDoesNotDecode) {
  struct Case {
    std::string args;
    std::string error_part;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"not json", "invalid JSON"},
      {R"({"text":"a")", "invalid JSON"},
      {R"(["text"])", "cannot unmarshal array"},
      {R"("text")", "cannot unmarshal string"},
      {R"({"number":"5"})", "cannot unmarshal string into field number of type integer"},
      {R"({"number":1.5})", "cannot unmarshal number 1.5 into field number"},
      {R"({"number":1e2})", "into field number of type integer"},
      {R"({"number":9223372036854775808})", "into field number of type integer"},  // one past the largest
      {R"({"text":5})", "cannot unmarshal number 5 into field text of type string"},
      {R"({"flag":"true"})", "cannot unmarshal string into field flag of type bool"},
      {R"({"flag":1})", "into field flag of type bool"},
  };
  for (const Case& c : cases) {
    Record r;
    auto s = decode_args(c.args, record_fields(r));
    ASSERT_FALSE(s.has_value()) << c.args;
    // Just a part of each message is compared, so the words around it may change. For a value of
    // the wrong type, that part still fixes that the message names the field.
    EXPECT_NE(s.error().text().find(c.error_part), std::string::npos) << c.args << " -> " << s.error().text();
  }
}

TEST(SchemaTextTest, EncodesCompactlyWithEveryObjectsKeysSorted) {
  Json schema = {{"type", "object"},
                 {"required", Json::array({"query", "action"})},
                 {"properties",
                  {{"query", {{"type", "string"}, {"description", "What to find <fast> & well"}}},
                   {"action", {{"type", "string"}, {"enum", Json::array({"search", "stats"})}, {"description", "Do"}}},
                   {"limit", {{"type", "integer"}, {"description", "Max"}}}}}};
  EXPECT_EQ(schema_text(schema),
            R"({"properties":{"action":{"description":"Do","enum":["search","stats"],"type":"string"},)"
            R"("limit":{"description":"Max","type":"integer"},)"
            R"("query":{"description":"What to find \u003cfast\u003e \u0026 well","type":"string"}},)"
            R"("required":["query","action"],"type":"object"})");
  // The same value gives the same bytes every time, and the fallback is itself a valid schema.
  EXPECT_EQ(schema_text(schema), schema_text(schema));
  EXPECT_TRUE(json_parse(kEmptyObjectSchema).has_value());
}

// Puts its answer into its description as well, so two tools of one name can be told apart both by
// running them and by reading their definitions.
class NamedTool final : public Tool {
 public:
  NamedTool(std::string name, std::string answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  llm::ToolDef definition() const override {
    return make_tool_def(name_, "answers " + answer_, std::string(kEmptyObjectSchema));
  }
  Result<std::string> execute(const Context&, std::string_view) const override { return answer_; }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  std::string answer_;
};

TEST(RegistryTest, KeepsOneToolPerNameAndFindsThemByName) {
  Registry reg;
  reg.register_tool(std::make_shared<NamedTool>("alpha", "first"));
  reg.register_tool(std::make_shared<NamedTool>("beta", "b"));
  // Has the name of the first tool and takes its place: alpha answers "second" from here on, and
  // the count does not grow.
  reg.register_tool(std::make_shared<NamedTool>("alpha", "second"));
  // A null tool is ignored. Were it stored, the count would be 3 and building the definitions
  // would have to call through a null pointer.
  reg.register_tool(nullptr);

  EXPECT_EQ(reg.count(), 2u);
  ToolPtr alpha = reg.get("alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(*alpha->execute(Context::background(), "{}"), "second");
  EXPECT_EQ(reg.get("gamma"), nullptr);
  EXPECT_EQ(reg.get("ALPHA"), nullptr);  // names are exact

  // Compared as a set, so this test fixes which names are present and leaves their order open.
  const std::vector<std::string> listed = reg.names();
  std::set<std::string> names(listed.begin(), listed.end());
  EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta"}));
  // The descriptions show that the definitions, too, come from the replacing tool, with nothing
  // left of the one it replaced.
  std::set<std::string> described;
  for (const llm::ToolDef& def : reg.definitions()) {
    EXPECT_EQ(def.type, "function");
    described.insert(def.function.name + "=" + def.function.description);
  }
  EXPECT_EQ(described, (std::set<std::string>{"alpha=answers second", "beta=answers b"}));
}

// Every request offers every tool: the registry asks the tools for their definitions and parses
// their schemas once after each registration, not on every request.
class CountingTool final : public Tool {
 public:
  // The schema is stored unchecked, so that a test can pass in text that is not JSON.
  CountingTool(std::string name, std::string schema) : name_(std::move(name)), schema_(std::move(schema)) {}
  llm::ToolDef definition() const override {
    ++asked;
    return make_tool_def(name_, "counts", schema_);
  }
  Result<std::string> execute(const Context&, std::string_view) const override { return std::string(); }
  std::string name() const override { return name_; }
  // Mutable because definition() is const and still has to count; atomic, so that the count would
  // hold even if definitions were requested from several threads.
  mutable std::atomic<int> asked{0};

 private:
  std::string name_;
  std::string schema_;
};

// Two registrations precede the first definitions() call and cost a single build: a is asked once,
// and the three rounds of the loop share the result. Registering b makes that list stale, so the
// next definitions() asks a again, which makes 2, and b for the first time, which makes 1. The
// call after that asks neither.
TEST(RegistryTest, DefinitionsAreBuiltAndParsedOncePerRegistration) {
  Registry reg;
  auto a = std::make_shared<CountingTool>("a", R"({"type":"object","properties":{"q":{"type":"string"}}})");
  auto broken = std::make_shared<CountingTool>("broken", "{not json");
  reg.register_tool(a);
  reg.register_tool(broken);
  for (int i = 0; i < 3; ++i) {
    const std::vector<llm::ToolDef> defs = reg.definitions();
    // Asserted because the indexes below depend on it: 0 is the tool a and 1 is broken.
    ASSERT_EQ(defs.size(), 2u);
    ASSERT_TRUE(defs[0].function.parsed_parameters);
    // The parsed form travels beside the text, so the two must say the same thing.
    EXPECT_EQ(*defs[0].function.parsed_parameters, json_parse(defs[0].function.parameters).value());
    // A schema that does not parse is handed on as text, for the request to report.
    EXPECT_FALSE(defs[1].function.parsed_parameters);
    // Turning such a definition into request JSON fails, which is where the broken schema comes to
    // light. The definition of a, in the same list, is unaffected.
    EXPECT_FALSE(llm::tool_def_to_json(defs[1]));
  }
  EXPECT_EQ(a->asked.load(), 1);
  EXPECT_EQ(broken->asked.load(), 1);

  auto b = std::make_shared<CountingTool>("b", std::string(kEmptyObjectSchema));
  reg.register_tool(b);
  EXPECT_EQ(reg.definitions().size(), 3u);
  EXPECT_EQ(reg.definitions().size(), 3u);
  EXPECT_EQ(a->asked.load(), 2);
  EXPECT_EQ(b->asked.load(), 1);
}

// Fills reg_ from the two directories alone, without any service, so it holds just the base set of
// tools. clock_ is declared before reg_ and is therefore destroyed after it, which keeps the clock
// alive for as long as the tools registered with it.
class RegisteredToolsTest : public testing::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    register_tools(reg_, {.workspace_dir = workspace_, .data_dir = data_}, clock_);
  }
  FakeClock clock_;
  Registry reg_;
};

// With the services given, 7 tools join the 14 of the base set, which makes 21. Neither a hub
// registry nor a coordinator is passed, and skill_manager and task_scheduler are registered all
// the same: those two helpers are optional.
TEST_F(RegisteredToolsTest, RegistersEachServiceToolOnlyWithItsService) {
  sandbox::SandboxOptions sandbox_options;
  sandbox_options.base_dir = dir_.path() / "sandbox";
  Registry all;
  register_tools(all, {.workspace_dir = workspace_,
                       .data_dir = data_,
                       .sandbox_projects = std::make_shared<testing::FakeSandboxProjects>(),
                       .sandbox = std::make_shared<sandbox::SandboxManager>(
                           std::move(sandbox_options), zuvo::testing::test_env(zuvo::real_clock(), zuvo::default_logger())),
                       .skills = std::make_shared<skills::Registry>(data_, zuvo::testing::test_env(zuvo::real_clock(), zuvo::discard_logger())),
                       .task_tracker = std::make_shared<testing::FakeTaskTracker>(),
                       .market = std::make_shared<testing::FakeMarket>(),
                       .usage_stats = std::make_shared<testing::FakeUsageStats>(),
                       .memory = std::make_shared<testing::FakeMemorySearcher>()},
                 clock_);
  const std::vector<std::string> listed = all.names();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            (std::set<std::string>{"github_search", "shell_exec", "screen_capture", "mouse_control",
                                   "keyboard_control", "window_control", "open_url", "clipboard", "project_sandbox",
                                   "ephemeral_page", "web_fetch",
                                   "http_request", "read_file", "write_file", "file_search", "skill_manager",
                                   "task_scheduler", "skill_market", "reach_search", "self_stats",
                                   "memory_search"}));
  // The tools with built schemas answer undecodable arguments with "invalid parameters: ".
  for (std::string name : {"task_scheduler", "skill_market", "self_stats", "memory_search"}) {
    auto r = all.get(name)->execute(Context::background(), "not json");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().text().starts_with("invalid parameters: ")) << name << ": " << r.error().text();
  }
  // These three use the other prefix, "parse args: ". With the four above they make up the 7 tools
  // that depend on a service.
  for (std::string name : {"project_sandbox", "ephemeral_page", "skill_manager"}) {
    auto r = all.get(name)->execute(Context::background(), "not json");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().text().starts_with("parse args: ")) << name << ": " << r.error().text();
  }

  // Built to be described alone (a model's check outside the running program), without any
  // service: the very definitions the registry with its services offers.
  Registry described;
  register_tools(described, {.workspace_dir = workspace_, .data_dir = data_, .describe_only = true}, clock_);
  const auto offered = all.definitions();
  const auto told = described.definitions();
  // The sizes are asserted first because the loop uses one index for both lists.
  ASSERT_EQ(told.size(), offered.size());
  // Compared position by position, so the order of the definitions has to agree as well as their
  // content.
  for (std::size_t i = 0; i < offered.size(); ++i) {
    EXPECT_EQ(told[i].function.name, offered[i].function.name);
    EXPECT_EQ(told[i].function.description, offered[i].function.description);
    EXPECT_EQ(told[i].function.parameters, offered[i].function.parameters);
  }
}

// The expected names are the 14 that need no service. A service tool that registers itself without
// its service would show up here as an extra name.
TEST_F(RegisteredToolsTest, RegistersTheToolsThatExistWithWellFormedDefinitions) {
  const std::vector<std::string> listed = reg_.names();
  std::set<std::string> names(listed.begin(), listed.end());
  EXPECT_EQ(names, (std::set<std::string>{"github_search", "shell_exec", "screen_capture", "mouse_control",
                                          "keyboard_control", "window_control", "open_url", "clipboard", "web_fetch",
                                          "http_request", "read_file", "write_file", "file_search",
                                          "reach_search"}));

  for (const llm::ToolDef& def : reg_.definitions()) {
    // Adds the tool's name to each failure reported inside the loop, which would otherwise not
    // show whose definition was at fault.
    SCOPED_TRACE(def.function.name);
    EXPECT_EQ(def.type, "function");
    ASSERT_NE(reg_.get(def.function.name), nullptr);
    // The name offered in the definition must also be the key in the registry, because a model's
    // call comes back with the name it was offered.
    EXPECT_EQ(reg_.get(def.function.name)->name(), def.function.name);
    EXPECT_FALSE(def.function.description.empty());
    // Every schema is an object schema whose required names are among its properties, each
    // property with a type and a description.
    auto schema = json_parse(def.function.parameters);
    ASSERT_TRUE(schema.has_value()) << def.function.parameters;
    EXPECT_EQ((*schema)["type"], "object");
    const Json& props = (*schema)["properties"];
    ASSERT_TRUE(props.is_object());
    for (auto it = props.begin(); it != props.end(); ++it) {
      EXPECT_TRUE(it.value()["type"].is_string()) << it.key();
      EXPECT_TRUE(it.value()["description"].is_string()) << it.key();
    }
    // The key must be present as an array even for a tool that requires nothing.
    ASSERT_TRUE((*schema)["required"].is_array());
    for (const Json& req : (*schema)["required"]) EXPECT_TRUE(props.contains(req.get<std::string>())) << req;
    // The literal schemas are laid out over several lines with tab indentation (reach_search
    // builds its schema).
    if (def.function.name != "reach_search") {
      EXPECT_NE(def.function.parameters.find("\n\t\"type\": \"object\""), std::string::npos);
    }
  }
}

// Separates two kinds of failure. Arguments that do not decode give a failed result; arguments
// that decode but lack a value give a successful result whose text says what is missing. Both null
// and {} decode to an empty record, so they must get the same answer.
TEST_F(RegisteredToolsTest, ArgumentsThatDoNotDecodeAreTheOnlyErrors) {
  struct Case {
    std::string tool;
    std::string required_answer;  // the answer to arguments without the required value
  } cases[] = {
      {"shell_exec", "Error: command is required"},
      {"read_file", "Error: path is required"},
      {"write_file", "Error: path is required"},
      {"file_search", "Error: unknown action. Use: find, grep, locate, tree, recent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    ToolPtr tool = reg_.get(c.tool);
    ASSERT_NE(tool, nullptr);
    // The one object serves all four tools: whichever of path, command and action a tool reads as
    // text, it finds the number 5 there, and keys it does not know are ignored.
    for (std::string bad : {"", "not json", R"({"path": 5, "command": 5, "action": 5})"}) {
      auto r = tool->execute(Context::background(), bad);
      ASSERT_FALSE(r.has_value()) << bad;
      EXPECT_TRUE(r.error().text().starts_with("parse args: ")) << r.error().text();
    }
    EXPECT_EQ(run_tool(*tool, "null"), c.required_answer);
    EXPECT_EQ(run_tool(*tool, "{}"), c.required_answer);
  }
  // With a path given, the check moves on to the content. The earlier rows, which lacked both
  // values, reported the path, so the path is checked first.
  EXPECT_EQ(run_tool(*reg_.get("write_file"), R"({"path":"a.txt"})"), "Error: content is required");
}

}  // namespace
}  // namespace zuvo::tools
