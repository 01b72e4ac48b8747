/*
 * Sorts an error text into an ErrorKind by searching it for keywords, and turns a kind into its
 * name, a message for the person or a permanent-or-not answer. classify_error hands the error's
 * text to classify_error_text, which lower-cases it and tries the keyword groups in table order
 * until one matches. The kind then goes to the other functions separately, so a caller classifies
 * once and reuses the result. The one shared object is a constant table built on first use.
 */
#include "llm/error_kind.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/text.h"

namespace zuvo::llm {

namespace {

// The list refers to its words without owning them. The braces of the static table keep the
// backing arrays alive for the whole program, so a group should not be built elsewhere from a
// temporary list.
struct KeywordGroup {
  ErrorKind kind;
  std::initializer_list<std::string_view> words;
};

// Tested in this order; the first group with a word anywhere in the text decides.
const std::array<KeywordGroup, 6>& keyword_groups() {
  // Words must be lower case, because they are compared with lower-cased text. Order settles
  // overlaps: "400: maximum context length" holds words of two groups and becomes kContextLimit,
  // since that group stands before kFormat; "invalid api key" likewise stops at kAuth before the
  // bare "invalid" is tried.
  static const std::array<KeywordGroup, 6> groups = {{
      {ErrorKind::kTransient,
       {"timeout", "timed out", "deadline exceeded", "context canceled", "connection reset", "eof", "broken pipe",
        "connection refused", "no such host", "temporary failure", "502", "503", "504", "408"}},
      {ErrorKind::kRateLimit, {"429", "rate limit", "rate_limit", "too many requests", "quota"}},
      {ErrorKind::kAuth,
       {"401", "403", "unauthorized", "forbidden", "invalid api key", "invalid_api_key", "incorrect api key",
        "authentication"}},
      {ErrorKind::kBilling, {"402", "insufficient", "billing", "payment"}},
      {ErrorKind::kContextLimit, {"context length", "too long", "maximum context", "token limit"}},
      {ErrorKind::kFormat, {"400", "bad request", "invalid", "malformed"}},
  }};
  return groups;
}

// Texts with {} are passed through fmt::format with the error text; the others are copied as they
// stand, so a placeholder added to one of those would be shown literally.
constexpr std::string_view kTransientText = "网络连接不稳定或LLM服务暂时不可用，请稍后重试。({})";
constexpr std::string_view kRateLimitText = "API调用频率超限，请等待几秒后重试。";
constexpr std::string_view kAuthText = "API密钥无效或权限不足，请检查配置。";
constexpr std::string_view kBillingText = "API账户余额不足，请充值。";
constexpr std::string_view kFormatText = "请求格式错误: {}";
constexpr std::string_view kContextLimitText = "消息过长超出模型上限，请缩短消息后重试。";
constexpr std::string_view kUnknownText = "LLM调用失败: {}";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A status code counts only as a number of its own: "504" is not found in "215047 tokens".
bool contains_keyword(std::string_view text, std::string_view word) {
  const bool numeric = std::all_of(word.begin(), word.end(), is_digit);
  // Moving on by one character lets a rejected hit be followed by a good one: in "15040 bytes,
  // status 504" the first "504" has digits on both sides and is passed over, the second one
  // counts.
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (!numeric) return true;
    const std::size_t end = at + word.size();
    const bool digit_before = at > 0 && is_digit(text[at - 1]);
    const bool digit_after = end < text.size() && is_digit(text[end]);
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kTransient: return "transient";
    case ErrorKind::kRateLimit: return "rate_limit";
    case ErrorKind::kAuth: return "auth";
    case ErrorKind::kBilling: return "billing";
    case ErrorKind::kFormat: return "format";
    case ErrorKind::kContextLimit: return "context_limit";
    case ErrorKind::kUnknown: return "unknown";
  }
  // Reached just for a value outside the enumerators, such as one cast from an int.
  return "unknown";
}

ErrorKind classify_error_text(std::string_view text) {
  const std::string lower = to_lower(text);
  for (const KeywordGroup& group : keyword_groups()) {
    for (std::string_view word : group.words) {
      if (contains_keyword(lower, word)) return group.kind;
    }
  }
  return ErrorKind::kUnknown;
}

ErrorKind classify_error(const Error& error) { return classify_error_text(error.text()); }

ErrorKind classify_error(const std::optional<Error>& error) {
  if (!error) return ErrorKind::kTransient;
  return classify_error(*error);
}

std::string user_friendly_error(ErrorKind kind, const std::optional<Error>& error) {
  const std::string text = error ? error->text() : std::string("<nil>");
  switch (kind) {
    case ErrorKind::kTransient: return fmt::format(kTransientText, text);
    case ErrorKind::kRateLimit: return std::string(kRateLimitText);
    case ErrorKind::kAuth: return std::string(kAuthText);
    case ErrorKind::kBilling: return std::string(kBillingText);
    case ErrorKind::kFormat: return fmt::format(kFormatText, text);
    case ErrorKind::kContextLimit: return std::string(kContextLimitText);
    // Leaves the switch so that kUnknown and values outside the enumerators share the same
    // fallback text.
    case ErrorKind::kUnknown: break;
  }
  return fmt::format(kUnknownText, text);
}

// kUnknown is not permanent, so an unrecognised error text does not rule out another try.
bool is_permanent(ErrorKind kind) {
  return kind == ErrorKind::kAuth || kind == ErrorKind::kBilling || kind == ErrorKind::kFormat ||
         kind == ErrorKind::kContextLimit;
}

}  // namespace zuvo::llm
