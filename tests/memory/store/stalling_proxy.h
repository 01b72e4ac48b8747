// A TCP proxy on 127.0.0.1 in front of a test PostgreSQL server (its Unix socket or TCP address,
// as libpq resolves it), which can stall the connections open at a given moment the way a
// half-open network path does: their bytes are no longer passed on, both ways or only the server's
// answers, while connections made after it pass as before (unless it refuses new ones, as a server
// out of reach or out of connection slots does), and can hold back the server's closes (what the
// server sent before its close is passed on, the close itself never). Stops and closes everything
// when it goes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace zuvo::memory::testing {

class StallingProxy {
 public:
  enum class Stall { kBothWays, kAnswers };

  // `server_url`: a connection string of the server (the database and user of the proxy's url()).
  explicit StallingProxy(const std::string& server_url);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  // A connection string through the proxy; empty when it could not be set up.
  const std::string& url() const { return url_; }
  // Its port on 127.0.0.1.
  int port() const { return listener_.port(); }
  // Stalls every connection open now; returns how many (a connection whose client has closed it
  // may still count until the proxy has seen it go).
  int stall(Stall how);
  // From now on a new connection is refused (its port no longer listens); those open stay.
  void refuse_new();
  // From now on a connection the server closes stays open toward the client, its bytes no longer
  // passed either way, as when the close is slow to arrive: the client has the server's last words
  // and no close.
  void hold_closes();
  // How many connections reach the server through the proxy now (neither side has closed).
  int open_links();

 private:
  struct Link;
  void accept_loop();
  void pump(const std::shared_ptr<Link>& link);

  std::string url_;
  std::string upstream_path_;  // a Unix socket, or empty for TCP
  std::string upstream_host_;
  int upstream_port_ = 0;
  zuvo::testing::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> holding_closes_{false};
  std::mutex mu_;  // guards links_ and threads_
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zuvo::memory::testing
