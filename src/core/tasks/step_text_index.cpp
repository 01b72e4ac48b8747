/*
 * Files task steps under the buckets of their texts, so that candidates can gather the steps
 * sharing a bucket with the wanted texts.
 */
#include "core/tasks/step_text_index.h"

#include <algorithm>

namespace zuvo::core {

void StepTextIndex::add(const Task* task, std::size_t step, std::string_view text, bool names_messages) {
  if (names_messages) naming_.emplace_back(task, step);
  for (const uint16_t b : RepeatedText::buckets_looked_at(text)) {
    by_bucket_[b].emplace_back(task, step);
    ++entries_;
  }
}

std::vector<std::pair<const Task*, std::size_t>> StepTextIndex::candidates(const RepeatedText& texts) const {
  std::vector<std::pair<const Task*, std::size_t>> out;
  for (const uint16_t b : texts.buckets()) {
    const auto it = by_bucket_.find(b);
    if (it != by_bucket_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  // A step sharing several buckets turns up several times; std::unique drops only neighbours, so
  // equal pairs must first be sorted together.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void StepTextIndex::clear() {
  by_bucket_.clear();
  naming_.clear();
  entries_ = 0;
}

}  // namespace zuvo::core
