/*
 * Accepts connections on one thread and serves each on another until the listener is shut. The
 * destructor's order matters: flag, shutdown, acceptor, then the connection threads.
 */
#include "support/connection_threads.h"

#include <sys/socket.h>

namespace zuvo::testing {

ConnectionThreads::ConnectionThreads(int listener_fd, std::function<void(int client)> serve)
    : listener_fd_(listener_fd), serve_(std::move(serve)) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectionThreads::~ConnectionThreads() {
  stopping_.store(true);
  ::shutdown(listener_fd_, SHUT_RDWR);
  // Once the acceptor has ended no thread can be added, so the swap below takes them all.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ConnectionThreads::accept_loop() {
  for (;;) {
    const int client = ::accept4(listener_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::lock_guard lock(mu_);
    // `serve_` must close `client`; nothing here does.
    threads_.emplace_back([this, client] { serve_(client); });
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace zuvo::testing
