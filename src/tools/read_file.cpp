/*
 * Turns a path from the model into text: a folder listing, the text extracted from a document, or
 * a window of lines. execute() works in a fixed order: resolve the path, ask access_, stat it,
 * open it, ask access_ again about the opened file, read, then choose the form by extension and
 * content. A refusal ends the call with a text, so no file content is returned before both checks
 * have passed; folders leave after the first. Extraction is left to documents_, and
 * read_document() words its results.
 */
#include "tools/read_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "memory/repeated_messages.h"
#include "tools/file_listing.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReadDescription =
    "Read a local file's content. Supports text files and office document formats:\n\n"
    "Text: .txt, .md, .json, .yaml, .go, .py, .js, .ts, .html, .css, .xml, .csv, .log, etc.\n"
    "Office: .docx (Word), .doc (legacy Word), .xlsx (Excel), .xls (legacy Excel), .pptx (PowerPoint), .pdf (PDF)\n\n"
    "Document formats are automatically parsed and text content is extracted.\n"
    "Excel files show as markdown tables. PDF shows page-by-page text. PPTX shows slide-by-slide text.\n"
    "If path is a directory, lists its contents instead.\n"
    "Paths are relative to workspace or absolute.";

constexpr std::string_view kReadSchema = R"json({
	"type": "object",
	"properties": {
		"path": {
			"type": "string",
			"description": "File path (relative to workspace or absolute)"
		},
		"max_lines": {
			"type": "integer",
			"description": "Maximum lines to read (default: 500, max: 2000). Use 0 for no limit up to max."
		},
		"offset": {
			"type": "integer",
			"description": "Line offset to start reading from (0-based, default: 0)"
		}
	},
	"required": ["path"]
})json";

constexpr std::size_t kBinaryProbe = 512;
constexpr int kMaxZeroBytes = 2;

// The heading counts the entries that were read, so for a folder cut at kMaxDirEntries it gives
// the number listed, and the closing line says that more exists. A file without details is listed
// by name alone, as its size is not known.
std::string read_list_dir(const fs::path& dir) {
  bool truncated = false;
  auto entries = read_dir_sorted(dir, kMaxDirEntries, &truncated);
  if (!entries) return error_text("cannot list directory: {}", entries.error().text());
  std::string out = fmt::format("=== Directory: {} ({} entries) ===\n\n", dir.string(), entries->size());
  for (const DirEntry& e : *entries) {
    if (e.is_dir) {
      out += fmt::format("  [DIR]  {}/\n", e.name);
    } else if (e.has_details) {
      out += fmt::format("  [FILE] {} ({} bytes)\n", e.name, e.size);
    } else {
      out += fmt::format("  [FILE] {}\n", e.name);
    }
  }
  if (truncated) out += fmt::format("\n... (listing stopped after {} entries; the folder holds more)\n", kMaxDirEntries);
  return out;
}

// Counts zero bytes in the first 512 bytes only: two still pass as text, a third makes the file
// binary. Shorter or empty data needs no test of its own, since substr cuts the probe to what is
// there.
bool read_looks_binary(std::string_view data) {
  std::string_view probe = data.substr(0, kBinaryProbe);
  int zeros = 0;
  for (char c : probe) {
    if (c == '\0') ++zeros;
  }
  return zeros > kMaxZeroBytes;
}

}  // namespace

ReadFileTool::ReadFileTool(fs::path work_dir, std::shared_ptr<const FileAccessPolicy> access,
                           std::shared_ptr<const Documents> documents)
    : work_dir_(std::move(work_dir)), access_(std::move(access)), documents_(std::move(documents)) {
  // execute() calls through access_ without a test and relies on this replacement for a null
  // policy.
  if (!access_) access_ = FileAccessPolicy::for_data_dir({});
}

llm::ToolDef ReadFileTool::definition() const {
  return make_tool_def(name(), std::string(kReadDescription), std::string(kReadSchema));
}

Result<std::string> ReadFileTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string path;
  int64_t max_lines = 0;
  int64_t offset = 0;
  if (auto s = decode_args(arguments, {{"path", &path}, {"max_lines", &max_lines}, {"offset", &offset}}); !s) {
    return wrap(kParseArgsStep, s.error());
  }
  if (path.empty()) return error_text("path is required");
  if (max_lines < 1) max_lines = kReadFileDefaultLines;
  // Caps the window: 5000 becomes 2000. With the line above, max_lines ends between 1 and 2000, so
  // the unsigned cast further down cannot wrap.
  if (max_lines > kReadFileMaxLines) max_lines = kReadFileMaxLines;

  // 1. Resolve: relative paths are joined to the workspace and must stay inside it.
  fs::path working = path;
  if (!working.is_absolute() && !work_dir_.empty()) {
    // In a workspace /ws, "../x" becomes /x, which is_within() then refuses, while "a/../b"
    // becomes /ws/b and passes unless a link leads out.
    working = (work_dir_ / working).lexically_normal();
    if (!is_within(canonical_form(working), canonical_form(work_dir_))) {
      return error_text("path traversal outside workspace not allowed");
    }
  }
  const fs::path canonical = canonical_form(working);
  // Asked before stat, so a refused path gets the refusal whether or not it exists.
  if (auto allowed = access_->check_read(canonical); !allowed) return error_text("{}", allowed.error().text());

  // 2. Look it up.
  struct stat st {};
  if (::stat(working.c_str(), &st) != 0) {
    if (errno == ENOENT) return error_text("file not found: {}", path);
    return error_text("cannot access file: stat {}: {}", working.string(), errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) return read_list_dir(working);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > kReadFileMaxBytes) {
    return error_text(
        "file too large ({} bytes, max 5MB). Use shell_exec with 'head' or 'type' for partial reads.", size);
  }

  // 3. Open it, check what was opened (the name may have changed since the check above, and a
  // hard link has another name), then read it whole (bounded: it may have grown).
  auto file = platform::open_regular_file(canonical, platform::OpenFor::kRead);
  if (!file) return error_text("read failed: {}", file.error().text());
  if (auto allowed = access_->check_opened_read(*file); !allowed) return error_text("{}", allowed.error().text());
  auto content = file->read_all(kReadFileMaxBytes);
  if (!content) return error_text("read failed: {}", content.error().text());
  // What follows repeats the file: one uploaded with a stored message is a copy of that message.
  memory::note_repeated_file(ctx, canonical);

  // The extension comes from the path as asked, not from canonical: a link named report.docx is
  // handled as a document whatever its target is called. This test precedes the binary one because
  // .docx, .xlsx and .pptx are ZIP archives, which may well hold enough zero bytes to be refused
  // there.
  const std::string ext = lower_extension(working.string());
  if (ext == ".docx" || ext == ".doc" || ext == ".xlsx" || ext == ".xls" || ext == ".pptx" || ext == ".ppt" ||
      ext == ".pdf") {
    return read_document(ext, path, canonical, content->size());
  }

  // 4. Text: a window of lines.
  if (read_looks_binary(*content)) {
    return error_text("file appears to be binary ({} bytes). Cannot display binary content.", content->size());
  }
  std::vector<std::string> lines = split(*content, "\n");
  const auto total = static_cast<int64_t>(lines.size());
  std::size_t first = 0;
  if (offset >= 1) {
    if (offset >= total) return error_text("offset {} exceeds file length ({} lines)", offset, total);
    first = static_cast<std::size_t>(offset);
  }
  const std::size_t remaining = lines.size() - first;
  std::string body;
  if (static_cast<uint64_t>(max_lines) < remaining) {
    std::vector<std::string> window(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                    lines.begin() + static_cast<std::ptrdiff_t>(first + max_lines));
    body = join(window, "\n") +
           fmt::format("\n\n... (showing {} lines from offset {}, total {} lines)", max_lines, offset, total);
  } else {
    std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
    body = join(rest, "\n");
  }
  return fmt::format("=== {} ({} lines, {} bytes) ===\n\n", path, total, content->size()) + body;
}

// ext must be one of the seven extensions execute() tests for, in lower case with its dot;
// substr(1) would throw on an empty one. For .docx, .xlsx and .pptx a failed extraction gives an
// error text alone, while .doc, .xls and .pdf keep the heading and add a tip on what to try.
std::string ReadFileTool::read_document(std::string_view ext, const std::string& shown, const fs::path& file,
                                        uint64_t size) const {
  const std::string_view format = ext.substr(1);
  const std::string header = fmt::format("=== {} ({}, {} bytes) ===\n\n", shown, format, size);
  if (ext == ".ppt") {
    return header +
           "Legacy .ppt format is not directly supported. Please convert to .pptx for text extraction.";
  }
  // A null documents_ becomes a failed Result with kNoDocumentSupport, so it takes the same path
  // as a failed extraction and is worded by the format's branch below.
  Result<std::string> text = documents_ ? documents_->extract_text(format, file)
                                        : Result<std::string>(fail(Error(std::string(kNoDocumentSupport))));
  if (ext == ".docx") {
    if (!text) return error_text("failed to extract docx text: {}", text.error().text());
    if (text->empty()) return header + "(Document is empty or contains no extractable text)";
    return header + *text;
  }
  if (ext == ".doc") {
    if (!text) {
      return header + fmt::format("Error: {}\nTip: Legacy .doc format has limited support. Try converting to .docx "
                                  "for better results.",
                                  text.error().text());
    }
    return header + *text;
  }
  if (ext == ".xls") {
    if (!text) {
      return header + fmt::format("Error: {}\nTip: Legacy .xls has limited support. Try converting to .xlsx.",
                                  text.error().text());
    }
    return header + *text;
  }
  if (ext == ".pdf") {
    if (!text) {
      return header + fmt::format("Error: {}\nTip: If this is a scanned PDF, try using OCR tools instead.",
                                  text.error().text());
    }
    return header + *text;
  }
  // .xlsx and .pptx
  if (!text) return error_text("failed to extract {}: {}", format, text.error().text());
  return header + *text;
}

}  // namespace zuvo::tools
