#include "llm/client_common.h"

#include <array>
#include <optional>

#include "base/text.h"
#include "llm/error_kind.h"
#include "net/http_client.h"

namespace zuvo::llm {

namespace {

constexpr std::array<Duration, 3> kFixedRetryWaits = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(4)};

// The host part of "scheme://[user@]host[:port][/...]", without brackets around IPv6 literals.
std::string_view url_host(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    return close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

}  // namespace

Result<CompletionResponse> run_with_fixed_retry(const Context& ctx, Clock& clock, Logger& log,
                                                const std::function<Result<CompletionResponse>()>& attempt) {
  std::optional<Error> last;
  for (std::size_t n = 0; n <= kFixedRetryWaits.size(); ++n) {
    if (n > 0) {
      if (is_permanent(classify_error(*last))) break;
      log.warn("retrying LLM request", {{"attempt", n}, {"error", *last}});
      if (auto slept = clock.sleep_for(ctx, kFixedRetryWaits[n - 1]); !slept) return fail(slept.error());
    }
    auto answer = attempt();
    if (answer) return answer;
    last = std::move(answer.error());
  }
  return wrap("llm request failed after retries", *last);
}

bool is_loopback_host(std::string_view host) {
  const std::string h = to_lower(host);
  if (h == "localhost" || h == "::1" || h == "[::1]" || h == "0:0:0:0:0:0:0:1") return true;
  return h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string::npos;
}

void warn_if_key_in_clear(Logger& log, std::string_view provider, std::string_view base_url,
                          std::string_view api_key) {
  if (api_key.empty()) return;
  if (!to_lower(base_url).starts_with("http://")) return;
  if (is_loopback_host(url_host(base_url))) return;
  log.warn("API key is sent unencrypted over plain http to a non-local address",
           {{"provider", provider}, {"base_url", net::redact_url(base_url)}});
}

}  // namespace zuvo::llm
