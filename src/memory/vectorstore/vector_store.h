// VectorStore: vector memory. Two collections of the embedded vector database, "messages" (one
// document per recorded message) and "episodes" (one per episode summary), let recall find
// memories by meaning. Every add and every search makes one request to the embedding service.
//
// Message documents hold the message text cut to its first 2000 bytes (the cut may split a
// character) with metadata "chat_id", "role" and "created_at"; episode documents hold the summary,
// followed by two line breaks, "关键事实: " and the facts joined with "; " when there are facts,
// cut the same way, with metadata "category" and "created_at". "created_at" is the time of adding,
// RFC 3339 in local time to the second.
//
// A store built without an embedding function is disabled: it adds nothing, finds nothing and
// counts nothing, without errors. Thread-safe: the store has no lock of its own and its fields
// never change after construction; the collections guard themselves.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/logger.h"
#include "memory/vectorstore/embedding.h"
#include "memory/vectorstore/vector_db.h"

namespace zuvo::memory {

// Texts are cut to this many bytes before they are embedded and stored.
inline constexpr std::size_t kVectorTextLimit = 2000;

// Document counts of the two collections.
struct VectorStats {
  int messages = 0;
  int episodes = 0;
};

class VectorStore {
 public:
  // Use open.
  VectorStore(std::unique_ptr<VectorDB> db, std::shared_ptr<Collection> messages, std::shared_ptr<Collection> episodes,
              Logger& log, Clock& clock, SecretsSource secrets = {});
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Opens vector memory on `dir` (the data folder's "vectors"). Without an embedding function it
  // logs "vector store disabled (no embedding provider)" and gives a disabled store. Otherwise it
  // opens the database ("create persistent vector db: ..."), gets or creates "messages" ("create
  // messages collection: ...") and "episodes" ("create episodes collection: ..."), and logs "vector
  // store initialized" with the folder. The Env's parts must outlive the store. A message's text is
  // kept with the secrets `secrets` gathers shown by their names, named before it is cut.
  static Result<std::shared_ptr<VectorStore>> open(const std::filesystem::path& dir, EmbeddingFunc embed,
                                                   const Env& env, SecretsSource secrets = {});

  bool enabled() const { return db_ != nullptr; }

  // Adds (or replaces) the message document `id`; an empty text stores nothing. A failure is
  // logged ("vector add message failed") and returned.
  Status add_message(const Context& ctx, std::string_view id, std::string_view text, std::string_view chat_id,
                     std::string_view role);
  // Adds (or replaces) the episode document `id`; an empty summary stores nothing. A failure is
  // logged ("vector add episode failed") and returned.
  Status add_episode(const Context& ctx, std::string_view id, std::string_view summary,
                     const std::vector<std::string>& facts, std::string_view category);

  // The `count` messages most similar to `query` (fewer when fewer are kept), limited to `chat_id`
  // unless it is empty ("vector search messages: ...").
  Result<std::vector<VectorResult>> search_messages(const Context& ctx, std::string_view query, int count,
                                                    std::string_view chat_id);
  // The `count` episodes most similar to `query` ("vector search episodes: ...").
  Result<std::vector<VectorResult>> search_episodes(const Context& ctx, std::string_view query, int count);

  // Deletes the documents `ids` from both collections and, with a `chat_id`, every message document
  // of that chat. Each is tried; a document whose file could not be removed stays (a later delete
  // removes it) and the first such failure is returned ("remove vector documents: ...").
  Status delete_ids(const std::vector<std::string>& ids, std::string_view chat_id = {});
  // Whether either collection holds a document under one of the ids (false when disabled).
  bool holds_any(const std::vector<std::string>& ids) const;

  // 0 and 0 when disabled.
  VectorStats stats() const;

 private:
  const std::unique_ptr<VectorDB> db_;  // null when disabled
  const std::shared_ptr<Collection> messages_;
  const std::shared_ptr<Collection> episodes_;
  Logger& log_;
  Clock& clock_;
  const SecretsSource secrets_;
};


// The stored text of an episode: the summary, then "\n\n关键事实: " and the facts joined with "; "
// when there are facts, cut to kVectorTextLimit bytes.
std::string episode_document_text(std::string_view summary, const std::vector<std::string>& facts);

}  // namespace zuvo::memory
