/*
 * Turns a URL argument into the readable text of the page behind it. execute decodes and bounds
 * the arguments, asks readme_address whether a raw README is worth trying first, sends one or two
 * requests and passes the chosen response to answer. There the body is masked, stripped of tags if
 * it is HTML, tidied and cut, in that order. The compiled patterns are static, shared by all calls
 * and only read once built.
 */
#include "tools/web_fetch.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/text.h"

namespace zuvo::tools {
namespace {

constexpr std::string_view kFetchDescription =
    "Fetch a web page and return its text content. Use this to read GitHub READMEs, documentation, articles, API "
    "responses, or any URL content. For GitHub repositories, fetching the raw README "
    "(https://raw.githubusercontent.com/user/repo/main/README.md) gives the cleanest result. "
    "Returns clean text with HTML tags stripped.";

constexpr std::string_view kFetchSchema = R"json({
	"type": "object",
	"properties": {
		"url": {
			"type": "string",
			"description": "The URL to fetch (https://...)"
		},
		"max_length": {
			"type": "integer",
			"description": "Maximum content length to return in characters (default: 12000, max: 30000)"
		}
	},
	"required": ["url"]
})json";

// Both numbers are repeated in the wording of kFetchSchema, so change them together.
constexpr int64_t kFetchDefaultLength = 12000;
constexpr int64_t kFetchMaxLength = 30000;
constexpr std::string_view kFetchAgent = "ZUVOLANT-Agent/1.0 (AI assistant fetching content)";
constexpr std::string_view kFetchAccept = "text/html, text/plain, text/markdown, application/json, */*";
constexpr std::string_view kFallbackAccept = "text/html, text/plain, */*";

struct HtmlRewrite {
  // An RE2 cannot be copied, so the vector holds it through a pointer.
  std::unique_ptr<RE2> pattern;
  std::string replacement;
};

// Compiled once; byte-wise (Latin-1) so that invalid UTF-8 in a page never stops a tag matching.
const std::vector<HtmlRewrite>& html_rewrites() {
  // A function-local static is initialised once even when threads race, and a const RE2 may be
  // matched from several threads, so no lock is needed.
  static const std::vector<HtmlRewrite> rewrites = [] {
    // Row order matters. The first four rows remove elements together with their contents; the
    // last row alone would leave script source behind as text. That last row deletes whatever tags
    // remain, so the rows that turn tags into line feeds must run before it. For example,
    // "<h2>A</h2><p>b</p>" becomes "\n## A\n\nb\n\n". Headings of every level get the same "## ".
    const std::pair<const char*, const char*> rows[] = {
        {"(?is)<script[^>]*>.*?</script>", ""},
        {"(?is)<style[^>]*>.*?</style>", ""},
        {"(?is)<nav[^>]*>.*?</nav>", ""},
        {"(?is)<footer[^>]*>.*?</footer>", ""},
        {"(?i)<br\\s*/?\\s*>", "\n"},
        {"(?i)</p>", "\n\n"},
        {"(?i)</div>", "\n"},
        {"(?i)</h[1-6]>", "\n\n"},
        {"(?i)</li>", "\n"},
        {"(?i)<li[^>]*>", "- "},
        {"(?i)<h([1-6])[^>]*>", "\n## "},
        {"<[^>]+>", ""},
    };
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    // A pattern that does not compile leaves no log message and replaces nothing, so test a new
    // row by its effect.
    options.set_log_errors(false);
    std::vector<HtmlRewrite> out;
    for (const auto& [pattern, replacement] : rows) {
      out.push_back({std::make_unique<RE2>(pattern, options), replacement});
    }
    return out;
  }();
  return rewrites;
}

}  // namespace

std::string strip_html(std::string_view html) {
  std::string text(html);
  for (const HtmlRewrite& r : html_rewrites()) RE2::GlobalReplace(&text, *r.pattern, r.replacement);
  // Decoded only after the tags are gone: "&lt;b&gt;" in a page ends as the visible text "<b>",
  // which the last rewrite would otherwise delete.
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "},
  };
  for (const auto& [entity, ch] : kEntities) text = replace_all(text, entity, ch);
  return text;
}

// Works in two passes, line feeds first and line ends second. A line holding only blanks therefore
// splits a run: "a\n\n \n\nb" keeps all four line feeds.
std::string clean_whitespace(std::string_view text) {
  std::string squeezed;
  squeezed.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\n') {
      squeezed.push_back(text[i++]);
      continue;
    }
    std::size_t run = 0;
    while (i < text.size() && text[i] == '\n') ++run, ++i;
    squeezed.append(run >= 4 ? 3 : run, '\n');
  }
  std::string out;
  out.reserve(squeezed.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = squeezed.find('\n', start);
    std::string_view line = std::string_view(squeezed).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out.append(line);
    if (nl == std::string::npos) break;
    out.push_back('\n');
    // After a final line feed, start equals the size, which substr still accepts; the next round
    // then adds an empty line and stops.
    start = nl + 1;
  }
  return std::string(trim_space(out));
}

WebFetchTool::WebFetchTool(const WebToolsOptions& options)
    : client_(make_web_client(options.fetch_timeout, options.body_cap, options.redirects)),
      body_cap_(options.body_cap),
      redirects_(options.redirects),
      github_web_host_(to_lower(options.github_web_host)),
      github_raw_url_(options.github_raw_url) {}

llm::ToolDef WebFetchTool::definition() const {
  return make_tool_def(name(), std::string(kFetchDescription), std::string(kFetchSchema));
}

std::optional<std::string> WebFetchTool::readme_address(std::string_view url) const {
  // An empty host setting turns the README attempt off.
  if (github_web_host_.empty()) return std::nullopt;
  // The raw-content host as named in the setting (with its port, if any).
  std::string_view raw_host = github_raw_url_;
  if (std::size_t sep = raw_host.find("://"); sep != std::string_view::npos) raw_host.remove_prefix(sep + 3);
  raw_host = raw_host.substr(0, raw_host.find('/'));
  if (!raw_host.empty() && url.find(raw_host) != std::string_view::npos) return std::nullopt;
  static const RE2 kSegments("([A-Za-z0-9_.-]+)/([A-Za-z0-9_.-]+)/?");
  std::string_view rest;
  for (std::string_view scheme : {"https://", "http://"}) {
    // The added "/" keeps a longer host that merely begins with the configured one from matching.
    if (url.starts_with(scheme) && url.substr(scheme.size()).starts_with(github_web_host_ + "/")) {
      rest = url.substr(scheme.size() + github_web_host_.size() + 1);
    }
  }
  std::string owner;
  std::string repo;
  if (rest.empty() || !RE2::FullMatch(rest, kSegments, &owner, &repo)) return std::nullopt;
  return fmt::format("{}/{}/{}/main/README.md", github_raw_url_, owner, repo);
}

std::string WebFetchTool::answer(const net::HttpResponse& resp, std::string_view url, int64_t max_length,
                                 const SecretMasker& masker) const {
  // Masked before anything is cut: first the body read beyond its cap, then the text at max_length
  // (masked again, as stripping tags and entities may join a secret's pieces).
  const std::string body = shown_body(resp.body, body_cap_, masker);
  // Other content types skip the stripping, so a "<" in JSON or source text is not taken for a
  // tag.
  std::string text = resp.headers.value("content-type").find("text/html") != std::string::npos ? strip_html(body) : body;
  text = clean_whitespace(text);
  // The length counts bytes, and the notice comes on top of it. The cast below relies on execute
  // having brought max_length into 1 to 30000.
  if (static_cast<int64_t>(text.size()) > max_length) {
    text = masker.masked_head(text, static_cast<std::size_t>(max_length)) +
           fmt::format("\n\n... (content truncated at {} chars)", max_length);
  }
  // Also reached when the page had only markup, scripts or blanks.
  if (text.empty()) return "(page returned empty content)";
  return fmt::format("=== Content from: {} ===\n\n{}", url, text);
}

Result<std::string> WebFetchTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string url;
  int64_t max_length = 0;
  if (auto st = decode_args(arguments, {{"url", &url}, {"max_length", &max_length}}); !st) {
    return wrap(kParseArgsStep, st.error());
  }
  if (url.empty()) return error_text("url is required");
  // Zero or less selects 12000; 50000 is lowered to 30000, and 5 stays 5.
  if (max_length <= 0) max_length = kFetchDefaultLength;
  max_length = std::min(max_length, kFetchMaxLength);

  if (auto st = net::check_console_address(redirects_, url); !st) return error_text("fetch failed: {}", st.error().text());
  const std::optional<std::string> readme = readme_address(url);
  net::HttpRequest first;
  first.url = readme.value_or(url);
  first.headers.set("User-Agent", kFetchAgent);
  first.headers.set("Accept", kFetchAccept);
  net::HttpRequest fallback;
  fallback.url = url;
  fallback.headers.set("User-Agent", kToolUserAgent);
  fallback.headers.set("Accept", kFallbackAccept);

  // The fallback carries the caller's own address, so that is the one checked, before anything is
  // sent.
  if (auto st = net::check_request_form(fallback); !st) return error_text("invalid URL: {}", st.error().text());
  const SecretMasker masker = call_masker(ctx);
  // The margin is computed from the masker, which must therefore exist before the request goes
  // out.
  WebOutcome outcome = web_send(*client_, ctx, first, cap_margin(masker));
  // Only a missing response or a cleanly read 404 leads to the page itself; a 500 for the README
  // is reported as it is.
  if (readme && (!outcome.response || (outcome.response->status == 404 && !outcome.error))) {
    WebOutcome second = web_send(*client_, ctx, fallback, cap_margin(masker));
    // If the second attempt gets no response either, the first outcome stays and supplies the
    // error.
    if (second.response) outcome = std::move(second);
  }
  if (!outcome.response) return error_text("fetch failed: {}", outcome.error ? outcome.error->text() : "no response");
  const net::HttpResponse& resp = *outcome.response;
  // The status is tested before the read error, so a 404 whose body broke off is still reported as
  // HTTP 404.
  if (resp.status != 200) return error_text("HTTP {} for {}", resp.status, url);
  if (outcome.error) return error_text("read body failed: {}", outcome.error->text());
  // The heading shows the address the caller gave, even when the text came from the README.
  return answer(resp, url, max_length, masker);
}

}  // namespace zuvo::tools
