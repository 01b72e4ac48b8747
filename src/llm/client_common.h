// What both model clients share: the client core (ModelClientCore, parameterised by the wire of
// its protocol), the cached and retried non-streamed call, the HTTP exchanges of a plain and a
// streamed call, and the warning about an API key travelling in clear text.
//
// The free functions have no shared state; the core holds only constant settings. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/utf8_pieces.h"
#include "llm/answer_reading.h"
#include "llm/model_findings.h"
#include "llm/prompt_cache.h"
#include "llm/provider.h"
#include "net/http_client.h"
#include "net/sse_reader.h"

namespace zuvo::llm {

// The largest answer a model client reads (whole or streamed); a bigger one is an error, so a
// runaway or hostile service cannot fill the memory.
inline constexpr std::size_t kModelMaxResponseBytes = 64 << 20;

// Runs `attempt` up to 4 times, waiting 1, 2 and 4 seconds on `clock` before attempts 2, 3 and 4
// (logged as "retrying LLM request"). Stops at once after an auth, billing, format or context_limit
// error. `before_retry` (when given) runs after each wait, before the attempt: its error ends the
// retries with that error. The context's own error, unwrapped, when `ctx` ends during a wait;
// otherwise "llm request failed after retries: <last error>" when no attempt succeeded, or "llm
// request refused, not retried: <error>" when the first failed for good.
Result<CompletionResponse> run_with_fixed_retry(const Context& ctx, Clock& clock, Logger& log,
                                                const std::function<Result<CompletionResponse>()>& attempt,
                                                const std::function<Status()>& before_retry = {});

// A non-streamed call through the prompt cache. A request without tools is answered from `cache`
// (when not null) if it holds one ("cache hit" at debug level); otherwise `build_body` makes the
// body ("marshal request: <cause>"), `send` runs under run_with_fixed_retry, the answer's latency
// is stamped from `clock`, a reply to a request without tools that is an answer (read_reply: text
// that shows) is cached under `answerer` (who answers: the provider's address and model), and
// "llm request completed" is logged at debug level for `model`. Each retry sends the request as
// the caller holds it then (request_again, passed through `prepare` as the first one was): a
// message deleted meanwhile is not sent again, and the caller's refusal ends the call with its
// error. The answer is cached under the request it answers.
Result<CompletionResponse> complete_through_cache(
    const Context& ctx, Clock& clock, Logger& log, PromptCache* cache, const std::string& answerer,
    const CompletionRequest& request, const std::string& model, const std::function<CompletionRequest(const CompletionRequest&)>& prepare,
    const std::function<Result<std::string>(const CompletionRequest&)>& build_body,
    const std::function<Result<CompletionResponse>(const std::string& body)>& send);

// A 200 answer to `req`, its body read whole. Errors: "http request: <cause>" when no answer came,
// "read response: <cause>" when the answer broke off after its head, "api error (status N): <body>"
// for any other status (the body with the secrets `masker` knows shown by their names, then quoted
// by quote_outside_body: a short redacted prefix); an answer over kModelMaxResponseBytes is an error,
// and so is a 200 body that reports one ({"error": ...}): "api error (status 200): <quoted body>".
// When a 200 answer broke off, `broken_body` (when given) gets the bytes read before the break.
Result<net::HttpResponse> send_for_body(const Context& ctx, const net::HttpClient& http, net::HttpRequest req,
                                        const SecretMasker& masker, std::string* broken_body = nullptr);

// Sends `req` asking for an event stream and hands each body chunk of a 200 answer to `feed`, with
// the answer's head; reading stops at a `feed` error or, when `done` is given, once it returns
// true. The time-out of `http` bounds the time without any byte sent or received, not the whole exchange: an
// answer that keeps arriving may take as long as it needs. Errors, first
// match wins: "stream read error: <cause>" when the exchange failed after a 200 head, "stream http
// request: <cause>" when it failed before any head, "stream api error (status N): <quoted body>" for any
// other status (its body masked before it is cut, as send_for_body's), "stream read error: <feed error>".
Status send_stream(const Context& ctx, const net::HttpClient& http, net::HttpRequest req, const SecretMasker& masker,
                   const std::function<Status(const net::HttpResponse& head, std::string_view chunk)>& feed,
                   const std::function<bool()>& done = {});

// An error text of a service as an error quotes it: the secrets `masker` knows (when given) shown by
// their names in all of it, then cut by quote_outside_body, so no part of one is left at the cut.
// `unread` counts the bytes that followed `body` and were not kept: the quote gives the whole size.
std::string quoted_error_body(std::string_view body, const SecretMasker* masker, std::size_t unread = 0);
// The start of an answer that could not be read, as its error shows it: the secrets `masker` knows
// (when given) by their names and other key-shaped texts redacted, in all of it, then cut to `bytes`.
std::string body_preview(std::string_view body, const SecretMasker* masker, std::size_t bytes);

// What the error a question (or the owner's test) got means, in the words the owner's test of a
// provider names it with: the key refused, access refused (a 403 whose words do not name the key),
// payment or credit, rate limit or quota, the question refused, nothing at the address or an
// unknown model, no answer came (a cut or silent connection, a web page, a body that is no answer),
// a failed secure connection, or the service failed.
std::string_view model_failure_meaning(const Error& error);

// The "error" member of a service's JSON answer or event when it reports an error. A member that
// carries nothing (null, false, 0, "", {} or []) reports none: services send such a member beside
// a good answer.
const Json* reported_error_member(const Json& root);

// The most tokens the health check's question (probe) lets the answer take: a budget services
// accept (some refuse fewer than 16), small enough that the probe costs next to nothing.
inline constexpr int64_t kCheckTokenBudget = 16;

// The health check's question ("hi", at most kCheckTokenBudget tokens).
CompletionRequest check_question();

// What the owner's questions carry besides their words: their token budget, temperature and the
// tools they offer. A door that checks a provider attaches the questions' own (with_question_limits)
// so that the check asks with them; without, the check asks with kQuestionDefaultBudget, no
// temperature and one representative tool (a door that attaches no tool list).
struct QuestionLimits {
  int64_t max_tokens = 0;
  double temperature = 0;
  std::vector<ToolDef> tools{};  // empty: the representative tool
};
inline constexpr int64_t kQuestionDefaultBudget = 4096;
Context with_question_limits(const Context& ctx, QuestionLimits limits);

// The question a connection test asks, built as a question is: a system message, the tools on offer,
// the budget and temperature `ctx` carries (QuestionLimits), and a short question ("hi"). A service
// that refuses tools, a system role, the budget or the temperature refuses it as it refuses the
// owner's questions.
CompletionRequest connection_test_question(const Context& ctx);

// How many times its client's time-out a connection test may take in all: a service that keeps
// sending (never ending its answer) ends the test there. Above the twice the time-out within which
// a silent or keep-alive-only answer ends, so those keep their own words.
inline constexpr int kConnectionTestBoundFactor = 3;

// Decodes one event stream of a protocol. One decoder per stream; not thread-safe.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // Decodes the complete events of `chunk`. Fails on an error the service reports in the stream
  // (service_error): the attempt failed, whatever text came before it.
  virtual Status feed(std::string_view chunk) = 0;
  // The end of the body.
  virtual Status finish() = 0;
  // The error the service reported in the stream, "stream api error (status 200): <quoted
  // report>": its words are classified as the same words in a whole answer are. Words that name no
  // class are preceded by "temporary failure, the service broke off the stream: ": a stream broken
  // off is transient, as a cut connection is.
  virtual std::optional<Error> service_error() const = 0;
  // The stream said it is over: nothing after this is read.
  virtual bool done() const { return false; }
  // The answer is whole: the stream carried its end marker or the finish (stop) reason, which
  // comes after every part of the answer. A body that ends before both (a cut connection, a
  // close-delimited body cut short) is no answer.
  virtual bool ended() const = 0;
  virtual const std::string& content() const = 0;
  virtual std::string finish_reason() const = 0;
  virtual TokenUsage usage() const = 0;
  // At most kMaxToolCallsPerTurn calls; the ones beyond are only counted.
  virtual std::vector<ToolCall> take_tool_calls() = 0;
  virtual int64_t tool_calls_dropped() const = 0;
  // How many pieces of answer data were read so far: text, tool calls, reasoning, a finish reason
  // or the end marker. Comments, keep-alive pings and events that carry none of these do not count:
  // they are no progress of the answer.
  virtual uint64_t answer_data() const = 0;
  // Part of an event has come and the rest has not: data is arriving, too slowly to make an event.
  virtual bool inside_event() const { return false; }
};

// A decoder that reads the body as the event-stream standard says (net::SseReader: the space after
// a field's colon optional, a leading byte-order mark skipped, CR, LF or CRLF line ends, data lines
// joined, comments skipped; an event is complete at its empty line) and hands each event to its
// protocol until the stream is over or the service reported an error. An event whose first data
// line is a whole JSON object (or the wire's textual end marker) is complete at that line's end, as
// services that separate their events by one line feed send them, the stream's last line included.
class EventStreamDecoder : public StreamDecoder {
 public:
  Status feed(std::string_view chunk) final;
  Status finish() final;
  std::optional<Error> service_error() const final { return reported_; }
  uint64_t answer_data() const final { return answer_data_; }
  bool inside_event() const final { return events_.inside_event(); }

 protected:
  // `masker` (may be null) hides secrets in the error events the service reports; `end_marker` is
  // the data of the wire's end event when that is no JSON ("[DONE]").
  explicit EventStreamDecoder(const SecretMasker* masker, std::string_view end_marker = {});
  virtual void handle_event(const net::SseEvent& event) = 0;
  // The service reported an error in the stream: the attempt failed, quoting `report` (the
  // event's data) as service_error says.
  void report_error(std::string_view report);
  // The protocol read a piece of answer data (answer_data).
  void note_answer_data() { ++answer_data_; }
  const SecretMasker* masker() const { return masker_; }
  // A piece of the answer's text, `text` as read from the event's data (`data`), joined to the
  // pieces before it: a character the service cut between two events comes whole, not as U+FFFD.
  // `read` reads the piece again from the data with its invalid bytes kept (only when it has any).
  std::string joined_piece(std::string_view data, std::string text, const std::function<std::string(const Json&)>& read) {
    return joined_piece(data, std::move(text), read, pieces_);
  }
  // The same for another text of the stream (a tool call's arguments), joined by its own `joiner`.
  static std::string joined_piece(std::string_view data, std::string text,
                                  const std::function<std::string(const Json&)>& read, Utf8Joiner& joiner);

 private:
  void drain();

  const SecretMasker* masker_;
  net::SseReader events_;
  std::optional<Error> reported_;
  uint64_t answer_data_ = 0;
  Utf8Joiner pieces_;
};

// The wire of one protocol: everything the client core needs to know about it.
struct ModelWire {
  std::string path;  // joined to the base address: "/chat/completions"
  std::function<net::Headers()> headers;
  std::function<Result<std::string>(const CompletionRequest& request, const std::string& model, bool stream)> build;
  // `masker` (may be null) hides secrets in the preview of a body that cannot be read.
  std::function<Result<CompletionResponse>(std::string_view body, const SecretMasker* masker)> parse;
  // `on_delta` may be empty; `masker` (may be null) hides secrets in the service's error events.
  std::function<std::unique_ptr<StreamDecoder>(Logger& log, const StreamCallback* on_delta,
                                               const SecretMasker* masker)>
      decoder;
  bool answer_names_model = false;  // the answer's own model name wins when it has one
  std::string_view stream_done_log = "stream completed";
};

// The body of a model client: non-streamed calls through the prompt cache with fixed retries,
// streamed calls through the wire's decoder (never retried). The time-out bounds each whole HTTP
// exchange of a non-streamed call; on a stream it bounds silence, so a long answer that keeps
// arriving is read whole: no byte for that long fails the attempt, and so do bytes that carry no
// answer data for that long, whatever the body's form: keep-alive comments, pings and empty events
// of a stream (StreamDecoder::answer_data), a JSON answer that has not ended (it is answer data only
// once whole, so it must end within the bound from the request's start), a web page (never answer
// data). It is told as the next byte arrives, so such an attempt ends within twice the bound
// ("stream read error: timeout: ..." or the web page named; transient like a cut connection, so
// the question fails over). Stream callbacks run on the calling task.
//
// An answer is read as what its body is, whatever its head says, told by its first bytes after
// any blank lines and byte-order marks: a whole JSON answer to a streamed request is that answer
// (its text handed on as one piece), an event stream (a first line that is a comment or a field,
// known or not) answering a plain request is decoded as the stream; a web page (a first byte "<")
// is no answer, named as one; any other body is read as the form asked for. A stream that carries an error fails with
// the service's words ("stream api error (status 200): <quoted report>"), as a JSON error body
// does; one that ends before its end marker and its finish reason fails with "stream read error:
// ..."; once the finish reason came, the answer is kept even when the connection then breaks, on a
// plain call answered by a stream as on a streamed one. A 200 answer that cannot be read (a web
// page, a body that does not parse, no answer in it) is a temporary failure of the service, not a
// malformed request: its error says "temporary failure", so it is retried and failed over.
// Endpoint addresses are joined with net::join_url.
//
// Every request passes here on its way to a service, whoever made it: the secrets `secrets` gathers
// at that moment (none when it is empty) are shown by their names in it (secrets_hidden), so no
// text the program puts into a request (skills, identity, memory, tasks, history, tool results)
// can carry one to a service.
class ModelClientCore {
 public:
  // `findings` (may be null) records the outcome of every attempt and connection test.
  ModelClientCore(ModelWire wire, std::string base_url, Duration timeout, std::shared_ptr<PromptCache> cache,
                  Logger& log, Clock& clock, SecretsSource secrets = {}, std::shared_ptr<ModelFindings> findings = {});

  Result<CompletionResponse> complete(const Context& ctx, const CompletionRequest& request, const std::string& model);
  Result<CompletionResponse> complete_stream(const Context& ctx, const CompletionRequest& request,
                                             const std::string& model, const StreamCallback& on_delta);

  // The health check of a service that offers nothing else to ask: the check question (at most
  // kCheckTokenBudget tokens) to the address the questions go to, its answer unread. 401 or 403 is
  // "health check: invalid API key", 404 "health check: not found (status 404)", 500 and above
  // "health check: server error (status N)"; any other status passes. "health check: <cause>" when
  // no answer came.
  Status probe(const Context& ctx, const std::string& model) const;
  // The owner's test of the service, asked as a console question is: connection_test_question
  // streamed (one attempt, no cache), within the client's own limits and in all within
  // kConnectionTestBoundFactor times its time-out ("timeout: the answer had not ended after <d>, the
  // bound of a connection test" past it), its answer read as a question's is.
  // ok() only when an answer came (is_no_answer: nothing visible, no tool call, no spent budget
  // is none); otherwise "connection test: <what it means>: <the error a question would get>",
  // which quotes the service's words: the key refused, payment or quota, an unknown model, a
  // refused stream, a web page, an error in a 200 answer, no answer at all. What it found is
  // recorded as a streamed question's outcome.
  Status test_connection(const Context& ctx, const std::string& model) const;

  const std::string& base_url() const { return base_url_; }
  // The address of the model requests: the base address joined with the wire's path.
  std::string endpoint() const;
  const ModelWire& wire() const { return wire_; }
  const net::HttpClient& http() const { return http_; }

 private:
  // The secrets gathered now, shown by their names.
  SecretMasker masker() const;
  // One non-streamed attempt: `body` sent, its answer read whatever its form.
  Result<CompletionResponse> ask_whole(const Context& ctx, const std::string& body, const SecretMasker& masker,
                                       const std::string& model) const;
  // One streamed attempt.
  Result<CompletionResponse> read_stream(const Context& ctx, const CompletionRequest& asked, const std::string& model,
                                         const StreamCallback& on_delta) const;
  // Records what an attempt found, unless its caller ended it or asked for no record (unrecorded).
  void note(const Context& ctx, const Status& outcome, AskForm form) const;

  const ModelWire wire_;
  const std::string base_url_;
  const SecretsSource secrets_;
  const std::shared_ptr<ModelFindings> findings_;
  const std::shared_ptr<PromptCache> cache_;
  Logger& log_;
  Clock& clock_;
  net::HttpClient http_;
};

// The request as a model service is shown it: every secret `masker` knows, wherever it stands in
// the system prompt, a message (its text, the arguments of its tool calls, its participant name),
// a tool's description or a stop text, replaced by its placeholder ("[secret:llm.api_key]").
CompletionRequest secrets_hidden(const CompletionRequest& request, const SecretMasker& masker);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// Logs one warning when a non-empty key would be sent to a non-loopback http:// address, where it
// travels in clear text. Neither the key nor any header is logged.
void warn_if_key_in_clear(Logger& log, std::string_view provider, std::string_view base_url,
                          std::string_view api_key);

}  // namespace zuvo::llm
