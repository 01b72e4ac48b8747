// StepTextIndex: the tasks' texts (each step's arguments and result, the task's own answer and
// summary under kTaskWords) by the buckets of the pieces a RepeatedText looks at in them, so that a
// delete finds the few that may repeat a deleted text without reading every one; and the steps whose results name the stored messages they repeat, so that it
// reads only those for the ids. Entries are only added; a step left out, a task dropped or a step list started
// again leaves stale entries, which the caller checks (a step named is looked at for what it holds
// now) and clears by building the index again. Not thread-safe: the tracker guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/repeated_text.h"

namespace zuvo::core {

struct Task;

// The "step" under which a task's own words (its answer, its report's summary) are indexed.
inline constexpr std::size_t kTaskWords = static_cast<std::size_t>(-1);

class StepTextIndex {
 public:
  // Step `step` of `task` (or kTaskWords) holds `text`; `names_messages`: its result names what it
  // repeats.
  void add(const Task* task, std::size_t step, std::string_view text, bool names_messages);
  // The steps whose results may repeat one of `texts`, each once; stale ones included.
  std::vector<std::pair<const Task*, std::size_t>> candidates(const RepeatedText& texts) const;
  // The steps whose results name the stored messages they repeat; stale ones included.
  const std::vector<std::pair<const Task*, std::size_t>>& naming() const { return naming_; }
  // How many entries it holds (stale ones included).
  std::size_t size() const { return entries_; }
  void clear();

 private:
  std::unordered_map<uint16_t, std::vector<std::pair<const Task*, std::size_t>>> by_bucket_;
  std::vector<std::pair<const Task*, std::size_t>> naming_;
  std::size_t entries_ = 0;
};

}  // namespace zuvo::core
