// ToolResultCopy: the results of a handling's tool calls that repeat stored messages, so that a
// delete of one of them, or a clear of its chat, leaves the result out of every later request of the
// handling, its retries and failover included: the result's place keeps a line saying a deleted
// message was left out (core::kLeftOutResult), so the handling goes on. A result repeats a message
// in one of two ways:
//  - the tool named it (a memory search that found it, a file read that is one of its uploads):
//    the handling learns which only once the call ended, so it holds the copy on the list for every
//    delete while it runs and keeps the deletes it saw; a result that comes in after a delete that
//    covers it (a search that read the message just before it went) is left out as it comes in;
//  - it holds the message's text (a command that printed the memory database): a delete that read
//    the deleted texts (DeletedMessages::texts) has every tool result of the history checked before
//    the next request, and each result that comes in later checked as it comes in.
// The model's own words that hold a deleted text (an answer quoting what a tool read) go the same
// way: the words of an assistant message give way to core::kLeftOutWords, the arguments of each of
// its calls that hold one to core::kLeftOutArgs (the call and its id stay, so that calls and
// results still pair); the messages the model adds later are checked before the next request.
//
// seen() notes a delete (from the list of copies, on the deleting thread); add() notes a result
// (on a tool thread); apply() puts the line in place of the results left out in the history the
// handling sends (on its own thread, before each request). Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/question_copies.h"
#include "llm/provider.h"
#include "memory/repeated_messages.h"

namespace zuvo::agent {

class PendingMessages;

class ToolResultCopy {
 public:
  // `journal` (may be null) names the messages deleted before the copy was held; `files` (may be
  // empty) tells which stored messages a file a tool reads belongs to.
  explicit ToolResultCopy(const PendingMessages* journal, memory::FileSources files = {})
      : journal_(journal), files_(std::move(files)) {}

  // Which stored messages a file belongs to, for the calls' RepeatedMessages.
  const memory::FileSources& file_sources() const { return files_; }

  // The result `result` of call `call_id` repeats `repeats` (maybe none). True when a delete seen
  // already covers one of them, or its text: the result is to be left out from the start.
  bool add(const std::string& call_id, const std::string& result, std::vector<memory::StoredRef> repeats);
  // Whether the result of `call_id` given as `result` is left out (a delete seen since it was added
  // covers what it repeats).
  bool left_out(const std::string& call_id, const std::string& result) const;
  // Whether `text` (a call's arguments) holds a text a delete seen read.
  bool text_deleted(std::string_view text) const;
  // Notes a delete; gives how many results it leaves out.
  std::size_t seen(const DeletedMessages& deleted);
  // Puts the line in place of each result, words or arguments left out that `history` still holds;
  // gives how many. The check of the texts ends once `ctx` is done (what it left unchecked goes).
  std::size_t apply(std::vector<llm::ChatMessage>& history, const Context& ctx);

 private:
  struct Copied {
    std::string call_id;
    std::string text;  // as the call gave it
    std::vector<memory::StoredRef> repeats;
    bool left_out = false;
  };
  bool covered(const Copied& r, const DeletedMessages& deleted) const;
  // Whether a delete seen read a text that `result` repeats. REQUIRES: mu_ is held.
  bool text_deleted_locked(std::string_view result) const;
  // Whether the journal names one of the messages as deleted (a delete walked before the hold).
  bool deleted_before(const std::vector<memory::StoredRef>& repeats) const;

  const PendingMessages* const journal_;
  const memory::FileSources files_;

  mutable std::mutex mu_;
  std::vector<DeletedMessages> deletes_;  // guarded by mu_: every delete seen
  std::vector<Copied> results_;           // guarded by mu_: those that name what they repeat, or left out
  bool pending_ = false;                  // guarded by mu_: some result left out waits for apply()
  std::size_t texts_checked_ = 0;         // guarded by mu_: the deletes_ the history was checked against
  std::size_t messages_checked_ = 0;      // guarded by mu_: the history's messages checked against them
};

// A handling's tool results, held on `copies` for every delete while `held` lives.
struct HeldToolResults {
  std::shared_ptr<ToolResultCopy> copy;
  QuestionCopies::Held held;
};
// REQUIRES: `copies` outlives the copy (it tells which messages a file read belongs to).
HeldToolResults hold_tool_results(QuestionCopies& copies, const PendingMessages* journal);

}  // namespace zuvo::agent
