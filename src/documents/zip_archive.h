// Zip archives for office documents: a bounded reader and an in-memory writer.
//
// ZipReader opens an archive file and hands out its entries in archive order. Every read is
// bounded by ZipLimits: an archive with too many entries is refused when it is opened, and an
// entry whose declared or actual decompressed size passes a cap is refused while it is read, so a
// zip bomb is never unpacked. The sizes counted are the bytes really produced by decompression,
// not the sizes the archive claims.
// ZipWriter assembles an archive in memory: deflated entries in the order added, with zero date
// and time fields, so the same parts always give the same bytes.
// Neither is thread-safe; use one object per thread (distinct objects share nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zuvo::documents {

struct ZipLimits {
  std::size_t max_entries = 10'000;
  // Decompressed bytes of one entry and of all entries read from one archive.
  std::uint64_t max_entry_bytes = 128ull << 20;
  std::uint64_t max_total_bytes = 512ull << 20;
};

class ZipReader {
 public:
  // Receives decompressed data in order; returning false stops the read early (not an error).
  using ChunkSink = std::function<bool(std::string_view chunk)>;

  // Opens `path`. Fails when the file is no zip archive, is damaged or has more entries than
  // `limits.max_entries`.
  static Result<ZipReader> open(const std::filesystem::path& path, ZipLimits limits = {});

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // Entry names in archive order (index = position).
  const std::vector<std::string>& names() const;
  // Index of the first entry named exactly `name`, or -1.
  int64_t find(std::string_view name) const;

  // The whole decompressed entry.
  Result<std::string> read(std::size_t index);
  // Streams the decompressed entry to `sink` in chunks.
  Status stream(std::size_t index, const ChunkSink& sink);

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ZipWriter {
 public:
  ZipWriter();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Adds one deflated entry; errors read "create <name>: <cause>".
  Status add(std::string_view name, std::string_view data);
  // Closes the archive and gives its bytes; errors read "close zip: <cause>". No adds after it.
  Result<std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::documents
