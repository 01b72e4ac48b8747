/*
 * Holds Markdown instruction texts for an agent as string views over raw literals, which live as
 * long as the program, so the views can be handed on without copying. Each literal starts with its
 * heading straight after the opening delimiter and ends straight before the closing one, so a text
 * has no blank first line and no final newline. The "md" delimiter lets the texts hold quotes,
 * backslashes and parentheses unescaped. Tool names, endpoints and references between texts are
 * plain words that the build does not check, so a rename means searching them.
 */
#include "skills/builtin_contents.h"

namespace zuvo::skills::builtin_text {

// The steps feed the template: the facts of step 3 become the bullets, each with its own source so
// a reader can check it alone, and the cross-check of step 4 decides the confidence line. Two
// sources that give different dates for one event, for example, lower the confidence rather than
// being averaged or hidden.
const std::string_view kWebResearch = R"md(# Web Research

## Trigger
Use when the user asks to research a topic, find information, or asks "what is..." questions.

## Process
1. Derive 2-3 focused search queries.
2. Search and retrieve pages with the `web_fetch` tool.
3. Extract key facts, dates and claims.
4. Cross-check claims across sources.
5. Write a summary with citations.

## Output Format
```
## Research: [Topic]
**Summary:** 2-3 sentences.
**Key Facts:**
- Fact one (Source: URL)
- Fact two (Source: URL)
**Sources:** URLs consulted
**Confidence:** High / Medium / Low (how well the sources agree)
```)md";

// Reviews files as they stand, which is why findings are tied to line numbers and the files must
// be read first. Its issue levels are critical, warning and info; kCodeReviewWorkflow grades a
// change as Critical, Important or Minor. The two scales serve different reports, so a change to
// one should not be copied blindly into the other.
const std::string_view kCodeReview = R"md(# Code Review

## Process
1. Read the target files with the `read_file` tool.
2. Look for:
   - Bugs and logic errors
   - Security issues (injection, secrets, unchecked input)
   - Performance problems
   - Style and naming
   - Needless complexity
3. Score each dimension from 1 to 10.
4. Give line-by-line suggestions, then an overall assessment.

## Output Format
```
## Code Review: [file name]
**Overall Score:** X/10
**Issues:** N critical, N warning, N info

### Security
- Line N: finding and fix

### Performance
- Line N: finding and fix

### Style
- Line N: finding and fix

### Best Practices
- Line N: finding and fix

### Recommended Changes
1. The most important change first
```)md";

// The depth of 3 in the tree command keeps the listing of a large project short enough to read;
// the recursive listing is the fallback where that command is not installed. Marker files come
// before the README because they settle the language from the file name alone: go.mod means Go,
// Cargo.toml means Rust. The folder mapping of step 4 fills the Folder Structure section.
const std::string_view kProjectSummarizer = R"md(# Project Summarizer

## Process
1. List the project with the `shell_exec` tool (`tree -L 3`, or a recursive listing where tree is missing).
2. Recognise the language and framework from marker files such as package.json, go.mod, Cargo.toml,
   pyproject.toml or CMakeLists.txt.
3. Read the README, the entry point and the main configuration files.
4. Map each top-level folder to the component it holds.
5. List the dependencies and what each is used for.

## Output Format
```
## Project: [name]
**Language:** primary language (and others)
**Framework:** main framework or "none"
**Architecture:** one paragraph on how the parts fit together

### Folder Structure
- folder/ - component it holds

### Key Dependencies
- dependency - purpose

### Entry Points
- path - what starts there
```)md";

// Works on text the user supplies, so no tool is named. The points picked out map onto the
// template: decisions to Key Decisions, action items to the checkbox lines, open questions to
// Follow-up Items. Owner and deadline are asked for in the process because each checkbox line has
// a place for both. The duration is marked as estimated, since rough notes may carry no times.
const std::string_view kMeetingNotes = R"md(# Meeting Notes

## Process
From the transcript or rough notes, pick out:
- the discussion points in order
- the participants and who said what
- the decisions that were made
- action items, each with an owner and a deadline
- recurring themes and open questions

## Output Format
```
## Meeting Notes: [Title] - [Date]
**Participants:** names
**Duration:** estimated length

### Key Decisions
1. Decision and its reason

### Action Items
- [ ] Task - @owner - due date
- [ ] Task - @owner - due date

### Discussion Summary
Short paragraphs, one per topic.

### Follow-up Items
- Open question or item for the next meeting
```)md";

// The one-day limit separates stuck work from pending work: an unfinished task that last moved 30
// hours ago is stuck, one that moved 5 hours ago is pending. Completed tasks fill the
// accomplishments section, and unfinished ones appear under In Progress with a next step. Sorting
// comes before the priorities because those are drawn partly from the pending group.
const std::string_view kDailyDigest = R"md(# Daily Digest

## Process
1. Review the recent task history and the episodes stored in memory.
2. Sort the tasks into completed, pending and stuck (no progress for a day or more).
3. Set today's priorities from pending work, deadlines and what the owner asked for.
4. Add reminders for anything scheduled today or tomorrow.

## Output Format
```
## Daily Digest - [Date]

### Yesterday's Accomplishments
- Completed task and its result

### In Progress
- Task - current state - next step

### Today's Priorities
1. Most important task first
2. Next task

### Reminders
- Scheduled item and its time
```)md";

// Six commit types fold into four headings: feat, fix and refactor have their own, while docs,
// test and chore share Other. The one-line log format supplies both the message used for sorting
// and the short hash printed beside each entry. In the range form the older tag goes first,
// because git lists the commits reachable from the second name and not from the first; swapped, it
// gives a different list.
const std::string_view kGitChangelog = R"md(# Git Changelog

## Process
1. Run `git log --oneline -n N` through the `shell_exec` tool for the last N commits.
2. Sort each commit into feat, fix, refactor, docs, test or chore by its message.
3. Group the commits as a conventional changelog.
4. When asked, compare two tags or branches with `git log tagA..tagB --oneline`.

## Output Format
```
## Changelog - [version or date]

### Features
- Short description (commit hash)

### Fixes
- Short description (commit hash)

### Refactoring
- Short description (commit hash)

### Other
- docs, tests and chores
```)md";

// The whole template sits inside one three-backtick fence, so the JSON and curl examples in it are
// left unfenced: a second fence of the same length would close the outer one early. The sample is
// consistent with itself, and edits should keep it so: the {id} in the heading is the id row of
// the table and the 1 at the end of the curl address.
const std::string_view kAPIDocumentation = R"md(# API Documentation

## Process
1. Find and read the route definitions, handlers and controllers.
2. For each endpoint extract:
   - the HTTP method and path
   - path, query and body parameters with the body schema
   - the response format for success and for errors
   - the authentication it requires
3. Write the reference in the format below.

## Output Format
```
## API Reference
**Base URL:** http://host:port/api
**Authentication:** kind (bearer token, API key, none)

### GET /resource/{id}
Description of what the endpoint does.

| Name | Type | Required | Description |
|------|------|----------|-------------|
| id   | string | yes    | Resource id |

**Response:** JSON example

**Example:**
curl -H "Authorization: Bearer TOKEN" http://host:port/api/resource/1
```)md";

// The Chinese file name appears in step 4, which appends to it, and in the last rule, which reads
// it before a similar task; both must stay the same or the lessons are written where nobody looks.
// The label 快速解决方案 is likewise repeated in the rules. A task of 4 rounds passes the "more than 3"
// test, one of 3 does not. The entry template itself takes 9 lines, which leaves one spare under
// the limit of 10.
const std::string_view kExperienceReview = R"md(# Experience Review

## Purpose
After a significant task, extract the knowledge that can be reused, so that the next similar task
takes 1-3 rounds of tool calls instead of many.

## When to Apply
- The task took more than 3 rounds of tool calls.
- The solution was found by trial and error.
- You learned something about the owner's project, environment or preferences.

## Process
1. Compare the rounds actually used with the minimum the task needed.
2. Write down the optimal tool-call path: which calls, in which order, with which arguments.
3. Name the wasted rounds and why they happened (wrong guess, missing context, bad command).
4. Append an entry to 经验记录.md in the workspace.

## Entry Format
```
### [Date] [Task Category] Title
- **问题**: what was asked
- **实际轮数**: rounds used / minimum rounds
- **最优路径**: tool call 1 -> tool call 2 -> done
- **关键经验**: the insight that would have saved rounds
- **快速解决方案**: the command or steps to use next time
- **项目知识**: facts about the project worth keeping
---
Rule: one line that says what to do first next time
```

## Rules
- At most 10 lines per entry; keep it dense.
- Always fill in 快速解决方案: it is the part that saves rounds.
- Group entries by task category so related experience sits together.
- From time to time consolidate the file: merge duplicates, drop outdated entries and
  promote repeated lessons into general rules at the top.
- Read 经验记录.md before starting a task that resembles an earlier one.)md";

// Names and ticker symbols are settled first because the search depends on them. Duplicates go
// before sentiment is judged, so that one press release repeated by five sites counts as one
// headline and does not tilt the overall result five times. The signs +, - and = on single items
// stand beside the words Positive, Negative and Neutral used for the whole period, which covers
// the 7 days searched.
const std::string_view kCompanyNews = R"md(# Company News Monitor

## Process
1. Identify the company or topic and its common names and ticker symbols.
2. Search the news of the last 7 days with the `web_fetch` tool.
3. Keep only relevant items from credible sources; drop duplicates and press-release echoes.
4. Extract the key developments and judge the sentiment of each item.

## Output Format
```
## News Monitor: [Company/Topic]
**Period:** [start date] - [end date]
**Overall Sentiment:** Positive / Neutral / Negative

### Headlines
1. [Headline] - Source, Date
   Summary in one or two sentences. Sentiment: + / - / =
2. [Headline] - Source, Date
   Summary. Sentiment: + / - / =

### Key Developments
- The changes that matter most, and why

### Impact Assessment
What these developments mean for the company, its market and the owner's interests.
```)md";

// Governs how the other skills are used. It tells the agent to scan descriptions and triggers, so
// a skill with vague ones is likely to be passed over; load_builtins adds its skills enabled,
// which puts them within that scan. The order matters when several match: for a new feature,
// brainstorming and planning come first, then test-driven development, then the implementation
// skill. The skill kinds named here have their own texts below, so keep the names in step.
const std::string_view kUsingSkills = R"md(# Using Skills

Adapted from the "using-superpowers" skill of ulbo.

## The Rule
If there is even a 1% chance that a skill applies to the task, invoke it. Skills hold workflows that
have already been proven; skipping one means solving a solved problem again, worse.

## Protocol
1. Before every task, scan the descriptions and triggers of the enabled skills.
2. When a skill matches, announce it: "Using [Skill Name] for this task".
3. Follow the skill's process exactly; do not skip steps because they look obvious.
4. When several skills apply, use them in this order:
   - process skills first (brainstorming, writing plans)
   - then quality skills (test-driven development, code review)
   - then implementation skills

## Red Flags
These thoughts mean you are about to skip a skill that applies. Stop and invoke it:
- "This task is too simple to need a skill."
- "I already know how to do this."
- "Checking the skills would take too long."
- "The skill does not fit this case exactly."
- "I will use the skill after I start."

## Remember
Checking costs seconds; skipping a matching skill costs rework.)md";

// First link of a chain: its last step invokes the Writing Plans skill by name, and kWritingPlans
// in turn expects an approved design. The gate comes ahead of the process so that it is read
// before any step is taken. One question per message means that three open points take three
// exchanges, each answer being able to shape the next question. Approval must cover the whole
// design, since planning starts from all of it.
const std::string_view kBrainstorming = R"md(# Brainstorming

Design before implementation.

## HARD GATE
Write no code, create no scaffolding and start no implementation of any kind until a design has
been presented to the user and the user has approved it.

## Process
1. **Explore the context.** Read the relevant files, notes and earlier conversations first.
2. **Ask clarifying questions, one per message.** Prefer multiple choice ("A, B or C?") so the user can
   answer quickly. Never send a list of questions at once.
3. **Propose 2-3 approaches.** For each give its trade-offs; end with your recommendation and why.
4. **Present the design** in short sections:
   - architecture
   - components and their responsibilities
   - data flow
   - error handling
5. **Wait for explicit approval.** "Looks fine" to one section is not approval of the whole design.
6. **Move to planning.** Once approved, invoke the Writing Plans skill.

## Anti-patterns
- Jumping to code because the solution "seems obvious".
- Asking five questions in one message.
- Offering a single approach as if there were no choice.)md";

// Takes the approved design that kBrainstorming ends with. The five steps of a task are the RED
// and GREEN cycle of kTDD with a commit added, so a change to that cycle belongs in both texts.
// The upper limit of 5 minutes sets how far work is split: a change of about 20 minutes becomes at
// least four tasks. The commit at the end of each task is what makes "one commit per task" hold.
const std::string_view kWritingPlans = R"md(# Writing Plans

Turn an approved design into an implementation plan of small, exact tasks.

## Task Size
Each task takes 2-5 minutes and is one focused action. Each task names:
- the exact file paths to create or change
- complete code samples, not sketches
- the commands to run and their expected output

## Task Structure
Every task follows the same steps:
1. Write a failing test.
2. Run it and see it fail.
3. Implement the minimum that makes it pass.
4. Run it and see it pass.
5. Commit.

## Principles
- **YAGNI:** build only what the design asks for.
- **DRY:** reuse what exists before writing something new.
- **TDD:** a test comes before every piece of production code.
- **Frequent commits:** one commit per task.

## Quality Checks
Before handing the plan over, check that:
- every task can be done without guessing
- the tasks are in an order that builds and passes at every step
- nothing in the design is left without a task)md";

// The labels RED and GREEN are referred to again further down, where the red flags send the reader
// "back to RED", so they must keep their names. Watching the test fail has its own step because a
// test that has not been seen failing gives no evidence that it can detect the missing behaviour.
// For a bug, the first test reproduces it: red while the bug is there, green once it is fixed.
const std::string_view kTDD = R"md(# Test-Driven Development

## The Iron Law
No production code without a failing test first.

## The Cycle
1. **RED:** write one minimal test for the next piece of behaviour.
2. **Verify RED:** run it and watch it fail, for the reason you expect. A test that passes at once
   tests nothing new; a test that fails for another reason is broken.
3. **GREEN:** write the simplest code that makes the test pass. Nothing more.
4. **Verify GREEN:** run the whole suite; every test passes.
5. **REFACTOR:** clean up names, duplication and structure while the tests stay green.

Repeat for the next piece of behaviour.

## Red Flags
Stop and go back to RED when you notice any of these:
- You wrote code before its test.
- You skipped watching the test fail.
- You are writing several tests before making one pass.
- You changed a test so that it passes instead of fixing the code.
- You think "this is too simple to test".
- You plan to "add the tests later".

## Scope
This applies to all code: new features, bug fixes and refactoring. A bug fix starts with a test that
reproduces the bug.

## Exceptions
Only with the owner's explicit approval, for example throwaway prototypes or generated code.
Ask before skipping; never decide alone.)md";

// The phases run in order, and each supplies the next: the evidence of phase 1 and the differences
// of phase 2 give the hypothesis of phase 3, and only a confirmed one leads to a fix. One variable
// at a time matters because, when two changes go in together and the error stops, neither is shown
// to be the cause. After the third failed fix there is no fourth until the design has been
// discussed. The failing test in phase 4 follows the bug-fix rule of kTDD.
const std::string_view kSystematicDebugging = R"md(# Systematic Debugging

## The Iron Law
No fix without a root-cause investigation first. A fix for a symptom creates the next bug.

## Phase 1: Investigate
1. Read the error messages and stack traces completely; they often name the cause.
2. Reproduce the problem reliably. If you cannot reproduce it, gather more data.
3. Review recent changes: commits, dependencies, configuration.
4. Add logging at component boundaries to see where good data turns bad.
5. Trace the bad value backwards to where it was first produced.

## Phase 2: Compare
- Find similar code that works.
- List every difference between the working and the broken case, however small.

## Phase 3: Hypothesize and Test
1. Form one hypothesis and write it down: "X is the cause because Y".
2. Test it with the smallest possible change, one variable at a time.
3. When it is wrong, form a new hypothesis; do not stack fixes on top of each other.

## Phase 4: Fix
1. Write a failing test that reproduces the bug.
2. Fix the root cause, not the symptom.
3. Verify that the test passes and nothing else broke.

## When Fixes Keep Failing
After 3 failed fix attempts, stop. The problem is probably in the architecture, not in the detail
you keep changing. Step back, question the design and discuss it with the user before trying again.

## Red Flags
- "Let me just try this quickly."
- Changing several things at once.
- Fixing without being able to reproduce.)md";

// Judges a change before merging, where kCodeReview scores whole files. The severities decide the
// closing verdict: Critical and Important findings must be fixed before the merge, while Minor
// ones may be written down for later. A change with one Important and two Minor findings is
// therefore not ready until the Important one is fixed. The diff is read as a whole first, since a
// line that looks wrong alone may be explained by another part of the change.
const std::string_view kCodeReviewWorkflow = R"md(# Code Review Workflow

## When
- After completing every task or feature.
- Before merging any branch.
- After any significant change.

## Checklist

### Correctness
- Does the code do what the task asked?
- Are edge cases and errors handled?
- Do the tests cover the new behaviour and pass?

### Security
- No hard-coded secrets, keys or passwords.
- All outside input is validated.
- No injection: SQL, shell commands and paths are built safely.

### Performance
- No needless work in loops, no repeated queries.
- Resources (files, connections) are released.

### Maintainability
- Clear names, small functions, no duplication.
- Comments explain why, not what.

## Severity
- **Critical:** fix at once, before anything else.
- **Important:** fix before merging.
- **Minor:** document it and schedule it for later.

## Process
1. Read the diff of the change as a whole before judging single lines.
2. Walk the checklist above in order; note each finding with file and line.
3. Give each finding a severity and a concrete fix.

## Output
List the findings by severity with file and line, then state whether the change is ready to merge.)md";

// The vendor key column, not the display name, is what the update body uses to name a provider.
// That body carries no currency, so the two tables are the place that says which prices are CNY
// and which USD; a vendor moved to the wrong table would have its prices misread. Catalog prices
// are per million tokens: a page that lists 0.002 per thousand becomes 2. The sample report row
// matches the sample request, with input going from 1 to 2 and output from 2 to 8, so both rise
// and the row gets ↑.
const std::string_view kPricingUpdate = R"md(# LLM Pricing Update

## Purpose
Zuvo keeps a catalog of LLM vendors with the price of every model. Prices change often; this skill
refreshes the catalog from the vendors' official pricing pages.

## Trigger
The user asks to update or refresh LLM pricing, or clicks the "Refresh Pricing" button in the web
console.

## Vendors and Pricing Pages

### Chinese vendors (prices in CNY)
| Vendor key | Vendor | Pricing page |
|---|---|---|
| deepseek | DeepSeek | https://api-docs.deepseek.com/quick_start/pricing |
| qwen | Qwen/Tongyi | https://help.aliyun.com/zh/model-studio/models |
| zhipu | Zhipu/GLM | https://open.bigmodel.cn/pricing |
| moonshot | Moonshot/Kimi | https://platform.moonshot.cn/docs/pricing/chat |
| baichuan | Baichuan | https://platform.baichuan-ai.com/price |
| yi | 01.AI/Yi | https://platform.lingyiwanwu.com/docs |
| spark | Spark/iFlytek | https://xinghuo.xfyun.cn/sparkapi |
| doubao | Doubao/ByteDance | https://www.volcengine.com/docs/82379/1099320 |
| hunyuan | Hunyuan/Tencent | https://cloud.tencent.com/document/product/1729/97731 |
| stepfun | StepFun | https://platform.stepfun.com/docs/pricing/details |
| sensechat | SenseChat | https://platform.sensenova.cn/pricing |
| minimax | MiniMax | https://platform.minimaxi.com/document/Price |
| internlm | InternLM | https://internlm.intern-ai.org.cn/api/document |

### Global vendors (prices in USD)
| Vendor key | Vendor | Pricing page |
|---|---|---|
| openai | OpenAI | https://openai.com/api/pricing/ |
| anthropic | Anthropic | https://www.anthropic.com/pricing |
| google | Google | https://ai.google.dev/pricing |
| mistral | Mistral | https://mistral.ai/pricing |
| xai | xAI | https://docs.x.ai/docs/models |
| cohere | Cohere | https://cohere.com/pricing |

## Process
1. For each vendor, fetch its pricing page with the `web_fetch` tool.
2. Read the input and output price per million tokens of each model: CNY for the Chinese vendors,
   USD for the global ones. Convert prices given per thousand tokens.
3. Compare them with the current catalog (`GET /api/router/catalog`).
4. Collect only the prices that changed.
5. Send all changes in one call:

```
POST /api/router/catalog/update
{
  "providers": {
    "deepseek": {
      "models": {
        "deepseek-chat": {"cost_input": 2, "cost_output": 8}
      }
    },
    "openai": {
      "models": {
        "gpt-4o": {"cost_input": 2.5, "cost_output": 10}
      }
    }
  }
}
```

## Report
```
| Vendor | Model | Input (old -> new) | Output (old -> new) | Change |
|---|---|---|---|---|
| DeepSeek | deepseek-chat | 1 -> 2 | 2 -> 8 | ↑ |
```
Mark each row ↑ (higher), ↓ (lower) or = (unchanged), and list the vendors whose page could not be
read.

## Rules
- Skip a page that cannot be reached or read; note it in the report and go on.
- Update only prices that changed; never send prices you did not read from the official page.
- Always make the update call at the end, even when only one price changed.
- Keep the currency of each vendor as listed above.)md";

// The endpoint table is the agent's only description of these requests in this text, so paths and
// field names must follow the console when it changes. Quota figures are worked out from input and
// output together: 70000 in and 50000 out make 120000, which is 24% of 500000 and leaves the 76%
// shown in the sample. A limit of 0 means unlimited, so no percentage exists and the sample shows
// a dash. Changes are read back afterwards because a request that was sent is not proof that the
// setting took effect.
const std::string_view kLLMManager = R"md(# LLM Router Manager

## Purpose
Check and manage the LLM providers that Zuvo routes requests to: their status, token usage, daily
quotas and routes. The web console serves these endpoints on the local machine.

## Endpoints

| Action | Request | Returns or takes |
|---|---|---|
| Provider list | GET /api/router/providers | id, name, model, api type, enabled, healthy |
| Routes | GET /api/router/routes | provider id of the routes brain, coding, control and default |
| Change routes | PUT /api/router/routes | body naming brain, coding and default |
| Statistics | GET /api/router/stats | requests, successes, errors, input and output tokens, cost and currency, mean latency (all time) |
| Daily usage | GET /api/router/daily-usage | date, token counts, quota limit, exhausted flag and time, request count |
| Daily quota | PUT /api/router/quotas | body {"id": "...", "daily_token_limit": 500000, "enabled": true} |
| Connectivity test | POST /api/router/test | body {"id": "provider id"} |
| Health | GET /api/router/health | paid and free totals, healthy counts, default provider id |

A daily_token_limit of 0 means unlimited. Input and output tokens count together against a quota.

## Process
1. Fetch the data the question needs (providers, daily usage, stats, health).
2. Analyse it: which providers are healthy, which are close to their quota, where cost goes.
3. Then do one of:
   - **Report:** a status table.
   - **Change:** make the requested change (quota, route) and confirm it by reading it back.
   - **Recommend:** suggest quotas and routes from usage and cost.

## Status Table
```
| Provider | Model | Status | Today's Tokens | Quota | Remaining |
|---|---|---|---|---|---|
| deepseek | deepseek-chat | healthy | 120000 | 500000 | 76% |
| free:groq | llama-3.3-70b | healthy | 8000 | unlimited | - |
```

## Notes
- Token counts are plain integers; show them as they are.
- Quotas reset at local midnight.
- When a provider's quota is exhausted, the router fails over to the next available provider.
- Free providers carry ids that begin with "free:".
- Test a provider's connectivity before routing important work to it.
- Changing a route affects every later request of that role; confirm the change with the user first.
- When asked why a request failed, check health and daily usage before anything else.
- A provider that is enabled but unhealthy is skipped by the router until its health check passes again.
- Recommend routes by role: a strong reasoning model for brain, a coding model for coding, and a cheap,
  fast model for control; keep the default on the most reliable provider.)md";

// Describes a separate program that the agent sets up and starts, not a tool built in here. In the
// setup command, && stops the install if creating the environment failed, and calling pip by its
// path inside .venv puts the packages there without activating it first. The permissions belong to
// the executable that runs the program, so they must be granted to that terminal or Python.
// Success has to be described in the task because the program judges its progress from
// screenshots.
const std::string_view kTuriXCUA = R"md(# TuriX Desktop Automation

## What It Is
TuriX-CUA is an open-source computer-use agent. It watches the screen through screenshots, reasons
about what it sees with a multimodal model and acts with the mouse and keyboard, like a person at the
computer.

## When to Use
- GUI work in applications that have no command line or API.
- Multi-step visual workflows: clicking through dialogs, filling forms, moving data between apps.

## Components
- **Brain:** understands the task and decides the next step from the current screenshot.
- **Actor:** turns each step into mouse moves, clicks and key presses.
- **Planner:** splits a long task into sub-goals (planning mode).
- **Memory:** keeps what happened so far, so long tasks stay on track.

## Setup
1. Create a Python 3.12 environment and install the project's requirements:
   `python3.12 -m venv .venv && .venv/bin/pip install -r requirements.txt`
2. Grant the operating system's screen-recording and accessibility permissions to the terminal or
   Python executable that runs it.
3. Write the JSON configuration that names the brain and actor models and their API keys.
4. Start it with the project's start script and the task description.

## Rules
- Describe the task clearly and completely: the application, the goal and how to recognise success.
- Use planning mode for tasks with more than a few steps.
- Watch its log file to follow progress and to find where a run went wrong.
- Long runs can be resumed from their memory instead of starting over.

## Source
GitHub repository TurixAI/TuriX-CUA; also listed on the Tovalux hub.)md";

}  // namespace zuvo::skills::builtin_text
