// WorkerPool: the threads that run request handlers, which may block.
//
// Threads are started on demand up to a maximum and end after they have been idle for a while,
// so a server that is rarely used holds no threads. Jobs run in the order they were posted, each
// under the crash guard. The pool's state is shared with its threads: a thread still running a
// job after shutdown() gave up waiting finishes on its own without touching the destroyed owner.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/logger.h"

namespace zuvo::net {

class WorkerPool {
 public:
  struct Options {
    int max_threads = 64;
    std::chrono::milliseconds idle_exit{30000};
  };

  WorkerPool(Options options, Logger& log);
  // Refuses new jobs; threads end after the queued jobs without being waited for.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job. False (and the job is dropped) after shutdown.
  bool post(std::function<void()> job);
  // Refuses new jobs and waits up to `bound` for the queued and running jobs; true when every
  // thread has ended.
  bool shutdown(std::chrono::nanoseconds bound);

  int threads() const;
  // Jobs running now.
  int busy() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zuvo::net
