// web_fetch: reads a page with GET and answers its readable text. HTML is reduced to text by an
// ordered list of RE2 rewrites and six entities, white space is tidied and the text cut to the
// length the model asks for (12,000 bytes by default, 30,000 at most). A GitHub repository page
// address is fetched as the repository's raw README on branch main first, falling back to the page
// itself when that fails or is missing.
//
// Requests are bounded by the tool's time limit, read at most the body cap and follow at most four
// redirects, never to the console or to loopback and link-local addresses the request did not
// name (WebToolsOptions). Stateless: calls may run in parallel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_masker.h"
#include "net/http_client.h"
#include "tools/tool.h"
#include "tools/web_client.h"

namespace zuvo::tools {

inline constexpr std::string_view kWebFetchName = "web_fetch";

// The HTML-to-text rewrites, then the entities &amp; &lt; &gt; &quot; &#39; &nbsp; in this order.
std::string strip_html(std::string_view html);
// Runs of four or more line feeds become three, line ends lose blanks and tabs, the whole is trimmed.
std::string clean_whitespace(std::string_view text);

class WebFetchTool final : public Tool {
 public:
  explicit WebFetchTool(const WebToolsOptions& options);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kWebFetchName); }

  // The raw README address for a GitHub repository page address; nullopt for any other address.
  std::optional<std::string> readme_address(std::string_view url) const;

 private:
  // The page's text masked whole with `masker`, then cut: the body at the body cap, the text at
  // `max_length`.
  std::string answer(const net::HttpResponse& resp, std::string_view url, int64_t max_length,
                     const SecretMasker& masker) const;

  std::shared_ptr<const net::HttpClient> client_;
  std::size_t body_cap_;
  net::RedirectRules redirects_;  // the console's own address is refused on the first request too
  std::string github_web_host_;
  std::string github_raw_url_;
};

}  // namespace zuvo::tools
