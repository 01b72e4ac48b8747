// PortPool: hands out the ports of the development servers and instant pages from a half-open
// range [min, max), each to one owner (a project id or an instant page id).
//
// Allocation tests each candidate by listening on it, so a port that another program holds is
// skipped. Thread-safe: one lock guards the table and is held across the listen tests of an
// allocation. When the manager's lock is also needed it is taken first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zuvo::sandbox {

// True when a TCP listener can be opened on 127.0.0.1 at `port` (it is closed again at once).
bool is_port_free(int64_t port);

class PortPool {
 public:
  // Decides whether a port can be listened on; is_port_free unless a test replaces it.
  using PortProbe = std::function<bool(int64_t port)>;

  PortPool(int64_t min, int64_t max, PortProbe probe = {});

  // The owner's port when it already holds one; otherwise the lowest port of the range that is
  // neither allocated nor busy, now recorded for the owner; nullopt when none is left.
  std::optional<int64_t> allocate(std::string_view owner);
  // As allocate, but a new port only while the owners whose names begin with `kind` hold fewer
  // than `limit` ports (checked and recorded under one lock); nullopt otherwise.
  std::optional<int64_t> allocate_within(std::string_view owner, std::string_view kind, std::size_t limit);
  // How many ports owners whose names begin with `kind` hold.
  std::size_t held_by(std::string_view kind) const;
  void release(int64_t port);
  // Forgets every port recorded for `owner`.
  void release_by_owner(std::string_view owner);
  // The owner's port, nullopt when it holds none.
  std::optional<int64_t> owner_port(std::string_view owner) const;
  // A copy of the port-to-owner table.
  std::map<int64_t, std::string> snapshot() const;
  // Records each given port that lies inside the range.
  void restore(const std::map<int64_t, std::string>& allocations);
  std::pair<int64_t, int64_t> range() const { return {min_, max_}; }

 private:
  // REQUIRES: mu_ held.
  std::optional<int64_t> allocate_locked(std::string_view owner, std::optional<std::size_t> kind_room);
  std::size_t held_by_locked(std::string_view kind) const;

  const int64_t min_;
  const int64_t max_;
  const PortProbe probe_;
  mutable std::mutex mu_;
  std::map<int64_t, std::string> allocated_;  // guarded by mu_
};

}  // namespace zuvo::sandbox
