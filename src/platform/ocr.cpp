#include "platform/ocr.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/process.h"

namespace zuvo::platform {
namespace {

constexpr std::chrono::seconds kOcrListTimeout{5};

}  // namespace

std::string TesseractOcr::languages(const Context& ctx) {
  ProcessOptions options;
  options.merge_output = true;
  options.timeout = kOcrListTimeout;
  auto r = run(ctx, {program_, "--list-langs"}, options);
  if (!r || r->error) return "eng";
  bool chi = false, eng = false;
  for (const std::string& line : split(r->out, "\n")) {
    const std::string_view l = trim_space(line);
    chi = chi || l == "chi_sim";
    eng = eng || l == "eng";
  }
  if (chi && eng) return "chi_sim+eng";
  if (chi) return "chi_sim";
  return "eng";
}

Result<std::string> TesseractOcr::recognise(const Context& ctx, const std::filesystem::path& image, Duration timeout) {
  const std::string langs = languages_.empty() ? languages(ctx) : languages_;
  ProcessOptions options;
  options.timeout = timeout;
  // One thread: faster for screen-sized images, and fair to the rest of the machine.
  options.env = {{"OMP_THREAD_LIMIT", "1"}};
  auto r = run(ctx, {program_, image.string(), "stdout", "-l", langs}, options);
  if (!r) return fail(r.error());
  if (r->error) return fail(*r->error);
  std::vector<std::string> lines;
  for (const std::string& line : split(r->out, "\n")) {
    std::string_view l = line;
    while (!l.empty() && (l.back() == '\f' || l.back() == '\r')) l.remove_suffix(1);
    if (!trim_space(l).empty()) lines.emplace_back(l);
  }
  return join(lines, "\n");
}

}  // namespace zuvo::platform
