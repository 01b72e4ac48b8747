/*
 * Serves embeddings computed from the words of a text, so tests get repeatable similarity without
 * a model. Both Ollama routes share ollama_embed and the OpenAI-style route has openai_embed; each
 * reads its inputs, calls vector_for for every text and wraps the vectors in its own JSON. Numeric
 * settings are atomics, while the model list and the key are guarded by mu_, because tests may
 * change them while requests are being handled.
 */
#include "support/fake_embedding_server.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/json.h"

namespace zuvo::testing {

namespace {

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  // Reading bytes as unsigned keeps the hash of non-ASCII text the same whether plain char is
  // signed or not.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

bool is_word_byte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits text so that scripts written without spaces still yield several words. "Größe 5" gives
// "gr", "ö", "ß", "e" and "5": ASCII runs are lower-cased, and each non-ASCII character ends the
// run before it.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // collected.
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_word_byte(c)) {
      word.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      ++i;
    } else if (c >= 0x80) {  // one non-ASCII character is one word
      flush();
      // Takes the lead byte and then the UTF-8 continuation bytes (binary 10xxxxxx) behind it; the
      // size check stops at a character cut off by the end of the text.
      std::size_t len = 1;
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
      out.emplace_back(text.substr(i, len));
      i += len;
    } else {
      flush();
      ++i;
    }
  }
  flush();
  return out;
}

Json vector_json(const std::vector<float>& v) {
  Json a = Json::array();
  for (float x : v) a.push_back(x);
  return a;
}

// "input": one text or a list of texts.
std::vector<std::string> inputs_of(const Json& body) {
  std::vector<std::string> inputs;
  // A single string becomes a list of one, so callers loop over both forms alike.
  if (const Json* input = json_find(body, "input"); input != nullptr && input->is_string()) {
    inputs.push_back(input->get<std::string>());
  } else {
    json_read(body, "input", inputs);
  }
  return inputs;
}

}  // namespace

std::vector<float> bag_of_words_embedding(std::string_view text, std::size_t dim) {
  // A dimension of 0 is raised to 1, which keeps the modulo and the v[0] access below valid.
  std::vector<float> v(std::max<std::size_t>(dim, 1), 0.0F);
  const auto words = words_of(text);
  // Without words the sum of squares would be 0 and the division by the norm would give NaN, so
  // this case returns a fixed unit vector.
  if (words.empty()) {
    v[0] = 1;
    return v;
  }
  // Repeated words add up, and different words may share an element. "a a b" with two separate
  // elements gives 2 and 1, a norm of sqrt(5), and finally about 0.894 and 0.447.
  for (const auto& w : words) v[fnv1a(w) % v.size()] += 1;
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const double norm = std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

FakeEmbeddingServer::FakeEmbeddingServer() : models_{"nomic-embed-text"} {
  server_.on("GET", "/api/tags", [this](net::Request&) { return tags(); });
  server_.on("POST", "/api/embed", [this](net::Request& req) { return ollama_embed(req, true); });
  server_.on("POST", "/api/embeddings", [this](net::Request& req) { return ollama_embed(req, false); });
  server_.on("POST", "/v1/embeddings", [this](net::Request& req) { return openai_embed(req); });
}

net::Response FakeEmbeddingServer::tags() {
  const int status = tags_status_;
  if (status != 200) return net::Response::error(status, "fake embedding server: tags unavailable");
  Json models = Json::array();
  std::lock_guard lock(mu_);
  for (const auto& m : models_) models.push_back(Json{{"name", m + ":latest"}, {"model", m + ":latest"}});
  return net::Response::json(Json{{"models", models}});
}

// Names belong here without ":latest": tags() appends that suffix, and knows_model strips it from
// a request before searching the list.
void FakeEmbeddingServer::set_models(std::vector<std::string> models) {
  std::lock_guard lock(mu_);
  models_ = std::move(models);
}

void FakeEmbeddingServer::require_key(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

bool FakeEmbeddingServer::knows_model(const std::string& model) const {
  std::lock_guard lock(mu_);
  const std::string bare = model.ends_with(":latest") ? model.substr(0, model.size() - 7) : model;
  return std::find(models_.begin(), models_.end(), bare) != models_.end();
}

// Every embedding route passes through here once per text, so embed_count_ counts texts and not
// requests: a batch of three adds 3. Scaling changes the length of a vector but not its direction,
// so cosine similarity stays the same for a positive scale.
std::vector<float> FakeEmbeddingServer::vector_for(std::string_view text, float scale) const {
  ++embed_count_;
  auto v = bag_of_words_embedding(text, dim_);
  for (float& x : v) x *= scale;
  return v;
}

net::Response FakeEmbeddingServer::ollama_embed(net::Request& req, bool batch) {
  auto body = json_parse(req.body);
  if (!body || !body->is_object()) return net::Response::json(Json{{"error", "invalid request body"}}, 400);
  std::string model;
  json_read(*body, "model", model);
  // The model is checked before the forced status, so an unknown model gets 404 even while
  // set_embed_status asks for another failure.
  if (!knows_model(model)) {
    return net::Response::json(
        Json{{"error", fmt::format("model \"{}\" not found, try pulling it first", model)}}, 404);
  }
  if (const int status = embed_status_; status != 200) {
    return net::Response::json(Json{{"error", "fake embedding server: failure"}}, status);
  }
  // The single form reads "prompt" and answers with one bare vector; the batch form reads "input"
  // and answers with a list in input order, even for one text.
  if (!batch) {
    std::string prompt;
    json_read(*body, "prompt", prompt);
    return net::Response::json(Json{{"embedding", vector_json(vector_for(prompt, scale_))}});
  }
  const std::vector<std::string> inputs = inputs_of(*body);
  Json embeddings = Json::array();
  for (const auto& text : inputs) embeddings.push_back(vector_json(vector_for(text, scale_)));
  return net::Response::json(Json{{"model", model}, {"embeddings", embeddings}});
}

net::Response FakeEmbeddingServer::openai_embed(net::Request& req) {
  // The key is copied so that mu_ is released before the answer is built.
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = key_;
  }
  if (!key.empty() && req.headers.value("Authorization") != "Bearer " + key) {
    return net::Response::json(Json{{"error",
                                     {{"message", "Incorrect API key provided"},
                                      {"type", "invalid_request_error"},
                                      {"param", nullptr},
                                      {"code", "invalid_api_key"}}}},
                               401);
  }
  // A forced failure comes after the key check but before the body is parsed, so a wrong key still
  // gets 401 while a malformed body gets the forced status.
  if (const int status = embed_status_; status != 200) {
    return net::Response::json(Json{{"error", {{"message", "fake embedding server: failure"}, {"type", "server_error"}}}},
                               status);
  }
  auto body = json_parse(req.body);
  if (!body || !body->is_object()) {
    return net::Response::json(Json{{"error", {{"message", "invalid body"}, {"type", "invalid_request_error"}}}}, 400);
  }
  // The model name is only echoed back; unlike the Ollama routes, this one accepts names outside
  // models_.
  std::string model;
  json_read(*body, "model", model);
  const std::vector<std::string> inputs = inputs_of(*body);
  Json data = Json::array();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    data.push_back(Json{{"object", "embedding"}, {"index", i}, {"embedding", vector_json(vector_for(inputs[i], 1))}});
  }
  // Usage counts one token per input text, whatever its length, so two texts report 2.
  return net::Response::json(Json{{"object", "list"},
                                  {"data", data},
                                  {"model", model},
                                  {"usage", {{"prompt_tokens", inputs.size()}, {"total_tokens", inputs.size()}}}});
}

}  // namespace zuvo::testing
