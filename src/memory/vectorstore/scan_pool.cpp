/*
 * Spreads numbered chunks of work over the calling thread and sleeping helpers. run queues a
 * shared Job, wakes helpers and claims chunks itself; helpers copy the front job without popping
 * it, so several can join one scan. The atomic counter next hands out each index once, and run
 * returns when done reaches chunks, so fn need only outlive that call.
 */
#include "memory/vectorstore/scan_pool.h"

#include <algorithm>

namespace zuvo::memory {

struct ScanPool::Job {
  std::size_t chunks = 0;
  const std::function<void(std::size_t)>* fn = nullptr;  // valid while done < chunks
  std::atomic<std::size_t> next{0};                        // the next chunk to claim
  std::atomic<std::size_t> done{0};                        // chunks finished
  std::mutex mu;
  std::condition_variable finished;
};

ScanPool::ScanPool(std::size_t helpers) {
  threads_.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { help(stop); });
  }
}

ScanPool::~ScanPool() {
  for (auto& t : threads_) t.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
}

void ScanPool::work_on(Job& job) {
  for (std::size_t c = job.next.fetch_add(1); c < job.chunks; c = job.next.fetch_add(1)) {
    (*job.fn)(c);
    // fetch_add gives the old value: with 4 chunks, the thread that reads 3 finished last. It
    // takes mu so that the wake-up cannot fall between the caller's check of done and its sleep.
    if (job.done.fetch_add(1) + 1 == job.chunks) {
      std::lock_guard lock(job.mu);
      job.finished.notify_all();
    }
  }
}

void ScanPool::help(const std::stop_token& stop) {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = jobs_.front();
      // A job whose chunks are all claimed leaves the queue; its caller waits for the rest.
      if (job->next.load() >= job->chunks) {
        jobs_.pop_front();
        continue;
      }
    }
    work_on(*job);
  }
}

void ScanPool::run(std::size_t chunks, const std::function<void(std::size_t)>& fn) {
  if (chunks == 0) return;
  if (chunks == 1 || threads_.empty()) {
    for (std::size_t c = 0; c < chunks; ++c) fn(c);
    return;
  }
  auto job = std::make_shared<Job>();
  job->chunks = chunks;
  job->fn = &fn;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(job);
  }
  const std::size_t wanted = std::min(chunks - 1, threads_.size());
  for (std::size_t i = 0; i < wanted; ++i) wake_.notify_one();
  work_on(*job);
  {
    std::lock_guard lock(mu_);
    if (auto it = std::find(jobs_.begin(), jobs_.end(), job); it != jobs_.end()) jobs_.erase(it);
  }
  std::unique_lock lock(job->mu);
  job->finished.wait(lock, [&] { return job->done.load() == chunks; });
}

ScanPool& scan_pool() {
  // hardware_concurrency may report 0; the floor of 1 then gives no helpers, and run does every
  // chunk inline.
  static ScanPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return pool;
}

}  // namespace zuvo::memory
