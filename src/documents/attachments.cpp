/*
 * Rewrites a message in two passes, file markers first and image markers second, building one
 * block of text for each match. For each marker the stored name is resolved to a real path by
 * locate, and the lower-case extension then picks how a file is turned into text. The steps under
 * a block builder hand back errors as results, and the builder turns these into a notice for the
 * model plus, in most cases, a log line. Options, hooks and compiled patterns are set at
 * construction and only read afterwards.
 */
#include "documents/attachments.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/named_cut.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "documents/agent_text.h"
#include "platform/secret_files.h"

namespace zuvo::documents {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScreenshotsPrefix = "/api/screenshots/";
// Read past the shown part of a text file, so that a secret standing across the cut is found whole.
constexpr std::size_t kSecretRoomBytes = 64 * 1024;

using Extractor = Result<std::string> (*)(const fs::path&);

// One row of the table that file_block consults. The extension is matched exactly, in lower case
// and with its dot, and the label is the format name shown to the model.
struct OfficeFormat {
  std::string_view extension;
  Extractor extract;
  std::string_view label;
};

// ".ppt" has no row because file_block answers it before the lookup; a row added for it here would
// not be reached.
constexpr std::array<OfficeFormat, 6> kOfficeFormats{{
    {".docx", &agent_text::extract_docx_text, "Word文档"},
    {".doc", &agent_text::extract_legacy_doc_text, "Word文档(旧格式)"},
    {".pdf", &agent_text::extract_pdf_text, "PDF文档"},
    {".xlsx", &agent_text::extract_xlsx_text, "Excel表格"},
    {".xls", &agent_text::extract_xls_text, "Excel表格(旧格式)"},
    {".pptx", &agent_text::extract_pptx_text, "PowerPoint演示文稿"},
}};

const std::unordered_set<std::string_view> kVideoExtensions{".mp4", ".avi", ".mov", ".mkv",
                                                            ".webm", ".flv", ".wmv", ".m4v"};

// Extensions read as text at any file size; other names get that treatment only below
// kMaxUnknownTextBytes. Entries such as ".gitignore" work because a name that starts with its only
// dot is all extension.
const std::unordered_set<std::string_view> kTextExtensions{
    ".txt", ".md",  ".json", ".yaml", ".yml", ".csv",  ".xml", ".html", ".css", ".js",
    ".ts",  ".go",  ".py",   ".java", ".c",   ".cpp",  ".h",   ".rs",   ".sh",  ".bat",
    ".sql", ".log", ".conf", ".cfg",  ".ini", ".toml", ".env", ".gitignore", ".dockerfile"};

// The pointer refers to the constant table, so it stays valid for the whole run; null means the
// extension is not an Office or PDF one.
const OfficeFormat* office_format(std::string_view ext) {
  for (const auto& f : kOfficeFormats) {
    if (f.extension == ext) return &f;
  }
  return nullptr;
}

// The first `limit` bytes of a file (fewer when it is shorter).
Result<std::string> read_head(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK keeps open from waiting for a writer should the path name a FIFO, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(file_error("open", path, errno));
  std::string out;
  out.resize(limit);
  std::size_t got = 0;
  // One read may give fewer bytes than asked for, so the loop goes on until the limit or the end
  // of the file.
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is saved first.
      int err = errno;
      ::close(fd);
      return fail(file_error("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the zero bytes of the unfilled buffer, which looks_binary would otherwise count as
  // content.
  out.resize(got);
  return out;
}

// Why an attachment is not described: the handling it was for ended first (stopped, or its
// question deleted), so nothing of it goes to a service any more.
std::unexpected<Error> ended(const Context& ctx) {
  return wrap("not described: its message's handling ended", ctx.err().value_or(Error("ended", Errc::kCanceled)));
}

// `head` without the character its cut may have split: up to three bytes of one at its end.
std::string_view whole_characters(std::string_view head) {
  // Walks back over continuation bytes to the lead byte. A head ending in E4 BD, two bytes of a
  // three-byte character, loses both. A complete two- or three-byte character at the end goes too,
  // which does no harm because the result serves only the UTF-8 check. A complete four-byte one
  // stays, its lead byte being out of reach.
  for (std::size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    const auto c = static_cast<unsigned char>(head[head.size() - back]);
    if (c >= 0xC0) return head.substr(0, head.size() - back);  // the lead byte of a character
    if ((c & 0xC0) != 0x80) break;                             // a plain character: nothing was split
  }
  return head;
}

// More than two zero bytes among the first 512, or bytes that are no UTF-8 text: what the model
// would get of them is replacement characters.
bool looks_binary(std::string_view head) {
  int zeros = 0;
  for (std::size_t i = 0; i < head.size() && i < 512; ++i) {
    if (head[i] == '\0' && ++zeros > 2) return true;
  }
  return !valid_utf8(whole_characters(head));
}

// True when `inner` is `folder` or lies below it (both canonical).
bool lies_inside(const fs::path& folder, const fs::path& inner) {
  // Compares whole path components, not string prefixes: from /data/uploads, the path
  // /data/uploads2/x becomes ../uploads2/x and is refused, while a file called "..notes" passes.
  // The folder itself gives "." and is refused as well.
  auto rel = inner.lexically_relative(folder);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace

// Group 1 is the URL path, group 2 the stored name and, for files, group 3 the display name;
// replace_all relies on that order. Neither pattern can match an empty string, so its loop always
// moves forward.
struct AttachmentPreprocessor::Patterns {
  RE2 file{R"(\[file:(\/api\/(?:uploads|screenshots)\/([^\]|]+))\|([^\]]+)\])"};
  RE2 image{R"(\[image:(\/api\/(?:uploads|screenshots)\/([^\]]+))\])"};
};

std::string attachment_extension(std::string_view stored) {
  auto dot = stored.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A dot in a folder name is no extension: "v1.2/readme" gives "", while "a.tar.GZ" gives ".gz".
  if (stored.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return to_lower(stored.substr(dot));
}

AttachmentPreprocessor::AttachmentPreprocessor(AttachmentOptions options, AttachmentHooks hooks, Logger& log)
    : options_(std::move(options)), hooks_(std::move(hooks)), log_(log), patterns_(std::make_unique<Patterns>()) {}

// Defined here, where Patterns is complete, because the unique_ptr needs the full type to delete
// it.
AttachmentPreprocessor::~AttachmentPreprocessor() = default;

Result<fs::path> AttachmentPreprocessor::locate(std::string_view url_path, std::string_view stored) const {
  const fs::path& folder = url_path.starts_with(kScreenshotsPrefix) ? options_.screenshots_dir : options_.uploads_dir;
  if (folder.empty()) return fail("no folder for this kind of attachment", Errc::kNotFound);
  std::error_code ec;
  // The folder may itself be reached through a symbolic link, so both sides of the later
  // comparison are made canonical.
  fs::path base = fs::canonical(folder, ec);
  if (ec) return failf(errno_code(ec.value()), "{}: {}", folder.string(), ec.message());
  fs::path joined = (folder / fs::path(std::string(stored))).lexically_normal();
  // Resolves symbolic links and fails when the file does not exist. The checks below must use this
  // path, since the joined one may still lead elsewhere.
  fs::path real = fs::canonical(joined, ec);
  if (ec) return failf(errno_code(ec.value()), "{}: {}", joined.string(), ec.message());
  if (!lies_inside(base, real)) return failf(Errc::kInvalidArgument, "{} lies outside {}", joined.string(), folder.string());
  if (!fs::is_regular_file(real, ec)) return failf(Errc::kInvalidArgument, "{} is not a regular file", joined.string());
  // A hard link has a path of its own inside the folder, so comparing paths would not reveal it;
  // the file's identity does.
  const auto identity = platform::file_identity(real);
  for (const fs::path& secret : options_.secret_files) {
    if (identity && platform::file_identity(secret) == identity) {
      return failf(Errc::kInvalidArgument, "{} is one of the agent's secret files", joined.string());
    }
  }
  return real;
}

std::string AttachmentPreprocessor::file_block(const Context& ctx, std::string_view url_path, std::string_view stored,
                                               std::string_view display) const {
  // 1. Locate the file.
  auto path = locate(url_path, stored);
  std::error_code ec;
  std::uintmax_t size = path ? fs::file_size(*path, ec) : 0;
  // file_size can fail even after locate succeeded, for instance when the file has just been
  // removed. The reason goes to the log, and the block says only that the file was not found.
  if (!path || ec) {
    Error error = path ? Error(ec.message(), errno_code(ec.value())) : path.error();
    log_.warn("attachment file not found",
              {{"path", path ? path->string() : std::string(url_path)}, {"error", error.text()}});
    return fmt::format("\n\n📄 附件: {} (文件未找到)", display);
  }
  // 2. The extension picks the branch.
  const std::string ext = attachment_extension(stored);

  // 3. Office documents and PDF files.
  if (ext == ".ppt") {
    return fmt::format("\n\n📄 附件: {} ({}, {} bytes)\n⚠️ 旧格式.ppt不支持直接解析，请转换为.pptx", display, "文档",
                       size);
  }
  if (const OfficeFormat* office = office_format(ext)) {
    auto text = office->extract(*path);
    if (!text) {
      log_.warn("document extract failed", {{"path", path->string()}, {"ext", ext}, {"error", text.error()}});
      return fmt::format("\n\n📄 附件: {} ({}, {} bytes, 提取文本失败: {})", display, office->label, size,
                         text.error().text());
    }
    std::string shown = *text;
    if (shown.size() > kMaxShownBytes) {
      // The cut is given the full text, not a shortened one, and the size in the note is the byte
      // count of the whole extracted text.
      shown = cut_named(options_.secrets, *text, kMaxShownBytes) + fmt::format("\n\n... (内容已截断，共约{}字符)", text->size());
    }
    return fmt::format("\n\n--- 📄 附件内容: {} ({}) ---\n{}\n--- 附件结束 ---", display, office->label, shown);
  }

  // 4. Videos.
  if (kVideoExtensions.contains(ext)) {
    // The context is tested before the hook, so an ended message starts no video work. An empty
    // hook is tested too, because calling an empty std::function throws.
    Result<std::string> block = ctx.done()              ? ended(ctx)
                                : hooks_.process_video ? hooks_.process_video(ctx, *path, std::string(display))
                                                       : fail("video processing is not available");
    if (block) return *block;
    log_.warn("video processing failed", {{"file", display}, {"error", block.error()}});
    return fmt::format(
        "\n\n--- 🎬 用户上传的视频: {} ({:.1f} MB) ---\n视频处理失败: {}\n\n"
        "[系统指令: 请告诉用户你暂时无法分析此视频。建议用户播放视频后截图发给你，或用文字描述视频内容。]\n"
        "--- 视频信息结束 ---",
        display, static_cast<double>(size) / 1048576.0, block.error().text());
  }

  // 5. Text: read no more than is shown, and room for a secret standing across the cut (it is
  // named before the cut); its named text one byte longer than is shown has more after it.
  if (kTextExtensions.contains(ext) || size < kMaxUnknownTextBytes) {
    // Reads at most 15,000 + 65,536 = 80,536 bytes, however large the file is.
    auto head = read_head(*path, kMaxShownBytes + kSecretRoomBytes);
    if (!head) return fmt::format("\n\n📄 附件: {} ({} bytes, 读取失败)", display, size);
    // Applies to known text extensions too, so a binary file named ".txt" is reported, not shown.
    if (looks_binary(*head)) return fmt::format("\n\n📄 附件: {} (二进制文件, {} bytes)", display, size);
    std::string content = cut_named(options_.secrets, *head, kMaxShownBytes + 1);
    // The extra byte tells a full text from a cut one: content of 15,000 bytes passes without a
    // note, while 15,001 bytes are trimmed back to 15,000 and get it.
    if (content.size() > kMaxShownBytes) {
      content.resize(kMaxShownBytes);
      content += "\n\n... (内容已截断)";
    }
    return fmt::format("\n\n--- 📄 附件内容: {} ---\n{}\n--- 附件结束 ---", display, content);
  }

  // 6. Anything else is named, not shown.
  return fmt::format("\n\n📄 附件: {} ({}, {} bytes)", display, ext, size);
}

std::string AttachmentPreprocessor::image_block(const Context& ctx, std::string_view url_path,
                                                std::string_view stored) const {
  auto path = locate(url_path, stored);
  // The first condition that holds decides, so a file that cannot be located is reported as such
  // even after the context ended.
  Result<std::string> description = !path                   ? Result<std::string>(fail(path.error()))
                                    : ctx.done()              ? ended(ctx)
                                    : hooks_.describe_image ? hooks_.describe_image(ctx, *path, "")
                                                            : fail("image recognition is not available");
  if (!description) {
    log_.warn("image recognition failed", {{"file", stored}, {"error", description.error()}});
    // The model gets the same notice for every cause; only the log tells them apart. An image
    // marker carries no display name, so the stored one is shown.
    return fmt::format(
        "\n\n[系统提示: 用户上传了图片 {}，但视觉识别暂时不可用。请告诉用户你暂时无法查看图片，请用户用文字描述图片内容。]",
        stored);
  }
  return fmt::format("\n\n--- 🖼️ 用户上传的图片: {} ---\n以下是图片中的内容（由本地AI视觉模型自动识别）:\n{}\n--- 图片识别结束 ---",
                     stored, *description);
}

std::string AttachmentPreprocessor::preprocess_attachments(const Context& ctx, std::string_view text) const {
  // Replaces every match of `re` (groups: URL path, stored name[, display name]) left to right.
  auto replace_all = [](std::string_view input, const RE2& re, int groups, const auto& block) {
    std::string out;
    // Slot 0 holds the whole match and the other three the groups, hence groups + 1 in the call.
    std::array<re2::StringPiece, 4> match;
    std::size_t pos = 0;
    while (pos <= input.size() &&
           re.Match(re2::StringPiece(input.data(), input.size()), pos, input.size(), RE2::UNANCHORED, match.data(),
                    groups + 1)) {
      // The match points into the input, so the pointer difference is its offset there; the text
      // between pos and that offset is copied unchanged.
      auto start = static_cast<std::size_t>(match[0].data() - input.data());
      out.append(input.substr(pos, start - pos));
      auto view = [](const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); };
      out += block(view(match[1]), view(match[2]), groups > 2 ? view(match[3]) : std::string_view{});
      // Goes on after the marker in the input, not in the output, so a block just inserted is not
      // searched again in the same pass.
      pos = start + match[0].size();
    }
    out.append(input.substr(std::min(pos, input.size())));
    return out;
  };
  std::string after_files = replace_all(text, patterns_->file, 3, [&](auto url, auto stored, auto display) {
    return file_block(ctx, url, stored, display);
  });
  return replace_all(after_files, patterns_->image, 2,
                     [&](auto url, auto stored, auto) { return image_block(ctx, url, stored); });
}

}  // namespace zuvo::documents
