// VectorDB: the embedded vector database behind vector memory. Collections of documents (an id, a
// text, a small metadata map and an embedding vector) live in memory and persist as one gzip file
// per document in a folder (format in document_file.h); a query scores every document of a
// collection exactly (cosine similarity) and keeps the best in a bounded heap.
//
// In memory, the vectors of a collection lie in one contiguous array per vector length (normally
// just one), row-aligned with their documents; a replaced document is overwritten in place and a
// deleted one is filled by the last row, so the array stays dense. Large collections are scored on
// several threads at once.
//
// Each collection's files are written and removed through RecordFiles (atomic replacement); loading
// reads them itself, on several threads.
//
// Thread-safety: every method may be called from any thread. Each collection has a reader-writer
// lock: queries and counts share it, and an add or delete holds it exclusively only to change the
// in-memory rows. The embedding call and the file write happen outside it; file writes and
// removals of one collection are serialised (with their memory update) by a second lock, so the
// files always match memory.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/record_files.h"
#include "memory/vectorstore/document_file.h"
#include "memory/vectorstore/embedding.h"

namespace zuvo::memory {

// One query hit.
struct VectorResult {
  std::string id;
  std::string content;  // the stored document text
  DocumentMetadata metadata;
  float similarity = 0;  // cosine similarity of query and document; higher is closer
};

class Collection {
 public:
  // Use VectorDB::get_or_create_collection.
  Collection(std::string name, std::filesystem::path dir, const Env& env);
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  const std::string& name() const { return name_; }

  // Embeds `text` and stores the document under `id`, replacing a document with that id: the file
  // first, then memory. Errors: "document id is empty", "document text is empty", "embed document:
  // <cause>", "write document: <cause>", and "collection has no embedding function".
  Status add(const Context& ctx, std::string_view id, DocumentMetadata metadata, std::string_view text);
  // add() with the vector already computed (kept as given).
  Status add_embedded(std::string_view id, DocumentMetadata metadata, std::vector<float> vector,
                      std::string_view text);

  // The documents most similar to `text`, best first: at most `count`, of those whose metadata has
  // every key of `where` with exactly its value (nothing kept: an empty list). Errors: "query text
  // is empty", "embed query: <cause>", a count below 1, and a kept document whose vector has another
  // length than the query's. An empty collection gives an empty list without embedding the text.
  Result<std::vector<VectorResult>> query(const Context& ctx, std::string_view text, int count,
                                          const DocumentMetadata& where = {}) const;
  // query() with the query vector given; it is scaled to unit length unless it already is.
  Result<std::vector<VectorResult>> query_embedding(std::vector<float> vector, int count,
                                                    const DocumentMetadata& where = {}) const;

  // Deletes the document and its file; an unknown id or a missing file is no error. A file that
  // could not be removed keeps its document (a later remove tries again).
  Status remove(std::string_view id);
  // The ids of the documents whose metadata has every key of `where` with exactly its value.
  std::vector<std::string> ids_where(const DocumentMetadata& where) const;
  bool contains(std::string_view id) const;
  int count() const;

 private:
  friend class VectorDB;

  struct Document {
    std::string id;
    std::string text;
    DocumentMetadata metadata;
  };
  // The documents whose vectors have `dim` elements; vectors[row * dim ...] belongs to docs[row].
  struct Block {
    std::size_t dim = 0;
    std::vector<float> vectors;
    std::vector<Document> docs;
  };
  struct Slot {
    std::size_t block = 0;
    std::size_t row = 0;
  };
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  EmbeddingFunc embedding_func() const;
  // Gives the collection `embed` when it has none.
  void adopt_embedding_func(EmbeddingFunc embed);
  // REQUIRES: rw_ held exclusively, for the next three.
  // Sizes an empty collection for the given number of documents per vector length.
  void reserve_locked(const std::map<std::size_t, std::size_t>& per_length);
  void put_locked(std::string id, std::string text, DocumentMetadata metadata, std::span<const float> vector);
  void erase_locked(std::string_view id);

  const std::string name_;
  RecordFiles documents_;  // the folder's document files; writes and removals under write_mu_

  mutable std::mutex embed_mu_;
  EmbeddingFunc embed_;  // GUARDED_BY(embed_mu_)

  std::mutex write_mu_;  // serialises file writes and removals, each with its memory update

  mutable std::shared_mutex rw_;
  std::vector<Block> blocks_;                                                // GUARDED_BY(rw_)
  std::unordered_map<std::string, Slot, IdHash, std::equal_to<>> index_;  // GUARDED_BY(rw_)
};

class VectorDB {
 public:
  // Opens the database on `dir`, creating the folder (mode 0700) when missing, and loads every
  // collection with all its documents. Fails when `dir` is not a folder, when a collection folder
  // holds documents but no collection record, or when a collection record cannot be read. A
  // document file that cannot be read is logged ("vector document unreadable, skipped") and left
  // alone; files still being written (temporary names) are skipped.
  static Result<std::unique_ptr<VectorDB>> open(const std::filesystem::path& dir, const Env& env);

  // The collection `name`, given `embed` when it has no embedding function yet; created (its
  // folder and record written) when missing.
  Result<std::shared_ptr<Collection>> get_or_create_collection(std::string_view name,
                                                               const DocumentMetadata& metadata, EmbeddingFunc embed);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  VectorDB(std::filesystem::path dir, const Env& env) : dir_(std::move(dir)), env_(env) {}
  Status load_collection(const std::filesystem::path& folder);

  const std::filesystem::path dir_;
  const Env env_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Collection>, std::less<>> collections_;  // GUARDED_BY(mu_)
};

// The dot product of two vectors of `n` floats, written so that the compiler vectorises it.
float dot_product(const float* a, const float* b, std::size_t n);

}  // namespace zuvo::memory
