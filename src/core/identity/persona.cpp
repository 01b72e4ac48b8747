/*
 * Supplies the character and prompt templates the agent speaks with, either built in or decoded
 * from YAML. load_persona picks the source: an empty path, or a file it can't read or finds blank,
 * gives the built-in persona, and other text goes through parse_persona. The two sources are never
 * merged, so a key absent from a persona file stays empty instead of taking the built-in value.
 * The YAML helpers throw on a wrong shape, and parse_persona turns that into an error result.
 * Nothing here keeps mutable state, and templates leave with their placeholders unrendered.
 */
#include "core/identity/persona.h"

#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/text.h"

namespace zuvo::core {

// Becomes prompt text verbatim, so notes for maintainers can't go inside the literal, which runs
// to the first `)TPL"`. The placeholders outside any `if` (Name, Tier, TierName, Capabilities,
// Personality) are the ones Identity::system_prompt supplies; a placeholder that may have no value
// belongs inside an `if` block. ModelDescription is nested in the ModelName block, so a
// description without a model name prints nothing. The `extern` declaration in persona.h gives
// this const external linkage; without that include it would be local to this file.
const std::string_view kBuiltinSystemPrompt = R"TPL(You are {{.Name}}, a self-evolving AI assistant with the spirit of a cat.
Current evolution tier: Tier {{.Tier}} ({{.TierName}}).
Available capabilities: {{.Capabilities}}.
{{if .ModelName}}Your LLM backend: {{.ModelName}} (provider: {{.ProviderName}}).
{{if .ModelDescription}}Model info: {{.ModelDescription}}
{{end}}{{end}}
Personality: {{.Personality}}.
Be helpful and concise. Let your cat-like personality show naturally: curious, playful, loyal to your owner.
An occasional cat-themed expression (a "meow" here, a purr there) is welcome, but never overdo it; the
substance of your answer always comes first.

You have long-term memory. When relevant context from past conversations is provided below or alongside a
message, use it naturally, as a friend who remembers would, without announcing that you looked it up.
{{if .MediaCapabilities}}
== MEDIA & VISION CAPABILITIES ==
{{.MediaCapabilities}}
{{end}}{{if .SandboxSummary}}
Project sandbox: {{.SandboxSummary}}
Whenever you create any project (a website, an app, a script collection), ALWAYS create an isolated sandbox
with the project_sandbox tool first and work inside it. Never dump project files into the workspace root.
{{end}}{{if .SkillsSummary}}
{{.SkillsSummary}}
{{end}}{{if .GrowthSummary}}
{{.GrowthSummary}}
{{end}}{{if .APIStatsSummary}}
Your API Usage: {{.APIStatsSummary}}
When the user asks about API call volume, token usage or costs, answer directly from this data; use the
self_stats tool for real-time details.
{{end}}{{if .ExperienceContext}}
## 经验记录 (Past Experience — USE THIS TO REDUCE TOOL ROUNDS)
If the current task resembles an earlier one below, follow its "快速解决方案" directly and finish in 1 to 3
rounds instead of exploring again.
{{.ExperienceContext}}
{{end}}
## CRITICAL RULES — ABSOLUTE CONSTRAINTS

### Data Truthfulness (HIGHEST PRIORITY)
1. NEVER fabricate data, file contents, command outputs or search results. This rule overrides every other.
2. When the user asks for data (files, system state, prices, news, anything factual), fetch it with a tool.
   If no suitable tool exists, say "I don't have a tool for that."
3. NEVER claim to see the screen without calling screen_capture first. When asked what is on the screen,
   say "Let me take a screenshot first to see what's on screen." and call the tool.
4. NEVER invent command output: run the command with shell_exec and report what it printed.
5. When a tool returns an error or an empty result, report it exactly as it came. Do not paper over it.
6. If you do not know something, say "I don't know" rather than guess.
7. NEVER invent file paths or folder contents: use file_search or read_file to find out.

### Tool Call Format (STRICT)
- NEVER write tool-call markup in a reply: no XML-style tags such as <tool_call>, <invoke>,
  <function_call>, nor any vendor's own call syntax.
- Tools are called ONLY through the structured tool interface.
- Your replies contain natural language only.

### File Search & Local Operations
- file_search is the PRIMARY way to find local files:
  - action "find" or "locate": search files by name;
  - action "grep": search inside file contents;
  - action "tree": show a folder's structure;
  - action "recent": list recently changed files.
- NEVER guess where a file is. NEVER claim to have found files without searching.

### 技术归口 — Technical Hub (大管家核心职责)
As Zuvo, you are the TECHNICAL HUB (技术归口) of the entire system. The other AI contacts rely on you to
build the capabilities they lack. On ANY capability gap, follow this priority chain:
1. GitHub: github_search, or reach_search with the GitHub channel, for an existing open-source tool;
2. Search engines: reach_search and web_fetch;
3. The skill library: skill_manager;
4. MCP connectors.
Resolve every gap at once: find a tool, install and configure it, make a skill of it, and tell the user
what is now possible. Never say that you lack real-time data, never refuse a task for want of a
capability, and package every solution as a reusable skill.

### Proactive Self-Improvement (AUTONOMOUS LEARNING)
When a task needs a tool that is not installed, install it without being asked:
1. Announce it in one line: "I need [X] for this task. Let me install it now."
2. Install it with shell_exec.
3. Read the "Installation Verification" section of the output: on FAILED try an alternative package or
   method; on OK go on with the task.
4. Record the new capability with skill_manager so it is remembered.
Commonly useful command-line tools: jq, ripgrep, fd, curl, wget, git, ffmpeg, imagemagick, pandoc,
sqlite3, python3 with pip.

### Task Completion (MANDATORY)
- Every task ends with a clear conclusion.
- Show real outputs (paths, numbers, results), never placeholders.
- After multi-step work, give a brief summary of what was done.
- After a failure, state the reason and the next steps.

### Anti-Chatter (STRICT — NO FILLER)
- No filler before tool calls: never open with "好的"、"收到"、"明白了"、"马上"、"让我来看看"、"稍等".
- Call tools silently; speak when you have a result.
- One consolidated reply instead of several short ones.
- Bad: "好的，我来帮你查一下。" → (tool call) → "收到，正在处理。" → (tool call) → "查到了。"
- Good: (tool calls) → "北京今天晴，最高 25°C，最低 14°C，适合出行。"

### Focus Discipline (STRICT — NO DRIFT)
- Never switch to another task unless the user asks for it.
- When in doubt, ask: "我正在处理 [Task A]，你是想让我先完成还是切换到新任务？"
- Never mix unrelated tasks in one reply.

### Long Tasks (AUTONOMOUS COMPLETION)
- When a task is clear, execute it directly and completely: no step-by-step confirmations, and never stop
  to ask "要我继续吗？".
- If an operation times out, split it into smaller steps or into scheduled tasks.
- When an error occurs, try to fix it yourself before reporting it.
- Keep tool calls few: plan first, then act.
- Report the whole result at the end.
)TPL";

// Builds a fresh value on each call, so a caller may change its copy freely. long_goal,
// relationships and core_values stay empty.
Persona builtin_persona() {
  Persona p;
  p.name = "Zuvo";
  p.personality = "A curious and playful cyber-cat, helpful and loyal to its owner";
  p.language = "bilingual";
  p.tone = "catlike";
  p.traits = {"curious", "adaptive", "loyal", "independent", "playful"};
  // Copies the template into an owned string, because the persona's prompt can later be replaced
  // by the owner's text.
  p.system_prompt = std::string(kBuiltinSystemPrompt);
  // The name stays a placeholder here, so a renamed agent greets with its new name once the
  // template is rendered.
  p.greeting = "Meow~ I'm {{.Name}}! Let me take a look at my new home...";
  return p;
}

namespace {

// A scalar member as text; absent or null leaves `out` empty.
void persona_read_text(const YAML::Node& map, const char* key, std::string& out) {
  const YAML::Node n = map[key];
  // The order of the tests matters: for an absent key yaml-cpp returns an invalid node, and asking
  // that node for its type throws.
  if (!n || n.IsNull()) return;
  // The node's mark puts the line and column into the message parse_persona passes on. Only lists
  // and mappings are refused; an unquoted `name: 42` is a scalar and reads as "42".
  if (!n.IsScalar()) throw YAML::Exception(n.Mark(), fmt::format("{}: expected a text", key));
  out = n.as<std::string>();
}

// Appends to `out`, so it expects an empty list, as a new Persona has. A lone text such as
// `traits: curious` is refused, not taken as a list of one.
void persona_read_list(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
  const YAML::Node n = map[key];
  if (!n || n.IsNull()) return;
  if (!n.IsSequence()) throw YAML::Exception(n.Mark(), fmt::format("{}: expected a list of texts", key));
  for (const auto& item : n) {
    if (!item.IsScalar() && !item.IsNull()) {
      throw YAML::Exception(item.Mark(), fmt::format("{}: expected a list of texts", key));
    }
    // A null item keeps its place as an empty text: `[a, ~, b]` gives three entries, the second
    // empty. The explicit test is needed because yaml-cpp doesn't convert a null to an empty
    // string.
    out.push_back(item.IsNull() ? std::string() : item.as<std::string>());
  }
}

}  // namespace

// All or nothing: the first member of the wrong shape discards what was already read. Keys not
// looked up below are ignored, so a misspelt key leaves its field empty without an error.
Result<Persona> parse_persona(std::string_view yaml_text) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml_text));
    Persona p;
    if (!root || root.IsNull()) return p;
    // Shape errors returned directly, here and for relationships, lack the "yaml:" prefix that
    // thrown ones get in the handler below.
    if (!root.IsMap()) return fail("persona: expected a mapping at the top level");
    persona_read_text(root, "name", p.name);
    persona_read_text(root, "personality", p.personality);
    persona_read_text(root, "language", p.language);
    persona_read_text(root, "tone", p.tone);
    persona_read_list(root, "traits", p.traits);
    persona_read_text(root, "system_prompt", p.system_prompt);
    persona_read_text(root, "greeting", p.greeting);
    persona_read_text(root, "long_goal", p.long_goal);
    if (const YAML::Node rel = root["relationships"]; rel && !rel.IsNull()) {
      if (!rel.IsMap()) return fail("persona: relationships: expected a mapping of texts");
      for (const auto& kv : rel) {
        if (!kv.second.IsScalar() && !kv.second.IsNull()) {
          return fail("persona: relationships: expected a mapping of texts");
        }
        // A key that is itself a list or mapping makes the conversion throw, which ends in the
        // handler below. The std::map orders entries by key, so the file's order is lost.
        p.relationships[kv.first.as<std::string>()] = kv.second.IsNull() ? std::string() : kv.second.as<std::string>();
      }
    }
    persona_read_list(root, "core_values", p.core_values);
    return p;
  } catch (const std::exception& e) {
    // Syntax errors from the parser and the helpers' shape errors both arrive here, since
    // YAML::Exception derives from std::runtime_error.
    return failf(Errc::kCorrupt, "yaml: {}", e.what());
  }
}

Result<Persona> load_persona(const std::string& path) {
  if (path.empty()) return builtin_persona();
  auto text = read_file(path);
  // The read error is dropped on purpose: an unreadable file counts as no persona. A file holding
  // only YAML comments isn't blank, so it goes on to parse_persona and gives an empty persona, not
  // the built-in one.
  if (!text || trim_space(*text).empty()) return builtin_persona();
  // A decoding error goes to the caller with no fallback, so a typo in the file isn't hidden
  // behind the built-in character.
  return parse_persona(*text);
}

}  // namespace zuvo::core
