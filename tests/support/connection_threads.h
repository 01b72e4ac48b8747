// The threads of a fake on a loopback listener that serves each connection on a thread of its own:
// one takes the connections, one per connection runs `serve`. When it goes, the listener is shut
// (its accept fails), stopping() turns true and every thread is joined: `serve` returns soon after
// (it polls with a short timeout and checks stopping()). Declared after what `serve` uses.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace zuvo::testing {

class ConnectionThreads {
 public:
  ConnectionThreads(int listener_fd, std::function<void(int client)> serve);
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  bool stopping() const { return stopping_.load(); }

 private:
  void accept_loop();

  int listener_fd_;
  std::function<void(int)> serve_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards threads_
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Sends the whole of `data`; false when the connection broke first.
bool send_all(int fd, std::string_view data);

}  // namespace zuvo::testing
