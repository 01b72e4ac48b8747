#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stop_token>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace zuvo::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long output is still read after the direct child has exited (a background grandchild may
// hold the pipes open) or after the group was killed.
constexpr milliseconds kProcDrainAfterExit{250};
// Poll interval for reaping when pidfd_open is unavailable.
constexpr milliseconds kProcReapPoll{20};
constexpr std::string_view kProcZuvoPrefix = "ZUVO_";

// Owns one file descriptor.
class ProcFd {
 public:
  ProcFd() = default;
  explicit ProcFd(int fd) : fd_(fd) {}
  ProcFd(ProcFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ProcFd& operator=(ProcFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~ProcFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string_view go_signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return {};
  }
}

bool proc_is_executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The child's environment: the inherited one with `changes` applied, without ZUVO_* entries.
std::vector<std::string> proc_child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (const EnvChange& c : changes) {
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == c.name; });
    if (c.value) env.push_back(c.name + "=" + *c.value);
  }
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(kProcZuvoPrefix); });
  return env;
}

// Where run() looks for programs: the PATH the child will see.
std::optional<std::string> proc_search_path(const std::vector<EnvChange>& changes) {
  std::optional<std::string> path;
  if (const char* p = std::getenv("PATH")) path = p;
  for (const EnvChange& c : changes) {
    if (c.name == "PATH") path = c.value;
  }
  return path;
}

std::vector<char*> proc_c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One captured stream.
struct ProcSink {
  ProcFd fd;
  std::string* buf = nullptr;
  bool* truncated = nullptr;
  std::size_t cap = 0;
  std::string* tail = nullptr;  // the end past the cap, at most tail_cap bytes once finished
  std::size_t tail_cap = 0;

  void keep_tail(const char* data, std::size_t n) {
    if (tail == nullptr || tail_cap == 0 || n == 0) return;
    tail->append(data, n);
    // Trimmed in batches, so that each byte is moved a bounded number of times.
    if (tail->size() > 2 * tail_cap) tail->erase(0, tail->size() - tail_cap);
  }
  void finish() {
    if (tail != nullptr && tail->size() > tail_cap) tail->erase(0, tail->size() - tail_cap);
  }

  // Reads what is available (a bounded amount, so that a fast writer cannot keep the caller from
  // its time checks); false once the stream reached its end (or failed).
  bool drain() {
    char chunk[65536];
    for (int round = 0; round < 16; ++round) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        std::size_t take = static_cast<std::size_t>(n);
        if (cap != 0) {
          std::size_t room = buf->size() < cap ? cap - buf->size() : 0;
          if (take > room) {
            keep_tail(chunk + room, take - room);
            take = room;
            *truncated = true;
          }
        }
        buf->append(chunk, take);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();  // end of stream or a read error
      return false;
    }
    return true;
  }
};

struct ProcPipe {
  ProcFd read;
  ProcFd write;
};

Result<ProcPipe> proc_open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno), Errc::kIo);
  ProcPipe p{ProcFd(fds[0]), ProcFd(fds[1])};
  int flags = ::fcntl(p.read.get(), F_GETFL);
  ::fcntl(p.read.get(), F_SETFL, flags | O_NONBLOCK);
  return p;
}

// Spawns `path` in its own process group with the given stdout/stderr pipe ends.
Result<pid_t> proc_spawn_child(const std::string& path, std::vector<std::string> argv,
                          std::vector<std::string> env, const std::string& dir, int out_fd,
                          int err_fd, int in_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  // Own process group; default dispositions (the parent ignores SIGPIPE) and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> cargv = proc_c_strings(argv);
  std::vector<char*> cenv = proc_c_strings(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(file_error("fork/exec", path, rc));
  return pid;
}

// A started child and its output pipes, watched until it is gone and its output read (or the drain
// time after its end ran out). Cancellation and the time-out kill the child's whole group.
struct ProcWatch {
  pid_t pid = -1;
  ProcFd pidfd;  // invalid without pidfds (old kernels): the loop polls for the child's end instead
  int wake_fd = -1;
  ProcSink* sinks = nullptr;  // stdout and stderr; a merged stream leaves the second one closed
  std::optional<SteadyClock::time_point> deadline;
  std::optional<SteadyClock::time_point> drain_until;  // set once the child is gone or killed
  bool reaped = false;
  int status = 0;

  void try_reap(bool block) {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
      if (r == pid) {
        reaped = true;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      return;
    }
  }

  void kill_group() {
    // The direct child is not reaped yet, so its pid still names our group.
    ::kill(-pid, SIGKILL);
    try_reap(true);
    drain_until = SteadyClock::now() + kProcDrainAfterExit;
  }

  // How long the next wait may last: to the drain end or the deadline, and short when the child's
  // end must be polled for; -1 for no limit.
  int wait_ms(SteadyClock::time_point now) const {
    std::optional<SteadyClock::time_point> wake_at = drain_until;
    if (!reaped && deadline) wake_at = wake_at ? std::min(*wake_at, *deadline) : *deadline;
    int timeout_ms = -1;
    if (wake_at) {
      auto left = std::chrono::ceil<milliseconds>(*wake_at - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (!reaped && !pidfd.valid()) {
      timeout_ms = timeout_ms < 0 ? static_cast<int>(kProcReapPoll.count())
                                  : std::min<int>(timeout_ms, kProcReapPoll.count());
    }
    return timeout_ms;
  }

  // One wait on the pipes, the wake-up and the child, then reads what arrived and reaps the child
  // if it ended. False when the wait itself failed.
  bool wait_once(SteadyClock::time_point now) {
    pollfd fds[4];
    int nfds = 0;
    int sink_index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (sinks[i].fd.valid()) {
        sink_index[i] = nfds;
        fds[nfds++] = {sinks[i].fd.get(), POLLIN, 0};
      }
    }
    if (!reaped) fds[nfds++] = {wake_fd, POLLIN, 0};
    int pid_index = -1;
    if (!reaped && pidfd.valid()) {
      pid_index = nfds;
      fds[nfds++] = {pidfd.get(), POLLIN, 0};
    }
    int n = ::poll(fds, nfds, wait_ms(now));
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (sink_index[i] >= 0 && fds[sink_index[i]].revents != 0) sinks[i].drain();
    }
    if (!reaped && (pid_index < 0 || fds[pid_index].revents != 0)) {
      try_reap(false);
      if (reaped && !drain_until) drain_until = SteadyClock::now() + kProcDrainAfterExit;
    }
    return true;
  }

  // Runs until the child is reaped and its streams are closed, or the drain time ran out.
  void run(const Context& ctx, ProcessResult& res) {
    for (;;) {
      const bool streams_open = sinks[0].fd.valid() || sinks[1].fd.valid();
      if (reaped && !streams_open) break;
      const auto now = SteadyClock::now();
      if (drain_until && now >= *drain_until) break;
      if (!reaped && ctx.done()) {
        res.canceled = true;
        kill_group();
        continue;
      }
      if (!reaped && deadline && now >= *deadline) {
        res.timed_out = true;
        kill_group();
        continue;
      }
      if (!wait_once(now)) {
        // Cannot wait any more: do not leave the group running unobserved.
        res.canceled = true;
        kill_group();
        break;
      }
    }
    if (!reaped) try_reap(true);  // unreachable in practice; never leave a zombie
    for (int i = 0; i < 2; ++i) {
      if (sinks[i].fd.valid()) sinks[i].drain();
    }
  }
};

// The exit code or signal, and the error a caller sees for a time-out, a cancellation or a failure.
void proc_set_outcome(const Context& ctx, int status, ProcessResult& res) {
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  std::string how = describe_wait_status(status);
  if (res.timed_out) {
    res.error = Error(how.empty() ? "signal: killed" : how, Errc::kTimeout);
  } else if (res.canceled) {
    Errc code = Errc::kCanceled;
    if (auto e = ctx.err()) code = e->code();
    res.error = Error(how.empty() ? "signal: killed" : how, code);
  } else if (!how.empty()) {
    res.error = Error(how);
  }
}

Status proc_check_dir(const std::string& dir) {
  if (dir.empty()) return ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(file_error("chdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(file_error("chdir", dir, ENOTDIR));
  return ok();
}

Result<ProcessResult> proc_run_resolved(const Context& ctx, const std::string& path,
                                   std::vector<std::string> argv, const ProcessOptions& opt) {
  if (auto st = proc_check_dir(opt.dir); !st) return fail(st.error());
  if (auto err = ctx.err()) return fail(*err);

  ProcessResult res;
  auto out_pipe = proc_open_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  std::optional<ProcPipe> err_pipe;
  if (!opt.merge_output) {
    auto p = proc_open_pipe();
    if (!p) return fail(p.error());
    err_pipe = std::move(*p);
  }
  ProcFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail("eventfd: " + errno_text(errno), Errc::kIo);

  // Standard input from an in-memory file: the child reads it at its own pace, nothing can block.
  ProcFd input;
  if (opt.input) {
    input = ProcFd(::memfd_create("stdin", MFD_CLOEXEC));
    if (!input.valid()) return fail("memfd_create: " + errno_text(errno), Errc::kIo);
    std::size_t done = 0;
    while (done < opt.input->size()) {
      ssize_t n = ::write(input.get(), opt.input->data() + done, opt.input->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("write standard input: " + errno_text(errno), Errc::kIo);
      done += static_cast<std::size_t>(n);
    }
    ::lseek(input.get(), 0, SEEK_SET);
  }

  const auto start = SteadyClock::now();
  auto spawned = proc_spawn_child(path, std::move(argv), proc_child_environment(opt.env), opt.dir,
                             out_pipe->write.get(),
                             err_pipe ? err_pipe->write.get() : out_pipe->write.get(),
                             input.valid() ? input.get() : -1);
  input.reset();
  // The child holds its own copies of the write ends; ours must go so EOF can arrive.
  out_pipe->write.reset();
  if (err_pipe) err_pipe->write.reset();
  if (!spawned) return fail(spawned.error());

  ProcSink sinks[2];
  sinks[0] = ProcSink{std::move(out_pipe->read), &res.out, &res.out_truncated, opt.max_output, &res.out_tail,
                      opt.keep_tail};
  if (err_pipe) {
    sinks[1] = ProcSink{std::move(err_pipe->read), &res.err, &res.err_truncated, opt.max_output, &res.err_tail,
                        opt.keep_tail};
  }
  ProcWatch watch;
  watch.pid = *spawned;
  // glibc 2.36 declares pidfd_open without C linkage; the system call is used directly.
  watch.pidfd = ProcFd(static_cast<int>(::syscall(SYS_pidfd_open, watch.pid, 0)));
  watch.wake_fd = wake.get();
  watch.sinks = sinks;
  if (opt.timeout > Duration::zero()) watch.deadline = start + opt.timeout;

  std::stop_callback on_stop(ctx.stop_token(), [fd = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  watch.run(ctx, res);

  res.duration = SteadyClock::now() - start;
  for (ProcSink& sink : sinks) sink.finish();
  proc_set_outcome(ctx, watch.status, res);
  return res;
}

}  // namespace

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    return code == 0 ? std::string() : fmt::format("exit status {}", code);
  }
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    std::string_view name = go_signal_name(sig);
    std::string s = name.empty() ? fmt::format("signal: signal {}", sig)
                                 : fmt::format("signal: {}", name);
    if (WCOREDUMP(wait_status)) s += " (core dumped)";
    return s;
  }
  if (WIFSTOPPED(wait_status)) return fmt::format("stop signal: {}", go_signal_name(WSTOPSIG(wait_status)));
  return fmt::format("unknown wait status {}", wait_status);
}

Result<std::string> look_path(std::string_view name, std::optional<std::string_view> path_list) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (proc_is_executable(file)) return file;
    struct stat st {};
    int err = ::stat(file.c_str(), &st) != 0 ? errno : EACCES;
    return fail(Error(fmt::format("exec: {}: {}", go_quote(file), errno_text(err)),
                      errno_code(err)));
  }
  std::string list;
  if (path_list) {
    list = *path_list;
  } else if (const char* p = std::getenv("PATH")) {
    list = p;
  }
  if (!file.empty() && !list.empty()) {
    for (const std::string& entry : split(list, ":")) {
      std::string dir = entry.empty() ? "." : entry;
      std::string candidate = dir + "/" + file;
      if (!proc_is_executable(candidate)) continue;
      if (!dir.starts_with("/")) {
        // A relative PATH entry would run whatever sits in the current folder.
        return fail(Error(fmt::format("exec: {}: cannot run executable found relative to current directory",
                                      go_quote(file))));
      }
      return candidate;
    }
  }
  return fail(Error(fmt::format("exec: {}: executable file not found in $PATH", go_quote(file)),
                    Errc::kNotFound));
}

Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
  if (argv.empty()) return fail("exec: no command", Errc::kInvalidArgument);
  const std::string& name = argv[0];
  if (name.find('/') != std::string::npos) {
    // A path is run as given; a relative one names a file in the working folder, where the
    // child starts.
    return proc_run_resolved(ctx, name, argv, options);
  }
  std::optional<std::string> path = proc_search_path(options.env);
  auto resolved = look_path(name, path ? std::optional<std::string_view>(*path)
                                       : std::optional<std::string_view>(""));
  if (!resolved) return fail(resolved.error());
  return proc_run_resolved(ctx, *resolved, argv, options);
}

Result<ProcessResult> run_shell(const Context& ctx, std::string_view command,
                                const ProcessOptions& options) {
  return proc_run_resolved(ctx, "/bin/sh", {"/bin/sh", "-c", std::string(command)}, options);
}

}  // namespace zuvo::platform
