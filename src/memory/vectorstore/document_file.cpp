/*
 * Turns stored documents and collection records into gzip-compressed bytes and back, and derives
 * file names from SHA-256 digests. Encoding appends length-prefixed fields to a raw string and
 * hands it to gzip_compress; decoding inflates first, then walks the raw bytes with RecordReader
 * in the same field order. A change to the field order or widths therefore has to be made on both
 * sides, and existing files stop decoding. The zlib streams are kept per thread, so calls on
 * different threads share no state, and each use starts with a reset.
 */
#include "memory/vectorstore/document_file.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace zuvo::memory {

namespace {

constexpr std::string_view kDocumentMagic = "ZVDOC\x01";
constexpr std::string_view kCollectionMagic = "ZVCOL\x01";

// Swapping on big-endian machines keeps files portable: 258 is written as the bytes 02 01 00 00
// everywhere.
void put_u32(std::string& out, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// The length goes first, so a text may hold zero bytes or be empty; "abc" takes 7 bytes.
void put_text(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// The map iterates in key order, so equal metadata gives the same bytes whatever the order of
// insertion.
void put_metadata(std::string& out, const DocumentMetadata& m) {
  put_u32(out, static_cast<uint32_t>(m.size()));
  for (const auto& [k, v] : m) {
    put_text(out, k);
    put_text(out, v);
  }
}

// Reads the record fields in order; every read checks the bytes left.
class RecordReader {
 public:
  explicit RecordReader(std::string_view data) : data_(data) {}

  // The tag is consumed only on a match, and telling documents from collection records rests on
  // it, since the fields that follow carry no type marks.
  Status magic(std::string_view tag) {
    if (data_.substr(0, tag.size()) != tag) return fail("unknown record type", Errc::kCorrupt);
    data_.remove_prefix(tag.size());
    return ok();
  }
  Result<uint32_t> u32() {
    if (data_.size() < 4) return fail("record cut short", Errc::kCorrupt);
    uint32_t v;
    std::memcpy(&v, data_.data(), 4);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    data_.remove_prefix(4);
    return v;
  }
  Result<std::string> text() {
    auto n = u32();
    if (!n) return fail(n.error());
    // Comparing with the bytes left before building the string keeps a damaged length from causing
    // a huge allocation.
    if (*n > data_.size()) return fail("record cut short", Errc::kCorrupt);
    std::string s(data_.substr(0, *n));
    data_.remove_prefix(*n);
    return s;
  }
  Result<DocumentMetadata> metadata() {
    auto n = u32();
    if (!n) return fail(n.error());
    DocumentMetadata m;
    // The count needs no check of its own: an entry takes at least 8 bytes (two lengths), so a
    // count that is too high soon ends in "record cut short".
    for (uint32_t i = 0; i < *n; ++i) {
      auto k = text();
      if (!k) return fail(k.error());
      auto v = text();
      if (!v) return fail(v.error());
      m.insert_or_assign(std::move(*k), std::move(*v));
    }
    return m;
  }
  // Appends the vector's elements to `out`.
  Status floats_into(std::vector<float>& out) {
    auto n = u32();
    if (!n) return fail(n.error());
    // Dividing the bytes left avoids multiplying an unchecked count. With 10 bytes left the limit
    // is 2, so a count of 3 fails before `out` grows.
    if (*n > data_.size() / 4) return fail("record cut short", Errc::kCorrupt);
    const std::size_t at = out.size();
    out.resize(at + *n);
    // Copied rather than read through a float pointer, because the vector follows texts of any
    // length and may start at an unaligned address.
    std::memcpy(out.data() + at, data_.data(), std::size_t{*n} * 4);
    if constexpr (std::endian::native == std::endian::big) {
      for (std::size_t i = at; i < out.size(); ++i) {
        out[i] = std::bit_cast<float>(std::byteswap(std::bit_cast<uint32_t>(out[i])));
      }
    }
    data_.remove_prefix(std::size_t{*n} * 4);
    return ok();
  }
  // Called after the last field, so a record with surplus bytes is refused instead of being
  // accepted in part.
  Status end() const { return data_.empty() ? ok() : fail("trailing bytes after record", Errc::kCorrupt); }

 private:
  // The part not yet read. It is a view, so the decompressed buffer must outlive the reader and
  // stay unchanged meanwhile.
  std::string_view data_;
};

// zlib's stream state is a few hundred kilobytes: each thread keeps one of each kind and resets it
// per file instead of allocating it per file.
struct ZlibStream {
  // Zeroed because zlib reads the allocator fields during init; null there selects its default
  // allocator.
  z_stream zs{};
  bool deflating;
  explicit ZlibStream(bool deflate) : deflating(deflate) {
    // windowBits 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflating) {
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    } else {
      inflateInit2(&zs, 15 + 16);
    }
  }
  ~ZlibStream() { deflating ? deflateEnd(&zs) : inflateEnd(&zs); }
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
};

// The returned stream belongs to the calling thread and still holds the state of its last use, so
// callers reset it first.
z_stream& thread_deflater() {
  thread_local ZlibStream stream(true);
  return stream.zs;
}

z_stream& thread_inflater() {
  thread_local ZlibStream stream(false);
  return stream.zs;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  // Two digits per byte with a leading zero: byte 10 becomes "0a", which keeps the result at 64
  // characters for a 32-byte digest.
  for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
  return out;
}

std::string collection_folder_name(std::string_view name) { return sha256_hex(name).substr(0, 8); }

std::string document_record_name(std::string_view id) { return sha256_hex(id); }

std::string document_file_name(std::string_view id) { return document_record_name(id) + std::string(kRecordSuffix); }

bool is_temporary_file_name(std::string_view name) {
  return name.starts_with('.') || name.find(".tmp-") != std::string_view::npos;
}

std::string encode_document(const StoredDocument& doc) {
  std::string raw;
  // The 64 spare bytes cover the 6-byte tag and four 4-byte counts, 22 in all, and leave 42 for
  // metadata; larger metadata just makes the string grow.
  raw.reserve(64 + doc.id.size() + doc.text.size() + doc.vector.size() * 4);
  raw.append(kDocumentMagic);
  put_text(raw, doc.id);
  put_metadata(raw, doc.metadata);
  put_u32(raw, static_cast<uint32_t>(doc.vector.size()));
  for (float f : doc.vector) put_u32(raw, std::bit_cast<uint32_t>(f));
  put_text(raw, doc.text);
  return gzip_compress(raw);
}

Result<StoredDocument> decode_document(std::string_view file_bytes) {
  StoredDocument doc;
  std::string scratch;
  // doc.vector serves as the float destination here, which works because decode_document_into
  // touches the vector only through `floats`.
  if (auto st = decode_document_into(file_bytes, doc, doc.vector, scratch); !st) return fail(st.error());
  return doc;
}

Status decode_document_into(std::string_view file_bytes, StoredDocument& doc, std::vector<float>& floats,
                            std::string& scratch) {
  if (auto st = gzip_decompress_into(file_bytes, scratch); !st) return st;
  RecordReader r(scratch);
  // Remembering the old size lets a bulk load append many vectors to one array: a failure cuts
  // back to this point and leaves earlier vectors in place.
  const std::size_t floats_before = floats.size();
  auto undo = [&](const Error& e) {
    floats.resize(floats_before);
    return fail(e);
  };
  if (auto st = r.magic(kDocumentMagic); !st) return undo(st.error());
  auto id = r.text();
  if (!id) return undo(id.error());
  auto metadata = r.metadata();
  if (!metadata) return undo(metadata.error());
  if (auto st = r.floats_into(floats); !st) return undo(st.error());
  auto text = r.text();
  if (!text) return undo(text.error());
  if (auto st = r.end(); !st) return undo(st.error());
  if (id->empty()) return undo(Error("document without id", Errc::kCorrupt));
  // Assigned only after all checks have passed, so a failed decode leaves these three fields as
  // they were.
  doc.id = std::move(*id);
  doc.metadata = std::move(*metadata);
  doc.text = std::move(*text);
  return ok();
}

std::string encode_collection_record(const CollectionRecord& record) {
  std::string raw(kCollectionMagic);
  put_text(raw, record.name);
  put_metadata(raw, record.metadata);
  return gzip_compress(raw);
}

Result<CollectionRecord> decode_collection_record(std::string_view file_bytes) {
  auto raw = gzip_decompress(file_bytes);
  if (!raw) return fail(raw.error());
  RecordReader r(*raw);
  if (auto st = r.magic(kCollectionMagic); !st) return fail(st.error());
  auto name = r.text();
  if (!name) return fail(name.error());
  auto metadata = r.metadata();
  if (!metadata) return fail(metadata.error());
  if (auto st = r.end(); !st) return fail(st.error());
  return CollectionRecord{std::move(*name), std::move(*metadata)};
}

std::string gzip_compress(std::string_view data) {
  z_stream& zs = thread_deflater();
  deflateReset(&zs);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);  // the bound guarantees that one call finishes
  out.resize(zs.total_out);
  return out;
}

Result<std::string> gzip_decompress(std::string_view data, std::size_t max_out) {
  std::string out;
  if (auto st = gzip_decompress_into(data, out, max_out); !st) return fail(st.error());
  return out;
}

Status gzip_decompress_into(std::string_view data, std::string& out, std::size_t max_out) {
  z_stream& zs = thread_inflater();
  if (inflateReset(&zs) != Z_OK) return fail("gzip: cannot start decompression");
  // The gzip trailer holds the size modulo 2^32: a good first guess for the buffer.
  std::size_t guess = 4096;
  if (data.size() >= 18) {
    uint32_t isize;
    std::memcpy(&isize, data.data() + data.size() - 4, 4);
    if constexpr (std::endian::native == std::endian::big) isize = std::byteswap(isize);
    // A damaged trailer must not make us allocate much: trust it only up to a plausible ratio.
    guess = std::clamp<std::size_t>(isize, 64, std::min(max_out, data.size() * 16 + 4096));
  }
  // A larger buffer left by an earlier call is kept. Bytes past total_out are leftovers until the
  // final resize, so `out` holds nothing usable after a failure.
  out.resize(std::max(out.size(), guess));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (true) {
    // A full buffer doubles, for example from 4096 to 8192 bytes, with max_out as the ceiling for
    // growth.
    if (zs.total_out == out.size()) {
      if (out.size() >= max_out) return failf(Errc::kCorrupt, "gzip: content larger than {} bytes", max_out);
      out.resize(std::min(max_out, out.size() * 2));
    }
    // Worked out again in each round, because the resize above may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && zs.avail_out > 0) break;  // input ended before the stream did
    // Z_BUF_ERROR only means that no progress was possible; with a full buffer the next round
    // enlarges it and goes on.
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  if (rc != Z_STREAM_END) {
    // zlib sets msg for damaged data. Input that merely ends early, including empty input, leaves
    // it null and gets the second text.
    return fail(zs.msg != nullptr ? "gzip: " + std::string(zs.msg) : std::string("gzip: stream cut short"),
                Errc::kCorrupt);
  }
  out.resize(zs.total_out);
  return ok();
}

}  // namespace zuvo::memory
