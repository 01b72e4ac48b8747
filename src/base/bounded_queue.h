// BoundedQueue<T>: a multi-producer, multi-consumer FIFO with a capacity, the replacement for a
// buffered channel. Waits give up when their Context ends or their time-out (on a Clock) passes, and
// close() wakes every waiter. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/clock_timeout.h"
#include "base/context.h"

namespace zuvo {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Adds `item` without waiting; false when full or closed.
  bool try_push(T item) { return try_push_from(item); }

  // Adds `item` without waiting, moving from it only when it was added; false when full or closed.
  bool try_push_from(T& item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for room until `timeout` of `clock`'s time passes or `ctx` ends; false when it gave up or
  // the queue closed. Only a wait starts the timer (a ClockTimeout: a test's fake clock decides when
  // the time is up).
  bool push_for(const Context& ctx, T item, Clock& clock, Duration timeout) {
    if (try_push_from(item)) return true;
    const ClockTimeout limit(ctx, clock, timeout);
    return push(limit.context(), std::move(item));
  }

  // Waits for room until `ctx` ends; false when it gave up or the queue closed.
  bool push(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, ctx.stop_token(), [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item until `ctx` ends; nullopt when cancelled, or closed and drained.
  std::optional<T> pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, ctx.stop_token(), [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return take_locked();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  // Refuses further pushes and wakes all waiters; items already queued can still be popped.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // REQUIRES: mu_ held.
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace zuvo
