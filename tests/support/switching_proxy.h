// A TCP proxy on 127.0.0.1 in front of servers listening on Unix sockets, whose new connections go to
// the server chosen last: one address whose server changes under its clients (a fail-over, a
// restored copy, a container made again). A switch may end the connections made before it, as a
// server that went away would; otherwise they stay with the server they reached. Ends everything
// when it goes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/connection_threads.h"
#include "support/loopback_listener.h"

namespace zuvo::testing {

class SwitchingProxy {
 public:
  explicit SwitchingProxy(std::string socket_path);
  SwitchingProxy(const SwitchingProxy&) = delete;
  SwitchingProxy& operator=(const SwitchingProxy&) = delete;

  int port() const { return listener_.port(); }
  // New connections go to the server at `socket_path` from now on; with `end_open`, the connections
  // open now are ended first.
  void switch_to(std::string socket_path, bool end_open);
  // The connections open now to the server at `socket_path`.
  int open_to(const std::string& socket_path) const;

 private:
  struct Link {
    int client;
    int server;
    std::string target;
  };
  void pump(int client);

  LoopbackListener listener_;
  mutable std::mutex mu_;  // guards target_ and links_
  std::string target_;
  std::vector<Link> links_;
  ConnectionThreads threads_{listener_.fd(), [this](int client) { pump(client); }};
};

}  // namespace zuvo::testing
