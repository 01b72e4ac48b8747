/*
 * Applies binary patches to old bytes and checks both the rebuilt output and the way bad patches
 * are turned away. Patches come either from the bsdiff helper or from local helpers that encode
 * integers, compress three blocks and join them behind a 32-byte header. The broken cases cut into
 * that header at fixed offsets, so they depend on its layout. Each run takes a context, and the
 * last test relies on it to end work that makes no progress.
 */
#include "updater/bspatch.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "support/temp_dir.h"
#include "updater/patch_fixture.h"

namespace zuvo::updater {
namespace {

using zuvo::testing::TempDirTest;

// Writes eight bytes, lowest first, as a magnitude with the sign in the top bit of the last byte,
// not as two's complement. For -3 the magnitude is 2 + 1 = 3, so the first byte is 3 and the last
// 0x80. Adding one before negating keeps the smallest int64_t from overflowing.
std::string offtin(int64_t v) {
  uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((magnitude >> (8 * i)) & 0xff);
  if (v < 0) out[7] = static_cast<char>(out[7] | 0x80);
  return out;
}

// bzip2 asks for room of one percent plus 600 bytes over the input for data that does not shrink.
// The length is the capacity going in and the compressed size coming out, hence the resize. Empty
// input still gives a valid stream.
std::string bz2(const std::string& data) {
  unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 700);
  std::string out(len, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

// A patch put together by hand: control triples, difference and extra bytes, a declared size.
std::string patch_of(const std::vector<std::array<int64_t, 3>>& controls, const std::string& diff,
                     const std::string& extra, int64_t new_size) {
  std::string ctrl;
  // Each triple takes 24 bytes: how many bytes to add to old ones, how many to copy from the extra
  // block, and how far to move in the old data afterwards.
  for (const auto& c : controls) ctrl += offtin(c[0]) + offtin(c[1]) + offtin(c[2]);
  const std::string c = bz2(ctrl), d = bz2(diff), e = bz2(extra);
  // Only the first two compressed lengths are stored; the extra block is whatever follows them.
  return "BSDIFF40" + offtin(static_cast<int64_t>(c.size())) + offtin(static_cast<int64_t>(d.size())) +
         offtin(new_size) + c + d + e;
}

class Bspatch : public TempDirTest {};

TEST_F(Bspatch, PatchesMadeByBsdiffApplyByteForByte) {
  const std::string old_data = testing::program_bytes(200 * 1024, 1);
  const std::string new_data = testing::edited(old_data);
  const std::string patch = testing::bsdiff_patch(dir_.path(), old_data, new_data);
  ASSERT_FALSE(patch.empty());
  auto out = apply_bspatch(Context::background(), old_data, patch);
  ASSERT_TRUE(out) << out.error().text();
  // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of two large binary
  // strings.
  EXPECT_TRUE(*out == new_data) << "sizes " << out->size() << " and " << new_data.size();

  // Almost from nothing: the whole file comes from the extra block.
  auto fresh = apply_bspatch(Context::background(), "x", testing::bsdiff_patch(dir_.path(), "x", "hello world"));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, "hello world");
}

TEST_F(Bspatch, HandMadePatchReadsItsBlocks) {
  // "abc" + 1 from the old bytes, then "XY" from the extra block, reading the old file backwards.
  auto out = apply_bspatch(Context::background(), "aaa", patch_of({{3, 2, -3}}, std::string("\x00\x01\x02", 3), "XY", 5));
  ASSERT_TRUE(out) << out.error().text();
  // The differences 0, 1 and 2 turn "aaa" into "abc". They are built with an explicit length
  // because the first byte is zero and would otherwise end the string.
  EXPECT_EQ(*out, "abcXY");
}

TEST_F(Bspatch, HostilePatchesAreRefusedWithoutACrash) {
  // A well-formed patch from which many cases are cut: the control length sits at byte 8, the
  // difference length at 16, the new size at 24, and the blocks start at 32.
  const std::string good = patch_of({{3, 2, 0}}, std::string(3, '\0'), "XY", 5);
  // Large enough that adding it to a position already past zero overflows int64_t, so bounds have
  // to be checked without doing that sum first.
  const int64_t kHuge = INT64_MAX;
  struct Case {
    std::string name;
    std::string patch;
    // Default limits unless a case sets its own, as the one that caps an otherwise good patch at
    // 10 bytes does.
    BspatchLimits limits{};
  };
  const Case cases[] = {
      {"empty", ""},
      {"wrong magic", "BSDIFF41" + good.substr(8)},
      {"short header", good.substr(0, 20)},
      {"negative control length", "BSDIFF40" + offtin(-1) + good.substr(16)},
      {"control length beyond the patch", "BSDIFF40" + offtin(1 << 30) + good.substr(16)},
      {"negative new size", good.substr(0, 24) + offtin(-5) + good.substr(32)},
      {"new size over the cap", good.substr(0, 24) + offtin(int64_t{1} << 40) + good.substr(32)},
      {"patch over the cap", good, BspatchLimits{.max_patch = 10, .max_output = 1 << 20}},
      {"negative add", patch_of({{-1, 2, 0}}, "", "XY", 5)},
      {"add beyond the new size", patch_of({{6, 0, 0}}, std::string(6, '\0'), "", 5)},
      {"huge add", patch_of({{kHuge, 0, 0}}, "", "", 5)},
      {"copy beyond the new size", patch_of({{3, 3, 0}}, std::string(3, '\0'), "XYZ", 5)},
      {"seek overflowing", patch_of({{1, 0, kHuge}, {1, 0, kHuge}, {3, 0, 0}}, std::string(5, '\0'), "", 5)},
      {"control block ends early", patch_of({{3, 0, 0}}, std::string(3, '\0'), "", 5)},
      {"difference block ends early", patch_of({{3, 2, 0}}, "a", "XY", 5)},
      {"extra block ends early", patch_of({{3, 2, 0}}, std::string(3, '\0'), "X", 5)},
      {"garbage streams", "BSDIFF40" + offtin(4) + offtin(4) + offtin(5) + std::string(12, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = apply_bspatch(Context::background(), "aaaaa", c.patch, c.limits);
    // Fatal, because the next line reads the error, which exists only when the patch was refused.
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text().starts_with("corrupt patch: ")) << out.error().text();
  }
  // Every prefix of a real patch is refused.
  const std::string real = testing::bsdiff_patch(dir_.path(), testing::program_bytes(5000, 2), testing::program_bytes(6000, 3));
  // Steps by a fortieth of the patch, at least one byte, starting from the empty prefix. The full
  // length is not reached, since that patch would be valid.
  for (std::size_t cut = 0; cut < real.size(); cut += std::max<std::size_t>(1, real.size() / 40))
    EXPECT_FALSE(apply_bspatch(Context::background(), testing::program_bytes(5000, 2), real.substr(0, cut))) << cut;
}

TEST_F(Bspatch, APatchThatNeverProgressesEndsWithItsContext) {
  // Four million control entries that add, copy and seek nothing: a few megabytes of patch that
  // would keep the applier busy long after any time limit.
  std::string nothing(std::size_t{4} << 20, '\0');
  std::string ctrl;
  // 24 times 4 MiB of zeros make 4194304 triples of 24 bytes. The output never gets closer to its
  // declared 5 bytes, and the zeros compress to very little.
  for (int i = 0; i < 24; ++i) ctrl += nothing;
  const std::string c = bz2(ctrl), d = bz2(""), e = bz2("");
  const std::string patch = "BSDIFF40" + offtin(static_cast<int64_t>(c.size())) + offtin(static_cast<int64_t>(d.size())) +
                            offtin(5) + c + d + e;

  auto late = apply_bspatch(Context::background().with_timeout(std::chrono::milliseconds(5)), "aaaaa", patch);
  ASSERT_FALSE(late);
  // The code tells a run out of time from a corrupt patch, so a caller need not blame the patch
  // itself.
  EXPECT_EQ(late.error().code(), Errc::kDeadlineExceeded) << late.error().text();

  const Context stopped = Context::background().with_cancel();
  // Cancelled before the call starts, so the applier has to notice a context that is already
  // stopped, and report it differently from a deadline.
  stopped.cancel();
  auto cancelled = apply_bspatch(stopped, "aaaaa", patch);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), Errc::kCanceled) << cancelled.error().text();
}

}  // namespace
}  // namespace zuvo::updater
