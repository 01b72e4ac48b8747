/*
 * Searches the memory for the model and writes the hits as a numbered text. execute checks the
 * arguments and puts a SearchCut into the context, search runs the message search, the episode
 * search or both by scope, and execute then reads the SearchCut to decide whether the closing note
 * is needed. Messages and episodes stay separate lists with their own layouts and are not ranked
 * against each other. Failures reach the model as short reasons chosen from the error.
 */
#include "tools/memory_search.h"

#include <utility>

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/json.h"
#include "base/text.h"
#include "memory/repeated_messages.h"
#include "memory/store/search_cut.h"
#include "memory/store/search_limit.h"

namespace zuvo::tools {
namespace {

using memory::retrieval::RankedResult;

// The blank line at the end is needed: definition appends kByMeaning or kByKeywords as the next
// paragraph.
constexpr std::string_view kMemoryDescription =
    "Search your own long-term memory for past conversations, facts, user preferences, decisions, and experiences.\n"
    "\n"
    "Use this tool when:\n"
    "- The user refers to a previous conversation (\"remember when we...\", \"like I said before...\")\n"
    "- You need to recall user preferences, project details, or past decisions\n"
    "- You want to check whether relevant context exists before answering\n"
    "- The user asks about something discussed earlier\n"
    "\n";
// How the search matches, as it runs: by meaning only while the vector side is on.
constexpr std::string_view kByMeaning =
    "The search uses hybrid BM25 keyword + vector semantic matching, so you can search by meaning, not just exact "
    "words. For example, searching \"web framework preference\" finds memories about \"FastAPI\" or \"Django\" "
    "discussions.";
// Goes together with kQueryByKeywords: definition picks both by one flag, so the tool and its
// query field describe the same kind of search.
constexpr std::string_view kByKeywords =
    "The search matches keywords only (BM25 full-text search, no semantic matching): a memory is found only when it "
    "contains every word of the query. Search with one to three distinctive words the memory itself would contain, "
    "not with a question. For example, to recall the name of the user's cat, search \"cat\", not \"what my cat is "
    "called\"; if nothing is found, try other words.";
constexpr std::string_view kQueryByMeaning =
    "Search query — can be keywords, a question, or a natural language description of what you're trying to recall. "
    "Semantic search is supported so you don't need exact keyword matches.";
constexpr std::string_view kQueryByKeywords =
    "Search query — a few distinctive keywords that the memory contains. Every word must occur in a memory for it to "
    "match, so leave out question words and filler.";

constexpr std::string_view kQueryRequired = "Error: query is required.";
constexpr std::string_view kMemoryUnavailable = "Memory search is not available.";
// A failed search is told as a failure with a short reason: the store's own error text (which may
// quote its statements) goes only to the log, where the memory's search writes it.
constexpr std::string_view kSearchFailed = "the memory search failed: {}.";
constexpr std::string_view kBothFailed = "the memory search failed: messages: {}; long-term memories: {}.";
constexpr std::string_view kMemoryNothing = "No matching memories found for this query.";
// Scope "all" with one search failed: the model hears which part could not be searched, and that
// the other's empty answer is no proof of an empty memory.
constexpr std::string_view kMessagesNothing = "No matching messages found for this query.\n";
// Ends its line because the sentence about the failed message search is appended straight after
// it.
constexpr std::string_view kEpisodesNothing = "No matching long-term memories found for this query.\n";
constexpr std::string_view kMessagesFailed =
    "The message search failed, so matching messages may exist that are not shown: {}";
constexpr std::string_view kEpisodesFailed =
    "The long-term memory search failed, so matching memories may exist that are not shown: {}";
// A search that ranked only part of the store says so after its rows.
constexpr std::string_view kSearchCutNote =
    "Note: this search stopped before it had ranked the whole memory (its common words fill too many rows), so an "
    "older, better match may be missing. Search again with fewer, more distinctive words to cover all of it.\n";
constexpr std::string_view kUnknownScope = "Unknown scope: {}. Use 'all', 'messages', or 'episodes'.";
struct FailureReason {
  Errc code;
  std::string_view text;
};
// The first whose code the error carries (the call's own end first); kOtherFailure for the rest.
constexpr FailureReason kFailureReasons[] = {
    {Errc::kDeadlineExceeded, "it took too long and was stopped"},
    {Errc::kCanceled, "it was stopped"},
    {Errc::kLimitReached, "the memory database's server ended it at its statement time limit"},
    {Errc::kTimeout, "the memory database is busy (another program holds it), try again shortly"},
    {Errc::kUnavailable, "the memory database cannot be reached"},
    {Errc::kClosed, "the memory database is closed"},
    {Errc::kCorrupt, "the memory database could not be read"},
    {Errc::kIo, "the memory database could not be read"},
};
constexpr std::string_view kOtherFailure = "the memory database could not be searched";
// Bytes shown of one message: 300 when messages are listed alone, 200 in the answer for scope
// "all".
constexpr std::size_t kMessageCut = 300;
constexpr std::size_t kAllCut = 200;

// The default and maximum written here are only told to the model; execute applies them through
// kMemorySearchDefaultLimit and kMemorySearchMaxLimit, so the numbers have to be changed together.
// The scope names likewise match the branches of search.
Json memory_schema(bool by_meaning) {
  Json scope =
      schema_property("string",
                      "Search scope: 'all' (default, both messages and compressed memories), 'messages' (recent raw "
                      "messages only), 'episodes' (compressed long-term memories with facts/decisions/entities).");
  scope["enum"] = {"all", "messages", "episodes"};
  return Json{
      {"type", "object"},
      {"properties",
       {{"query", schema_property("string", by_meaning ? kQueryByMeaning : kQueryByKeywords)},
        {"scope", scope},
        {"limit", schema_property("integer", "Maximum results to return (default: 5, max: 20).")}}},
      {"required", {"query"}},
  };
}

// A search the store ended at its time limit says so and what can be done (waiting does not help);
// the others by their code.
std::string failure_reason(const Error& error) {
  // Comes before the table, because a general text such as that of kLimitReached could otherwise
  // answer for an error that has a more helpful one.
  if (auto limit = memory::search_limit_text(error)) return *limit;
  for (const FailureReason& r : kFailureReasons) {
    if (error.is(r.code)) return std::string(r.text);
  }
  return std::string(kOtherFailure);
}

std::string memory_meta(const RankedResult& r, const std::string& key) {
  auto it = r.metadata.find(key);
  return it == r.metadata.end() ? std::string() : it->second;
}

// The result repeats the messages found: each is noted for the one who runs the call, so that a
// delete of one of them reaches the result.
void note_found(const Context& ctx, const std::vector<RankedResult>& results) {
  for (const RankedResult& r : results) memory::note_repeated_message(ctx, {.id = r.id, .chat_id = memory_meta(r, "chat_id")});
}

// Each message is masked whole before it is cut.
std::string memory_messages_text(const std::vector<RankedResult>& results, const SecretMasker& masker) {
  std::string out = fmt::format("Found {} matching messages:\n\n", results.size());
  int i = 1;
  for (const RankedResult& r : results) {
    out += fmt::format("{}. [{}] (chat: {}, via: {}, score: {:.3f})\n", i++, memory_meta(r, "role"),
                       memory_meta(r, "chat_id"), r.source, r.score);
    // Masking first matters where a secret runs over byte 300: if the text were cut first, the
    // part left might no longer be recognized and would be shown.
    out += fmt::format("   {}\n\n", truncate_bytes(masker.masked(r.content), kMessageCut));
  }
  return out;
}

std::string memory_episodes_text(const std::vector<RankedResult>& results) {
  std::string out = fmt::format("Found {} matching episodes (compressed memories):\n\n", results.size());
  int i = 1;
  for (const RankedResult& r : results) {
    out += fmt::format("{}. [{}] topics: {} (score: {:.3f})\n", i++, memory_meta(r, "category"),
                       memory_meta(r, "key_topics"), r.score);
    out += fmt::format("   Summary: {}\n", r.content);
    // A default Time means none is known, so the line is left out rather than showing a
    // meaningless date.
    if (r.created_at != Time{}) out += fmt::format("   Time: {}\n", format_time(r.created_at, "2006-01-02 15:04"));
    out += "\n";
  }
  return out;
}

}  // namespace

MemorySearchTool::MemorySearchTool(std::shared_ptr<MemorySearcher> searcher) : searcher_(std::move(searcher)) {}

llm::ToolDef MemorySearchTool::definition() const {
  // Without a searcher (a registry built only to describe its tools) the written description.
  const bool by_meaning = !searcher_ || searcher_->searches_by_meaning();
  return make_tool_def(name(), std::string(kMemoryDescription) + std::string(by_meaning ? kByMeaning : kByKeywords),
                       schema_text(memory_schema(by_meaning)));
}

// Unreadable arguments fail the call; an empty query, an unknown scope or a failed search is
// answered with text. The empty query is reported even when there is no searcher.
Result<std::string> MemorySearchTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string query, scope;
  int64_t limit = 0;
  if (auto s = decode_args(arguments, {{"query", &query}, {"scope", &scope}, {"limit", &limit}}); !s) {
    return wrap(kInvalidParametersStep, s.error());
  }
  if (query.empty()) return std::string(kQueryRequired);
  // Absent, zero or negative limits become the default. The cast below comes after both bounds, so
  // a huge number is lowered first and not mangled by the narrowing.
  if (limit < 1) limit = kMemorySearchDefaultLimit;
  if (limit > kMemorySearchMaxLimit) limit = kMemorySearchMaxLimit;
  const int n = static_cast<int>(limit);
  if (scope.empty()) scope = "all";
  // search uses searcher_ without a check of its own, so this test has to come before it.
  if (!searcher_) return std::string(kMemoryUnavailable);
  // The context carries this object into the searches, which can mark it; keeping a pointer here
  // lets the mark be read once they are done.
  const auto cut = std::make_shared<memory::SearchCut>();
  const std::string text = search(memory::with_search_cut(ctx, cut), query, scope, n);
  // An error text has no rows the note could qualify. An answer for scope "all" with only one
  // failed search is not such a text, so it can still get the note.
  if (!cut->marked() || text.starts_with(kErrorPrefix)) return text;
  // The texts end differently: listings with a line break, the sentence about a failed part
  // without one. The note starts on its own line either way.
  return text + (text.ends_with('\n') ? "" : "\n") + std::string(kSearchCutNote);
}

// Expects a searcher, a scope that is not empty and a limit already in range, as execute prepares
// them. The two single scopes return at once; the rest of the method serves "all", where one
// failed search does not hide the other's results.
std::string MemorySearchTool::search(const Context& ctx, std::string_view query, std::string_view scope, int n) const {
  if (scope == "messages") {
    auto found = searcher_->search_memory(ctx, query, n);
    if (!found) return error_text(kSearchFailed, failure_reason(found.error()));
    note_found(ctx, *found);
    return memory_messages_text(*found, call_masker(ctx));
  }
  if (scope == "episodes") {
    auto found = searcher_->search_memory_episodes(ctx, query, n);
    if (!found) return error_text(kSearchFailed, failure_reason(found.error()));
    return memory_episodes_text(*found);
  }
  if (scope != "all") return fmt::format(kUnknownScope, scope);

  // The limit is given to each search, so 5 can lead to 10 rows in all. The second search runs
  // even when the first failed.
  auto messages = searcher_->search_memory(ctx, query, n);
  auto episodes = searcher_->search_memory_episodes(ctx, query, n);
  if (!messages && !episodes) {
    return error_text(kBothFailed, failure_reason(messages.error()), failure_reason(episodes.error()));
  }
  std::string out;
  // The first test guards the access: a failed search has no list to look into.
  if (messages && !messages->empty()) {
    note_found(ctx, *messages);
    out += fmt::format("=== Recent Messages ({} matches) ===\n\n", messages->size());
    int i = 1;
    const SecretMasker masker = call_masker(ctx);
    for (const RankedResult& r : *messages) {
      out += fmt::format("{}. [{}] (score: {:.3f}) {}\n", i++, memory_meta(r, "role"), r.score,
                         truncate_bytes(masker.masked(r.content), kAllCut));
    }
    out += "\n";
  }
  if (episodes && !episodes->empty()) {
    out += fmt::format("=== Long-term Memories ({} matches) ===\n\n", episodes->size());
    int i = 1;
    for (const RankedResult& r : *episodes) {
      out += fmt::format("{}. (topics: {}, score: {:.3f})\n   {}\n", i++, memory_meta(r, "key_topics"), r.score,
                         r.content);
    }
    out += "\n";
  }
  // From here on at most one search has failed. If the messages failed and the episodes gave three
  // rows, those rows come first and the failure after them; with no rows, kEpisodesNothing takes
  // their place.
  if (!messages) {
    if (out.empty()) out = kEpisodesNothing;
    return out + fmt::format(kMessagesFailed, failure_reason(messages.error()));
  }
  if (!episodes) {
    if (out.empty()) out = kMessagesNothing;
    return out + fmt::format(kEpisodesFailed, failure_reason(episodes.error()));
  }
  // Both searches succeeded and neither found anything, the one case in which this answer is true.
  if (out.empty()) return std::string(kMemoryNothing);
  return out;
}

}  // namespace zuvo::tools
