/*
 * Ranks stored skills against a message by plain substring scoring. Registry::match_skills
 * lower-cases the query, appends synonym keywords, counts the words of the result once and scores
 * each candidate skill with them, then sorts and cuts the list. Triggers and tags are looked up in
 * the whole expanded text, while names and descriptions are searched for the message's words, so
 * the two halves of a score test in opposite directions. Everything compared must already be
 * lower-case, since the substring tests do not fold case. The registry's shared lock is held for
 * the whole run.
 */
#include "skills/matching.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "skills/registry.h"

namespace zuvo::skills {

namespace {

// Rows match independently, so overlapping keys add up: a message with "会议纪要" also holds "会议", and
// both rows append "meeting" and "notes". Each of these then counts twice against names and
// descriptions.
struct SynonymRow {
  std::string_view key;
  std::vector<std::string_view> keywords;
};

// Chinese terms and the keywords appended when a message holds them.
const std::vector<SynonymRow> kSynonymRows = {
    {"头脑风暴", {"brainstorm", "brainstorming", "creative", "ideas"}},
    {"脑暴", {"brainstorm", "brainstorming"}},
    {"集思广益", {"brainstorm", "brainstorming"}},
    {"创意", {"brainstorm", "creative", "ideas"}},
    {"计划", {"plan", "planning", "implementation"}},
    {"规划", {"plan", "planning", "roadmap"}},
    {"方案", {"plan", "design", "brainstorm"}},
    {"拆解", {"plan", "breakdown", "task-breakdown"}},
    {"步骤", {"plan", "steps", "implementation"}},
    {"任务分解", {"plan", "task-breakdown", "implementation"}},
    {"代码审查", {"code", "review", "quality"}},
    {"审查", {"review", "code-review"}},
    {"代码质量", {"code", "review", "quality"}},
    {"调试", {"debug", "debugging", "investigation"}},
    {"排查", {"debug", "debugging", "root-cause"}},
    {"排错", {"debug", "debugging"}},
    {"定位问题", {"debug", "debugging", "root-cause"}},
    {"崩溃", {"debug", "debugging", "crash"}},
    {"报错", {"debug", "debugging", "error"}},
    {"测试驱动", {"tdd", "test", "red-green-refactor"}},
    {"测试先行", {"tdd", "test-first", "testing"}},
    {"红绿重构", {"tdd", "red-green-refactor"}},
    {"写测试", {"tdd", "test", "testing"}},
    {"搜索", {"search", "research", "web"}},
    {"研究", {"research", "search", "analysis"}},
    {"调研", {"research", "search", "investigation"}},
    {"查找", {"search", "research"}},
    {"查一下", {"search", "research", "web"}},
    {"会议", {"meeting", "notes", "action-items"}},
    {"会议纪要", {"meeting", "notes", "summary"}},
    {"会议记录", {"meeting", "notes"}},
    {"笔记", {"notes", "meeting"}},
    {"摘要", {"digest", "summary", "daily"}},
    {"总结", {"summary", "digest", "project"}},
    {"工作总结", {"digest", "daily", "summary"}},
    {"每日", {"daily", "digest"}},
    {"日报", {"daily", "digest", "summary"}},
    {"复盘", {"retrospective", "review", "experience"}},
    {"回顾", {"review", "retrospective", "experience"}},
    {"经验", {"experience", "review", "learning"}},
    {"教训", {"experience", "lessons", "retrospective"}},
    {"版本日志", {"changelog", "git", "version"}},
    {"更新日志", {"changelog", "git", "commits"}},
    {"接口文档", {"api", "documentation", "docs"}},
    {"文档", {"documentation", "docs", "api"}},
    {"接口", {"api", "documentation"}},
    {"新闻", {"news", "monitor", "alerts"}},
    {"监控", {"monitor", "news", "alerts"}},
    {"定价", {"pricing", "llm", "cost"}},
    {"价格", {"pricing", "llm", "cost"}},
    {"路由", {"router", "llm", "provider"}},
    {"配额", {"quota", "router", "provider"}},
    {"选股", {"stock", "A股", "选股", "投资"}},
    {"A股", {"A股", "stock", "选股"}},
    {"股票", {"stock", "A股", "选股"}},
    {"石油", {"石油", "oil", "黄金"}},
    {"黄金", {"黄金", "gold", "石油"}},
    {"军工", {"军工", "military", "defense"}},
    {"地缘政治", {"地缘政治", "geopolitical", "中东"}},
    {"中东", {"中东", "middle east", "地缘政治"}},
    {"量化交易", {"quant", "trading", "agent"}},
    {"交易", {"trading", "crypto", "agent"}},
    {"加密货币", {"crypto", "blockchain", "trading"}},
    {"区块链", {"blockchain", "crypto"}},
    {"工作区", {"workspace", "directory", "structure"}},
    {"目录结构", {"workspace", "directory", "structure"}},
    {"自主学习", {"自主学习", "learning", "pattern"}},
    {"模式识别", {"pattern", "learning", "模式识别"}},
    {"架构", {"architecture", "project", "summary"}},
    {"项目", {"project", "summary"}},
    {"模块", {"module", "architecture", "project"}},
};

// The table in the lower-case form matching uses; built once, never changed afterwards.
struct LoweredSynonym {
  std::string key;
  std::vector<std::string> keywords;
};
// The first call builds the table; a function-local static is initialised once even when several
// threads arrive together, so readers need no lock.
const std::vector<LoweredSynonym>& lowered_synonyms() {
  static const std::vector<LoweredSynonym> rows = [] {
    std::vector<LoweredSynonym> out;
    out.reserve(kSynonymRows.size());
    for (const SynonymRow& row : kSynonymRows) {
      // Keys need lowering too: the message arrives lower-cased, so "A股" could be found in it only
      // as "a股".
      LoweredSynonym lowered{to_lower(row.key), {}};
      for (std::string_view keyword : row.keywords) lowered.keywords.push_back(to_lower(keyword));
      out.push_back(std::move(lowered));
    }
    return out;
  }();
  return rows;
}

// Common trigger words that say nothing about a skill.
constexpr std::array<std::string_view, 10> kTriggerStopWords = {"the", "and", "for", "when", "from",
                                                                 "user", "any", "new", "all", "every"};

// Points for one hit. A query word found in both name and description earns 4 + 2 = 6, one more
// than a tag.
constexpr int kTriggerWordPoints = 3;
constexpr int kTagPoints = 5;
constexpr int kNameWordPoints = 4;
constexpr int kDescriptionWordPoints = 2;
// Sizes are bytes, and a common Chinese character takes three in UTF-8. A single one can therefore
// count as a trigger word but not as a query word, and "tdd" or "git" in a message scores through
// triggers and tags only.
constexpr std::size_t kMinTriggerWordBytes = 3;
constexpr std::size_t kMinQueryWordBytes = 4;  // "more than 3 bytes": English needs 4 letters
constexpr int kDefaultMatchLimit = 3;

// Points for every query word long enough that occurs in `target`, repeats included.
int match_words_in(std::string_view target, const std::vector<CountedWord>& words, int points) {
  int score = 0;
  for (const auto& [word, count] : words) {
    if (contains(target, word)) score += points * count;
  }
  return score;
}

}  // namespace

std::string expand_with_synonyms(std::string_view lowered) {
  std::vector<std::string> collected;
  for (const LoweredSynonym& row : lowered_synonyms()) {
    // Tests the original message, not the growing result, so appended keywords never set off
    // further rows.
    if (!contains(lowered, row.key)) continue;
    collected.insert(collected.end(), row.keywords.begin(), row.keywords.end());
  }
  if (collected.empty()) return std::string(lowered);
  std::string out(lowered);
  // The keywords follow the original text rather than replace it, so Chinese triggers and tags
  // still match.
  out += ' ';
  out += join(collected, " ");
  return out;
}

std::vector<CountedWord> counted_words(const std::vector<std::string>& words) {
  // The keys are views into `words`, which outlives the map. Views into `out` would not do,
  // because its strings move when the vector grows.
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<CountedWord> out;
  for (const std::string& word : words) {
    if (word.size() < kMinQueryWordBytes) continue;
    // For a new word the stored index is the position it is about to take; for a repeat the old
    // index stays. So {"plan", "the", "plan"} gives one entry, "plan" with count 2.
    auto [it, fresh] = index.try_emplace(word, out.size());
    if (fresh) out.push_back(CountedWord{.word = word, .count = 0});
    ++out[it->second].count;
  }
  return out;
}

// Counts the words on every call. A loop over many skills should count once and use the other
// overload, as match_skills does.
int score_skill(const Skill& skill, std::string_view expanded, const std::vector<std::string>& words) {
  return score_skill(skill, expanded, counted_words(words));
}

// For example, "写计划" expands to "写计划 plan planning implementation". A skill named "Writing Plans"
// with the tag "planning" and no trigger or description gets 5 for the tag and 4 for "plan" in the
// name, 9 in all; "planning" does not occur in the name.
int score_skill(const Skill& skill, std::string_view expanded, const std::vector<CountedWord>& words) {
  int score = 0;
  for (const auto& word : fields(to_lower(skill.trigger))) {
    if (word.size() < kMinTriggerWordBytes) continue;
    // With the trigger "When the user wants planning", only "wants" and "planning" are looked up.
    if (std::ranges::find(kTriggerStopWords, word) != kTriggerStopWords.end()) continue;
    if (contains(expanded, word)) score += kTriggerWordPoints;
  }
  for (const auto& tag : skill.tags) {
    if (contains(expanded, to_lower(tag))) score += kTagPoints;
  }
  score += match_words_in(to_lower(skill.name), words, kNameWordPoints);
  if (!skill.description.empty()) score += match_words_in(to_lower(skill.description), words, kDescriptionWordPoints);
  // Disabled skills stay findable but rank lower: 9 becomes 3, and 2, which would divide to 0,
  // becomes 1. The floor keeps them past the score > 0 test in match_skills, while a score of 0
  // stays 0.
  if (!skill.enabled && score > 0) score = std::max(1, score / 3);
  return score;
}

std::vector<SkillPtr> Registry::match_skills(std::string_view query, int limit) const {
  std::shared_lock lock(mu_);
  if (limit <= 0) limit = kDefaultMatchLimit;
  // Lower-casing must precede expansion because the synonym keys are lower-case. The words are
  // then taken from the expanded text, so appended keywords also score against names and
  // descriptions; a keyword with a space, such as "middle east", splits into two words there.
  const std::string expanded = expand_with_synonyms(to_lower(query));
  const std::vector<CountedWord> words = counted_words(fields(expanded));

  struct Scored {
    SkillPtr skill;
    int score;
  };
  std::vector<Scored> kept;
  for (const auto& [id, skill] : skills_) {
    if (id == kUsingSkillsID) continue;
    const int score = score_skill(*skill, expanded, words);
    if (score > 0) kept.push_back({skill, score});
  }
  // Equal scores keep id order, so the same registry always gives the same answer.
  std::ranges::stable_sort(kept, [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // Cutting comes after the sort so that the best scores survive. The cast cannot wrap, as limit
  // is positive by now.
  if (kept.size() > static_cast<std::size_t>(limit)) kept.resize(static_cast<std::size_t>(limit));
  std::vector<SkillPtr> out;
  out.reserve(kept.size());
  for (auto& s : kept) out.push_back(std::move(s.skill));
  return out;
}

}  // namespace zuvo::skills
