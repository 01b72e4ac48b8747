/*
 * Supplies the built-in skills as one read-only table that lives in memory for the whole run. Each
 * entry joins a short description of a skill, meaning its id, display name, category and tags, to
 * one of the Markdown constants declared in builtin_contents.h. The first call to the accessor
 * builds the table, and later calls hand back the same object, so callers share one list and its
 * order. Adding a skill takes a constant declared in that header, a definition for it and an entry
 * here; a constant without an entry never reaches callers of the table.
 */
#include "skills/builtin.h"
#include "skills/builtin_contents.h"

namespace zuvo::skills {

// Builds the table on the first call and afterwards just returns it. Initialization of a
// function-local static is thread-safe in C++, so two threads making the first call at once still
// get one fully built table, and no lock is needed afterwards because the vector is const. The
// content constants are defined in another translation unit. If they were ever given values
// computed at run time, a call made from another global's initializer could read them before they
// are set, so their definitions should stay constant expressions.
const std::vector<BuiltinSkill>& builtin_skills() {
  namespace text = builtin_text;
  // Designated initializers must follow the order in which BuiltinSkill declares its fields, so a
  // new field goes in at its declared position. A field left out takes its default from the
  // struct: the entries up to Company News set neither usage nor trigger, TuriX sets a trigger but
  // no usage, and Company News alone sets min_tier. Ids share the "builtin-" prefix and must stay
  // distinct to identify one skill. Long texts are adjacent literals joined with nothing between
  // them, so a piece that ends in mid-sentence needs its trailing space.
  static const std::vector<BuiltinSkill> table = {
      {
          .id = "builtin-web-research",
          .name = "Web Research",
          .description = "Structured web research with source verification and summary generation",
          .category = "research",
          .tags = {"web", "research", "search", "summary"},
          .content = text::kWebResearch,
      },
      {
          .id = "builtin-code-review",
          .name = "Code Review",
          .description = "Automated code review with quality scoring and improvement suggestions",
          .category = "development",
          .tags = {"code", "review", "quality", "development"},
          .content = text::kCodeReview,
      },
      {
          .id = "builtin-project-summarizer",
          .name = "Project Summarizer",
          .description = "Analyze and summarize project structure, dependencies, and architecture",
          .category = "development",
          .tags = {"project", "summary", "architecture", "documentation"},
          .content = text::kProjectSummarizer,
      },
      {
          .id = "builtin-meeting-notes",
          .name = "Meeting Notes",
          .description = "Structure and organize meeting notes with action items and decisions",
          .category = "productivity",
          .tags = {"meeting", "notes", "summary", "action-items"},
          .content = text::kMeetingNotes,
      },
      {
          .id = "builtin-daily-digest",
          .name = "Daily Digest",
          .description = "Generate a daily summary of tasks, progress, and priorities",
          .category = "productivity",
          .tags = {"daily", "digest", "summary", "tasks"},
          .content = text::kDailyDigest,
      },
      {
          .id = "builtin-git-changelog",
          .name = "Git Changelog",
          .description = "Generate formatted changelogs from git commit history",
          .category = "development",
          .tags = {"git", "changelog", "commits", "version"},
          .content = text::kGitChangelog,
      },
      {
          .id = "builtin-api-documentation",
          .name = "API Documentation",
          .description = "Auto-generate API documentation from source code",
          .category = "development",
          .tags = {"api", "documentation", "docs", "swagger"},
          .content = text::kAPIDocumentation,
      },
      {
          .id = "builtin-experience-review",
          .name = "Experience Review",
          .description = "Post-conversation review that extracts key learnings and optimal approaches, saving to "
                         "经验记录.md for future reference to minimize tool call rounds",
          .category = "meta-learning",
          .tags = {"experience", "review", "optimization", "learning", "retrospective"},
          .content = text::kExperienceReview,
      },
      {
          .id = "builtin-company-news",
          .name = "Company News Monitor",
          .description = "Monitor and summarize news about specified companies or topics",
          .category = "research",
          .tags = {"news", "monitor", "company", "alerts"},
          .content = text::kCompanyNews,
          .min_tier = 1,
      },
      {
          .id = "builtin-using-skills",
          .name = "Using Skills",
          .description = "Meta-skill: ensures all other skills are checked and invoked before any task. Use when "
                         "receiving ANY new task or request.",
          .category = "workflow",
          .tags = {"meta", "skills", "invocation", "workflow", "superpowers"},
          .content = text::kUsingSkills,
          .usage = "This skill auto-activates on every task. It scans the skill list for matches and invokes "
                   "relevant skills before responding.",
          .trigger = "Every new task or request from the user",
      },
      {
          .id = "builtin-brainstorming",
          .name = "Brainstorming",
          .description = "Use when turning ideas into designs through collaborative dialogue. Invoke before any "
                         "implementation to explore approaches and get user approval.",
          .category = "workflow",
          .tags = {"brainstorm", "design", "dialogue", "planning", "superpowers"},
          .content = text::kBrainstorming,
          .usage = "When user proposes a new feature or project, invoke this skill FIRST. Ask clarifying questions "
                   "one at a time, propose 2-3 approaches, then present a design for approval.",
          .trigger = "New feature requests, project proposals, architecture decisions",
      },
      {
          .id = "builtin-writing-plans",
          .name = "Writing Plans",
          .description = "Use when creating implementation plans for multi-step tasks. Breaks work into 2-5 minute "
                         "discrete tasks with exact file paths and code samples.",
          .category = "workflow",
          .tags = {"plan", "planning", "task-breakdown", "implementation", "superpowers"},
          .content = text::kWritingPlans,
          .usage = "After brainstorming, invoke this skill to break the approved design into discrete "
                   "implementation tasks. Each task should be one focused action.",
          .trigger = "After design approval, before implementation begins",
      },
      {
          .id = "builtin-tdd",
          .name = "Test-Driven Development",
          .description = "Use when implementing new features, fixing bugs, or refactoring. Enforces "
                         "write-test-first, watch-fail, implement, watch-pass cycle.",
          .category = "development",
          .tags = {"tdd", "test", "testing", "red-green-refactor", "superpowers"},
          .content = text::kTDD,
          .usage = "When writing any new code: write a test FIRST, verify it fails, then implement the minimum "
                   "code to pass. Never skip the verify-fail step.",
          .trigger = "Any code writing task: new features, bug fixes, refactoring",
      },
      {
          .id = "builtin-systematic-debugging",
          .name = "Systematic Debugging",
          .description = "Use when investigating bugs, errors, or unexpected behavior. Enforces root cause analysis "
                         "before any fix attempt.",
          .category = "development",
          .tags = {"debug", "debugging", "root-cause", "investigation", "superpowers"},
          .content = text::kSystematicDebugging,
          .usage = "When encountering a bug: DO NOT fix immediately. Investigate root cause first (analyze errors, "
                   "reproduce, trace data flow). Only fix after understanding the cause.",
          .trigger = "Bug reports, error messages, unexpected behavior, test failures",
      },
      {
          .id = "builtin-code-review-workflow",
          .name = "Code Review Workflow",
          .description = "Use when completing a feature or before merging. Systematic review checking correctness, "
                         "security, performance, and style.",
          .category = "development",
          .tags = {"review", "code-review", "quality", "merge", "superpowers"},
          .content = text::kCodeReviewWorkflow,
          .usage = "After completing each task or feature, self-review the changes. Check for correctness, "
                   "security issues, performance, and code style.",
          .trigger = "After completing a task, before merging, after significant changes",
      },
      {
          .id = "builtin-pricing-update",
          .name = "LLM Pricing Update",
          .description = "Search and update LLM provider pricing data from official sources",
          .category = "tool",
          .tags = {"llm", "pricing", "update", "provider"},
          .content = text::kPricingUpdate,
          .usage = "Triggered from WebUI 'Refresh Pricing' button or by asking Zuvo to update LLM prices",
          .trigger = "When user asks to update or refresh LLM pricing, or clicks the pricing refresh button",
      },
      {
          .id = "builtin-llm-manager",
          .name = "LLM Router Manager",
          .description = "Check and manage LLM provider status, usage, quotas, and routing configuration",
          .category = "tool",
          .tags = {"llm", "router", "quota", "provider", "management"},
          .content = text::kLLMManager,
          .usage = "Ask Zuvo about provider health, token usage, daily quotas, or to optimize routing",
          .trigger = "When user asks about LLM provider status, token usage, daily quotas, remaining capacity, or "
                     "wants to manage routing",
      },
      {
          .id = "builtin-turix-cua",
          .name = "TuriX Desktop Automation",
          .description = "Desktop automation via TuriX-CUA — control mouse, keyboard, and GUI apps through visual AI",
          .category = "tool",
          .tags = {"turix", "cua", "desktop", "automation", "gui", "mouse", "keyboard", "screen", "computer-use",
                   "visual"},
          .content = text::kTuriXCUA,
          .trigger = "When user needs to automate desktop tasks, control GUI applications, click buttons, fill "
                     "forms, or perform visual screen interactions",
      },
  };
  // Returned by reference, so a call copies nothing. The vector is never changed after it is
  // built, which keeps references and iterators to its entries valid until static objects are
  // destroyed at program exit.
  return table;
}

}  // namespace zuvo::skills
