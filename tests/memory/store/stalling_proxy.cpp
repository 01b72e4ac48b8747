/*
 * Runs a TCP proxy on the loopback address between PostgreSQL clients and a real server, so that a
 * test can freeze, drop or refuse connections at will. The constructor finds the server through
 * libpq and starts an accept thread, which pairs each accepted client with its own upstream socket
 * and a pump thread. Test calls never touch the traffic themselves: they set atomic flags that the
 * loops read again at least every poll interval. The mutex guards the lists of links and threads
 * while those threads run.
 */
#include "memory/store/stalling_proxy.h"

#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zuvo::memory::testing {

// One client connection and its upstream counterpart. The flags are atomic because the test thread
// sets holds while the pump thread reads them without the mutex.
struct StallingProxy::Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> hold_requests{false};
  std::atomic<bool> hold_answers{false};
  std::atomic<bool> closed{false};
};

namespace {

// Upper bound on each wait, and so on how long a loop takes to notice a changed flag.
constexpr int kPollMillis = 20;

int connect_upstream(const std::string& path, const std::string& host, int port) {
  if (!path.empty()) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// Passes what `from` has to `to`; false once either side is gone.
bool pass(int from, int to) {
  char buf[16384];
  const ssize_t n = ::read(from, buf, sizeof(buf));
  if (n <= 0) return false;
  // A stream write may take only part of the buffer: with 16384 bytes read and 10000 written, the
  // next turn sends the remaining 6384.
  for (ssize_t off = 0; off < n;) {
    const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

StallingProxy::StallingProxy(const std::string& server_url) {
  // Where the server is, as libpq finds it: a socket folder or a host name, and a port.
  PGconn* probe = PQconnectdb(server_url.c_str());
  if (PQstatus(probe) != CONNECTION_OK) {
    ADD_FAILURE() << "proxy: cannot reach the server: " << PQerrorMessage(probe);
    PQfinish(probe);
    return;
  }
  // Copied into strings because PQfinish frees the memory these pointers refer to.
  const std::string host = PQhost(probe);
  upstream_port_ = std::atoi(PQport(probe));
  const std::string user = PQuser(probe);
  const std::string db = PQdb(probe);
  PQfinish(probe);
  if (host.starts_with("/")) {
    // A host of /tmp with port 5432 gives /tmp/.s.PGSQL.5432.
    upstream_path_ = host + "/.s.PGSQL." + std::to_string(upstream_port_);
  } else {
    upstream_host_ = host;
  }

  if (listener_.fd() < 0) return;
  url_ = "host=127.0.0.1 port=" + std::to_string(listener_.port()) + " user=" + user + " dbname=" + db;
  acceptor_ = std::thread([this] { accept_loop(); });
}

StallingProxy::~StallingProxy() {
  stopping_ = true;
  // The acceptor goes first, since it is what adds to threads_. Descriptors are closed only after
  // the pumps have ended, so none can poll a number that was reused.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (const auto& link : links_) {
    ::close(link->client);
    ::close(link->server);
  }
}

void StallingProxy::hold_closes() { holding_closes_ = true; }

int StallingProxy::open_links() {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::ranges::count_if(links_, [](const auto& link) { return !link->closed; }));
}

void StallingProxy::refuse_new() {
  refusing_ = true;
  // A listening socket shut down stops listening: a connection to its port is refused.
  ::shutdown(listener_.fd(), SHUT_RDWR);
}

int StallingProxy::stall(Stall how) {
  std::lock_guard lock(mu_);
  int stalled = 0;
  // Affects only links present now; connections accepted later start unheld.
  for (const auto& link : links_) {
    if (link->closed) continue;
    link->hold_answers = true;
    if (how == Stall::kBothWays) link->hold_requests = true;
    ++stalled;
  }
  return stalled;
}

void StallingProxy::accept_loop() {
  while (!stopping_) {
    // Polling a shut-down listener would return at once, so this sleeps instead of spinning.
    if (refusing_) {
      ::poll(nullptr, 0, kPollMillis);
      continue;
    }
    pollfd pfd{.fd = listener_.fd(), .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, kPollMillis) <= 0) continue;
    const int client = ::accept(listener_.fd(), nullptr, nullptr);
    if (client < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = client;
    // Connecting before taking the mutex keeps a slow connect from blocking stall() and
    // open_links().
    link->server = connect_upstream(upstream_path_, upstream_host_, upstream_port_);
    std::lock_guard lock(mu_);
    links_.push_back(link);
    threads_.emplace_back([this, link] { pump(link); });
  }
}

void StallingProxy::pump(const std::shared_ptr<Link>& link) {
  if (link->server < 0) {
    ::shutdown(link->client, SHUT_RDWR);
    link->closed = true;
    return;
  }
  while (!stopping_) {
    // A held direction is not read: its bytes wait in the kernel, as on a stalled path.
    pollfd fds[2] = {{.fd = link->hold_requests ? -1 : link->client, .events = POLLIN, .revents = 0},
                     {.fd = link->hold_answers ? -1 : link->server, .events = POLLIN, .revents = 0}};
    // poll skips negative descriptors, so with both directions held this is a plain timed sleep.
    if (::poll(fds, 2, kPollMillis) <= 0) continue;
    bool open = true;
    // Held while the poll ran: left unread.
    if (fds[0].revents != 0 && !link->hold_requests) open = pass(link->client, link->server);
    if (open && fds[1].revents != 0 && !link->hold_answers) {
      open = pass(link->server, link->client);
      if (!open && holding_closes_) {
        // The server's side is gone; the client's stays open and unanswered.
        link->hold_requests = true;
        link->hold_answers = true;
        // open_links() stops counting this link, though the client socket stays open until the
        // destructor.
        link->closed = true;
        continue;
      }
    }
    if (!open) {
      ::shutdown(link->client, SHUT_RDWR);
      ::shutdown(link->server, SHUT_RDWR);
      link->closed = true;
      return;
    }
  }
}

}  // namespace zuvo::memory::testing
