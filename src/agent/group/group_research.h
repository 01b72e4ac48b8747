// The two steps before a discussion's members answer: the goal (the owner's message restated as one
// concrete deliverable by the model) and the research (a search plan from the model, run over
// GitHub, the web search and the skill library until three sources gave results, the hits that
// share a keyword with the request kept, formatted as Markdown sections). Neither step fails: the
// goal falls back to the owner's text, the plan to one web search, a failed search to nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/group/group_discussion.h"

namespace zuvo::agent {

// One hit read from the search router's JSON.
struct ResearchHit {
  std::string title;
  std::string url;
  std::string snippet;
  std::string source;
};

std::string extract_discussion_goal(const Context& ctx, const GroupDeps& deps, const std::string& text);
std::string group_research(const Context& ctx, const GroupDeps& deps, const std::string& input,
                           const StreamCallback& on_event);

// No hits for "", "[]", "null", an error object or text that does not read as a list of hits.
std::vector<ResearchHit> parse_search_results(std::string_view json_text);
// The hits sharing a keyword with the input and the query; the first three when none does.
std::vector<ResearchHit> filter_relevant_results(std::vector<ResearchHit> hits, const std::string& input,
                                                 const std::string& query);
// Lower-cased words of two bytes or more, split at blanks and punctuation, without stop words and
// repeats, in the order of their first occurrence.
std::vector<std::string> extract_keywords(std::string_view text);

}  // namespace zuvo::agent
