// ScanPool: runs the chunks of one scan on the calling thread and on idle helper threads at once.
//
// The caller claims chunks itself and helpers join in as they wake, so a scan never waits for a
// helper to be scheduled: on a busy machine the caller simply does more of the chunks. The
// process-wide pool (scan_pool()) has one helper per processor core but one, started on first
// use; helpers sleep while there is no scan. Thread-safe: any number of scans may run at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zuvo::memory {

class ScanPool {
 public:
  explicit ScanPool(std::size_t helpers);
  ~ScanPool();  // stops and joins the helpers
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // Calls fn(c) once for every c in [0, chunks), on this thread and on helpers, and returns when
  // every call has returned. `fn` must be safe to call concurrently for different chunks.
  void run(std::size_t chunks, const std::function<void(std::size_t chunk)>& fn);

  std::size_t helpers() const { return threads_.size(); }

 private:
  struct Job;
  void help(const std::stop_token& stop);
  static void work_on(Job& job);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::shared_ptr<Job>> jobs_;  // GUARDED_BY(mu_); scans with chunks left to claim
  std::vector<std::jthread> threads_;
};

// The process's pool: hardware_concurrency() - 1 helpers.
ScanPool& scan_pool();

}  // namespace zuvo::memory
