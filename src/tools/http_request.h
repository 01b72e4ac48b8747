// http_request: the general HTTP client of the model: GET, POST, PUT, PATCH, DELETE or HEAD with
// custom headers and a body, answered with the status line, a few response headers and the body
// cut to the length asked for (12,000 bytes by default, 30,000 at most). Every status is an
// answer. Same limits and redirect rules as web_fetch. Stateless: calls may run in parallel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "tools/tool.h"
#include "tools/web_client.h"

namespace zuvo::tools {

inline constexpr std::string_view kHttpRequestName = "http_request";

// "content-type" -> "Content-Type": the first letter and each one after "-" upper case.
std::string canonical_header_name(std::string_view name);

class HTTPRequestTool final : public Tool {
 public:
  explicit HTTPRequestTool(const WebToolsOptions& options);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kHttpRequestName); }

 private:
  std::shared_ptr<const net::HttpClient> client_;
  net::RedirectRules redirects_;  // the console's own address is refused on the first request too
};

}  // namespace zuvo::tools
