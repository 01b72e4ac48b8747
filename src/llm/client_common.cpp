#include "llm/client_common.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "llm/error_kind.h"
#include "net/http_client.h"
#include "net/url_join.h"

namespace zuvo::llm {

namespace {

// A body that ends without the stream's end marker was cut: the words make it a transient error.
constexpr std::string_view kStreamCutError = "unexpected EOF: the stream ended before its end marker";
// The service gave up on the answer in the middle of its stream: like a cut connection, the words
// make it a transient error, whatever the report says, so the call is tried again or failed over.
constexpr std::string_view kStreamReportFormat = "temporary failure: the service broke off the stream with an error: {}";
// An event-stream line may hold at most this much.
constexpr std::size_t kStreamLineLimit = 1u << 20;

// A service that ignores "stream": true answers with a whole JSON body instead of events, and one
// that fails may send its JSON error under an event-stream head: `start` is the body's first
// bytes that are not white space (no event-stream line starts with "{").
bool is_json_answer(const net::HttpResponse& head, std::string_view start) {
  const std::string type = to_lower(trim_space(head.headers.get("Content-Type").value_or("")));
  return type.starts_with("application/json") || start.starts_with('{');
}

constexpr std::string_view kReportedErrorFormat = "{} (status {}): {}";

// A JSON body that reports an error ({"error": ...}, the form of both wires) is the failed call it
// says, whatever its status: quoted as an error answer is, so the service's words are classified.
std::optional<Error> reported_error(std::string_view what, int status, std::string_view body,
                                    const SecretMasker& masker) {
  if (body.find("\"error\"") == std::string_view::npos) return std::nullopt;
  auto root = json_parse(body);
  if (!root || !root->is_object()) return std::nullopt;
  const Json* error = json_find(*root, "error");
  if (error == nullptr || error->is_null()) return std::nullopt;
  return Error(fmt::format(kReportedErrorFormat, what, status, quoted_error_body(body, &masker)));
}

constexpr std::array<Duration, 3> kFixedRetryWaits = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(4)};

}  // namespace

std::string quoted_error_body(std::string_view body, const SecretMasker* masker, std::size_t unread) {
  const std::string shown = masker != nullptr ? masker->masked(body) : std::string(body);
  return quote_outside_body(shown, kQuotedBodyBytes, shown.size() + unread);
}

std::string body_preview(std::string_view body, const SecretMasker* masker, std::size_t bytes) {
  return truncate_bytes(redact_secrets(masker != nullptr ? masker->masked(body) : std::string(body)), bytes);
}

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

Result<CompletionResponse> complete_through_cache(
    const Context& ctx, Clock& clock, Logger& log, PromptCache* cache, const CompletionRequest& request,
    const std::string& model, const std::function<Result<std::string>()>& build_body,
    const std::function<Result<CompletionResponse>(const std::string& body)>& send) {
  const bool cacheable = cache != nullptr && request.tools.empty();
  if (cacheable) {
    if (auto hit = cache->get(request)) {
      log.debug("cache hit", {{"model", request.model}});
      return *hit;
    }
  }

  const Time start = clock.now();
  auto body = build_body();
  if (!body) return wrap("marshal request", body.error());

  auto answer = run_with_fixed_retry(ctx, clock, log, [&] { return send(*body); });
  if (!answer) return answer;

  answer->latency = clock.now() - start;
  if (cacheable && answer->tool_calls.empty()) cache->set(request, *answer);
  log.debug("llm request completed", {{"model", model},
                                       {"prompt_tokens", answer->usage.prompt_tokens},
                                       {"completion_tokens", answer->usage.completion_tokens},
                                       {"latency", answer->latency},
                                       {"tool_calls", answer->tool_calls.size()}});
  return answer;
}

Result<std::string> send_for_body(const Context& ctx, const net::HttpClient& http, net::HttpRequest req,
                                  const SecretMasker& masker) {
  // A failure after the answer's head arrived happened while reading the body.
  bool head_arrived = false;
  req.on_head = [&](const net::HttpResponse&) { head_arrived = true; };
  auto resp = http.send(ctx, req);
  if (!resp) return wrap(head_arrived ? "read response" : "http request", resp.error());
  if (resp->status != 200) return failf(Errc::kGeneric, "api error (status {}): {}", resp->status, quoted_error_body(resp->body, &masker));
  if (resp->body_truncated) return failf(Errc::kGeneric, "api answer is larger than {} bytes", kModelMaxResponseBytes);
  if (auto reported = reported_error("api error", resp->status, resp->body, masker)) return fail(std::move(*reported));
  return std::move(resp->body);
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

void EventStreamDecoder::report_error(std::string_view report) {
  if (!reported_) reported_ = Error(fmt::format(kStreamReportFormat, quoted_error_body(report, masker_)));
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
                                 std::shared_ptr<PromptCache> cache, Logger& log, Clock& clock, SecretsSource secrets)
    : wire_(std::move(wire)),
      base_url_(std::move(base_url)),
      secrets_(std::move(secrets)),
      cache_(std::move(cache)),
      log_(log),
      clock_(clock),
      http_(net::HttpOptions{.timeout = timeout, .max_body = kModelMaxResponseBytes}) {}

std::string ModelClientCore::endpoint() const { return net::join_url(base_url_, wire_.path); }

SecretMasker ModelClientCore::masker() const {
  if (!secrets_) return SecretMasker();
  return SecretMasker(secrets_(), SecretView::kNames);
}

Result<CompletionResponse> ModelClientCore::complete(const Context& ctx, const CompletionRequest& asked,
                                                     const std::string& model) {
  const SecretMasker masker = this->masker();
  const CompletionRequest request = secrets_hidden(asked, masker);
  return complete_through_cache(
      ctx, clock_, log_, cache_.get(), request, model, [&] { return wire_.build(request, model, /*stream=*/false); },
      [&](const std::string& body) -> Result<CompletionResponse> {
        net::HttpRequest req{.method = "POST", .url = endpoint(), .headers = wire_.headers(),
                             .body = body};
        auto text = send_for_body(ctx, http_, req, masker);
        if (!text) return fail(std::move(text.error()));
        auto answer = wire_.parse(*text, &masker);
        if (answer && (!wire_.answer_names_model || answer->model.empty())) answer->model = model;
        return answer;
      });
}

Result<CompletionResponse> ModelClientCore::complete_stream(const Context& ctx, const CompletionRequest& asked,
                                                            const std::string& model, const StreamCallback& on_delta) {
  const Time start = clock_.now();
  const SecretMasker masker = this->masker();
  auto body = wire_.build(secrets_hidden(asked, masker), model, /*stream=*/true);
  if (!body) return wrap("marshal stream request", body.error());

  std::unique_ptr<StreamDecoder> decoder = wire_.decoder(log_, &on_delta, &masker);
  net::HttpRequest req{.method = "POST", .url = endpoint(), .headers = wire_.headers(),
                       .body = std::move(*body)};
  // Whether the answer is a whole JSON body (decided by its head and its first bytes that are not
  // white space), and that body.
  std::optional<bool> json_answer;
  std::string json_body;
  auto feed = [&](const net::HttpResponse& head, std::string_view chunk) -> Status {
    if (!json_answer) {
      const std::string_view start = trim_space(chunk);
      if (start.empty()) return decoder->feed(chunk);  // blank lines, whatever follows them
      json_answer = is_json_answer(head, start);
    }
    if (!*json_answer) return decoder->feed(chunk);
    json_body.append(chunk);
    return ok();
  };
  auto done = [&] { return !json_answer.value_or(false) && decoder->done(); };
  if (auto sent = send_stream(ctx, http_, std::move(req), masker, feed, done); !sent) {
    return fail(std::move(sent.error()));
  }

  CompletionResponse out;
  if (json_answer.value_or(false)) {
    if (auto reported = reported_error("stream api error", 200, json_body, masker)) return fail(std::move(*reported));
    auto whole = wire_.parse(json_body, &masker);
    if (!whole) return fail(std::move(whole.error()));
    out = std::move(*whole);
    if (on_delta && !out.content.empty()) on_delta(StreamDelta{.content = out.content});
  } else {
    if (auto finished = decoder->finish(); !finished) return wrap("stream read error", finished.error());
    if (!decoder->ended()) return wrap("stream read error", Error(std::string(kStreamCutError)));
    out.content = decoder->content();
    out.finish_reason = decoder->finish_reason();
    out.tool_calls = decoder->take_tool_calls();
    out.tool_calls_dropped = decoder->tool_calls_dropped();
    out.usage = decoder->usage();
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

}  // namespace zuvo::llm
