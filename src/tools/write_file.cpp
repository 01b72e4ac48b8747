#include "tools/write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/files.h"
#include "base/text.h"
#include "base/hidden_values.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWriteDescription =
    "Write content to a local file. Creates the file if it doesn't exist, creates parent directories "
    "automatically.\n\n"
    "Office formats are supported and generated in their proper binary format:\n"
    "- .docx: Word document from markdown/text (# ## ### headings, **bold** text, - or * bullet lists)\n"
    "- .xlsx: Excel spreadsheet from a markdown table, CSV or TSV, with styled headers\n"
    "- .pptx: PowerPoint presentation; slides separated by a '---' line, the first line of each slide is its "
    "title and the rest become bullet points\n"
    "- .csv: CSV file written with a UTF-8 BOM for Excel compatibility\n"
    "- .txt, .md, .json, etc.: written as plain text\n\n"
    "For plain text files, set append=true to append instead of overwriting.\n"
    "Paths are relative to workspace or absolute.";

constexpr std::string_view kWriteSchema = R"json({
	"type": "object",
	"properties": {
		"path": {
			"type": "string",
			"description": "File path (relative to workspace or absolute). Extension determines format: .docx/.xlsx/.pptx/.csv for office docs, others for plain text."
		},
		"content": {
			"type": "string",
			"description": "Content to write. For .docx: markdown/text with # headings, **bold**, - bullets. For .xlsx: markdown table (|col1|col2|) or CSV. For .pptx: slides separated by '---', first line=title. For .csv: table data."
		},
		"append": {
			"type": "boolean",
			"description": "If true, append to existing file instead of overwriting (default: false). Only works for plain text files."
		}
	},
	"required": ["path", "content"]
})json";

// Folders of the operating system that are never written, tested in this order as plain text
// prefixes without regard to case.
constexpr std::array<std::string_view, 12> kSystemFolders = {
    "C:\\Windows", "C:\\Program Files", "/usr", "/bin", "/sbin", "/etc",
    "/boot",       "/lib64",            "/lib", "/sys", "/proc", "/dev"};

// One office format: its writer's failure step and the two parts of its success answer
// ("<created>: <path> (<size> bytes)\n<note>").
struct WriteDocumentKind {
  std::string_view ext;
  std::string_view failure;
  std::string_view created;
  std::string_view note;
};

constexpr std::array<WriteDocumentKind, 4> kWriteDocuments = {{
    {".csv", "failed to create CSV file", "Created CSV file", "Data written with UTF-8 BOM for Excel compatibility."},
    {".docx", "failed to create Word document", "Created Word document",
     "Content converted to .docx format with headings, bold text, and paragraphs."},
    {".pptx", "failed to create PowerPoint presentation", "Created PowerPoint presentation",
     "Slides created with titles and bullet-point content."},
    {".xlsx", "failed to create Excel spreadsheet", "Created Excel spreadsheet",
     "Data written with styled headers and auto-fitted columns."},
}};

// The largest file a write naming secrets reads to put them back; a larger one is refused such a text.
constexpr std::size_t kHiddenCheckMaxBytes = 16u << 20;
constexpr std::string_view kUnreadableForSecrets =
    "cannot read the file to check the secrets' names and masks the content holds: {}";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

uint64_t write_size_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Appends to a regular file, opened first and checked afterwards: the name may have changed since
// it was checked, and a hard link gives a secret file another name. A file the open created is
// removed again when the check refuses it.
Status write_append(const fs::path& p, std::string_view content, const FileAccessPolicy& access,
                    std::string& failure_step) {
  failure_step = "cannot open file for append";
  auto file = platform::open_regular_file(p, platform::OpenFor::kAppend);
  if (!file) return fail(file.error());
  if (auto allowed = access.check_opened_write(*file); !allowed) {
    if (file->created()) ::unlink(file->real_path().c_str());
    failure_step.clear();
    return allowed;
  }
  failure_step = "write failed";
  if (auto s = file->write_all(content); !s) return s;
  return file->close();
}

}  // namespace

std::string system_folder_of(const fs::path& canonical) {
  const std::string lower = to_lower(canonical.string());
  for (std::string_view folder : kSystemFolders) {
    if (lower.starts_with(to_lower(folder))) return std::string(folder);
  }
  return {};
}

WriteFileTool::WriteFileTool(fs::path work_dir, std::shared_ptr<const FileAccessPolicy> access,
                             std::shared_ptr<const Documents> documents)
    : work_dir_(std::move(work_dir)), access_(std::move(access)), documents_(std::move(documents)) {
  if (!access_) access_ = FileAccessPolicy::for_data_dir({});
}

llm::ToolDef WriteFileTool::definition() const {
  return make_tool_def(name(), std::string(kWriteDescription), std::string(kWriteSchema));
}

fs::path WriteFileTool::resolve(const fs::path& path) const {
  if (path.is_absolute() || work_dir_.empty()) return path;
  // A relative path that already leads into the workspace from the current folder is not joined
  // to it a second time.
  std::error_code ec;
  const fs::path abs_work = fs::absolute(work_dir_, ec).lexically_normal();
  const fs::path abs_path = fs::absolute(path, ec).lexically_normal();
  if (!ec && is_within(abs_path, abs_work)) return abs_path;
  return (work_dir_ / path).lexically_normal();
}

// The text the model saw of the file at `through` (a document's extracted text); empty when
// there is no file yet.
Result<std::string> WriteFileTool::seen_text(const fs::path& through, std::string_view ext) const {
  struct stat st {};
  if (::stat(through.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return fail(file_error("stat", through, errno));
  }
  if (ext == ".docx" || ext == ".xlsx" || ext == ".pptx") {
    if (!documents_) return fail(Error(std::string(kNoDocumentSupport)));
    return documents_->extract_text(ext.substr(1), through);
  }
  auto file = platform::open_regular_file(through, platform::OpenFor::kRead);
  if (!file) return fail(file.error());
  auto text = file->read_all(kHiddenCheckMaxBytes);
  if (!text) return fail(text.error());
  if (ext == ".csv" && std::string_view(*text).starts_with(kUtf8Bom)) text->erase(0, kUtf8Bom.size());
  return text;
}

Result<std::string> WriteFileTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string path;
  std::string content;
  bool append = false;
  if (auto s = decode_args(arguments, {{"path", &path}, {"content", &content}, {"append", &append}}); !s) {
    return wrap(kParseArgsStep, s.error());
  }
  if (path.empty()) return error_text("path is required");
  if (content.empty()) return error_text("content is required");

  const fs::path target = canonical_form(resolve(path));
  if (std::string folder = system_folder_of(target); !folder.empty()) {
    return error_text("cannot write to system directory: {}", folder);
  }
  if (content.size() > kWriteFileMaxBytes) return error_text("content too large (max 1MB)");
  if (auto allowed = access_->check_write(target); !allowed) return error_text("{}", allowed.error().text());

  // The folder is opened and checked as what it really is, and the file is reached through it:
  // a folder swapped for a link after the checks above cannot send the write elsewhere.
  const fs::path parent = target.parent_path();
  if (auto made = make_dirs(parent, 0755); !made) {
    return error_text("cannot create directory {}: {}", parent.string(), made.error().text());
  }
  auto folder = platform::open_folder(parent);
  if (!folder) return error_text("write failed: {}", folder.error().text());
  const std::string name = target.filename().string();
  const fs::path real_target = folder->real_path() / name;
  if (std::string system = system_folder_of(real_target); !system.empty()) {
    return error_text("cannot write to system directory: {}", system);
  }
  if (auto allowed = access_->check_write(real_target); !allowed) return error_text("{}", allowed.error().text());
  const fs::path through = folder->entry(name);

  const std::string ext = lower_extension(target.string());
  // The secrets the content names are put back. The answer gives the size sent, not the size
  // stored (that would tell the secrets' length). The secrets are gathered only for a text that
  // names one (or holds a mask of the earlier form).
  const std::size_t sent_size = content.size();
  if (holds_secret_marks(content, !append)) {
    const StoredText seen = [&]() -> Result<std::string> {
      auto text = seen_text(through, ext);
      if (!text) return failf(text.error().code(), kUnreadableForSecrets, text.error().text());
      return text;
    };
    auto put = put_back_secrets(content, call_secrets(ctx), seen, !append);
    if (!put) return error_text("{}", put.error().text());
    content = std::move(*put);
  }
  for (const WriteDocumentKind& kind : kWriteDocuments) {
    if (ext != kind.ext) continue;
    if (!documents_) return error_text("{}: {}", kind.failure, kNoDocumentSupport);
    if (auto written = documents_->write(ext.substr(1), through, content); !written) {
      return error_text("{}: {}", kind.failure, written.error().text());
    }
    return fmt::format("{}: {} ({} bytes)\n{}", kind.created, path, write_size_of(through), kind.note);
  }

  if (append) {
    std::string step;
    if (auto written = write_append(through, content, *access_, step); !written) {
      if (step.empty()) return error_text("{}", written.error().text());
      return error_text("{}: {}", step, written.error().text());
    }
    return fmt::format("Appended {} bytes to {}", sent_size, path);
  }
  // An existing file keeps its permissions; a new one gets 0644.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(through.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (auto written = write_file_atomic(through, content, mode); !written) {
    return error_text("write failed: {}", written.error().text());
  }
  return fmt::format("Written {} bytes to {}", sent_size, path);
}

}  // namespace zuvo::tools
