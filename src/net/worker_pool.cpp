/*
 * Runs posted jobs on detached threads that are started on demand and share one State under a
 * single mutex. post() queues a job and either starts a worker or wakes one; each worker loops,
 * taking jobs from the front until it idles out or the pool is closed and drained. Every thread
 * holds its own shared_ptr to State, so the queue and counters outlive the WorkerPool while a
 * worker still needs them.
 */
#include "net/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/crash_guard.h"

namespace zuvo::net {

struct WorkerPool::State {
  Options options;
  // Not owned; must outlive every worker, including those still running after the pool is gone.
  Logger* log = nullptr;
  mutable std::mutex mu;
  std::condition_variable work_cv;  // jobs queued or pool closed
  std::condition_variable done_cv;  // a thread ended
  std::deque<std::function<void()>> jobs;  // guarded by mu
  int threads = 0;                         // guarded by mu
  int idle = 0;                            // threads waiting for a job; guarded by mu
  int busy = 0;                            // guarded by mu
  bool closed = false;                     // guarded by mu
};

namespace {

void worker_pool_loop(const std::shared_ptr<WorkerPool::State>& st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    while (st->jobs.empty() && !st->closed) {
      ++st->idle;
      bool woke = st->work_cv.wait_for(lock, st->options.idle_exit,
                                       [&] { return !st->jobs.empty() || st->closed; });
      --st->idle;
      if (!woke) break;
    }
    // Reached with an empty queue after an idle timeout or on closing; closing alone doesn't stop
    // a worker while jobs remain.
    if (st->jobs.empty()) {
      --st->threads;
      st->done_cv.notify_all();
      return;
    }
    std::function<void()> job = std::move(st->jobs.front());
    st->jobs.pop_front();
    ++st->busy;
    lock.unlock();
    run_guarded("http worker", job, *st->log);
    job = nullptr;  // release captures outside the lock
    lock.lock();
    --st->busy;
  }
}

}  // namespace

WorkerPool::WorkerPool(Options options, Logger& log) : state_(std::make_shared<State>()) {
  if (options.max_threads < 1) options.max_threads = 1;
  state_->options = options;
  state_->log = &log;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->work_cv.notify_all();
}

bool WorkerPool::post(std::function<void()> job) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  state_->jobs.push_back(std::move(job));
  // A notified worker counts as idle until it retakes the lock, so the queue length is compared:
  // with one idle worker and one job already queued, a second makes 2 > 1 and starts a thread.
  if (static_cast<int>(state_->jobs.size()) > state_->idle && state_->threads < state_->options.max_threads) {
    ++state_->threads;
    std::thread([st = state_] { worker_pool_loop(st); }).detach();
  } else {
    state_->work_cv.notify_one();
  }
  return true;
}

bool WorkerPool::shutdown(std::chrono::nanoseconds bound) {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->work_cv.notify_all();
  return state_->done_cv.wait_for(lock, bound, [&] { return state_->threads == 0; });
}

int WorkerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

int WorkerPool::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

}  // namespace zuvo::net
