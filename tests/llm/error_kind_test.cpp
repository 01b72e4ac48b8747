/*
 * Checks how an error's text is sorted into an ErrorKind and how each kind is named and worded for
 * users. Classification goes by keywords and status numbers in the message, so the cases are
 * sample messages from services and from the client's own layers. Where one message fits several
 * kinds, the expected value shows which group wins.
 */
#include "llm/error_kind.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace zuvo::llm {
namespace {

struct ClassifyCase {
  const char* text;
  ErrorKind kind;
};

TEST(ClassifyError, KeywordGroupsInOrder) {
  // Status numbers must stand alone: port 40123 contains 401 and the token count 215047 contains
  // 504, yet neither decides the kind. A bare status 500 is unknown, unlike 502, 503 and 504,
  // which are transient.
  const ClassifyCase cases[] = {
      {"http request: POST http://127.0.0.1:1/chat/completions: connect: connection refused",
       ErrorKind::kTransient},
      {"stream read error: POST http://x/v1/messages: timeout after 2s", ErrorKind::kTransient},
      {"read response: unexpected EOF", ErrorKind::kTransient},
      {"context canceled", ErrorKind::kTransient},
      {"context deadline exceeded", ErrorKind::kTransient},
      {"api error (status 503): upstream unavailable", ErrorKind::kTransient},
      {"api error (status 502): bad gateway", ErrorKind::kTransient},
      // A status-400 error whose body mentions a time-out is transient, not format.
      {"api error (status 400): {\"error\":\"upstream timed out\"}", ErrorKind::kTransient},
      {"api error (status 429): slow down", ErrorKind::kRateLimit},
      {"Rate Limit reached for requests", ErrorKind::kRateLimit},
      {"You exceeded your current QUOTA", ErrorKind::kRateLimit},
      {"api error (status 401): {\"error\":{\"message\":\"Incorrect key\"}}", ErrorKind::kAuth},
      {"api error (status 403): forbidden", ErrorKind::kAuth},
      // "invalid api key" is auth even though "invalid" would also be format.
      {"Invalid API Key provided", ErrorKind::kAuth},
      {"api error (status 402): payment required", ErrorKind::kBilling},
      {"insufficient balance", ErrorKind::kBilling},
      // A status-413 error whose body says the prompt is too long is context_limit.
      {"api error (status 413): prompt is too long", ErrorKind::kContextLimit},
      {"This model's maximum context length is 8192 tokens", ErrorKind::kContextLimit},
      {"api error (status 400): bad request", ErrorKind::kFormat},
      {"unmarshal response: invalid JSON (body preview: <html>)", ErrorKind::kFormat},
      {"malformed tool schema", ErrorKind::kFormat},
      // Status codes count only as numbers of their own, not inside token counts or ports.
      {"api error (status 400): prompt is too long: 215047 tokens > 200000 maximum", ErrorKind::kContextLimit},
      {"api error (status 500): upstream 127.0.0.1:40123 said no", ErrorKind::kUnknown},
      {"status=504", ErrorKind::kTransient},
      {"no choices in response", ErrorKind::kUnknown},
      {"something else entirely", ErrorKind::kUnknown},
  };
  for (const ClassifyCase& c : cases) {
    EXPECT_EQ(classify_error(Error(c.text)), c.kind) << c.text;
  }
}

TEST(ClassifyError, NoErrorIsTransientAndWrappedCausesCount) {
  // The absence of an error is classified too, and counts as transient.
  EXPECT_EQ(classify_error(std::optional<Error>{}), ErrorKind::kTransient);
  // The outer text names no kind; the 401 is found only in the wrapped cause.
  const Error wrapped = Error::wrap("llm request failed after retries", Error("api error (status 401): nope"));
  EXPECT_EQ(classify_error(wrapped), ErrorKind::kAuth);
  Context ctx = Context::background().with_cancel();
  ctx.cancel();
  EXPECT_EQ(classify_error(ctx.err()), ErrorKind::kTransient);
}

TEST(ErrorKind, NamesAndUserTexts) {
  const Error err("boom");
  struct Case {
    ErrorKind kind;
    const char* name;
    const char* text;
  };
  // Only the transient, format and unknown texts include the error itself. The other four are
  // fixed sentences, so the service's raw message does not reach the user.
  const Case cases[] = {
      {ErrorKind::kTransient, "transient", "网络连接不稳定或LLM服务暂时不可用，请稍后重试。(boom)"},
      {ErrorKind::kRateLimit, "rate_limit", "API调用频率超限，请等待几秒后重试。"},
      {ErrorKind::kAuth, "auth", "API密钥无效或权限不足，请检查配置。"},
      {ErrorKind::kBilling, "billing", "API账户余额不足，请充值。"},
      {ErrorKind::kFormat, "format", "请求格式错误: boom"},
      {ErrorKind::kContextLimit, "context_limit", "消息过长超出模型上限，请缩短消息后重试。"},
      {ErrorKind::kUnknown, "unknown", "LLM调用失败: boom"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_kind_name(c.kind), c.name);
    EXPECT_EQ(user_friendly_error(c.kind, err), c.text) << c.name;
  }
  // A value outside the enum falls back to the unknown text, and a missing error prints as <nil>.
  EXPECT_EQ(user_friendly_error(static_cast<ErrorKind>(42), err), "LLM调用失败: boom");
  EXPECT_EQ(user_friendly_error(ErrorKind::kUnknown, std::nullopt), "LLM调用失败: <nil>");
}

}  // namespace
}  // namespace zuvo::llm
