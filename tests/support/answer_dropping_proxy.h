// A TCP proxy on 127.0.0.1 in front of a local fake HTTP server that can lose one answer the way a
// dying keep-alive connection does: the first request whose bytes hold a chosen text reaches the
// server whole (the server carries it out), and the client's connection is closed before any byte
// of the answer. Every other byte passes both ways, so connections are kept and reused as with
// the server itself. Stops and closes everything when it goes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "support/connection_threads.h"
#include "support/loopback_listener.h"

namespace zuvo::testing {

class AnswerDroppingProxy {
 public:
  explicit AnswerDroppingProxy(int backend_port);
  AnswerDroppingProxy(const AnswerDroppingProxy&) = delete;
  AnswerDroppingProxy& operator=(const AnswerDroppingProxy&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // The answer to the next request that holds `marker` is lost with its connection.
  void drop_answer_to(std::string marker);
  // How many answers were lost so far, and how many of them on a connection that had carried a
  // request before (a reused one).
  int dropped() const { return dropped_.load(); }
  int dropped_on_reused() const { return dropped_on_reused_.load(); }

 private:
  void pump(int client);
  // True (once) when `bytes` hold the armed marker.
  bool take_marker(std::string_view bytes);

  int backend_port_;
  LoopbackListener listener_;
  std::atomic<int> dropped_{0};
  std::atomic<int> dropped_on_reused_{0};
  std::mutex mu_;  // guards marker_
  std::string marker_;
  ConnectionThreads threads_{listener_.fd(), [this](int client) { pump(client); }};
};

}  // namespace zuvo::testing
