/*
 * Hands out ports from the range min_ up to but not including max_ and records in a map which
 * owner holds each. One mutex guards the map; the methods ending in _locked expect their caller to
 * hold it already. A port stays taken until it is released by number or by owner, whether or not
 * anything listens on it.
 */
#include "sandbox/port_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zuvo::sandbox {

bool is_port_free(int64_t port) {
  // Checked before the cast to 16 bits below, which would turn 65616 into port 80.
  if (port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The servers bind with SO_REUSEADDR too: a port whose last connections linger in TIME_WAIT
  // is usable, a port with a live listener is not.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding alone is not enough: on Linux two sockets with SO_REUSEADDR can share a port while
  // neither listens, so listen has to succeed too. The result holds only for this moment, as the
  // socket is closed again.
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

PortPool::PortPool(int64_t min, int64_t max, PortProbe probe)
    : min_(min), max_(max), probe_(probe ? std::move(probe) : PortProbe(is_port_free)) {}

std::optional<int64_t> PortPool::allocate(std::string_view owner) {
  std::lock_guard lock(mu_);
  return allocate_locked(owner, std::nullopt);
}

std::optional<int64_t> PortPool::allocate_within(std::string_view owner, std::string_view kind, std::size_t limit) {
  std::lock_guard lock(mu_);
  const std::size_t held = held_by_locked(kind);
  // Guards the unsigned subtraction: with a limit of 3 and 5 held, the room is 0 instead of a huge
  // number.
  return allocate_locked(owner, held < limit ? limit - held : 0);
}

std::size_t PortPool::held_by(std::string_view kind) const {
  std::lock_guard lock(mu_);
  return held_by_locked(kind);
}

std::size_t PortPool::held_by_locked(std::string_view kind) const {
  std::size_t held = 0;
  for (const auto& entry : allocated_) {
    if (entry.second.starts_with(kind)) ++held;
  }
  return held;
}

std::optional<int64_t> PortPool::allocate_locked(std::string_view owner, std::optional<std::size_t> kind_room) {
  for (const auto& [port, who] : allocated_) {
    // Comes before the room check, so an owner gets its port back even when its kind is at the
    // limit.
    if (who == owner) return port;
  }
  if (kind_room && *kind_room == 0) return std::nullopt;
  for (int64_t port = min_; port < max_; ++port) {
    if (allocated_.contains(port)) continue;
    // Probed under the lock, so no other caller of this pool can take the port before it is
    // recorded.
    if (!probe_(port)) continue;
    allocated_.emplace(port, std::string(owner));
    return port;
  }
  return std::nullopt;
}

void PortPool::release(int64_t port) {
  std::lock_guard lock(mu_);
  allocated_.erase(port);
}

void PortPool::release_by_owner(std::string_view owner) {
  std::lock_guard lock(mu_);
  std::erase_if(allocated_, [&](const auto& entry) { return entry.second == owner; });
}

std::optional<int64_t> PortPool::owner_port(std::string_view owner) const {
  std::lock_guard lock(mu_);
  for (const auto& [port, who] : allocated_) {
    if (who == owner) return port;
  }
  return std::nullopt;
}

std::map<int64_t, std::string> PortPool::snapshot() const {
  std::lock_guard lock(mu_);
  return allocated_;
}

void PortPool::restore(const std::map<int64_t, std::string>& allocations) {
  std::lock_guard lock(mu_);
  for (const auto& [port, owner] : allocations) {
    // Merges without probing: an entry for the same port is overwritten, others stay, and ports
    // outside the range are dropped.
    if (port >= min_ && port < max_) allocated_[port] = owner;
  }
}

}  // namespace zuvo::sandbox
