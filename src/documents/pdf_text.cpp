/*
 * Extracts the text of a PDF page by page, with Poppler confined to a forked child under limits on
 * memory and CPU time. PdfText::open checks the file, forks, and reads the child's framed reply
 * from a pipe while watching the clock and the size. It then reaps the child, judges how it ended
 * and decodes the reply into one optional string per page. A crash inside the library thus ends
 * the child and becomes an error here. The child's writer and pdf_decode_reply must agree on the
 * frame layout byte for byte.
 */
#include "documents/pdf_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "documents/input_file.h"

namespace zuvo::documents {

namespace {

// What the reader writes to its pipe: one tag byte, then
//   'E' <code byte> <message>                         a refusal (not a PDF, encrypted)
//   'P' <u32 pages> then per page <u8 present> <u32 length> <text>
constexpr char kTagError = 'E';
constexpr char kTagPages = 'P';
constexpr char kCodeInvalid = 'I';

// Poppler reports recoverable damage on standard error; those notes are of no use to anyone here.
void quiet_poppler(const std::string&, void*) {}

// Low byte first, whatever the machine's own order: 258 is written as 02 01 00 00.
void pdf_put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool pdf_write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The address space this process takes now, in bytes (0 when unknown).
std::size_t pdf_current_address_space() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The reader, in the child: never returns.
[[noreturn]] void pdf_reader_child(int out, const std::string& path, std::size_t address_space, const PdfLimits& limits) {
  // The CPU limit ends the reader by SIGXCPU, whatever the program did with it.
  ::signal(SIGXCPU, SIG_DFL);
  // A forked child inherits the signal mask. Were SIGXCPU blocked, it would stay pending until the
  // hard limit killed the child, and the parent would report a crash instead of a timeout.
  sigset_t xcpu;
  sigemptyset(&xcpu);
  sigaddset(&xcpu, SIGXCPU);
  ::sigprocmask(SIG_UNBLOCK, &xcpu, nullptr);
  const rlimit memory{address_space, address_space};
  ::setrlimit(RLIMIT_AS, &memory);
  // RLIMIT_CPU counts whole seconds, so a limit of 2.5 s gives 3 soft and 4 hard. Sleeping uses no
  // CPU time; the parent's deadline covers that.
  const auto seconds = static_cast<rlim_t>(std::chrono::ceil<std::chrono::seconds>(limits.time_limit).count());
  const rlimit cpu{seconds, seconds + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Exit status: 0 when the reply went out, 1 when writing to the pipe failed, 3 when something
  // was thrown.
  int status = 0;
  try {
    poppler::set_debug_error_function(&quiet_poppler, nullptr);
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
    std::string message;
    if (!document) {
      message = std::string{kTagError, kCodeInvalid} + "not a PDF file, or damaged beyond repair";
    } else if (document->is_locked()) {
      message = std::string{kTagError, kCodeInvalid} + "pdf is encrypted";
    }
    if (!message.empty()) {
      // A refusal is a complete answer too, so the child exits with 0 and the parent takes the
      // error from the message.
      status = pdf_write_all(out, message) ? 0 : 1;
    } else {
      const int pages = document->pages();
      std::string head(1, kTagPages);
      pdf_put_u32(head, static_cast<std::uint32_t>(pages > 0 ? pages : 0));
      bool written = pdf_write_all(out, head);
      for (int i = 0; written && i < pages; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        std::string frame;
        if (!page) {
          // A page that cannot be built still gets a frame, or the pages after it would shift to
          // wrong numbers.
          frame.push_back(0);
          pdf_put_u32(frame, 0);
        } else {
          poppler::byte_array bytes = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
          frame.push_back(1);
          pdf_put_u32(frame, static_cast<std::uint32_t>(bytes.size()));
          frame.append(bytes.begin(), bytes.end());
        }
        written = pdf_write_all(out, frame);
      }
      status = written ? 0 : 1;
    }
  } catch (...) {
    status = 3;  // out of memory inside the library
  }
  ::_exit(status);
}

// Reads everything the child writes, up to `cap` bytes, until it closes the pipe or `deadline`.
// False when the deadline passed first.
bool pdf_read_pipe(int fd, std::string& got, std::size_t cap, std::chrono::steady_clock::time_point deadline,
                   bool& over_cap) {
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    // Tested before appending, so the buffer stays within the cap. True here means only that time
    // had not run out; the caller must look at over_cap as well.
    if (got.size() + static_cast<std::size_t>(n) > cap) {
      over_cap = true;
      return true;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads a little-endian u32 at `pos`, advancing it; false past the end.
bool pdf_take_u32(std::string_view data, std::size_t& pos, std::uint32_t& v) {
  // The first test keeps the unsigned subtraction from wrapping.
  if (pos > data.size() || data.size() - pos < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + i])) << (8 * i);
  pos += 4;
  return true;
}

Result<std::vector<std::optional<std::string>>> pdf_decode_reply(std::string_view data) {
  const Error broken("pdf reader stopped: its answer was cut short", Errc::kInvalidArgument);
  if (data.empty()) return fail(broken);
  if (data[0] == kTagError && data.size() >= 2) return fail(std::string(data.substr(2)), Errc::kInvalidArgument);
  if (data[0] != kTagPages) return fail(broken);
  std::size_t pos = 1;
  std::uint32_t count = 0;
  if (!pdf_take_u32(data, pos, count)) return fail(broken);
  std::vector<std::optional<std::string>> pages;
  // One page "Hi\f" arrives as 'P', count 1, flag 1, length 3 and the text, 13 bytes in all, and
  // gives "Hit" without its last letter, that is "Hi". No memory is reserved from the count; one
  // that is too large runs into the end of the data.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pos >= data.size()) return fail(broken);
    const bool present = data[pos++] != 0;
    std::uint32_t length = 0;
    if (!pdf_take_u32(data, pos, length) || data.size() - pos < length) return fail(broken);
    if (present) {
      std::string text(data.substr(pos, length));
      // The reader ends every page with a form feed; it separates pages and is no part of the text.
      if (text.ends_with('\f')) text.pop_back();
      pages.emplace_back(std::move(text));
    } else {
      pages.emplace_back(std::nullopt);
    }
    pos += length;
  }
  return pages;
}

Error pdf_too_slow(const PdfLimits& limits) {
  return Error(fmt::format("pdf reader stopped: it took longer than {} s",
                           std::chrono::duration<double>(limits.time_limit).count()),
               Errc::kTimeout);
}

Error pdf_too_much_text(const PdfLimits& limits) {
  return Error(fmt::format("pdf reader stopped: the text is larger than {} bytes", limits.max_text_bytes),
               Errc::kInvalidArgument);
}

}  // namespace

Result<PdfText> PdfText::open(const std::filesystem::path& path, const PdfLimits& limits) {
  // Poppler says only "could not load"; asking the file system first gives a useful cause.
  if (auto s = check_input_file(path, kMaxPdfBytes); !s) return fail(s.error());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failf(Errc::kIo, "pdf reader: pipe: {}", std::strerror(errno));
  // RLIMIT_AS also covers the mappings the child inherits, so the budget is added to what this
  // process takes already; alone it could be used up before Poppler starts.
  const std::size_t address_space = pdf_current_address_space() + limits.memory_budget;
  const std::string file = path.string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return failf(Errc::kIo, "pdf reader: fork: {}", std::strerror(err));
  }
  if (pid == 0) {
    ::close(fds[0]);
    pdf_reader_child(fds[1], file, address_space, limits);
  }
  ::close(fds[1]);
  // The write end was closed in this process just above. Left open, it would hold back the end of
  // file, and a finished child would look busy until the deadline.
  std::string reply;
  bool over_cap = false;
  // The bytes added to the cap make room for the frames, 5 at the start and 5 per page; the limit
  // on the text itself is applied after decoding.
  const bool in_time =
      pdf_read_pipe(fds[0], reply, limits.max_text_bytes + 4096, std::chrono::steady_clock::now() + limits.time_limit,
                    over_cap);
  ::close(fds[0]);
  // Has to come before waitpid, which would otherwise wait for a child that is still working.
  if (!in_time || over_cap) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // These two come before the look at the signal, because a child killed above would otherwise be
  // reported as crashed.
  if (!in_time) return fail(pdf_too_slow(limits));
  if (over_cap) return fail(pdf_too_much_text(limits));
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGXCPU) return fail(pdf_too_slow(limits));
    return failf(Errc::kInvalidArgument, "pdf reader stopped: it crashed (signal {}), or ran out of its {} MB",
                 WTERMSIG(status), limits.memory_budget >> 20);
  }
  if (WEXITSTATUS(status) == 3) {
    return failf(Errc::kInvalidArgument, "pdf reader stopped: it ran out of its {} MB", limits.memory_budget >> 20);
  }
  auto pages = pdf_decode_reply(reply);
  if (!pages) return fail(pages.error());
  std::size_t text_bytes = 0;
  for (const auto& page : *pages) text_bytes += page ? page->size() : 0;
  if (text_bytes > limits.max_text_bytes) return fail(pdf_too_much_text(limits));
  return PdfText(std::move(*pages));
}

// Numbers start at 1. Nothing comes back both for a number out of range and for a page the reader
// could not build; a page without text gives an empty string.
std::optional<std::string> PdfText::page_text(int number) const {
  if (number < 1 || number > page_count()) return std::nullopt;
  return pages_[static_cast<std::size_t>(number - 1)];
}

}  // namespace zuvo::documents
