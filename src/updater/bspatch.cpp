#include "updater/bspatch.h"

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zuvo::updater {

namespace {

constexpr std::string_view kMagic = "BSDIFF40";
constexpr std::size_t kHeaderSize = 32;
// Control entries between two looks at the context: cheap, and a few milliseconds apart at most.
constexpr uint64_t kCheckEvery = 4096;

std::unexpected<Error> corrupt(std::string_view why) { return fail("corrupt patch: " + std::string(why), Errc::kCorrupt); }

// bsdiff's integers: eight bytes little-endian, the top bit of the last byte the sign.
int64_t read_offtin(const unsigned char* p) {
  uint64_t magnitude = 0;
  for (int i = 7; i >= 0; --i) magnitude = (magnitude << 8) | (i == 7 ? (p[i] & 0x7f) : p[i]);
  const int64_t value = static_cast<int64_t>(magnitude);
  return (p[7] & 0x80) != 0 ? -value : value;
}

// One bzip2 stream read in exact amounts; a stream that ends early fails the read.
class Bz2Reader {
 public:
  explicit Bz2Reader(std::string_view data) {
    stream_.next_in = const_cast<char*>(data.data());
    stream_.avail_in = static_cast<unsigned int>(data.size());
    ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
  }
  ~Bz2Reader() {
    if (ok_) BZ2_bzDecompressEnd(&stream_);
  }
  Bz2Reader(const Bz2Reader&) = delete;
  Bz2Reader& operator=(const Bz2Reader&) = delete;

  // Whether the stream reached its proper end with nothing left over (a cut stream did not).
  bool finished() {
    char extra_byte = 0;
    if (!ok_) return false;
    if (ended_) return true;
    stream_.next_out = &extra_byte;
    stream_.avail_out = 1;
    return BZ2_bzDecompress(&stream_) == BZ_STREAM_END && stream_.avail_out == 1;
  }

  bool read(char* out, std::size_t n) {
    while (n > 0) {
      if (!ok_ || ended_) return false;
      const unsigned int chunk = static_cast<unsigned int>(std::min<std::size_t>(n, 1u << 30));
      stream_.next_out = out;
      stream_.avail_out = chunk;
      const int rc = BZ2_bzDecompress(&stream_);
      const std::size_t got = chunk - stream_.avail_out;
      out += got;
      n -= got;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK || (got == 0 && stream_.avail_in == 0)) {
        return n == 0;
      }
    }
    return true;
  }

 private:
  bz_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

Result<std::string> apply_bspatch(const Context& ctx, std::string_view old_data, std::string_view patch,
                                  const BspatchLimits& limits) {
  if (auto st = ctx.check(); !st) return fail(st.error());
  if (patch.size() > limits.max_patch)
    return failf(Errc::kInvalidArgument, "corrupt patch: {} bytes exceed the cap of {}", patch.size(), limits.max_patch);
  if (patch.size() < kHeaderSize || patch.substr(0, kMagic.size()) != kMagic) return corrupt("not a BSDIFF40 patch");
  const auto* header = reinterpret_cast<const unsigned char*>(patch.data());
  const int64_t ctrl_len = read_offtin(header + 8);
  const int64_t diff_len = read_offtin(header + 16);
  const int64_t new_size = read_offtin(header + 24);
  const auto body = static_cast<int64_t>(patch.size() - kHeaderSize);
  if (ctrl_len < 0 || diff_len < 0 || new_size < 0 || ctrl_len > body || diff_len > body - ctrl_len)
    return corrupt("block lengths do not fit the patch");
  if (static_cast<uint64_t>(new_size) > limits.max_output)
    return failf(Errc::kInvalidArgument, "corrupt patch: new size {} exceeds the cap of {}", new_size, limits.max_output);

  Bz2Reader ctrl(patch.substr(kHeaderSize, static_cast<std::size_t>(ctrl_len)));
  Bz2Reader diff(patch.substr(kHeaderSize + static_cast<std::size_t>(ctrl_len), static_cast<std::size_t>(diff_len)));
  Bz2Reader extra(patch.substr(kHeaderSize + static_cast<std::size_t>(ctrl_len + diff_len)));

  std::string out(static_cast<std::size_t>(new_size), '\0');
  const auto old_size = static_cast<int64_t>(old_data.size());
  int64_t old_pos = 0;
  int64_t new_pos = 0;
  uint64_t entries = 0;
  while (new_pos < new_size) {
    // Entries that add and copy nothing are legal but make no progress: only the context ends
    // a patch made of millions of them.
    if (++entries % kCheckEvery == 0) {
      if (auto st = ctx.check(); !st) return fail(st.error());
    }
    unsigned char triple[24];
    if (!ctrl.read(reinterpret_cast<char*>(triple), sizeof triple)) return corrupt("control block ends early");
    const int64_t add = read_offtin(triple);
    const int64_t copy = read_offtin(triple + 8);
    const int64_t seek = read_offtin(triple + 16);
    if (add < 0 || copy < 0 || add > new_size - new_pos) return corrupt("control value out of range");
    char* dst = out.data() + new_pos;
    if (!diff.read(dst, static_cast<std::size_t>(add))) return corrupt("difference block ends early");
    // Add the old bytes where the window overlaps the old file.
    // (Both bounds are small here: add is at most the capped new size.)
    if (old_pos < old_size && old_pos > -add) {
      const int64_t from = old_pos < 0 ? -old_pos : 0;
      const int64_t to = std::min<int64_t>(add, old_size - old_pos);
      for (int64_t i = from; i < to; ++i)
        dst[i] = static_cast<char>(dst[i] + old_data[static_cast<std::size_t>(old_pos + i)]);
    }
    new_pos += add;
    if (__builtin_add_overflow(old_pos, add, &old_pos)) return corrupt("control value out of range");
    if (copy > new_size - new_pos) return corrupt("control value out of range");
    if (!extra.read(out.data() + new_pos, static_cast<std::size_t>(copy))) return corrupt("extra block ends early");
    new_pos += copy;
    if (__builtin_add_overflow(old_pos, seek, &old_pos)) return corrupt("control value out of range");
  }
  if (!ctrl.finished() || !diff.finished() || !extra.finished()) return corrupt("a block does not end where it should");
  return out;
}

}  // namespace zuvo::updater
