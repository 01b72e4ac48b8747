#include "llm/client_common.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/unicode_text.h"
#include "llm/error_kind.h"
#include "llm/model_findings.h"
#include "net/http_client.h"
#include "net/transfer_words.h"
#include "net/url_join.h"

namespace zuvo::llm {

namespace {

// A body that ends before the stream's end marker and its finish reason was cut: the words make it
// a transient error.
constexpr std::string_view kStreamCutError = "unexpected EOF: the stream ended before its end marker";
// An event-stream line may hold at most this much.
constexpr std::size_t kStreamLineLimit = 1u << 20;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kBodyLeadSpace = " \t\r\n";
// The longest field name a body's first line is read as (an event stream ignores fields it does not
// know: "x-request-id: ..."). A longer run of name characters is no field.
constexpr std::size_t kLongestStreamField = 64;
constexpr std::size_t kUnreadablePreviewBytes = 200;

constexpr std::string_view kReportedErrorFormat = "{} (status {}): {}";
// A stream the service broke off with words that name no class: like a cut connection, the words
// added make it a transient error, so the question is failed over.
constexpr std::string_view kBrokenOffFormat = "temporary failure, the service broke off the stream: {}";
constexpr std::string_view kStreamApiError = "stream api error";
constexpr int kStreamStatus = 200;
// A 200 answer that is no model's answer: a fault of the service (or of what stands before it),
// transient like a cut connection, never the owner's malformed request.
constexpr std::string_view kWebPageFormat =
    "temporary failure, the service answered with a web page, not a model's answer (status {}): {}";
constexpr std::string_view kUnreadableFormat = "temporary failure, the service's answer could not be read: {}";
// Bytes kept of a web page, for its preview.
constexpr std::size_t kWebPageKeptBytes = 4096;
// A body whose bytes carried no answer for the silence bound: as silent as one that sent nothing.
constexpr std::string_view kNoAnswerDataFormat = "timeout: no answer data for {} ({})";
constexpr std::string_view kOnlyKeepAlives = "only keep-alive comments or empty events came";
constexpr std::string_view kEventTooSlow = "data came, too slowly to complete an event";
constexpr std::string_view kWholeAnswerUnended = "the whole answer had not ended";

// The owner's test of a provider: one question a model answers in a few tokens, asked as a
// question is, with a system message and a tool on offer.
constexpr std::string_view kConnectionQuestion = "hi";
constexpr std::string_view kConnectionSystemPrompt = "You are a helpful assistant. Answer briefly.";
constexpr std::string_view kCheckToolName = "get_current_time";
constexpr std::string_view kCheckToolDescription = "Gives the current date and time.";
constexpr std::string_view kCheckToolParameters = R"({"type":"object","properties":{}})";
constexpr std::string_view kQuestionLimitsKey = "zuvo.llm.question_limits";
constexpr std::string_view kTestBoundFormat = "timeout: the answer had not ended after {}, the bound of a connection test";
constexpr std::string_view kConnectionTestFormat = "connection test: {}: {}";
constexpr std::string_view kNotFoundStatus = "(status 404)";
constexpr std::string_view kTestNotFound = "nothing answers at this address, or the model is unknown";
constexpr std::string_view kTestAuth = "the service refused the key";
// A 403 whose words do not name the key: the key was taken, what it asked for was not allowed.
constexpr std::string_view kTestForbidden = "the service refused access (a permission, region or plan)";
constexpr std::string_view kForbiddenStatus = "(status 403)";
// Words of a refusal that is about the key itself.
constexpr std::array<std::string_view, 5> kKeyWords = {"key", "token", "credential", "unauthori", "authenticat"};
constexpr std::string_view kTestTls = "the secure connection (TLS) could not be made (is the address http, not https?)";
constexpr std::string_view kTestBilling = "the account needs payment or credit";
constexpr std::string_view kTestRateLimit = "rate limit or quota reached";
constexpr std::string_view kTestRefused = "the service refused the question (is the model name right?)";
constexpr std::string_view kTestTransient = "no answer came";
// A refusal whose words name the token budget the request asked with.
constexpr std::string_view kTestBudget = "the service refused the request's token budget (max_tokens)";
constexpr std::array<std::string_view, 2> kBudgetWords = {"max_tokens", "max_completion_tokens"};
// A 200 answer that gives nothing (is_no_answer): transient, as a body that is no answer is.
constexpr std::string_view kNoAnswerFormat =
    "temporary failure, the service's answer showed nothing ({}): no visible text, tool call or spent budget "
    "(finish reason {})";
constexpr std::string_view kTestFailed = "the service failed";

// Texts an "error" member carries when it reports no error.
constexpr std::array<std::string_view, 2> kNoErrorWords = {"success", "ok"};

// `body` without the white space and byte-order marks before its first other byte.
std::string_view without_body_lead(std::string_view body) {
  for (;;) {
    const std::size_t text = body.find_first_not_of(kBodyLeadSpace);
    body.remove_prefix(text == std::string_view::npos ? body.size() : text);
    if (!body.starts_with(kByteOrderMark)) return body;
    body.remove_prefix(kByteOrderMark.size());
  }
}

bool is_field_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// What an answer's body is, told by its first bytes that are not white space or a byte-order mark
// (undecided while only those came): "{" starts a JSON answer; "<" a web page; a comment or a
// field line (a name and its colon, any name, as the standard ignores the fields it does not know;
// or a known name alone on its line) an event stream; anything else (plain text) is what the head
// says (`json_head`: a JSON answer, else an event stream), as is a body with nothing else. With
// `whole`, `start` is the whole body, so the form is decided.
enum class BodyForm { kUndecided, kJson, kEventStream, kWebPage };
BodyForm answer_body_form(std::string_view start, bool json_head, bool whole) {
  const std::string_view body = without_body_lead(start);
  const BodyForm by_head = json_head ? BodyForm::kJson : BodyForm::kEventStream;
  if (body.empty()) return whole ? by_head : BodyForm::kUndecided;
  // A byte-order mark cut by the chunk's end.
  if (!whole && body.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(body)) return BodyForm::kUndecided;
  if (body.front() == '{') return BodyForm::kJson;
  if (body.front() == '<') return BodyForm::kWebPage;
  if (body.front() == ':') return BodyForm::kEventStream;
  std::size_t name_end = 0;
  while (name_end < body.size() && name_end <= kLongestStreamField && is_field_name_char(body[name_end])) ++name_end;
  if (name_end == body.size() && !whole && name_end <= kLongestStreamField) return BodyForm::kUndecided;
  if (name_end == 0 || name_end > kLongestStreamField) return by_head;
  if (name_end < body.size() && body[name_end] == ':') return BodyForm::kEventStream;
  const std::string_view field = body.substr(0, name_end);
  const bool line_ends = name_end == body.size() || body[name_end] == '\r' || body[name_end] == '\n';
  if (line_ends && (field == "data" || field == "event" || field == "id" || field == "retry")) {
    return BodyForm::kEventStream;
  }
  return by_head;
}

// What came in place of answer data, for the words of an attempt that ended without it (silence
// itself is told by the HTTP layer: "no data for ..."): part of a JSON answer, part of an event, or
// only whole events, comments and blank lines that carry no answer. `held` is what came before the
// form was known.
std::string_view what_came(BodyForm form, const StreamDecoder& decoder, std::string_view held) {
  if (form == BodyForm::kJson) return kWholeAnswerUnended;
  const bool part = form == BodyForm::kEventStream ? decoder.inside_event() : !without_body_lead(held).empty();
  return part ? kEventTooSlow : kOnlyKeepAlives;
}

Error web_page_error(int status, std::string_view body, const SecretMasker* masker) {
  return Error(fmt::format(kWebPageFormat, status, body_preview(body, masker, kUnreadablePreviewBytes)));
}

// A JSON answer as the wire reads it; one it cannot read is a fault of the service.
Result<CompletionResponse> parsed_answer(const ModelWire& wire, std::string_view body, const SecretMasker* masker) {
  auto answer = wire.parse(body, masker);
  if (!answer) return fail(Error(fmt::format(kUnreadableFormat, answer.error().text())));
  return answer;
}

// The words that follow a 403 status name the key (a placeholder of a held secret does not count).
bool names_the_key(std::string_view after_status) {
  std::string kept;
  std::size_t from = 0;
  for (const SecretPlaceholder& p : find_secret_placeholders(after_status)) {
    kept.append(after_status.substr(from, p.pos - from));
    from = p.pos + p.size;
  }
  kept.append(after_status.substr(std::min(from, after_status.size())));
  const std::string words = to_lower(kept);
  return std::any_of(kKeyWords.begin(), kKeyWords.end(),
                     [&](std::string_view w) { return words.find(w) != std::string::npos; });
}

}  // namespace

CompletionRequest check_question() {
  return CompletionRequest{.messages = {ChatMessage{.role = "user", .content = std::string(kConnectionQuestion)}},
                           .max_tokens = kCheckTokenBudget};
}

Context with_question_limits(const Context& ctx, QuestionLimits limits) {
  return ctx.with_value(std::string(kQuestionLimitsKey), limits);
}

CompletionRequest connection_test_question(const Context& ctx) {
  const QuestionLimits limits = ctx.value<QuestionLimits>(kQuestionLimitsKey).value_or(QuestionLimits{});
  std::vector<ToolDef> tools = limits.tools;
  if (tools.empty()) {
    ToolDef tool;
    tool.function.name = std::string(kCheckToolName);
    tool.function.description = std::string(kCheckToolDescription);
    tool.function.parameters = std::string(kCheckToolParameters);
    tools.push_back(std::move(tool));
  }
  return CompletionRequest{
      .system_prompt = std::string(kConnectionSystemPrompt),
      .messages = {ChatMessage{.role = "user", .content = std::string(kConnectionQuestion)}},
      .max_tokens = limits.max_tokens > 0 ? limits.max_tokens : kQuestionDefaultBudget,
      .temperature = limits.temperature,
      .tools = std::move(tools)};
}

std::string_view model_failure_meaning(const Error& error) {
  const std::string text = error.text();
  if (text.find(kNotFoundStatus) != std::string::npos) return kTestNotFound;
  if (text.find(net::kTlsHandshakeFailed) != std::string::npos) return kTestTls;
  if (const std::size_t at = text.find(kForbiddenStatus);
      at != std::string::npos && !names_the_key(std::string_view(text).substr(at + kForbiddenStatus.size()))) {
    return kTestForbidden;
  }
  switch (classify_error(error)) {
    case ErrorKind::kAuth: return kTestAuth;
    case ErrorKind::kBilling: return kTestBilling;
    case ErrorKind::kRateLimit: return kTestRateLimit;
    case ErrorKind::kFormat:
    case ErrorKind::kContextLimit: {
      const std::string words = to_lower(text);
      const bool budget = std::any_of(kBudgetWords.begin(), kBudgetWords.end(),
                                      [&](std::string_view w) { return words.find(w) != std::string::npos; });
      return budget ? kTestBudget : kTestRefused;
    }
    case ErrorKind::kTransient: return kTestTransient;
    case ErrorKind::kUnknown: break;
  }
  return kTestFailed;
}

namespace {

// A member's value that says nothing went wrong: nothing at all (null, false, 0, "", {} or []), a
// word that says so ("success", "ok"), or an object or array of only such values ({"code":0,
// "message":""}).
bool says_no_error(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0;
  if (value.is_string()) {
    const std::string word = to_lower(trim_space(value.get_ref<const std::string&>()));
    return word.empty() || std::find(kNoErrorWords.begin(), kNoErrorWords.end(), word) != kNoErrorWords.end();
  }
  return std::all_of(value.begin(), value.end(), [](const Json& v) { return says_no_error(v); });
}

// A JSON body that reports an error ({"error": ...}, the form of both wires) is the failed call it
// says, whatever its status: quoted as an error answer is, so the service's words are classified.
std::optional<Error> reported_error(std::string_view what, int status, std::string_view body,
                                    const SecretMasker& masker) {
  if (body.find("\"error\"") == std::string_view::npos) return std::nullopt;
  auto root = json_parse(body);
  if (!root || reported_error_member(*root) == nullptr) return std::nullopt;
  return Error(fmt::format(kReportedErrorFormat, what, status, quoted_error_body(body, &masker)));
}

bool is_json_head(const net::HttpResponse& head) {
  return to_lower(trim_space(head.headers.get("Content-Type").value_or(""))).starts_with("application/json");
}

// The answer an event-stream decoder read once its body ended (`read`: how feeding its last bytes
// went): the service's error, the reader's, or a stream cut before its end.
Result<CompletionResponse> decoded_answer(StreamDecoder& decoder, const Status& read) {
  Status finished = read ? decoder.finish() : read;
  if (auto reported = decoder.service_error()) return fail(std::move(*reported));
  if (!finished) return wrap("stream read error", finished.error());
  if (!decoder.ended()) return wrap("stream read error", Error(std::string(kStreamCutError)));
  CompletionResponse out;
  out.content = decoder.content();
  out.finish_reason = decoder.finish_reason();
  out.tool_calls = decoder.take_tool_calls();
  out.tool_calls_dropped = decoder.tool_calls_dropped();
  out.usage = decoder.usage();
  return out;
}

constexpr std::string_view kFailedAfterRetries = "llm request failed after retries";
constexpr std::string_view kRefusedOnce = "llm request refused, not retried";

constexpr std::array<Duration, 3> kFixedRetryWaits = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(4)};

}  // namespace

const Json* reported_error_member(const Json& root) {
  if (!root.is_object()) return nullptr;
  const Json* error = json_find(root, "error");
  if (error == nullptr || says_no_error(*error)) return nullptr;
  return error;
}

std::string quoted_error_body(std::string_view body, const SecretMasker* masker, std::size_t unread) {
  const std::string shown = masker != nullptr ? masker->masked(body) : std::string(body);
  return quote_outside_body(shown, kQuotedBodyBytes, shown.size() + unread);
}

std::string body_preview(std::string_view body, const SecretMasker* masker, std::size_t bytes) {
  return truncate_bytes(redact_secrets(masker != nullptr ? masker->masked(body) : std::string(body)), bytes);
}

Status attempt_outcome(const Result<CompletionResponse>& answer, const std::vector<ToolDef>& offered) {
  if (!answer) return fail(answer.error());
  if (const ReplyKind kind = read_reply(*answer, offered); is_no_answer(*answer, offered)) {
    return failf(Errc::kGeneric, kNoAnswerFormat, reply_kind_name(kind), go_quote(answer->finish_reason));
  }
  return ok();
}

Result<CompletionResponse> run_with_fixed_retry(const Context& ctx, Clock& clock, Logger& log,
                                                const std::function<Result<CompletionResponse>()>& attempt,
                                                const std::function<Status()>& before_retry) {
  std::optional<Error> last;
  std::size_t asked = 0;
  for (std::size_t n = 0; n <= kFixedRetryWaits.size(); ++n) {
    if (n > 0) {
      if (is_permanent(classify_error(*last))) break;
      log.warn("retrying LLM request", {{"attempt", n}, {"error", *last}});
      if (auto slept = clock.sleep_for(ctx, kFixedRetryWaits[n - 1]); !slept) return fail(slept.error());
      if (before_retry) {
        if (Status ready = before_retry(); !ready) return fail(ready.error());
      }
      count_retry(ctx);
    }
    ++asked;
    auto answer = attempt();
    if (answer) return answer;
    last = std::move(answer.error());
  }
  // A refusal is not asked again: its words say so, not that retries ran out.
  if (asked == 1) return wrap(kRefusedOnce, *last);
  return wrap(kFailedAfterRetries, *last);
}

Result<CompletionResponse> complete_through_cache(
    const Context& ctx, Clock& clock, Logger& log, PromptCache* cache, const std::string& answerer,
    const CompletionRequest& asked, const std::string& model, const std::function<CompletionRequest(const CompletionRequest&)>& prepare,
    const std::function<Result<std::string>(const CompletionRequest&)>& build_body,
    const std::function<Result<CompletionResponse>(const std::string& body)>& send) {
  CompletionRequest request = prepare(asked);
  const bool cacheable = cache != nullptr && request.tools.empty();
  if (cacheable) {
    if (auto hit = cache->get(answerer, request)) {
      log.debug("cache hit", {{"model", request.model}});
      return *hit;
    }
  }

  const Time start = clock.now();
  auto body = build_body(request);
  if (!body) return wrap("marshal request", body.error());

  auto answer = run_with_fixed_retry(
      ctx, clock, log,
      [&]() -> Result<CompletionResponse> {
        if (!body) return wrap("marshal request", body.error());
        return send(*body);
      },
      [&]() -> Status {
        Result<CompletionRequest> now = request_again(ctx, asked);
        if (!now) return fail(now.error());
        request = prepare(*now);
        body = build_body(request);
        return ok();
      });
  if (!answer) return answer;

  answer->latency = clock.now() - start;
  // Only an answer is kept: a reply that is no answer is asked again next time (or of another).
  if (cache != nullptr && request.tools.empty() && read_reply(*answer) == ReplyKind::kAnswer) {
    cache->set(answerer, request, *answer);
  }
  log.debug("llm request completed", {{"model", model},
                                       {"prompt_tokens", answer->usage.prompt_tokens},
                                       {"completion_tokens", answer->usage.completion_tokens},
                                       {"latency", answer->latency},
                                       {"tool_calls", answer->tool_calls.size()}});
  return answer;
}

Result<net::HttpResponse> send_for_body(const Context& ctx, const net::HttpClient& http, net::HttpRequest req,
                                        const SecretMasker& masker, std::string* broken_body) {
  // A failure after the answer's head arrived happened while reading the body.
  bool head_arrived = false;
  int status = 0;
  std::string body;
  req.on_head = [&](const net::HttpResponse& head) {
    head_arrived = true;
    status = head.status;
  };
  req.on_body = [&](const net::HttpResponse&, std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto resp = http.send(ctx, req);
  if (!resp) {
    if (broken_body != nullptr && status == 200) *broken_body = std::move(body);
    return wrap(head_arrived ? "read response" : "http request", resp.error());
  }
  resp->body = std::move(body);
  if (resp->status != 200) return failf(Errc::kGeneric, "api error (status {}): {}", resp->status, quoted_error_body(resp->body, &masker));
  if (resp->body_truncated) return failf(Errc::kGeneric, "api answer is larger than {} bytes", kModelMaxResponseBytes);
  if (auto reported = reported_error("api error", resp->status, without_body_lead(resp->body), masker)) {
    return fail(std::move(*reported));
  }
  return std::move(*resp);
}

Status send_stream(const Context& ctx, const net::HttpClient& http, net::HttpRequest req, const SecretMasker& masker,
                   const std::function<Status(const net::HttpResponse& head, std::string_view chunk)>& feed,
                   const std::function<bool()>& done) {
  int status = 0;          // status of the answer, once its head arrived
  std::string error_body;  // the start of the body of a non-200 answer
  std::size_t error_unread = 0;  // and how many bytes followed it
  std::optional<Error> read_error;

  req.headers.set("Accept", "text/event-stream");
  req.on_head = [&](const net::HttpResponse& head) { status = head.status; };
  req.on_body = [&](const net::HttpResponse& head, std::string_view chunk) {
    status = head.status;
    if (head.status != 200) {
      // Only the start of an error body is ever quoted: it is kept as far as the quote reads (its
      // bytes and the look past its cut, where a key across the cut is recognised whole) and a held
      // secret across that end may reach; the rest is only counted.
      const std::size_t kept = kQuotedBodyBytes + kQuoteLookBeyondBytes + 2 * masker.longest_form();
      const std::size_t taken = std::min(chunk.size(), kept - std::min(kept, error_body.size()));
      error_body.append(chunk.substr(0, taken));
      error_unread += chunk.size() - taken;
      return true;
    }
    if (auto fed = feed(head, chunk); !fed) {
      read_error = fed.error();
      return false;
    }
    return !done || !done();
  };

  net::HttpOptions options = http.defaults();
  options.idle_timeout = options.timeout;
  options.timeout = Duration::zero();
  auto resp = http.send(ctx, req, options);
  if (!resp) {
    if (status == 200) return wrap("stream read error", resp.error());
    if (status == 0) return wrap("stream http request", resp.error());
  }
  const int final_status = resp ? resp->status : status;
  if (final_status != 200) return failf(Errc::kGeneric, "stream api error (status {}): {}", final_status, quoted_error_body(error_body, &masker, error_unread));
  if (read_error) return wrap("stream read error", *read_error);
  if (resp && resp->body_truncated) return failf(Errc::kGeneric, "stream answer is larger than {} bytes", kModelMaxResponseBytes);
  return ok();
}

EventStreamDecoder::EventStreamDecoder(const SecretMasker* masker, std::string_view end_marker)
    : masker_(masker),
      events_(kStreamLineLimit, [end = std::string(end_marker)](std::string_view data) {
        return (!end.empty() && data == end) || (data.starts_with('{') && json_parse(data).has_value());
      }) {}

Status EventStreamDecoder::feed(std::string_view chunk) {
  if (done()) return ok();
  Status fed = events_.feed(chunk);
  drain();
  if (reported_) return fail(*reported_);
  return fed;
}

Status EventStreamDecoder::finish() {
  if (done()) return ok();
  Status finished = events_.finish();
  drain();
  if (reported_) return fail(*reported_);
  return finished;
}

std::string EventStreamDecoder::joined_piece(std::string_view data, std::string text,
                                             const std::function<std::string(const Json&)>& read,
                                             Utf8Joiner& joiner) {
  if (!valid_utf8(data)) {
    if (auto marked = json_parse(bytes_marked(data))) text = read(*marked);
  }
  return joiner.take(text);
}

void EventStreamDecoder::report_error(std::string_view report) {
  if (reported_) return;
  std::string quote = quoted_error_body(report, masker_);
  if (classify_error_text(quote) == ErrorKind::kUnknown) quote = fmt::format(kBrokenOffFormat, quote);
  reported_ = Error(fmt::format(kReportedErrorFormat, kStreamApiError, kStreamStatus, quote));
}

void EventStreamDecoder::drain() {
  while (!done() && !reported_) {
    std::optional<net::SseEvent> event = events_.next();
    if (!event) break;
    handle_event(*event);
  }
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
  if (is_loopback_host(net::url_host(base_url))) return;
  log.warn("API key is sent unencrypted over plain http to a non-local address",
           {{"provider", provider}, {"base_url", net::redact_url(base_url)}});
}

CompletionRequest secrets_hidden(const CompletionRequest& request, const SecretMasker& masker) {
  CompletionRequest out = request;
  if (masker.empty()) return out;
  auto hide = [&](std::string& text) {
    if (!text.empty()) text = masker.masked(text);
  };
  hide(out.system_prompt);
  for (ChatMessage& m : out.messages) {
    hide(m.content);
    hide(m.name);
    for (ToolCall& call : m.tool_calls) hide(call.function.arguments);
  }
  for (ToolDef& tool : out.tools) hide(tool.function.description);
  for (std::string& s : out.stop) hide(s);
  return out;
}

ModelClientCore::ModelClientCore(ModelWire wire, std::string base_url, Duration timeout,
                                 std::shared_ptr<PromptCache> cache, Logger& log, Clock& clock, SecretsSource secrets,
                                 std::shared_ptr<ModelFindings> findings)
    : wire_(std::move(wire)),
      base_url_(std::move(base_url)),
      secrets_(std::move(secrets)),
      findings_(std::move(findings)),
      cache_(std::move(cache)),
      log_(log),
      clock_(clock),
      http_(net::HttpOptions{.timeout = timeout, .max_body = kModelMaxResponseBytes}) {}

std::string ModelClientCore::endpoint() const { return net::join_url(base_url_, wire_.path); }

SecretMasker ModelClientCore::masker() const {
  if (!secrets_) return SecretMasker();
  return SecretMasker(secrets_(), SecretView::kNames);
}

Result<CompletionResponse> ModelClientCore::ask_whole(const Context& ctx, const std::string& body,
                                                      const SecretMasker& masker, const std::string& model) const {
  net::HttpRequest req{.method = "POST", .url = endpoint(), .headers = wire_.headers(), .body = body};
  std::string broken;
  auto resp = send_for_body(ctx, http_, req, masker, &broken);
  Result<CompletionResponse> answer = fail("no answer read");
  if (!resp) {
    // An event stream whose finish reason came before the connection broke is a whole answer.
    if (ctx.done() || answer_body_form(broken, /*json_head=*/true, /*whole=*/true) != BodyForm::kEventStream) {
      return fail(std::move(resp.error()));
    }
    std::unique_ptr<StreamDecoder> decoder = wire_.decoder(log_, nullptr, &masker);
    const Status fed = decoder->feed(without_body_lead(broken));
    if (!fed || decoder->service_error() || !decoder->ended()) return fail(std::move(resp.error()));
    answer = decoded_answer(*decoder, fed);
  } else {
    // A JSON answer was asked for: a body of no known form is read as one (its preview shown).
    switch (answer_body_form(resp->body, /*json_head=*/true, /*whole=*/true)) {
      case BodyForm::kEventStream: {
        std::unique_ptr<StreamDecoder> decoder = wire_.decoder(log_, nullptr, &masker);
        answer = decoded_answer(*decoder, decoder->feed(without_body_lead(resp->body)));
        break;
      }
      case BodyForm::kWebPage:
        return fail(web_page_error(resp->status, without_body_lead(resp->body), &masker));
      default:
        answer = parsed_answer(wire_, without_body_lead(resp->body), &masker);
    }
  }
  if (answer && (!wire_.answer_names_model || answer->model.empty())) answer->model = model;
  return answer;
}

Result<CompletionResponse> ModelClientCore::complete(const Context& ctx, const CompletionRequest& asked,
                                                     const std::string& model) {
  const SecretMasker masker = this->masker();
  return complete_through_cache(
      ctx, clock_, log_, cache_.get(), endpoint() + " " + model, asked, model,
      [&](const CompletionRequest& request) { return secrets_hidden(request, masker); },
      [&](const CompletionRequest& request) { return wire_.build(request, model, /*stream=*/false); },
      [&](const std::string& body) {
        auto answer = ask_whole(ctx, body, masker, model);
        note(ctx, attempt_outcome(answer, asked.tools), AskForm::kWhole);
        return answer;
      });
}

Result<CompletionResponse> ModelClientCore::complete_stream(const Context& ctx, const CompletionRequest& asked,
                                                            const std::string& model, const StreamCallback& on_delta) {
  auto answer = read_stream(ctx, asked, model, on_delta);
  note(ctx, attempt_outcome(answer, asked.tools), AskForm::kStreamed);
  return answer;
}

void ModelClientCore::note(const Context& ctx, const Status& outcome, AskForm form) const {
  if (!findings_ || (!outcome && ctx.done()) || !is_recorded(ctx)) return;
  findings_->record(outcome, form);
}

Result<CompletionResponse> ModelClientCore::read_stream(const Context& ctx, const CompletionRequest& asked,
                                                        const std::string& model, const StreamCallback& on_delta) const {
  const Time start = clock_.now();
  const SecretMasker masker = this->masker();
  auto body = wire_.build(secrets_hidden(asked, masker), model, /*stream=*/true);
  if (!body) return wrap("marshal stream request", body.error());

  std::unique_ptr<StreamDecoder> decoder = wire_.decoder(log_, &on_delta, &masker);
  net::HttpRequest req{.method = "POST", .url = endpoint(), .headers = wire_.headers(),
                       .body = std::move(*body)};
  // What the body is, told by its first bytes; until then they are held. A JSON answer is held
  // whole, a web page as far as its preview reads.
  BodyForm form = BodyForm::kUndecided;
  bool json_head = false;
  std::string held;
  auto take = [&](const net::HttpResponse& head, std::string_view chunk) -> Status {
    if (form == BodyForm::kEventStream) return decoder->feed(chunk);
    held.append(chunk);
    if (form == BodyForm::kJson || form == BodyForm::kWebPage) return ok();
    json_head = is_json_head(head);
    form = answer_body_form(held, json_head, /*whole=*/false);
    if (form != BodyForm::kEventStream) return ok();
    // Blank lines and byte-order marks before the first field are left out: the stream starts there.
    const std::string lead = std::exchange(held, {});
    return decoder->feed(without_body_lead(lead));
  };
  // Only answer data is progress, whatever the body's form: bytes that carry none for the silence
  // bound end the attempt as silence does. A JSON answer is answer data only once its body ended,
  // so it must be whole within the bound from the request's start; a web page never is.
  const Duration bound = http_.defaults().timeout;
  uint64_t progress = 0;
  Time progressed_at = start;
  auto feed = [&](const net::HttpResponse& head, std::string_view chunk) -> Status {
    if (Status taken = take(head, chunk); !taken) return taken;
    const uint64_t now_progress = form == BodyForm::kEventStream ? decoder->answer_data() : 0;
    if (now_progress != progress) {
      progress = now_progress;
      progressed_at = clock_.now();
      return ok();
    }
    if (bound > Duration::zero() && clock_.now() - progressed_at >= bound) {
      return failf(Errc::kTimeout, kNoAnswerDataFormat, format_duration(bound), what_came(form, *decoder, held));
    }
    return ok();
  };
  auto done = [&] {
    return (form == BodyForm::kEventStream && decoder->done()) ||
           (form == BodyForm::kWebPage && held.size() >= kWebPageKeptBytes);
  };
  const Status sent = send_stream(ctx, http_, std::move(req), masker, feed, done);
  if (auto reported = decoder->service_error()) return fail(std::move(*reported));
  if (form == BodyForm::kWebPage) return fail(web_page_error(kStreamStatus, without_body_lead(held), &masker));
  // The finish reason came before the connection broke: the answer is whole.
  const bool ended = form == BodyForm::kEventStream && decoder->ended() && !ctx.done();
  if (!sent && !ended) return fail(sent.error());

  if (form == BodyForm::kUndecided) form = answer_body_form(held, json_head, /*whole=*/true);
  CompletionResponse out;
  if (form == BodyForm::kJson) {
    const std::string_view json_body = without_body_lead(held);
    if (auto reported = reported_error(kStreamApiError, kStreamStatus, json_body, masker)) return fail(std::move(*reported));
    auto whole = parsed_answer(wire_, json_body, &masker);
    if (!whole) return fail(std::move(whole.error()));
    out = std::move(*whole);
    if (on_delta && !out.content.empty()) on_delta(StreamDelta{.content = out.content});
  } else {
    // `held` has what came before the body was known to be a stream (nothing once it was).
    auto read = decoded_answer(*decoder, decoder->feed(without_body_lead(held)));
    if (!read) return fail(std::move(read.error()));
    out = std::move(*read);
  }
  if (on_delta) on_delta(StreamDelta{.finish_reason = out.finish_reason});

  out.model = model;
  out.latency = clock_.now() - start;
  log_.debug(wire_.stream_done_log, {{"model", model},
                                     {"content_len", out.content.size()},
                                     {"tool_calls", out.tool_calls.size()},
                                     {"latency", out.latency}});
  return out;
}

Status ModelClientCore::probe(const Context& ctx, const std::string& model) const {
  auto body = wire_.build(check_question(), model, /*stream=*/false);
  if (!body) return wrap("marshal health check", body.error());
  net::HttpRequest req{.method = "POST", .url = endpoint(), .headers = wire_.headers(), .body = std::move(*body)};
  req.on_body = [](const net::HttpResponse&, std::string_view) { return false; };  // the body is not read
  auto resp = http_.send(ctx, req);
  if (!resp) return wrap("health check", resp.error());
  if (resp->status == 401 || resp->status == 403) return fail("health check: invalid API key");
  if (resp->status == 404) return fail("health check: not found (status 404)");
  if (resp->status >= 500) return failf(Errc::kGeneric, "health check: server error (status {})", resp->status);
  return ok();
}

Status ModelClientCore::test_connection(const Context& ctx, const std::string& model) const {
  const Duration bound = kConnectionTestBoundFactor * http_.defaults().timeout;
  const Context bounded = bound > Duration::zero() ? ctx.with_timeout(bound) : ctx;
  Status outcome = attempt_outcome(read_stream(bounded, connection_test_question(ctx), model, {}), {});
  if (!outcome && bounded.done() && !ctx.done()) {
    outcome = failf(Errc::kTimeout, kTestBoundFormat, format_duration(bound));
  }
  note(ctx, outcome, AskForm::kStreamed);
  if (outcome) return ok();
  return failf(Errc::kGeneric, kConnectionTestFormat, model_failure_meaning(outcome.error()), outcome.error().text());
}

}  // namespace zuvo::llm
