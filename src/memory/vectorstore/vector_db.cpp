/*
 * Stores texts with their vectors, one record file a document, and finds the closest ones by
 * scoring rows of in-memory arrays directly, without an approximate index. Opening the database
 * reads the collection folders, decodes their files on the scan pool and fills a collection from
 * each. A collection groups its rows into one block per vector length, and index_ maps an id to
 * its block and row. add_embedded and remove hold write_mu_ while they change the file, then take
 * rw_ for the short change in memory; readers share rw_. A loaded collection has no embedding
 * function until get_or_create_collection supplies one.
 */
#include "memory/vectorstore/vector_db.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/record_files.h"
#include "memory/vectorstore/scan_pool.h"

namespace zuvo::memory {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;
// The files hold what the owner said, as the memory database does.
constexpr mode_t kFileMode = 0600;

// The record files of one collection folder; `what` names one of them in errors and logs.
RecordFiles collection_files(fs::path folder, std::string what, const Env& env) {
  return RecordFiles({.dir = std::move(folder),
                      .what = std::move(what),
                      .suffix = std::string(kRecordSuffix),
                      .mode = kFileMode,
                      .dir_mode = kFolderMode},
                     env);
}
// Floats per chunk of a parallel scan (1 MiB of vectors, about 60 us of one core's reading).
constexpr std::size_t kFloatsPerChunk = std::size_t{1} << 18;
// Files read and decoded per chunk at load.
constexpr std::size_t kFilesPerLoadChunk = 64;

std::string bad_count(int count) { return fmt::format("number of results ({}) must be at least 1", count); }

struct VectorHit {
  float score;
  uint32_t row;
};

// Heap order with the worst kept hit on top.
struct WorseHitFirst {
  bool operator()(const VectorHit& a, const VectorHit& b) const { return a.score > b.score; }
};

// Keeps the best `k` hits seen; `heap` is a bounded min-heap.
inline void offer_hit(std::vector<VectorHit>& heap, std::size_t k, float score, uint32_t row) {
  // NaN compares false with everything, which would break both the heap order and the final sort,
  // so it counts as the lowest score. Such a row can still be returned when there are not k better
  // ones.
  if (std::isnan(score)) score = -std::numeric_limits<float>::infinity();
  if (heap.size() < k) {
    heap.push_back({score, row});
    std::push_heap(heap.begin(), heap.end(), WorseHitFirst{});
  } else if (score > heap.front().score) {
    // The front is the weakest kept hit, so k must be at least 1. With k = 2 and 0.9 and 0.4 kept,
    // 0.7 takes the place of 0.4, while another 0.4 is dropped: a tie does not displace.
    std::pop_heap(heap.begin(), heap.end(), WorseHitFirst{});
    heap.back() = {score, row};
    std::push_heap(heap.begin(), heap.end(), WorseHitFirst{});
  }
}

// Scores positions [begin, end) of a block: rows themselves when `rows` is null, else rows[i].
void score_range(const float* query, const float* vectors, std::size_t dim, const uint32_t* rows,
                 std::size_t begin, std::size_t end, std::size_t k, std::vector<VectorHit>& heap) {
  heap.reserve(std::min(k, end - begin));
  for (std::size_t i = begin; i < end; ++i) {
    const uint32_t row = rows != nullptr ? rows[i] : static_cast<uint32_t>(i);
    offer_hit(heap, k, dot_product(query, vectors + std::size_t{row} * dim, dim), row);
  }
}

// The best `k` of `n` scored positions, best first. A large scan is cut into chunks that the
// calling thread and the scan pool's helpers score at once, each into a heap of its own.
std::vector<VectorHit> top_hits(const float* query, const float* vectors, std::size_t dim, const uint32_t* rows,
                                std::size_t n, std::size_t k) {
  ScanPool& pool = scan_pool();
  const std::size_t max_chunks = 4 * (pool.helpers() + 1);
  // 1000 rows of 768 floats are 768000 floats, which gives 2 chunks of 500 rows; a scan below two
  // full chunks stays in one piece on the caller. The upper limit of four chunks a thread lets a
  // fast thread take over work from a slow one without creating a heap for every small piece.
  const std::size_t chunks = std::clamp<std::size_t>(n * dim / kFloatsPerChunk, 1, max_chunks);
  const std::size_t size = (n + chunks - 1) / chunks;
  std::vector<std::vector<VectorHit>> heaps(chunks);
  pool.run(chunks, [&](std::size_t c) {
    // size is rounded up, so the last chunks can be short or empty: 5 rows in 4 chunks give size 2
    // and the ranges 0-2, 2-4, 4-5 and 5-5. Clamping to n keeps begin from passing end.
    const std::size_t begin = std::min(n, c * size), end = std::min(n, begin + size);
    score_range(query, vectors, dim, rows, begin, end, k, heaps[c]);
  });
  std::vector<VectorHit>& best = heaps[0];
  // Each heap holds the best k of its own chunk, so the overall best k are all among them and no
  // row needs scoring again.
  for (std::size_t c = 1; c < chunks; ++c) {
    for (const VectorHit& h : heaps[c]) offer_hit(best, k, h.score, h.row);
  }
  // A heap is only partly ordered, so the kept hits still need sorting. Equal scores are put in
  // row order.
  std::sort(best.begin(), best.end(), [](const VectorHit& a, const VectorHit& b) {
    return a.score != b.score ? a.score > b.score : a.row < b.row;
  });
  // best is a reference into heaps, so a plain return would copy the vector.
  return std::move(best);
}

// Every pair in where must be present with an equal value; further keys in the metadata do not
// matter. An empty where matches every document.
bool metadata_matches(const DocumentMetadata& metadata, const DocumentMetadata& where) {
  for (const auto& [key, value] : where) {
    auto it = metadata.find(key);
    if (it == metadata.end() || it->second != value) return false;
  }
  return true;
}

// Reads the regular file `path` (not a link) of at most `cap` bytes into `buf`.
Status read_into(const fs::path& path, std::size_t cap, std::string& buf) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The later
  // checks use the open descriptor, so they concern the same file that is read, even if the path
  // is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(file_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failf(Errc::kCorrupt, "{}: not a regular file", path.string());
  }
  // The limit is checked before the buffer is sized, so an oversized file costs no memory.
  if (static_cast<std::size_t>(st.st_size) > cap) {
    ::close(fd);
    return failf(Errc::kCorrupt, "{}: file larger than {} bytes", path.string(), cap);
  }
  buf.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close, which may overwrite it. A read of 0 bytes here means the file
      // ended before the size fstat gave, and that is an error rather than a shorter record.
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      return failf(Errc::kIo, "read {}: {}", path.string(), err != 0 ? errno_text(err) : std::string("file shrank while read"));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok();
}

// The documents of one load chunk. Their vectors lie in one buffer per chunk, so that loading
// leaves no small freed vectors between the documents' lasting allocations.
struct LoadChunk {
  struct Entry {
    StoredDocument doc;  // without its vector
    // Where the vector starts in floats, as an index and not a pointer, because floats may move as
    // later documents are appended.
    std::size_t offset = 0;
    std::size_t dim = 0;
  };
  std::vector<float> floats;
  std::vector<Entry> docs;
  std::vector<std::pair<fs::path, Error>> failures;
};

// Reads and decodes `files` on the scan pool.
std::vector<LoadChunk> decode_files(const std::vector<fs::path>& files) {
  // Rounded up: 130 files make 3 chunks, the last with 2 files. No files make no chunks, and run
  // then returns at once.
  const std::size_t chunks = (files.size() + kFilesPerLoadChunk - 1) / kFilesPerLoadChunk;
  std::vector<LoadChunk> out(chunks);
  scan_pool().run(chunks, [&](std::size_t c) {
    // The buffers belong to the thread and keep their capacity from file to file, so most reads
    // need no new allocation. Each chunk writes only to its own element of out, which is why no
    // lock is needed.
    thread_local std::string file_bytes, record;
    LoadChunk& chunk = out[c];
    const std::size_t end = std::min(files.size(), (c + 1) * kFilesPerLoadChunk);
    for (std::size_t i = c * kFilesPerLoadChunk; i < end; ++i) {
      LoadChunk::Entry e;
      // Taken afresh from the current size for each file, so floats left behind by a failed decode
      // could not shift the vectors that follow.
      e.offset = chunk.floats.size();
      Status st = read_into(files[i], kMaxDocumentBytes, file_bytes);
      if (st) st = decode_document_into(file_bytes, e.doc, chunk.floats, record);
      if (!st) {
        chunk.failures.emplace_back(files[i], st.error());
        continue;
      }
      e.dim = chunk.floats.size() - e.offset;
      // The vector length is known only after the first good document. Assuming the rest are
      // alike, 64 files of 768 floats reserve 49152 floats at once; other lengths still work, at
      // the price of regrowth.
      if (chunk.docs.empty()) chunk.floats.reserve(e.dim * (end - i));
      chunk.docs.push_back(std::move(e));
    }
  });
  return out;
}

}  // namespace

float dot_product(const float* a, const float* b, std::size_t n) {
  // Sixteen independent partial sums: the compiler keeps them in vector registers without
  // reordering any one sum, so the loop vectorises at -O2 without fast-math.
  constexpr std::size_t kLanes = 16;
  float acc[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kLanes; ++j) acc[j] += a[i + j] * b[i + j];
  }
  float sum = 0;
  // Handles what is left after the full groups of sixteen: with n = 20 the loop above covers 0 to
  // 15 and this one 16 to 19.
  for (; i < n; ++i) sum += a[i] * b[i];
  for (std::size_t j = 0; j < kLanes; ++j) sum += acc[j];
  return sum;
}

// ---- Collection --------------------------------------------------------------------------------

Collection::Collection(std::string name, fs::path dir, const Env& env)
    : name_(std::move(name)), documents_(collection_files(std::move(dir), "document", env)) {}

// Returns a copy, so embed_mu_ is not held during the slow request to the embedding service.
EmbeddingFunc Collection::embedding_func() const {
  std::lock_guard lock(embed_mu_);
  return embed_;
}

// The first non-empty function stays for the life of the collection; later ones are ignored, and
// an empty one leaves the place open.
void Collection::adopt_embedding_func(EmbeddingFunc embed) {
  std::lock_guard lock(embed_mu_);
  if (!embed_) embed_ = std::move(embed);
}

// The arguments are checked before embedding, so an invalid document costs no request. No
// collection lock is held while the service answers.
Status Collection::add(const Context& ctx, std::string_view id, DocumentMetadata metadata, std::string_view text) {
  if (id.empty()) return fail("document id is empty", Errc::kInvalidArgument);
  if (text.empty()) return fail("document text is empty", Errc::kInvalidArgument);
  EmbeddingFunc embed = embedding_func();
  if (!embed) return fail("collection has no embedding function");
  auto vector = embed(ctx, text);
  if (!vector) return wrap("embed document", vector.error());
  return add_embedded(id, std::move(metadata), std::move(*vector), text);
}

// Adds or replaces the document with this id. The vector is stored as given, without scaling, and
// scores are plain dot products, so they equal cosine similarity only for vectors of unit length.
Status Collection::add_embedded(std::string_view id, DocumentMetadata metadata, std::vector<float> vector,
                                std::string_view text) {
  if (id.empty()) return fail("document id is empty", Errc::kInvalidArgument);
  if (text.empty()) return fail("document text is empty", Errc::kInvalidArgument);
  StoredDocument doc{std::string(id), std::move(metadata), std::move(vector), std::string(text)};
  std::lock_guard write(write_mu_);
  // The file is written before memory changes: if the write fails, searches still see the earlier
  // state. write_mu_ spans both steps, so two writers of one id leave file and memory in the same
  // order, while readers carry on during the disk work.
  if (auto st = documents_.write(document_record_name(id), encode_document(doc)); !st) return fail(st.error());
  std::unique_lock lock(rw_);
  put_locked(std::move(doc.id), std::move(doc.text), std::move(doc.metadata), doc.vector);
  return ok();
}

// Inserts or replaces one document in memory; the caller must hold rw_ exclusively. A replacement
// of the same vector length keeps its row. One of another length is erased first and appended to
// the block for its new length, which is created when there is none.
void Collection::put_locked(std::string id, std::string text, DocumentMetadata metadata,
                            std::span<const float> vector) {
  const std::size_t dim = vector.size();
  if (auto it = index_.find(id); it != index_.end()) {
    Block& old = blocks_[it->second.block];
    if (old.dim == dim) {  // same length: overwrite in place
      std::copy(vector.begin(), vector.end(), old.vectors.begin() + it->second.row * dim);
      old.docs[it->second.row] = Document{std::move(id), std::move(text), std::move(metadata)};
      return;
    }
    erase_locked(id);
  }
  auto block = std::find_if(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.dim == dim; });
  if (block == blocks_.end()) {
    blocks_.push_back(Block{dim, {}, {}});
    block = blocks_.end() - 1;
  }
  const Slot slot{static_cast<std::size_t>(block - blocks_.begin()), block->docs.size()};
  block->vectors.insert(block->vectors.end(), vector.begin(), vector.end());
  // The index copies id before the next statement moves it away. The slot was likewise computed
  // before docs grew, so its row is the one about to be filled.
  index_.insert_or_assign(id, slot);
  block->docs.push_back(Document{std::move(id), std::move(text), std::move(metadata)});
}

// Creates a block per vector length at its final size. It appends without looking for existing
// blocks, so it must run on an empty collection: put_locked expects at most one block for a
// length.
void Collection::reserve_locked(const std::map<std::size_t, std::size_t>& per_length) {
  std::size_t total = 0;
  for (const auto& [dim, n] : per_length) {
    blocks_.push_back(Block{dim, {}, {}});
    blocks_.back().vectors.reserve(dim * n);
    blocks_.back().docs.reserve(n);
    total += n;
  }
  index_.reserve(total);
}

// Removes a row in constant time with respect to the collection's size, at the cost of row order;
// an unknown id is ignored. The caller must hold rw_ exclusively. An emptied block stays in
// blocks_, since removing it would shift the block numbers stored in other slots.
void Collection::erase_locked(std::string_view id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  const Slot slot = it->second;
  index_.erase(it);
  Block& b = blocks_[slot.block];
  const std::size_t last = b.docs.size() - 1;
  if (slot.row != last) {  // the last row fills the hole, so the array stays dense
    std::copy_n(b.vectors.begin() + last * b.dim, b.dim, b.vectors.begin() + slot.row * b.dim);
    b.docs[slot.row] = std::move(b.docs[last]);
    // The moved document must be pointed at its new row. Erasing row 1 of rows 0 to 4 moves row 4
    // into row 1, sets that id's slot to 1 and cuts the block to 4 rows.
    index_.find(b.docs[slot.row].id)->second.row = slot.row;
  }
  b.docs.pop_back();
  b.vectors.resize(last * b.dim);
}

Result<std::vector<VectorResult>> Collection::query(const Context& ctx, std::string_view text, int count,
                                                    const DocumentMetadata& where) const {
  if (text.empty()) return fail("query text is empty", Errc::kInvalidArgument);
  if (count < 1) return fail(bad_count(count), Errc::kInvalidArgument);
  // Nothing to search: no request to the embedding service.
  if (this->count() == 0) return std::vector<VectorResult>{};
  EmbeddingFunc embed = embedding_func();
  if (!embed) return fail("collection has no embedding function");
  auto vector = embed(ctx, text);
  if (!vector) return wrap("embed query", vector.error());
  // The collection may have changed while the text was being embedded, so query_embedding takes
  // the lock and works out the limits anew.
  return query_embedding(std::move(*vector), count, where);
}

Result<std::vector<VectorResult>> Collection::query_embedding(std::vector<float> vector, int count,
                                                              const DocumentMetadata& where) const {
  if (!is_unit_length(vector)) normalize(vector);
  std::shared_lock lock(rw_);
  if (count < 1) return fail(bad_count(count), Errc::kInvalidArgument);
  // At most what the collection holds: a young collection gives what it has.
  const std::size_t k = std::min(static_cast<std::size_t>(count), index_.size());
  if (k == 0) return std::vector<VectorResult>{};
  const std::size_t dim = vector.size();

  // Which rows of each block the filter keeps (all of them without a filter).
  std::vector<std::vector<uint32_t>> kept(blocks_.size());
  // All blocks are checked before any is scored, so a length mismatch gives an error and never a
  // partial result. Only rows the filter keeps count: documents of another length are no obstacle
  // if where excludes them, nor is a block emptied by removals.
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const Block& block = blocks_[b];
    if (!where.empty()) {
      for (std::size_t row = 0; row < block.docs.size(); ++row) {
        if (metadata_matches(block.docs[row].metadata, where)) kept[b].push_back(static_cast<uint32_t>(row));
      }
    }
    const bool keeps_any = where.empty() ? !block.docs.empty() : !kept[b].empty();
    if (block.dim != dim && keeps_any) {
      const std::string& id = where.empty() ? block.docs.front().id : block.docs[kept[b].front()].id;
      return failf(Errc::kInvalidArgument, "vector dimension mismatch: the query has {} elements, document {} has {}",
                   dim, id, block.dim);
    }
  }

  std::vector<VectorResult> out;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const Block& block = blocks_[b];
    if (block.dim != dim || block.docs.empty()) continue;
    const uint32_t* rows = where.empty() ? nullptr : kept[b].data();
    const std::size_t n = where.empty() ? block.docs.size() : kept[b].size();
    if (n == 0) continue;
    // After the check above only the block of the query's length can have rows to score, so the
    // order from top_hits is already the order of the whole result. Texts and metadata are copied
    // out under the shared lock, and the results stay valid after later writes.
    for (const VectorHit& hit : top_hits(vector.data(), block.vectors.data(), dim, rows, n, k)) {
      const Document& doc = block.docs[hit.row];
      out.push_back(VectorResult{doc.id, doc.text, doc.metadata, hit.score});
    }
  }
  return out;
}

// The file goes first, as in add_embedded: if its removal fails, the document stays searchable and
// the error is returned.
Status Collection::remove(std::string_view id) {
  std::lock_guard write(write_mu_);
  if (auto st = documents_.remove(document_record_name(id)); !st) return fail(st.error());
  std::unique_lock lock(rw_);
  erase_locked(id);
  return ok();
}

// Gives ids block by block in row order, which is not insertion order once rows have been erased
// or replaced. An empty where gives every id.
std::vector<std::string> Collection::ids_where(const DocumentMetadata& where) const {
  std::shared_lock lock(rw_);
  std::vector<std::string> out;
  for (const Block& block : blocks_) {
    for (const Document& doc : block.docs) {
      if (metadata_matches(doc.metadata, where)) out.push_back(doc.id);
    }
  }
  return out;
}

bool Collection::contains(std::string_view id) const {
  std::shared_lock lock(rw_);
  return index_.find(id) != index_.end();
}

int Collection::count() const {
  std::shared_lock lock(rw_);
  return static_cast<int>(index_.size());
}

// ---- VectorDB ----------------------------------------------------------------------------------

Result<std::unique_ptr<VectorDB>> VectorDB::open(const fs::path& dir, const Env& env) {
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return failf(Errc::kInvalidArgument, "path is not a directory: {}", dir.string());
  } else if (auto st = env.fs.make_dirs(dir, kFolderMode); !st) {
    return fail(st.error());
  }
  std::unique_ptr<VectorDB> db(new VectorDB(dir, env));
  // Only real folders directly inside dir are loaded; links and loose files are passed over. A
  // collection that fails to load makes the whole open fail, unlike a single unreadable document,
  // which is logged and skipped.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (auto st = db->load_collection(it->path()); !st) return fail(st.error());
  }
  if (ec) return failf(errno_code(ec.value()), "read directory {}: {}", dir.string(), ec.message());
#if defined(__GLIBC__)
  // Loading freed as much memory as the vectors take (file bytes, per-chunk buffers); give it
  // back to the system instead of keeping it in the allocator's per-thread pools.
  ::malloc_trim(0);
#endif
  return db;
}

// Fills one collection from its folder. The name comes from the collection record and not from the
// folder's name, so the record must be found and decoded before the documents are read.
Status VectorDB::load_collection(const fs::path& folder) {
  std::error_code ec;
  std::optional<fs::path> record_file;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_temporary_file_name(name) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (name == kCollectionRecordFile) {
      record_file = it->path();
    } else {
      files.push_back(it->path());
    }
  }
  if (ec) return failf(errno_code(ec.value()), "read directory {}: {}", folder.string(), ec.message());
  if (!record_file) {
    if (files.empty()) return ok();  // an empty folder: nothing to load
    return failf(Errc::kCorrupt, "collection folder {} holds documents but no collection record", folder.string());
  }
  std::string bytes;
  if (auto st = read_into(*record_file, kMaxDocumentBytes, bytes); !st) return wrap("read collection record", st.error());
  auto record = decode_collection_record(bytes);
  if (!record) return wrap(fmt::format("read collection record {}", record_file->string()), record.error());

  auto collection = std::make_shared<Collection>(record->name, folder, env_);
  {
    // No other thread can reach this collection yet; the lock meets the rule of the _locked
    // methods. The pool's threads only fill their chunks, and this thread alone puts the documents
    // in.
    std::unique_lock lock(collection->rw_);
    std::vector<LoadChunk> chunks = decode_files(files);
    // Size the arrays once: no growth by doubling (and no slack) for a large collection.
    std::map<std::size_t, std::size_t> per_length;
    for (const LoadChunk& chunk : chunks) {
      for (const auto& e : chunk.docs) ++per_length[e.dim];
    }
    collection->reserve_locked(per_length);
    for (LoadChunk& chunk : chunks) {
      for (const auto& [path, error] : chunk.failures) {
        env_.log.warn("vector document unreadable, skipped", {{"file", path.string()}, {"error", error}});
      }
      for (LoadChunk::Entry& e : chunk.docs) {
        // If two files hold the same id, the later one replaces the earlier. The span points into
        // chunk.floats, which must therefore live until put_locked has copied the vector.
        collection->put_locked(std::move(e.doc.id), std::move(e.doc.text), std::move(e.doc.metadata),
                               std::span<const float>(chunk.floats.data() + e.offset, e.dim));
      }
      chunk = LoadChunk{};  // give the chunk's buffers back as we go
    }
  }
  std::lock_guard lock(mu_);
  // The collection becomes visible only once it is completely filled. If two folders carry the
  // same recorded name, the one loaded later takes the place.
  collections_.insert_or_assign(record->name, std::move(collection));
  return ok();
}

Result<std::shared_ptr<Collection>> VectorDB::get_or_create_collection(std::string_view name,
                                                                       const DocumentMetadata& metadata,
                                                                       EmbeddingFunc embed) {
  // Held from the lookup to the insertion, including the file write, so two callers asking for the
  // same new name get one collection.
  std::lock_guard lock(mu_);
  if (auto it = collections_.find(name); it != collections_.end()) {
    // An existing collection keeps its recorded metadata; the metadata argument is used only at
    // creation. This is also where a collection loaded from disk receives its embedding function.
    it->second->adopt_embedding_func(std::move(embed));
    return it->second;
  }
  const fs::path folder = dir_ / collection_folder_name(name);
  const CollectionRecord record{std::string(name), metadata};
  RecordFiles records = collection_files(folder, "collection record", env_);
  // The record is written before the collection can take documents, because load_collection
  // refuses a folder that has documents but no record. On failure nothing is added to
  // collections_, and a later call can try again.
  if (auto st = records.write(kCollectionRecordName, encode_collection_record(record)); !st) return fail(st.error());
  auto collection = std::make_shared<Collection>(std::string(name), folder, env_);
  collection->adopt_embedding_func(std::move(embed));
  collections_.emplace(std::string(name), collection);
  return collection;
}

}  // namespace zuvo::memory
