/*
 * Relays bytes between TCP clients and a server on a Unix socket. Each pump() connects its client
 * to the current target_, lists the pair in links_, copies data both ways until one side ends,
 * then unlists and closes the pair. switch_to() changes target_ and may shut down the listed
 * sockets, but leaves closing them to their pumps.
 */
#include "support/switching_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace zuvo::testing {

namespace {

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  // The path's terminating zero must fit as well, so a path as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

SwitchingProxy::SwitchingProxy(std::string socket_path) : target_(std::move(socket_path)) {}

void SwitchingProxy::switch_to(std::string socket_path, bool end_open) {
  std::lock_guard lock(mu_);
  target_ = std::move(socket_path);
  if (!end_open) return;
  // The pumps see both ends shut and close them.
  for (const Link& link : links_) {
    ::shutdown(link.client, SHUT_RDWR);
    ::shutdown(link.server, SHUT_RDWR);
  }
}

int SwitchingProxy::open_to(const std::string& socket_path) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::ranges::count(links_, socket_path, &Link::target));
}

void SwitchingProxy::pump(int client) {
  int server = -1;
  {
    // Connecting and listing under one lock keeps a switch from falling in between, where it would
    // miss this link.
    std::lock_guard lock(mu_);
    server = connect_unix(target_);
    if (server >= 0) links_.push_back({client, server, target_});
  }
  if (server < 0) {
    ::close(client);
    return;
  }
  char buf[16384];
  while (!threads_.stopping()) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // The 50 ms limit lets an idle pump notice stopping(); after a timeout revents is 0 and
    // relay() does nothing.
    if (::poll(fds, 2, 50) < 0) break;
    const auto relay = [&](const pollfd& from, int to) {
      if ((from.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
      const ssize_t n = ::recv(from.fd, buf, sizeof buf, 0);
      return n > 0 && send_all(to, std::string_view(buf, static_cast<std::size_t>(n)));
    };
    if (!relay(fds[0], server) || !relay(fds[1], client)) break;
  }
  {
    // Out of the list before the descriptors are closed (and their numbers used again).
    std::lock_guard lock(mu_);
    std::erase_if(links_, [&](const Link& link) { return link.client == client; });
  }
  ::close(client);
  ::close(server);
}

}  // namespace zuvo::testing
