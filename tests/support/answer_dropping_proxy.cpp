/*
 * Pairs each client connection with a backend connection of its own and copies bytes between them
 * in pump, on that connection's thread. A test arms a marker with drop_answer_to; the first pump
 * to find it in its request bytes takes it and ends when the answer begins. Pumps share the marker
 * under mu_ and the two atomic counts.
 */
#include "support/answer_dropping_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zuvo::testing {

namespace {

// The caller must close the descriptor it gets; on failure nothing stays open and the result is
// -1.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

AnswerDroppingProxy::AnswerDroppingProxy(int backend_port) : backend_port_(backend_port) {}

std::string AnswerDroppingProxy::base_url() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }

void AnswerDroppingProxy::drop_answer_to(std::string marker) {
  std::lock_guard lock(mu_);
  marker_ = std::move(marker);
}

bool AnswerDroppingProxy::take_marker(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // The empty check comes first because an empty marker means disarmed, yet find would match it in
  // any text.
  if (marker_.empty() || bytes.find(marker_) == std::string_view::npos) return false;
  // Cleared under the same lock as the search, so two pumps cannot both take one marker.
  marker_.clear();
  return true;
}

// Owns `client` and closes it on every way out; without a backend the loop is skipped and the
// client is closed at once.
void AnswerDroppingProxy::pump(int client) {
  const int backend = connect_loopback(backend_port_);
  bool dropping = false;   // the answer now coming is lost
  bool answered = false;   // an answer went back on this connection before
  std::string request;     // the request bytes since the last answer byte
  char buf[16384];
  while (backend >= 0 && !threads_.stopping()) {
    pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
    // The 50 ms limit brings an idle pump back to the stopping() check.
    if (::poll(fds, 2, 50) < 0) break;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      const std::string_view bytes(buf, static_cast<std::size_t>(n));
      request.append(bytes);
      // Searches all bytes since the last answer, so a marker split over two reads is still found.
      if (!dropping && take_marker(request)) dropping = true;
      if (!send_all(backend, bytes)) break;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (dropping) {
        // The server has taken the request and begun its answer: the client's connection goes.
        ++dropped_;
        if (answered) ++dropped_on_reused_;
        break;
      }
      answered = true;
      // Starts afresh, so that an answered request cannot set off a marker armed later.
      request.clear();
      if (!send_all(client, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
  }
  ::close(client);
  if (backend >= 0) ::close(backend);
}

}  // namespace zuvo::testing
