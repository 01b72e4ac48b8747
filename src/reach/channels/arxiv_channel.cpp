/*
 * Turns a query into one request to the export API and the Atom answer into search hits. The body
 * is gathered chunk by chunk, then parse_atom_feed runs expat over it: the three handlers share
 * one AtomReader, whose path says where in the tree the parser stands and whose text gathers the
 * characters since the last tag inside an entry. Each entry then goes through arxiv_result, which
 * picks the link and builds the snippet.
 */
#include "reach/channels/arxiv_channel.h"

#include <expat.h>

#include <fmt/format.h>

#include "base/text.h"
#include "net/query_escape.h"
#include "reach/channels/channel_client.h"

namespace zuvo::reach {
namespace {

constexpr std::size_t kSummaryMax = 300;
// 297 bytes and three dots make 300: a summary of 300 bytes stays whole, one of 301 is cut.
constexpr std::size_t kSummaryKeep = 297;
constexpr std::size_t kShownAuthors = 3;
// Elements nested deeper than this end the parse (a feed is four levels deep).
constexpr int kAtomMaxDepth = 64;

// Element names arrive as "namespace\x01local" (or bare): the feed is matched by local names.
std::string_view local_name(const XML_Char* name) {
  // The view points into the parser's own memory and is good only during the callback, so
  // atom_start stores a copy in path.
  std::string_view n(name);
  if (std::size_t sep = n.rfind('\x01'); sep != std::string_view::npos) n.remove_prefix(sep + 1);
  return n;
}

struct AtomReader {
  XML_Parser parser = nullptr;
  std::vector<AtomEntry> entries;
  std::vector<std::string> path;  // local names from the root down
  std::string text;               // character data of the element being read
  std::string error;
  bool in_entry = false;

  void stop(std::string why) {
    // The first reason is kept. The stop also makes XML_Parse report an error, but parse_atom_feed
    // prefers this text.
    if (error.empty()) error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL atom_start(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* r = static_cast<AtomReader*>(user);
  const std::string_view local = local_name(name);
  if (r->path.empty() && local != "feed") {
    r->stop(fmt::format("expected element type <feed> but have <{}>", local));
    return;
  }
  if (static_cast<int>(r->path.size()) >= kAtomMaxDepth) {
    r->stop("elements nested too deeply");
    return;
  }
  r->path.emplace_back(local);
  r->text.clear();
  // Path already holds this element: feed and entry make 2, a link directly in the entry makes 3.
  if (r->path.size() == 2 && local == "entry") {
    r->entries.emplace_back();
    r->in_entry = true;
  } else if (r->in_entry && r->path.size() == 3 && local == "link") {
    AtomLink link;
    for (int i = 0; attrs[i] != nullptr; i += 2) {
      const std::string_view key = local_name(attrs[i]);
      if (key == "href") link.href = attrs[i + 1];
      if (key == "type") link.type = attrs[i + 1];
    }
    r->entries.back().links.push_back(std::move(link));
  }
}

void XMLCALL atom_end(void* user, const XML_Char* /*name*/) {
  auto* r = static_cast<AtomReader*>(user);
  // Expat can still deliver the end of an empty root element after atom_start has stopped the
  // parse, when path holds nothing.
  if (r->path.empty()) return;
  const std::string local = std::move(r->path.back());
  r->path.pop_back();
  if (!r->in_entry) return;
  AtomEntry& e = r->entries.back();
  // The element is popped by now, so sizes are one lower than in atom_start: 1 for an entry, 2 for
  // its title, 3 for a name inside author. The feed's own title was already dropped by the
  // in_entry test.
  if (r->path.size() == 1 && local == "entry") {
    r->in_entry = false;
  } else if (r->path.size() == 2) {
    if (local == "title") e.title = r->text;
    if (local == "summary") e.summary = r->text;
    if (local == "published") e.published = r->text;
  } else if (r->path.size() == 3 && local == "name" && r->path.back() == "author") {
    e.authors.push_back(r->text);
  }
  r->text.clear();
}

void XMLCALL atom_text(void* user, const XML_Char* s, int len) {
  auto* r = static_cast<AtomReader*>(user);
  // Expat may hand over one text in several pieces, so they are appended.
  if (r->in_entry) r->text.append(s, static_cast<std::size_t>(len));
}

}  // namespace

Result<std::vector<AtomEntry>> parse_atom_feed(std::string_view xml) {
  AtomReader reader;
  reader.parser = XML_ParserCreateNS(nullptr, '\x01');
  if (reader.parser == nullptr) return fail("out of memory");
  XML_SetUserData(reader.parser, &reader);
  XML_SetElementHandler(reader.parser, atom_start, atom_end);
  XML_SetCharacterDataHandler(reader.parser, atom_text);
  const XML_Status st = XML_Parse(reader.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  std::string error = reader.error;
  if (st != XML_STATUS_OK && error.empty()) {
    // Line number and error code live in the parser, so the message is built before it is freed.
    error = fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(reader.parser),
                        XML_ErrorString(XML_GetErrorCode(reader.parser)));
  }
  XML_ParserFree(reader.parser);
  if (!error.empty()) return fail(Error(error, Errc::kCorrupt));
  return std::move(reader.entries);
}

SearchResult arxiv_result(const AtomEntry& entry) {
  SearchResult r;
  // The first link that is text/html or has "abs/" in its address wins; otherwise the entry's
  // first link is used, and with no links the url stays empty.
  for (const AtomLink& link : entry.links) {
    if (link.type == "text/html" || link.href.find("abs/") != std::string::npos) {
      r.url = link.href;
      break;
    }
  }
  if (r.url.empty() && !entry.links.empty()) r.url = entry.links.front().href;

  std::vector<std::string> authors(entry.authors.begin(),
                                   entry.authors.begin() + std::min(entry.authors.size(), kShownAuthors));
  if (entry.authors.size() > kShownAuthors) authors.emplace_back("et al.");
  std::string summary(trim_space(entry.summary));
  if (summary.size() > kSummaryMax) summary = cut_bytes(summary, kSummaryKeep) + "...";
  r.snippet = authors.empty() ? summary : fmt::format("[{}] {}", join(authors, ", "), summary);
  r.title = std::string(trim_space(entry.title));
  r.source = "arxiv";
  if (auto t = parse_rfc3339(entry.published)) r.published_at = *t;
  return r;
}

ArxivChannel::ArxivChannel(std::string base_url, std::shared_ptr<const net::HttpClient> client)
    : base_url_(std::move(base_url)), client_(std::move(client)) {}

Result<std::vector<SearchResult>> ArxivChannel::search(const Context& ctx, std::string_view query,
                                                       int64_t limit) const {
  if (limit <= 0) limit = kDefaultSearchLimit;
  net::HttpRequest req;
  req.url = fmt::format("{}/api/query?search_query=all:{}&start=0&max_results={}&sortBy=relevance", base_url_,
                        net::query_escape(query), limit);
  net::HttpOptions options = client_->defaults();
  options.max_body = kFeedReadCap;
  // The body is collected here so that one that breaks off is used as far as it came (a feed whose
  // last bytes arrived before the connection failed still decodes).
  std::string body;
  bool answered = false;
  req.on_head = [&answered](const net::HttpResponse&) { answered = true; };
  req.on_body = [&body](const net::HttpResponse&, std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto resp = client_->send(ctx, req, options);
  // Without response headers the request failed as a whole. After them the error is dropped and
  // the parser decides, so a body cut inside an element ends as "arxiv parse".
  if (!resp && !answered) return wrap("arxiv search", resp.error());
  auto entries = parse_atom_feed(body);
  if (!entries) return wrap("arxiv parse", entries.error());
  std::vector<SearchResult> out;
  out.reserve(entries->size());
  for (const AtomEntry& e : *entries) out.push_back(arxiv_result(e));
  return out;
}

}  // namespace zuvo::reach
