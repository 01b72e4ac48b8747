// The stored messages a run (a trial of a scheduled task) stored: its prompt and its answers, so
// that the run's own record, which repeats its answer, is tied to them and goes with their delete.
// Whoever records the run puts a RunMessages in the context it runs the prompt under; the one who
// runs it notes the ids there. A context without one ignores the notes. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvo::core {

class RunMessages {
 public:
  void note(std::span<const std::string> ids);
  std::vector<std::string> ids() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;  // guarded by mu_
};

// A child of `ctx` whose notes go to `messages`.
Context with_run_messages(const Context& ctx, const std::shared_ptr<RunMessages>& messages);
// Notes `ids` in the RunMessages `ctx` carries, if any.
void note_run_messages(const Context& ctx, std::span<const std::string> ids);

}  // namespace zuvo::core
