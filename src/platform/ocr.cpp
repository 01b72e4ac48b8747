/*
 * Turns an image file into text by running a program, after cheap checks made in this process.
 * recognise first reads the header for the pixel count, then settles the language list, builds the
 * command line and cleans the text that comes back. The header reader picks a format by its
 * leading bytes and takes the size from fixed offsets, except for JPEG, where it has to walk the
 * segments. The one state shared between calls is the cached language listing, guarded by mu_.
 */
#include "platform/ocr.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/text.h"
#include "base/redact.h"
#include "platform/process.h"

namespace zuvo::platform {
namespace {

namespace fs = std::filesystem;

constexpr auto kListTimeLimit = std::chrono::seconds(10);
// Recognised text kept; the rest is read and dropped.
constexpr std::size_t kMaxOutput = 1u << 20;

// True when the bytes at `p` are `tag` (compared as bytes).
bool ocr_is(const unsigned char* p, std::string_view tag) { return std::memcmp(p, tag.data(), tag.size()) == 0; }

// Most significant byte first, as PNG and JPEG store numbers: 04 38 gives 0x0438 = 1080.
std::uint64_t ocr_be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Least significant byte first, so the loop starts at the last byte: 80 07 gives 0x0780 = 1920.
std::uint64_t ocr_le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// JPEG: the first start-of-frame marker's height and width, walking the marker segments.
std::optional<ImageSize> ocr_jpeg_size(std::ifstream& in) {
  // The caller has already read past this point; go back to just after the two-byte start-of-image
  // marker.
  in.seekg(2);
  for (int segments = 0; segments < 4096; ++segments) {
    unsigned char marker[4];
    if (!in.read(reinterpret_cast<char*>(marker), 4) || marker[0] != 0xFF) return std::nullopt;
    const int code = marker[1];
    const std::uint64_t length = ocr_be(marker + 2, 2);
    // The length counts its own two bytes, so less than 2 is damage and would make the skip below
    // go backwards.
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie inside the range but are not frame headers (C4 holds Huffman tables), so
    // their bytes must not be taken for a size.
    const bool start_of_frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (start_of_frame) {
      // One byte of sample precision, then height before width: 08 04 38 07 80 is 1920 x 1080.
      unsigned char sof[5];
      if (!in.read(reinterpret_cast<char*>(sof), 5)) return std::nullopt;
      return ImageSize{ocr_be(sof + 3, 2), ocr_be(sof + 1, 2)};
    }
    in.seekg(static_cast<std::streamoff>(length - 2), std::ios::cur);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> read_image_size(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[32] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) {
    // 26 bytes reach the end of the BMP height, the last field needed there; bytes not read stay
    // zero. The short read set the stream's fail state, which must be cleared or the JPEG walk
    // could not seek.
    if (in.gcount() < 26) return std::nullopt;
    in.clear();
  }
  if (ocr_is(h, "\x89PNG\r\n\x1a\n") && ocr_is(h + 12, "IHDR")) {
    return ImageSize{ocr_be(h + 16, 4), ocr_be(h + 20, 4)};
  }
  if (h[0] == 0xFF && h[1] == 0xD8) return ocr_jpeg_size(in);
  if (ocr_is(h, "GIF8")) return ImageSize{ocr_le(h + 6, 2), ocr_le(h + 8, 2)};
  if (h[0] == 'B' && h[1] == 'M') {
    // BITMAPINFOHEADER: signed 32-bit width and height (negative height: top-down rows).
    const auto w = static_cast<std::int32_t>(ocr_le(h + 18, 4));
    const auto ht = static_cast<std::int32_t>(ocr_le(h + 22, 4));
    // Widened to 64 bits before negating, since the smallest 32-bit value has no positive
    // counterpart in 32 bits.
    return ImageSize{static_cast<std::uint64_t>(w < 0 ? -static_cast<std::int64_t>(w) : w),
                     static_cast<std::uint64_t>(ht < 0 ? -static_cast<std::int64_t>(ht) : ht)};
  }
  if (ocr_is(h, "RIFF") && ocr_is(h + 8, "WEBP")) {
    // The extended form stores each side minus one in three bytes: 7F 07 00 is 1919, so 1920.
    if (ocr_is(h + 12, "VP8X")) return ImageSize{ocr_le(h + 24, 3) + 1, ocr_le(h + 27, 3) + 1};
    // The low 14 bits are the side; the top two are a scaling hint and are masked off.
    if (ocr_is(h + 12, "VP8 ")) return ImageSize{ocr_le(h + 26, 2) & 0x3FFF, ocr_le(h + 28, 2) & 0x3FFF};
    if (ocr_is(h + 12, "VP8L")) {
      // Both sides minus one are packed into one word: width in bits 0 to 13, height in bits 14 to
      // 27.
      const std::uint64_t bits = ocr_le(h + 21, 4);
      return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
  }
  return std::nullopt;
}

std::string TesseractOcr::languages(const Context& ctx) {
  std::string listed;
  {
    // Held only to copy the cache, not while the program runs, so first calls made together may
    // each run the listing; the last one stored stays.
    std::lock_guard lock(mu_);
    if (listed_) listed = *listed_;
  }
  if (listed.empty()) {
    ProcessOptions options;
    options.merge_output = true;
    options.timeout = kListTimeLimit;
    options.max_output = 64u << 10;
    auto r = run(ctx, {program_, "--list-langs"}, options);
    // Nothing is cached on failure, so the next call asks again.
    if (!r || r->error) return "eng";
    listed = r->out;
    std::lock_guard lock(mu_);
    listed_ = listed;
  }
  bool chi = false;
  bool eng = false;
  for (const std::string& line : split(listed, "\n")) {
    const std::string_view l = trim_space(line);
    // Whole trimmed lines are compared, so a longer name such as chi_sim_vert does not count as
    // chi_sim.
    chi = chi || l == "chi_sim";
    eng = eng || l == "eng";
  }
  if (chi && eng) return "chi_sim+eng";
  if (chi) return "chi_sim";
  return "eng";
}

Result<std::string> TesseractOcr::recognise(const Context& ctx, const fs::path& image, Duration timeout) {
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) return failf(Errc::kNotFound, "image not found: {}", image.string());
  // Each side fits in 32 bits, so the 64-bit product cannot overflow. 8000 x 5000 is exactly the
  // limit and passes. A file whose size cannot be read goes on to the program, which judges it.
  if (auto size = read_image_size(image); size && size->width * size->height > kMaxOcrPixels) {
    return failf(Errc::kInvalidArgument, "image too large for OCR: {} x {}", size->width, size->height);
  }
  const std::string langs = languages_.empty() ? languages(ctx) : languages_;
  // Inside an address-space limit when prlimit is there (a damaged image must not take the
  // machine's memory).
  std::vector<std::string> argv;
  if (look_path("prlimit")) argv = {"prlimit", fmt::format("--as={}", memory_limit_), "--"};
  argv.insert(argv.end(), {program_, image.string(), "stdout", "-l", langs});
  ProcessOptions options;
  options.timeout = timeout;
  options.max_output = kMaxOutput;
  // One thread: OpenMP's spinning threads make a recognition many times slower on a busy machine.
  options.env = {{"OMP_THREAD_LIMIT", "1"}};
  auto r = run(ctx, argv, options);
  if (!r) return fail(r.error());
  // Tested before the general error, so that a run out of time is reported as kTimeout.
  if (r->timed_out) {
    return failf(Errc::kTimeout, "tesseract: no result within {}", format_duration(timeout));
  }
  if (r->error) {
    return fail(Error(fmt::format("tesseract: {}: {}", r->error->text(), quote_outside_body(trim_space(r->err), 300)),
                      r->error->code()));
  }
  std::vector<std::string> lines;
  for (const std::string& line : split(r->out, "\n")) {
    std::string_view l = line;
    while (!l.empty() && (l.back() == '\f' || l.back() == '\r')) l.remove_suffix(1);
    // Trimming only decides whether the line is blank; the line kept still has its indentation.
    if (!trim_space(l).empty()) lines.emplace_back(l);
  }
  return join(lines, "\n");
}

}  // namespace zuvo::platform
