// The files of the vector database: their names and their gzip-compressed record encoding.
//
// A database folder holds one sub-folder per collection, named by the first 8 lower-case hex digits
// of the SHA-256 of the collection's name ("f5cccfb7" for "messages"). Each sub-folder holds the
// collection's record in "00000000.gz" and one file per document named by the whole SHA-256 hex
// of the document id plus ".gz", so two ids never share a file. Every file is one gzip stream of a
// little-endian binary record (a magic tag, length-prefixed texts, the vector as 32-bit floats);
// decoding checks every length against the bytes present and caps the decompressed size.
// Files are written to a temporary name (".<name>.tmp-XXXXXX") and renamed; readers skip those.
//
// Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zuvo::memory {

using DocumentMetadata = std::map<std::string, std::string>;

// One document as it is stored.
struct StoredDocument {
  std::string id;
  DocumentMetadata metadata;
  std::vector<float> vector;
  std::string text;
};

// The record of a collection.
struct CollectionRecord {
  std::string name;
  DocumentMetadata metadata;
};

// Every file of a collection folder is a record "<name><kRecordSuffix>".
inline constexpr std::string_view kRecordSuffix = ".gz";
inline constexpr std::string_view kCollectionRecordName = "00000000";
inline constexpr std::string_view kCollectionRecordFile = "00000000.gz";
// A stored file never decompresses to more than this.
inline constexpr std::size_t kMaxDocumentBytes = 64 << 20;

// Lower-case hex of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// The first 8 hex digits of the SHA-256 of the collection's name.
std::string collection_folder_name(std::string_view name);
// The whole SHA-256 hex of the document id: the record name of its file.
std::string document_record_name(std::string_view id);
// document_record_name plus ".gz".
std::string document_file_name(std::string_view id);
// True for names of files still being written (hidden or with ".tmp-"): readers skip them.
bool is_temporary_file_name(std::string_view name);

std::string encode_document(const StoredDocument& doc);
Result<StoredDocument> decode_document(std::string_view file_bytes);
// decode_document for bulk loads: the vector's elements are appended to `floats` (nothing is
// appended on failure) and doc.vector is left alone; `scratch` holds the decompressed record and
// may be reused from call to call.
Status decode_document_into(std::string_view file_bytes, StoredDocument& doc, std::vector<float>& floats,
                            std::string& scratch);
std::string encode_collection_record(const CollectionRecord& record);
Result<CollectionRecord> decode_collection_record(std::string_view file_bytes);

// gzip compression and bounded decompression (more than `max_out` bytes is an error).
std::string gzip_compress(std::string_view data);
Result<std::string> gzip_decompress(std::string_view data, std::size_t max_out = kMaxDocumentBytes);
// The same into `out`, whose buffer is reused.
Status gzip_decompress_into(std::string_view data, std::string& out, std::size_t max_out = kMaxDocumentBytes);

}  // namespace zuvo::memory
