/*
 * Prepares a discussion with two independent entry points, each built on one short,
 * low-temperature model call. The goal path cleans the answer, strips its quotes and cuts it to
 * length. The research path has the model write a JSON plan, walks its actions in order, sends
 * each to a source that is configured, and passes the raw search JSON through parsing, keyword
 * filtering and Markdown formatting. No state is kept between calls: everything travels through
 * arguments and the dependencies. Problems end as fallback values or empty sections, so callers
 * get plain strings and no error.
 */
#include "agent/group/group_research.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/pipeline/output_cleaning.h"
#include "base/named_cut.h"
#include "base/text.h"
#include "llm/answer_reading.h"

namespace zuvo::agent {
namespace {

constexpr int64_t kGoalMaxTokens = 100;
constexpr int64_t kPlanMaxTokens = 300;
constexpr double kStepTemperature = 0.1;
constexpr std::size_t kGoalMaxBytes = 150;
constexpr std::size_t kGoalFallbackBytes = 100;
// Counts sections that have content, not searches tried, so an empty result does not use up a
// place.
constexpr std::size_t kMaxSections = 3;
constexpr std::size_t kSkillsInSummary = 5;
constexpr std::chrono::seconds kSearchTimeout{12};
constexpr int kGitHubSearchLimit = 8;
constexpr int kWebSearchLimit = 10;
constexpr std::size_t kGitHubHitsShown = 5;
constexpr std::size_t kWebHitsShown = 6;
constexpr std::size_t kFallbackHits = 3;

constexpr std::string_view kGoalPrompt =
    "Extract the user's core goal/deliverable from their message.\n"
    "Output ONLY a single concise sentence in the user's language describing what they want as the final output.\n"
    "\n"
    "Examples:\n"
    "- \"中东战火连天，下周一A股市场怎么看\" → \"分析中东局势对下周一A股的具体影响，给出操作建议\"\n"
    "- \"帮我选几只下周可以关注的股票\" → \"给出5-10只下周值得关注的A股股票名单及理由\"\n"
    "- \"讨论一下Python和Go哪个好\" → \"对比Python和Go的优劣，给出不同场景下的选择建议\"\n"
    "- \"怎么搭建一个量化交易系统\" → \"给出量化交易系统的搭建方案，包括技术栈、步骤和工具推荐\"\n"
    "\n"
    "Rules:\n"
    "- Output ONLY the goal, no explanation\n"
    "- Make it specific and actionable (what deliverable does the user expect?)\n"
    "- If the user explicitly states a deliverable (e.g. \"给我一个名单\"), keep it as stated\n"
    "- Always include the format of expected output (名单/方案/分析/对比)";

// This is an fmt format string: the two single {} take the channel list and then the skill
// summary, and the braces of the JSON example are doubled so that they come out as literal ones. A
// brace added here without doubling breaks the formatting.
constexpr std::string_view kPlannerPrompt =
    "You are a research planner. Given a user query and available data sources, decide which sources to search "
    "and what queries to use.\n"
    "\n"
    "Available sources:\n"
    "- \"github\": Search GitHub for open-source tools, libraries, code solutions. Best for: technical tools, code, "
    "APIs, quantitative systems.\n"
    "- \"web\": General web search. Best for: news, market data, tutorials, current events, prices, statistics.\n"
    "- \"skill\": Check existing skill library. Best for: seeing if we already have a solution.\n"
    "\n"
    "Available search channels: {}\n"
    "Existing skills: {}\n"
    "\n"
    "Rules:\n"
    "- Only pick sources that are RELEVANT to the query. Don't search everything.\n"
    "- Adapt the query to each source: add words like tool, library, API for GitHub; keep natural language for "
    "the web.\n"
    "- Return 1-3 searches max. Be efficient.\n"
    "- For technical/code problems, ALWAYS include GitHub.\n"
    "- For current events/data/news, ALWAYS include web.\n"
    "\n"
    "Respond in JSON ONLY, no other text:\n"
    "{{\"searches\": [{{\"source\": \"github\", \"query\": \"...\", \"reason\": \"...\"}}, "
    "{{\"source\": \"web\", \"query\": \"...\", \"reason\": \"...\"}}]}}";

// Compared with whole lower-cased words, so entries must be lower case. Chinese text has no blanks
// between words, so an entry such as "怎么" matches only when separators stand on both sides of it;
// inside a longer run it stays part of the keyword.
constexpr std::string_view kStopWords[] = {
    "的", "了", "是", "在", "和", "有", "不", "吗", "我", "你", "他", "她", "它", "这", "那", "什么", "怎么", "如何",
    "可以", "the", "a", "an", "is", "are", "to", "for", "and", "or", "of", "in", "on", "at", "by", "with", "from",
    "how", "what", "this", "that", "it", "do", "can"};
// Strings rather than characters, because the full-width marks take several bytes in UTF-8 and
// must be replaced as a whole.
constexpr std::string_view kSeparators[] = {" ", "\t", "\n", "!", ",", ".", "?", "、", "。", "！", "，", "？"};

struct ResearchAction {
  std::string source;
  std::string query;
  std::string reason;
};

// Strips quotes from both ends, in layers, until a pass finds none. For “"x"” the first pass
// removes the curly pair, which comes later in the list than the straight quote, and the second
// pass removes the straight pair. The ends are tested separately, so an unpaired quote goes too.
std::string trim_goal_quotes(std::string_view s) {
  constexpr std::string_view kQuotes[] = {"\"", "'", "“", "”", "‘", "’"};
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (std::string_view q : kQuotes) {
      if (s.starts_with(q)) s.remove_prefix(q.size()), changed = true;
      if (s.ends_with(q)) s.remove_suffix(q.size()), changed = true;
    }
  }
  return std::string(s);
}

llm::CompletionRequest step_request(std::string system_prompt, const std::string& user, int64_t max_tokens) {
  llm::CompletionRequest req;
  req.system_prompt = std::move(system_prompt);
  req.messages.push_back(llm::ChatMessage{.role = "user", .content = user});
  req.max_tokens = max_tokens;
  req.temperature = kStepTemperature;
  return req;
}

// Takes the span from the first "{" to the last "}", so prose or a code fence around the object
// does no harm. An object without a "searches" array gives an empty plan rather than an error; the
// caller treats both alike.
Result<std::vector<ResearchAction>> parse_plan(std::string_view answer) {
  // The plan is in what the answer shows: braces in its reasoning are none of it.
  const std::string shown = llm::without_reasoning(answer);
  std::string_view text = shown;
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return fail("no JSON object in the answer");
  }
  auto doc = json_parse(text.substr(open, close - open + 1));
  if (!doc) return fail(doc.error());
  std::vector<ResearchAction> plan;
  const Json* searches = json_find(*doc, "searches");
  if (searches != nullptr && searches->is_array()) {
    for (const Json& s : *searches) {
      ResearchAction a;
      json_read(s, "source", a.source);
      json_read(s, "query", a.query);
      json_read(s, "reason", a.reason);
      plan.push_back(std::move(a));
    }
  }
  return plan;
}

// Returns at least one action in every case. The source names are not checked here: group_research
// passes over an action whose source it does not know.
std::vector<ResearchAction> research_plan(const Context& ctx, const GroupDeps& deps, const std::string& input) {
  std::string channels;
  if (deps.search.lister) channels = join(deps.search.lister->available_channels(), ", ");
  std::string skills = "(none)";
  if (deps.skills) {
    const std::vector<SkillInfo> all = deps.skills->skills();
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < all.size() && i < kSkillsInSummary; ++i) {
      parts.push_back(all[i].name + ": " + all[i].description);
    }
    // The dots tell the model that the library holds more than the five skills listed.
    if (!parts.empty()) skills = join(parts, "; ") + (all.size() > kSkillsInSummary ? "..." : "");
  }
  // The owner's text goes in as the user message and not into the format string, so braces in it
  // have no effect on the formatting.
  const auto result = call_group_model(ctx, deps, step_request(fmt::format(kPlannerPrompt, channels, skills), input,
                                                               kPlanMaxTokens),
                                       llm::quick_retry_config());
  std::vector<ResearchAction> plan;
  if (result.response) {
    auto parsed = parse_plan(result.response->content);
    // A plan that parses but lists no searches falls back just like one that cannot be read; the
    // log entry tells the two apart.
    if (parsed && !parsed->empty()) {
      plan = std::move(*parsed);
    } else {
      deps.log.warn("research plan parse failed, falling back",
                     {{"content", result.response->content},
                      {"error", parsed ? std::string("no searches") : parsed.error().text()}});
    }
  } else {
    deps.log.warn("research plan LLM failed, falling back to web search",
                   {{"error", result.last_error ? result.last_error->text() : std::string("<nil>")}});
  }
  // The owner's message serves unchanged as the query. The reason "fallback" is also what the
  // progress notice for this search displays.
  if (plan.empty()) plan.push_back(ResearchAction{"web", input, "fallback"});
  deps.log.info("research plan generated", {{"actions", static_cast<int64_t>(plan.size())}});
  return plan;
}

// The whole query has to occur as one piece in a name, description or category, ignoring case:
// "stock api" does not match a description saying "api for stock data". An empty query matches
// every skill. Callers must check deps.skills first, as it is dereferenced here without a test.
std::string skill_section(const GroupDeps& deps, const std::string& query) {
  const std::string q = to_lower(query);
  std::vector<std::string> lines;
  for (const SkillInfo& s : deps.skills->skills()) {
    if (to_lower(s.name).find(q) != std::string::npos || to_lower(s.description).find(q) != std::string::npos ||
        to_lower(s.category).find(q) != std::string::npos) {
      lines.push_back(fmt::format("  - **{}** [{}]: {}", s.name, s.category, s.description));
    }
  }
  return lines.empty() ? std::string() : "### 🧩 已有Skill\n" + join(lines, "\n");
}

// Shows the first five hits in the order given and leaves out the link line when a hit has no
// address. Without hits the result is empty, with no heading, which group_research reads as "no
// section".
std::string github_section(const std::vector<ResearchHit>& hits) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < hits.size() && i < kGitHubHitsShown; ++i) {
    std::string item = fmt::format("  - **{}** ⭐\n    {}", hits[i].title, hits[i].snippet);
    if (!hits[i].url.empty()) item += fmt::format("\n    🔗 {}", hits[i].url);
    items.push_back(std::move(item));
  }
  return items.empty() ? std::string() : "### 🐙 GitHub 开源方案\n" + join(items, "\n");
}

std::string web_section(const std::vector<ResearchHit>& hits) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < hits.size() && i < kWebHitsShown; ++i) {
    std::string item = fmt::format("  {}. **{}** ({})\n     {}", i + 1, hits[i].title, hits[i].source, hits[i].snippet);
    if (!hits[i].url.empty()) item += fmt::format("\n     来源: {}", hits[i].url);
    items.push_back(std::move(item));
  }
  return items.empty() ? std::string() : "### 🌐 搜索引擎\n" + join(items, "\n");
}

}  // namespace

std::string extract_discussion_goal(const Context& ctx, const GroupDeps& deps, const std::string& text) {
  const auto result =
      call_group_model(ctx, deps, step_request(std::string(kGoalPrompt), text, kGoalMaxTokens), llm::quick_retry_config());
  // The goal the answer shows, as the console shows an answer: a reasoning model's thinking is none.
  if (const std::string shown = result.response ? sanitize_response(result.response->content) : std::string();
      answer_shows(shown)) {
    // Quotes go before the cut, so the closing one is still at the end to be found and neither
    // counts towards the 150 bytes.
    return truncate_named(deps.secrets, trim_goal_quotes(shown), kGoalMaxBytes);
  }
  return truncate_named(deps.secrets, text, kGoalFallbackBytes);
}

std::string group_research(const Context& ctx, const GroupDeps& deps, const std::string& input,
                           const StreamCallback& on_event) {
  // The callback is optional, so every progress notice goes through this check.
  auto notice = [&](const std::string& text) {
    if (on_event) on_event(std::string(kEventGroupThinking), text);
  };
  notice("🧠 正在分析需要搜索哪些数据源...");
  const std::vector<ResearchAction> plan = research_plan(ctx, deps, input);
  // One search interface is enough to enter a search branch; the branch then tests the one it
  // needs. With only a lister, the notice is sent but the section stays empty.
  const bool has_router = deps.search.lister || deps.search.channel_searcher || deps.search.json_searcher;
  std::vector<std::string> sections;
  for (const ResearchAction& a : plan) {
    // With a plan of five actions whose first two find nothing, all five can run; if the first
    // three give results, the last two are skipped.
    if (sections.size() >= kMaxSections) break;
    std::string section;
    if (a.source == "skill" && deps.skills) {
      notice("🧩 检查Skill库...");
      section = skill_section(deps, a.query);
    } else if (a.source == "github" && has_router) {
      notice("🐙 GitHub: " + a.reason);
      if (deps.search.channel_searcher) {
        // Made anew for each search, so a slow one uses up its own 12 seconds and not those of the
        // next.
        const Context search_ctx = ctx.with_timeout(kSearchTimeout);
        const std::string found =
            deps.search.channel_searcher->search_channel_json(search_ctx, "github", a.query, kGitHubSearchLimit);
        // The planner may have reworded the request, so a hit counts as relevant when it matches
        // either the owner's words or the planner's query.
        section = github_section(filter_relevant_results(parse_search_results(found), input, a.query));
      }
    } else if (a.source == "web" && has_router) {
      notice("🌐 搜索: " + a.reason);
      if (deps.search.json_searcher) {
        const Context search_ctx = ctx.with_timeout(kSearchTimeout);
        const std::string found = deps.search.json_searcher->search_json(search_ctx, a.query, kWebSearchLimit);
        section = web_section(filter_relevant_results(parse_search_results(found), input, a.query));
      }
    }
    if (!section.empty()) sections.push_back(std::move(section));
  }
  if (sections.empty()) {
    deps.log.debug("group research: no results", {{"query", input}});
    return {};
  }
  deps.log.info("group research completed", {{"query", input}, {"sources", static_cast<int64_t>(sections.size())}});
  return join(sections, "\n\n");
}

std::vector<ResearchHit> parse_search_results(std::string_view json_text) {
  // Quick exits for common empty answers. An error object written with other spacing is still
  // turned away below, because it is not an array.
  if (json_text.empty() || json_text == "[]" || json_text == "null" || json_text.starts_with("{\"error\"")) return {};
  auto doc = json_parse(json_text);
  if (!doc || !doc->is_array()) return {};
  std::vector<ResearchHit> hits;
  for (const Json& item : *doc) {
    // One element that is not an object discards the whole list, including hits already read.
    if (!item.is_object()) return {};
    ResearchHit h;
    json_read(item, "title", h.title);
    json_read(item, "url", h.url);
    json_read(item, "snippet", h.snippet);
    json_read(item, "source", h.source);
    hits.push_back(std::move(h));
  }
  return hits;
}

std::vector<ResearchHit> filter_relevant_results(std::vector<ResearchHit> hits, const std::string& input,
                                                 const std::string& query) {
  if (hits.empty()) return hits;
  const std::vector<std::string> keywords = extract_keywords(input + " " + query);
  // Without keywords, for instance when both texts consist of stop words, there is nothing to
  // judge by, so all hits are returned and the cut to three does not apply.
  if (keywords.empty()) return hits;
  std::vector<ResearchHit> kept;
  for (const ResearchHit& h : hits) {
    // Both sides are lower-cased and compared as substrings, so the keyword "go" also matches
    // "google". One matching keyword is enough.
    const std::string text = to_lower(h.title + " " + h.snippet + " " + h.source);
    if (std::any_of(keywords.begin(), keywords.end(),
                    [&](const std::string& k) { return text.find(k) != std::string::npos; })) {
      kept.push_back(h);
    }
  }
  // When none of eight hits matches, the first three are returned in their order; with two hits,
  // both stay, since resizing must not add blank ones.
  if (kept.empty()) hits.resize(std::min(hits.size(), kFallbackHits));
  return kept.empty() ? hits : kept;
}

// Traced example: "How to pick a stock API, stock?" gives "pick", "stock", "api". "how" and "to"
// are stop words, "a" is too short, and the second "stock" is a repeat.
std::vector<std::string> extract_keywords(std::string_view text) {
  std::string lower = to_lower(text);
  for (std::string_view sep : kSeparators) lower = replace_all(lower, sep, " ");
  std::vector<std::string> out;
  for (const std::string& word : split(lower, " ")) {
    const std::string w(trim_space(word));
    // Also drops the empty pieces between neighbouring separators. The length is in bytes, so a
    // single Chinese character, three bytes in UTF-8, passes.
    if (w.size() < 2) continue;
    if (std::find(std::begin(kStopWords), std::end(kStopWords), w) != std::end(kStopWords)) continue;
    if (std::find(out.begin(), out.end(), w) != out.end()) continue;
    out.push_back(w);
  }
  return out;
}

}  // namespace zuvo::agent
