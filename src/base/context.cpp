#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace zuvo {

namespace {

enum Reason : int { kRunning = 0, kReasonCanceled = 1, kReasonDeadline = 2 };

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// A context waiting for its deadline: the weak pointer to cancel it through, and its address to
// mark it as no longer waiting even while it is being destroyed.
struct ContextTimerEntry {
  std::weak_ptr<Context::State> state;
  Context::State* raw;
};

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kRunning};
  std::shared_ptr<State> parent;  // for value lookups; also keeps the parent's token alive
  std::optional<SteadyTime> deadline;
  std::string key;
  std::any value;
  bool has_value = false;
  bool in_timer = false;  // guarded by the deadline timer's mutex
  std::multimap<SteadyTime, ContextTimerEntry>::iterator timer_entry;
  // Declared last so it is destroyed first: it must never run against a half-destroyed state.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  ~State();

  void cancel_with(int why) {
    int expected = kRunning;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }
};

namespace {

// One thread that cancels contexts whose deadline has passed. It lives for the whole process
// (never destroyed) so that contexts released during static destruction stay safe.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void schedule(const std::shared_ptr<Context::State>& state) {
    std::lock_guard lock(mu_);
    state->timer_entry = entries_.emplace(*state->deadline, ContextTimerEntry{state, state.get()});
    state->in_timer = true;
    cv_.notify_one();
  }

  void forget(Context::State* state) {
    std::lock_guard lock(mu_);
    if (state->in_timer) {
      entries_.erase(state->timer_entry);
      state->in_timer = false;
    }
  }

 private:
  DeadlineTimer() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (SteadyClock::now() < first->first) {
        // A copy: forget() may erase the entry while this thread waits, and wait_until reads the
        // time again when it wakes.
        const Context::SteadyTime wake = first->first;
        cv_.wait_until(lock, wake);
        continue;
      }
      // Also when the state is being destroyed (its weak pointer no longer locks): its destructor
      // waits on mu_ in forget() and must then find the entry gone, not erase it a second time.
      first->second.raw->in_timer = false;
      std::shared_ptr<Context::State> state = first->second.state.lock();
      entries_.erase(first);
      if (!state) continue;
      lock.unlock();
      state->cancel_with(kReasonDeadline);
      state.reset();  // may destroy the state, which takes mu_
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::SteadyTime, ContextTimerEntry> entries_;
};

std::shared_ptr<Context::State> make_child(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = parent->deadline;
  Context::State* raw_child = child.get();
  Context::State* raw_parent = parent.get();
  child->parent_link.emplace(parent->source.get_token(), std::function<void()>([raw_child, raw_parent] {
                               int why = raw_parent->reason.load();
                               raw_child->cancel_with(why == kRunning ? kReasonCanceled : why);
                             }));
  return child;
}

}  // namespace

Context::State::~State() {
  parent_link.reset();
  if (deadline) DeadlineTimer::instance().forget(this);
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::with_cancel() const { return Context(make_child(state_)); }

Context Context::with_deadline(SteadyTime deadline) const {
  auto child = make_child(state_);
  if (child->deadline && *child->deadline <= deadline) return Context(child);
  child->deadline = deadline;
  if (deadline <= SteadyClock::now()) {
    child->cancel_with(kReasonDeadline);
  } else {
    DeadlineTimer::instance().schedule(child);
  }
  return Context(child);
}

Context Context::with_timeout(std::chrono::nanoseconds timeout) const {
  return with_deadline(SteadyClock::now() + timeout);
}

Context Context::with_value(std::string key, std::any value) const {
  auto child = make_child(state_);
  child->key = std::move(key);
  child->value = std::move(value);
  child->has_value = true;
  return Context(child);
}

Context Context::detached() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  return Context(child);
}

void Context::cancel() const { state_->cancel_with(kReasonCanceled); }

bool Context::done() const {
  if (state_->source.stop_requested()) return true;
  if (state_->deadline && SteadyClock::now() >= *state_->deadline) {
    state_->cancel_with(kReasonDeadline);
    return true;
  }
  return false;
}

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  if (state_->reason.load() == kReasonDeadline) {
    return Error(std::string(kContextDeadlineExceeded), Errc::kDeadlineExceeded);
  }
  return Error(std::string(kContextCanceled), Errc::kCanceled);
}

Status Context::check() const {
  if (auto e = err()) return std::unexpected(*e);
  return ok();
}

std::optional<Context::SteadyTime> Context::deadline() const { return state_->deadline; }

std::optional<std::chrono::nanoseconds> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  return *state_->deadline - SteadyClock::now();
}

const std::any* Context::find_value(std::string_view key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

Status Context::sleep_for(std::chrono::nanoseconds d) const {
  return sleep_until(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d));
}

Status Context::sleep_until(SteadyTime t) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = stop_token();
  while (!done()) {
    SteadyTime until = t;
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    if (SteadyClock::now() >= t) return ok();
    cv.wait_until(lock, token, until, [] { return false; });
  }
  return check();
}

std::stop_token Context::stop_token() const { return state_->source.get_token(); }

}  // namespace zuvo
