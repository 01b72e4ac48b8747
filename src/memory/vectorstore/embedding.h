// Embedding functions: a text in, a vector of 32-bit floats out, from an outside embedding service
// (a local Ollama server or any OpenAI-compatible embeddings endpoint), and the start-up detection
// that picks one from the memory settings.
//
// Every request has a time limit (EmbeddingOptions::request_timeout) besides the caller's Context.
// An embedding function is a copyable handle to shared state; it may be called from any number of
// threads at once. The Ollama function decides once, from the first vector it receives, whether the
// service's vectors are already of unit length; that decision is taken under a lock and never
// changes afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace zuvo::memory {

// The vector of one text, or an error.
using EmbeddingFunc = std::function<Result<std::vector<float>>(const Context& ctx, std::string_view text)>;

// The memory settings that choose the embedding service (the composition root fills them from the
// configuration), and the time limits of its requests.
struct EmbeddingOptions {
  std::string provider = "auto";  // "auto", "", "ollama", "openai", "none", "disabled"
  std::string model;              // empty: the service's default model
  std::string base_url;           // empty: the local Ollama address (the OpenAI form needs one)
  std::string api_key;            // the OpenAI form needs one; never logged
  Duration probe_timeout = std::chrono::seconds(5);        // GET <base>/api/tags
  Duration model_test_timeout = std::chrono::seconds(30);  // the test embedding at detection
  Duration request_timeout = std::chrono::seconds(60);     // every embedding request
};

// An embedding model reads a few thousand tokens at most: an Ollama server drops the rest, an
// OpenAI-compatible one refuses the whole text, and a long question would only make the request
// slow. Both functions embed a text by its start, no more characters than fit such a context in
// any language (Chinese takes about one token a character).
inline constexpr std::size_t kMaxEmbeddingInputRunes = 4096;

inline constexpr std::string_view kDefaultOllamaURL = "http://localhost:11434";
inline constexpr std::string_view kDefaultOllamaModel = "nomic-embed-text";
inline constexpr std::string_view kDefaultOpenAIEmbeddingModel = "text-embedding-3-small";

// What detection found: a function (empty when none) and its label, "ollama", "openai-compat" or
// "none".
struct DetectedEmbedding {
  EmbeddingFunc func;
  std::string label = "none";
};

// Picks the embedding service from `options.provider`, compared exactly ("Ollama" is unknown):
// "auto"/"" try Ollama, then the OpenAI-compatible form; "ollama" and "openai" try only theirs;
// "none"/"disabled" give none. Trying Ollama sends GET <base>/api/tags and a test POST
// <base>/api/embed; trying the OpenAI form sends nothing and needs a key and a base URL. Each
// outcome is logged as the memory logs read ("ollama embedding verified", "embedding explicitly
// disabled", ...). Blocks for at most the probe time limits; `ctx` may end it sooner.
DetectedEmbedding detect_embedding_func(const Context& ctx, const EmbeddingOptions& options, Logger& log);

// POST <api_base>/embeddings {"model","prompt"} and the answer's "embedding". Non-unit vectors are
// scaled to unit length when the first vector received was not of unit length (within 1e-6).
// Errors: the status line ("404 Not Found") for any status but 200, "decode embedding response:
// ..." and "embedding response holds no vector".
EmbeddingFunc ollama_embedding_func(std::string model, std::string api_base,
                                    Duration request_timeout = std::chrono::seconds(60));

// POST <base_url>/embeddings {"input","model"} with "Authorization: Bearer <key>"; the vector is
// data[0].embedding, taken as of unit length and never scaled. Errors as the Ollama function's.
EmbeddingFunc openai_embedding_func(std::string base_url, std::string api_key, std::string model,
                                    Duration request_timeout = std::chrono::seconds(60));

// `embed` shown each text with the secrets `secrets` gathers (at that call) by their names, as every
// request to a model service shows them, before the function cuts it; `embed` as it is when
// `secrets` is empty.
EmbeddingFunc with_secrets_named(EmbeddingFunc embed, SecretsSource secrets);

// True when the Euclidean length of `v` is within 1e-6 of 1.
bool is_unit_length(const std::vector<float>& v);
// Scales `v` to unit length; a zero vector stays as it is.
void normalize(std::vector<float>& v);

}  // namespace zuvo::memory
