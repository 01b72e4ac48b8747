// Shared pieces of the sandbox tests: a base folder per test, a manager over it on a fake clock
// with its log captured, files written the way a person or an older version left them, and
// free loopback ports.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/logger.h"
#include "sandbox/sandbox_manager.h"
#include "support/faulty_file_system.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::sandbox {

// A listening socket on 127.0.0.1 (port 0: any free port), closed with the object.
class HeldPort {
 public:
  explicit HeldPort(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The first port of a stretch of the loopback's free ports, as the system hands them out.
inline int64_t free_port_base() {
  HeldPort p;
  return p.port();
}

// The first port of `count` consecutive ports that are free now, below the system's range for
// outgoing connections, so that no other program's connection takes one of them meanwhile.
inline int64_t free_port_stretch(int count) {
  static std::mutex mu;
  static int next = 20000 + static_cast<int>(::getpid() % 1000) * 10;
  std::lock_guard lock(mu);
  for (int tries = 0; tries < 1000; ++tries) {
    const int base = next;
    next = next + count + 1 >= 32000 ? 20000 : next + count + 1;
    bool all_free = true;
    for (int p = base; p < base + count && all_free; ++p) all_free = HeldPort(p).ok();
    if (all_free) return base;
  }
  return free_port_base();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Json read_json(const std::filesystem::path& p) {
  auto j = json_parse(read_text(p));
  return j ? *j : Json();
}

class SandboxTest : public ::testing::Test {
 protected:
  std::filesystem::path base() const { return dir_.path() / "projects"; }

  // A project folder with its metadata file.
  void write_project(const std::string& folder, const Json& meta) {
    write_text(base() / folder / "_sandbox.json", json_dump_pretty(meta));
  }
  static Json project_json(std::string_view id, std::string_view name, std::string_view path,
                           std::string_view status = "active") {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["type"] = "generic";
    j["path"] = path;
    j["created_at"] = "2026-01-01T08:00:00Z";
    j["updated_at"] = "2026-01-01T08:00:00Z";
    j["description"] = "";
    j["status"] = status;
    return j;
  }

  // A manager over base() with ports from `port_min` (a stretch of free ones by default).
  std::unique_ptr<SandboxManager> open(int64_t port_min = 0, int64_t port_max = 0,
                                       PortPool::PortProbe probe = {}) {
    SandboxOptions o;
    o.base_dir = base();
    o.port_min = port_min != 0 ? port_min : free_port_base();
    o.port_max = port_max != 0 ? port_max : o.port_min + 20;
    o.port_probe = std::move(probe);
    o.detect_runtimes = false;
    o.opener = opener_;
    return std::make_unique<SandboxManager>(std::move(o), zuvo::testing::test_env(clock_, log_, fs_));
  }

  // The captured log lines holding `text`.
  int log_count(std::string_view text) {
    std::lock_guard lock(log_mu_);
    int n = 0;
    for (const auto& l : log_lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  testing::TempDir dir_;
  FakeClock clock_;
  testing::FaultyFileSystem fs_;  // the registry file's; the real one until a test fails a step
  std::shared_ptr<platform::Opener> opener_;  // null: xdg-open
  std::mutex log_mu_;
  std::vector<std::string> log_lines_;
  Logger log_{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view line) {
                std::lock_guard lock(log_mu_);
                log_lines_.emplace_back(line);
              }};
};

}  // namespace zuvo::sandbox
