#include "platform/ocr.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/text.h"
#include "base/redact.h"
#include "platform/process.h"

namespace zuvo::platform {
namespace {

namespace fs = std::filesystem;

// Languages put first when installed, in this order.
constexpr std::array<std::string_view, 2> kOcrPreferredLanguages = {"chi_sim", "eng"};
constexpr auto kOcrListTimeLimit = std::chrono::seconds(10);

// True when the bytes at `p` are `tag` (compared as bytes).
bool ocr_is(const unsigned char* p, std::string_view tag) { return std::memcmp(p, tag.data(), tag.size()) == 0; }

std::uint64_t ocr_be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t ocr_le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// JPEG: the first start-of-frame marker's height and width, walking the marker segments.
std::optional<ImageSize> ocr_jpeg_size(std::ifstream& in) {
  in.seekg(2);
  for (int segments = 0; segments < 4096; ++segments) {
    unsigned char marker[4];
    if (!in.read(reinterpret_cast<char*>(marker), 4) || marker[0] != 0xFF) return std::nullopt;
    const int code = marker[1];
    const std::uint64_t length = ocr_be(marker + 2, 2);
    if (length < 2) return std::nullopt;
    const bool start_of_frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (start_of_frame) {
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
    return ImageSize{static_cast<std::uint64_t>(w < 0 ? -static_cast<std::int64_t>(w) : w),
                     static_cast<std::uint64_t>(ht < 0 ? -static_cast<std::int64_t>(ht) : ht)};
  }
  if (ocr_is(h, "RIFF") && ocr_is(h + 8, "WEBP")) {
    if (ocr_is(h + 12, "VP8X")) return ImageSize{ocr_le(h + 24, 3) + 1, ocr_le(h + 27, 3) + 1};
    if (ocr_is(h + 12, "VP8 ")) return ImageSize{ocr_le(h + 26, 2) & 0x3FFF, ocr_le(h + 28, 2) & 0x3FFF};
    if (ocr_is(h + 12, "VP8L")) {
      const std::uint64_t bits = ocr_le(h + 21, 4);
      return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
  }
  return std::nullopt;
}

OcrEngine::OcrEngine(OcrOptions options) : options_(std::move(options)) {}

bool OcrEngine::available() const { return static_cast<bool>(look_path(options_.program)); }

Result<std::vector<std::string>> OcrEngine::languages(const Context& ctx) const {
  std::lock_guard lock(mu_);
  if (languages_) return *languages_;
  ProcessOptions po;
  po.timeout = kOcrListTimeLimit;
  po.max_output = 64u << 10;
  auto run = platform::run(ctx, {options_.program, "--list-langs"}, po);
  if (!run) return fail(run.error());
  if (!run->success()) return wrap("tesseract --list-langs", *run->error);
  // "List of available languages in "/usr/share/tesseract-ocr/5/tessdata/" (3):" then one a line.
  std::vector<std::string> found;
  for (const std::string& line : split(run->out, "\n")) {
    const std::string name(trim_space(line));
    if (name.empty() || name.starts_with("List of") || name == "osd") continue;
    found.push_back(name);
  }
  std::vector<std::string> ordered;
  for (std::string_view preferred : kOcrPreferredLanguages) {
    if (std::find(found.begin(), found.end(), preferred) != found.end()) ordered.emplace_back(preferred);
  }
  for (const std::string& name : found) {
    if (std::find(ordered.begin(), ordered.end(), name) == ordered.end()) ordered.push_back(name);
  }
  languages_ = ordered;
  return ordered;
}

Result<std::string> OcrEngine::recognize(const Context& ctx, const fs::path& image) const {
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) return failf(Errc::kNotFound, "image not found: {}", image.string());
  if (auto size = read_image_size(image); size && size->width * size->height > kMaxOcrPixels) {
    return failf(Errc::kInvalidArgument, "image too large for OCR: {} x {}", size->width, size->height);
  }
  auto langs = languages(ctx);
  if (!langs) return fail(langs.error());
  if (langs->empty()) return fail("tesseract has no recognition language installed", Errc::kNotFound);

  // tesseract <image> stdout -l chi_sim+eng, inside an address-space limit when prlimit is there.
  std::vector<std::string> argv;
  if (look_path("prlimit")) {
    argv = {"prlimit", fmt::format("--as={}", options_.memory_limit), "--"};
  }
  argv.insert(argv.end(), {options_.program, image.string(), "stdout", "-l", join(*langs, "+")});
  ProcessOptions po;
  po.timeout = options_.time_limit;
  po.max_output = options_.max_output;
  // One thread: OpenMP's spinning threads make a recognition forty times slower on a busy machine.
  po.env = {{"OMP_THREAD_LIMIT", "1"}};
  auto run = platform::run(ctx, argv, po);
  if (!run) return fail(run.error());
  if (run->timed_out) {
    return failf(Errc::kTimeout, "tesseract: no result within {} s",
                 std::chrono::duration_cast<std::chrono::seconds>(options_.time_limit).count());
  }
  if (!run->success()) {
    return fail(Error(fmt::format("tesseract: {}: {}", run->error->text(), quote_outside_body(trim_space(run->err), 300)),
                      run->error->code()));
  }
  return std::string(trim_space(run->out));
}

}  // namespace zuvo::platform
