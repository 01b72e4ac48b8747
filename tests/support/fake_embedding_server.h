// FakeEmbeddingServer: a fake embedding service on 127.0.0.1 speaking both wire formats that vector
// memory uses, the local Ollama server's and the OpenAI-compatible one's.
//
//   GET  /api/tags          {"models":[{"name":...}]}
//   POST /api/embed         {"model","input"} -> {"model","embeddings":[[...]]}
//   POST /api/embeddings    {"model","prompt"} -> {"embedding":[...]}
//   POST /v1/embeddings     {"input","model"} -> {"object":"list","data":[{"embedding":[...]}],...}
//
// Vectors are deterministic hashed bags of words (bag_of_words_embedding), so texts that share
// words are close and a text is closest to itself. The Ollama answers are scaled (3x by default),
// as real Ollama models give vectors that are not of unit length; the OpenAI answers are of unit
// length. Unknown models get Ollama's 404; with a required key, /v1 requests without
// "Authorization: Bearer <key>" get the real 401. A test may replace any route through server().
// Every setting may change while requests run. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.h"

namespace zuvo::testing {

// Each word (a run of ASCII letters and digits, lower-cased, or one non-ASCII character) adds 1 to
// the element its hash picks; the result has unit length. A text without words gives (1, 0, ...).
std::vector<float> bag_of_words_embedding(std::string_view text, std::size_t dim);

class FakeEmbeddingServer {
 public:
  FakeEmbeddingServer();

  // "http://127.0.0.1:PORT", the Ollama base address.
  std::string ollama_url() const { return server_.base_url(); }
  // "http://127.0.0.1:PORT/v1", the OpenAI-compatible base address.
  std::string openai_url() const { return server_.url("/v1"); }
  FakeServer& server() { return server_; }

  // Length of the vectors (64 at first).
  void set_dimension(std::size_t dim) { dim_ = dim; }
  // Factor applied to the Ollama vectors (3 at first; 1 gives unit-length vectors).
  void set_ollama_scale(float scale) { scale_ = scale; }
  // Models that Ollama knows ({"nomic-embed-text"} at first).
  void set_models(std::vector<std::string> models);
  // Status of GET /api/tags (200 at first).
  void set_tags_status(int status) { tags_status_ = status; }
  // Status of every embedding answer (200 at first); others carry an error body.
  void set_embed_status(int status) { embed_status_ = status; }
  // /v1 requests need this key; "" (the default) accepts any.
  void require_key(std::string key);

  // Texts embedded so far (by any route).
  std::size_t embed_count() const { return embed_count_; }

 private:
  net::Response tags();
  net::Response ollama_embed(net::Request& req, bool batch);
  net::Response openai_embed(net::Request& req);
  bool knows_model(const std::string& model) const;
  std::vector<float> vector_for(std::string_view text, float scale) const;

  FakeServer server_;
  std::atomic<std::size_t> dim_{64};
  std::atomic<float> scale_{3.0F};
  std::atomic<int> tags_status_{200};
  std::atomic<int> embed_status_{200};
  mutable std::atomic<std::size_t> embed_count_{0};
  mutable std::mutex mu_;
  std::vector<std::string> models_;  // guarded by mu_
  std::string key_;                  // guarded by mu_
};

}  // namespace zuvo::testing
