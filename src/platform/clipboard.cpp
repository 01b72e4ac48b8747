#include "platform/clipboard.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/desktop/desktop.h"
#include "platform/process.h"

namespace zuvo::platform {
namespace {

constexpr std::size_t kMaxRead = 64u << 20;

// xclip's complaints worded for the person: no display, or a failure with its own words.
Error clipboard_error(const ProcessResult& r) {
  const std::string said(trim_space(r.err));
  if (contains(said, "Can't open display")) return Error(std::string(kNoDisplay));
  const std::string how = r.error ? r.error->text() : std::string("failed");
  return Error(said.empty() ? how : fmt::format("{}: {}", how, cut_bytes(said, 200)), r.error ? r.error->code() : Errc::kGeneric);
}

}  // namespace

Result<std::string> XclipClipboard::read(const Context& ctx) {
  ProcessOptions options;
  options.max_output = kMaxRead;
  auto r = run(ctx, {program_, "-selection", "clipboard", "-t", "UTF8_STRING", "-o"}, options);
  if (!r) return fail(r.error());
  // An empty clipboard offers no text target: xclip says so and exits 1.
  if (r->exit_code == 1 && contains(r->err, "not available")) return std::string();
  if (r->error) return fail(clipboard_error(*r));
  return std::move(r->out);
}

Status XclipClipboard::write(const Context& ctx, std::string_view text) {
  ProcessOptions options;
  options.input = std::string(text);
  auto r = run(ctx, {program_, "-selection", "clipboard", "-t", "UTF8_STRING", "-i"}, options);
  if (!r) return fail(r.error());
  if (r->error) return fail(clipboard_error(*r));
  return ok();
}

}  // namespace zuvo::platform
