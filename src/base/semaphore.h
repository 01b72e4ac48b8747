// A counting semaphore whose acquire gives up when a Context ends (std::counting_semaphore cannot
// be interrupted). Used to bound how many messages are handled at once. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace zuvo {

class Semaphore {
 public:
  explicit Semaphore(int permits) : available_(permits) {}

  // Takes a permit, waiting until one is free or `ctx` ends; false when it gave up.
  bool acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx.stop_token(), [&] { return available_ > 0; })) return false;
    --available_;
    return true;
  }
  bool try_acquire() {
    std::lock_guard lock(mu_);
    if (available_ <= 0) return false;
    --available_;
    return true;
  }
  void release() {
    std::lock_guard lock(mu_);
    ++available_;
    cv_.notify_one();
  }
  int available() const {
    std::lock_guard lock(mu_);
    return available_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int available_;  // guarded by mu_
};

// Holds one permit for a scope.
class SemaphorePermit {
 public:
  SemaphorePermit(Semaphore& sem, const Context& ctx) : sem_(&sem), held_(sem.acquire(ctx)) {}
  ~SemaphorePermit() {
    if (held_) sem_->release();
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  explicit operator bool() const { return held_; }

 private:
  Semaphore* sem_;
  bool held_;
};

}  // namespace zuvo
