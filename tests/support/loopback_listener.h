// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for fakes that take connections
// themselves (a server that never answers, a proxy). Closed when it goes.
#pragma once

namespace zuvo::testing {

class LoopbackListener {
 public:
  // Fails the test (fd() is then -1) when it cannot listen.
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zuvo::testing
