// A PostgreSQL server on 127.0.0.1 that declines TLS and asks every client for its password in
// clear, recording each password it receives (then refusing the login): what a kept password would
// meet at a server that was not the one it was given for. Speaks the real wire protocol as far as
// the password message. Connections are served one after another on a thread of its own; stopped
// and joined when it goes.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace zuvo::testing {

class FakePostgresServer {
 public:
  FakePostgresServer();
  ~FakePostgresServer();
  FakePostgresServer(const FakePostgresServer&) = delete;
  FakePostgresServer& operator=(const FakePostgresServer&) = delete;

  int port() const { return listener_.port(); }
  // The passwords received so far, in order.
  std::vector<std::string> passwords() const;

 private:
  void serve(int fd);

  LoopbackListener listener_;
  mutable std::mutex mu_;
  std::vector<std::string> passwords_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace zuvo::testing
