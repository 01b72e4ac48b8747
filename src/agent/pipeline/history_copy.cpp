/*
 * Marks deleted messages at one moment and removes them at another. drop() changes only the state
 * of entries under the mutex, so a deleting thread never touches the history vector; apply() later
 * matches the entries against that vector and erases the marked ones. hold_history() registers
 * drop() as the callback for deletes, then feeds it those the journal already knows.
 */
#include "agent/pipeline/history_copy.h"

#include <algorithm>

namespace zuvo::agent {

HistoryCopy::HistoryCopy(std::string chat_id, std::vector<HistoryMessage> read) : chat_id_(std::move(chat_id)) {
  read_.reserve(read.size());
  for (auto& m : read) read_.push_back(Read{.message = std::move(m), .state = State::kKept});
}

std::vector<llm::ChatMessage> HistoryCopy::messages() const {
  std::lock_guard lock(mu_);
  std::vector<llm::ChatMessage> out;
  for (const Read& r : read_) out.push_back(r.message.message);
  return out;
}

std::vector<std::string> HistoryCopy::ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Read& r : read_) {
    if (!r.message.id.empty()) out.push_back(r.message.id);
  }
  return out;
}

std::size_t HistoryCopy::drop(const DeletedMessages& deleted) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (Read& r : read_) {
    // An entry counts once: a repeated delete finds it no longer kept and adds nothing to the
    // result.
    if (r.state != State::kKept || r.message.id.empty() || !deleted.covers(r.message.id, chat_id_)) continue;
    r.state = State::kDropped;
    ++n;
  }
  // Keeps a flag set by an earlier drop() that apply() has not worked off yet, even when this
  // delete matches nothing.
  dropped_ = dropped_ || n > 0;
  return n;
}

std::size_t HistoryCopy::apply(std::vector<llm::ChatMessage>& history) {
  std::lock_guard lock(mu_);
  if (!dropped_) return 0;
  dropped_ = false;
  std::size_t removed = 0;
  auto from = history.begin();
  for (Read& r : read_) {
    if (r.state == State::kGone) continue;
    // Kept entries are searched for too, since they move `from` forward. With two equal messages
    // read, the first kept and the second dropped, the first match is stepped over and the second
    // one erased.
    const auto at = std::find(from, history.end(), r.message.message);
    if (at == history.end()) {
      // Compacted away: nothing of it is sent any more.
      r.state = State::kGone;
      continue;
    }
    if (r.state == State::kDropped) {
      // erase() invalidates `at`, so the search goes on from the iterator it returns.
      from = history.erase(at);
      r.state = State::kGone;
      ++removed;
    } else {
      from = std::next(at);
    }
  }
  return removed;
}

HeldHistory hold_history(QuestionCopies& copies, const PendingMessages* journal, const std::string& chat_id,
                         std::vector<HistoryMessage> read) {
  auto copy = std::make_shared<HistoryCopy>(chat_id, std::move(read));
  const std::vector<std::string> ids = copy->ids();
  QuestionCopies::Held held =
      copies.hold(ids, chat_id, "a history another question's handling read",
                  [copy](const DeletedMessages& deleted) { return copy->drop(deleted); });
  // Held first, looked at after: a delete that came before is seen here, one that comes after
  // finds it held.
  if (journal != nullptr) {
    DeletedMessages before;
    for (const std::string& id : ids) {
      Message key;
      key.record_id = id;
      if (journal->withdrawn(key)) before.ids.push_back(id);
    }
    copy->drop(before);
  }
  return HeldHistory{.copy = std::move(copy), .held = std::move(held)};
}

}  // namespace zuvo::agent
