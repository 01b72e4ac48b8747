// HistoryCopy: the stored messages a handling copied into its history, kept by their ids, so that
// one the owner deletes while the handling runs is left out of each of its later model requests.
// The handling's own question is among them; a delete of that one ends the whole handling (the
// question gate), a delete of another message of the chat takes only that message out.
//
// drop() notes a delete (from the list of copies, on the deleting thread); apply() takes what was
// dropped out of the history the handling sends (on its own thread, before each request). The
// history may have grown and been compacted since it was read: messages keep their order and are
// never rewritten, so each read message is found again in order. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pending_messages.h"
#include "agent/ports/memory_service.h"
#include "agent/question_copies.h"
#include "llm/provider.h"

namespace zuvo::agent {

class HistoryCopy {
 public:
  HistoryCopy(std::string chat_id, std::vector<HistoryMessage> read);

  // The messages as read (apply() takes out those dropped meanwhile).
  std::vector<llm::ChatMessage> messages() const;
  // The ids of the stored messages it holds (those read without an id are not among them).
  std::vector<std::string> ids() const;
  // Notes the messages the delete covers; gives how many of those it holds.
  std::size_t drop(const DeletedMessages& deleted);
  // Takes the dropped messages out of `history`; gives how many went.
  std::size_t apply(std::vector<llm::ChatMessage>& history);

 private:
  enum class State { kKept, kDropped, kGone };
  struct Read {
    HistoryMessage message;
    State state = State::kKept;
  };
  const std::string chat_id_;
  mutable std::mutex mu_;
  std::vector<Read> read_;  // guarded by mu_
  bool dropped_ = false;    // guarded by mu_: some message waits to be taken out
};

// The history a handling read, held on `copies` under the ids of its messages while `held` lives;
// those the journal already names as deleted are dropped at once (`journal` may be null).
struct HeldHistory {
  std::shared_ptr<HistoryCopy> copy;
  QuestionCopies::Held held;
};
HeldHistory hold_history(QuestionCopies& copies, const PendingMessages* journal, const std::string& chat_id,
                         std::vector<HistoryMessage> read);

}  // namespace zuvo::agent
