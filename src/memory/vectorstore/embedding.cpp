/*
 * Finds a usable embedding service and wraps it as a function from text to a float vector.
 * detect_embedding_func chooses by provider name; for Ollama it first probes the server and has
 * the model embed a test text, while the OpenAI-compatible form is accepted on its configuration
 * alone. Both resulting functions send their requests through post_for_vector and differ in
 * address, headers, request fields and where the vector sits in the answer. with_secrets_named can
 * be put around either one to mask the text before it is sent.
 */
#include "memory/vectorstore/embedding.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/secret_masker.h"
#include "base/unicode_text.h"
#include "net/http_client.h"
#include "net/url_join.h"
#include "net/http_message.h"

namespace zuvo::memory {

namespace {

// Answers of an embedding service are a few kilobytes; anything past this is refused.
constexpr std::size_t kMaxEmbeddingAnswer = 32 << 20;
// Both services get their text through this cut, so a long text is embedded by its beginning
// instead of being sent whole.
std::string embedding_input(std::string_view text) { return cut_runes(text, kMaxEmbeddingInputRunes); }

// The client is shared by the copies of one embedding function. Connecting gets at most 10 s and
// never more than the whole request: a 60 s request allows 10 s, a 3 s request allows 3 s.
std::shared_ptr<net::HttpClient> embedding_client(Duration request_timeout) {
  net::HttpOptions options;
  options.timeout = request_timeout;
  options.connect_timeout = std::min<Duration>(request_timeout, std::chrono::seconds(10));
  options.max_body = kMaxEmbeddingAnswer;
  return std::make_shared<net::HttpClient>(options);
}

// "404 Not Found", the status line a failed embedding call reports.
std::string status_line(int status) { return fmt::format("{} {}", status, net::status_text(status)); }

// POSTs `body` as JSON and reads the vector that `pick` finds in a 200 answer.
Result<std::vector<float>> post_for_vector(const Context& ctx, const net::HttpClient& http, std::string url,
                                           net::Headers headers, std::string body,
                                           const Json* (*pick)(const Json& answer)) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  auto resp = http.send(ctx, req);
  if (!resp) return fail(resp.error());
  // The error carries the status line alone; the body of the answer is not passed on.
  if (resp->status != 200) return fail(status_line(resp->status));
  // Checked before parsing, so an oversized answer is reported as such and not as broken JSON.
  if (resp->body_truncated) return fail("decode embedding response: answer too large");
  auto answer = json_parse(resp->body);
  if (!answer) return wrap("decode embedding response", answer.error());
  // The pointer leads into `answer`, which therefore has to live until the elements are copied. A
  // missing field, a wrong type and an empty array all give the same error below.
  const Json* array = pick(*answer);
  if (array == nullptr || !array->is_array() || array->empty()) return fail("embedding response holds no vector");
  std::vector<float> out;
  out.reserve(array->size());
  for (const Json& x : *array) {
    // One bad element rejects the whole vector; skipping it would shift the later elements and
    // change the length.
    if (!x.is_number()) return fail("decode embedding response: vector element is not a number");
    out.push_back(x.get<float>());
  }
  return out;
}

const Json* pick_ollama_vector(const Json& answer) { return json_find(answer, "embedding"); }

// One text is sent per request, so the vector is taken from the first entry of "data". Null stands
// for any unexpected shape, and post_for_vector turns it into an error.
const Json* pick_openai_vector(const Json& answer) {
  const Json* data = json_find(answer, "data");
  if (data == nullptr || !data->is_array() || data->empty()) return nullptr;
  return json_find(data->front(), "embedding");
}

// True when the answer of the test POST /api/embed is {"embeddings": [[number, ...], ...]} with a
// non-empty first vector.
bool holds_test_vector(const net::HttpResponse& answer) {
  if (answer.body_truncated) return false;
  auto parsed = json_parse(answer.body);
  if (!parsed) return false;
  const Json* vectors = json_find(*parsed, "embeddings");
  if (vectors == nullptr || !vectors->is_array() || vectors->empty()) return false;
  const Json& first = vectors->front();
  if (!first.is_array() || first.empty()) return false;
  // Checks each element, so an array of texts or nulls does not pass as a vector.
  for (const Json& x : first) {
    if (!x.is_number()) return false;
  }
  return true;
}

// Trying the local Ollama server: a reachable server that embeds a test text with the model.
std::optional<EmbeddingFunc> try_ollama(const Context& ctx, const EmbeddingOptions& options, Logger& log) {
  const std::string base = options.base_url.empty() ? std::string(kDefaultOllamaURL) : options.base_url;
  net::HttpClient http;

  net::HttpRequest tags;
  tags.url = net::join_url(base, "/api/tags");
  net::HttpOptions probe;
  // Kept apart from the model test's time-out, so an absent server is given up on by the probe's
  // own limit while the model test may be allowed longer.
  probe.timeout = options.probe_timeout;
  probe.connect_timeout = options.probe_timeout;
  probe.max_body = 1;  // the answer's body is not read
  auto listed = http.send(ctx, tags, probe);
  if (!listed) {
    log.debug("ollama not reachable", {{"url", net::redact_url(tags.url)}, {"error", listed.error()}});
    return std::nullopt;
  }
  if (listed->status != 200) {
    log.debug("ollama returned non-200", {{"status", listed->status}});
    return std::nullopt;
  }

  const std::string model = options.model.empty() ? std::string(kDefaultOllamaModel) : options.model;
  net::HttpRequest test;
  test.method = "POST";
  // The test uses /api/embed, whose answer holds a list of vectors under "embeddings". The
  // function returned at the end calls /api/embeddings, which answers with one vector under
  // "embedding", hence the separate check of the answer.
  test.url = net::join_url(base, "/api/embed");
  test.headers.set("Content-Type", "application/json");
  test.body = json_dump(Json{{"model", model}, {"input", "test"}});
  net::HttpOptions test_options;
  test_options.timeout = options.model_test_timeout;
  test_options.max_body = kMaxEmbeddingAnswer;
  auto tested = http.send(ctx, test, test_options);
  if (!tested) {
    log.warn("ollama embedding model test failed", {{"model", model}, {"error", tested.error()}});
    return std::nullopt;
  }
  if (tested->status != 200) {
    log.warn("ollama embedding model not available",
             {{"model", model}, {"status", tested->status}, {"hint", fmt::format("run: ollama pull {}", model)}});
    return std::nullopt;
  }
  // A server that answers every request (a model server without embeddings) must not switch vectors
  // on: only an answer that carries a vector counts.
  if (!holds_test_vector(*tested)) {
    log.warn("ollama embedding test gave no vector", {{"model", model}, {"url", net::redact_url(test.url)}});
    return std::nullopt;
  }

  // ollama_embedding_func appends "/embeddings" to this base, so the "/api" part has to be
  // included here.
  const std::string api_base = net::join_url(base, "/api");
  log.info("ollama embedding verified",
           {{"url", net::redact_url(base)}, {"model", model}, {"api_base", net::redact_url(api_base)}});
  return ollama_embedding_func(model, api_base, options.request_timeout);
}

// The OpenAI-compatible form needs a key and an address; nothing is sent while trying.
std::optional<EmbeddingFunc> try_openai(const EmbeddingOptions& options, Logger& log) {
  // With either one missing, the result is nullopt and no default address is assumed. A wrong key
  // or address shows up only at the first embedding call.
  if (options.api_key.empty() || options.base_url.empty()) return std::nullopt;
  const std::string model = options.model.empty() ? std::string(kDefaultOpenAIEmbeddingModel) : options.model;
  log.info("using OpenAI-compatible embedding", {{"url", net::redact_url(options.base_url)}, {"model", model}});
  return openai_embedding_func(options.base_url, options.api_key, model, options.request_timeout);
}

}  // namespace

EmbeddingFunc with_secrets_named(EmbeddingFunc embed, SecretsSource secrets) {
  // Without an embedding function or a source of secrets there is nothing to wrap, and an empty
  // function stays empty, so callers can still test for it.
  if (!embed || !secrets) return embed;
  return [embed = std::move(embed), secrets = std::move(secrets)](const Context& ctx, std::string_view text) {
    // The secrets are fetched anew on each call, so a secret added later is masked too, without
    // wrapping the function again.
    const SecretMasker masker(secrets(), SecretView::kNames);
    return embed(ctx, masker.masked(text));
  };
}

// Sums in double so that rounding over many elements stays well below the tolerance. {0.6, 0.8}
// passes, {3, 4} with length 5 does not, and an empty vector has length 0 and fails.
bool is_unit_length(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::abs(std::sqrt(sum) - 1.0) <= 1e-6;
}

void normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const double norm = std::sqrt(sum);
  // A zero vector has no direction, and dividing by zero or infinity would spoil the elements, so
  // such vectors stay unchanged. Otherwise {3, 4} becomes {0.6, 0.8}.
  if (norm == 0 || !std::isfinite(norm)) return;
  for (float& x : v) x = static_cast<float>(x / norm);
}

// The first vector received decides whether this function scales its results. If it already has
// unit length, later vectors are returned as they come; if not, each one is normalized. A failed
// request decides nothing and leaves the choice to the next success.
EmbeddingFunc ollama_embedding_func(std::string model, std::string api_base, Duration request_timeout) {
  // The unit-length decision, shared by every copy of the function.
  struct State {
    std::mutex mu;
    std::optional<bool> scale;  // GUARDED_BY(mu); set once, by the first vector received
  };
  auto state = std::make_shared<State>();
  auto http = embedding_client(request_timeout);
  const std::string url = net::join_url(api_base, "/embeddings");
  return [state, http, url, model = std::move(model)](const Context& ctx,
                                                      std::string_view text) -> Result<std::vector<float>> {
    auto vec = post_for_vector(ctx, *http, url, {}, json_dump(Json{{"model", model}, {"prompt", embedding_input(text)}}),
                               pick_ollama_vector);
    if (!vec) return vec;
    bool scale = false;
    {
      // The lock covers only the decision. Requests and scaling run outside it, so parallel calls
      // do not wait for each other's network time; when several first answers arrive together, the
      // first to take the lock decides.
      std::lock_guard lock(state->mu);
      if (!state->scale) state->scale = !is_unit_length(*vec);
      scale = *state->scale;
    }
    if (scale) normalize(*vec);
    return vec;
  };
}

// Vectors are returned as the service sends them, without the length check of the Ollama form. The
// key is held inside the function and sent as a bearer token with each request.
EmbeddingFunc openai_embedding_func(std::string base_url, std::string api_key, std::string model,
                                    Duration request_timeout) {
  auto http = embedding_client(request_timeout);
  const std::string url = net::join_url(base_url, "/embeddings");
  return [http, url, key = std::move(api_key), model = std::move(model)](
             const Context& ctx, std::string_view text) -> Result<std::vector<float>> {
    net::Headers headers;
    headers.set("Authorization", "Bearer " + key);
    return post_for_vector(ctx, *http, url, std::move(headers), json_dump(Json{{"input", embedding_input(text)}, {"model", model}}),
                           pick_openai_vector);
  };
}

// An empty result means that vectors are off, which is not treated as an error. In automatic mode
// Ollama goes first, at base_url when one is set, so a server there that passes the Ollama test
// wins even if a key is configured.
DetectedEmbedding detect_embedding_func(const Context& ctx, const EmbeddingOptions& options, Logger& log) {
  const std::string& provider = options.provider;
  if (provider == "auto" || provider.empty()) {
    if (auto f = try_ollama(ctx, options, log)) return {std::move(*f), "ollama"};
    if (auto f = try_openai(options, log)) return {std::move(*f), "openai-compat"};
    log.info("no embedding provider detected, vector search will be disabled");
    return {};
  }
  // A provider named outright never falls back to the other one; a failed try turns embedding off
  // with a warning.
  if (provider == "ollama") {
    if (auto f = try_ollama(ctx, options, log)) return {std::move(*f), "ollama"};
    log.warn("ollama specified but not reachable, embedding disabled");
    return {};
  }
  if (provider == "openai") {
    if (auto f = try_openai(options, log)) return {std::move(*f), "openai-compat"};
    log.warn("openai embedding specified but config incomplete, embedding disabled");
    return {};
  }
  if (provider == "none" || provider == "disabled") {
    log.info("embedding explicitly disabled");
    return {};
  }
  // A misspelt name ends here: embedding stays off, and the warning shows the name that was given.
  log.warn("unknown embedding provider", {{"provider", provider}});
  return {};
}

}  // namespace zuvo::memory
