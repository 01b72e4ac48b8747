// QuestionCopies: the one list of what was made from the owner's messages beyond the stored message
// itself, so that a delete reaches every copy. Whatever copies a message's text (a history another
// handling read, an image description under way, an embedding waiting, an upload, an experience
// entry, an episode, a digest line) is on it, under the message's record id:
//  - work under way holds its copy for as long as it runs (hold): each delete of one of its
//    messages, or a clear of its chat, calls its remover;
//  - a store that keeps copies of many messages stands on it for good (keep): every delete and clear
//    calls its remover, which removes what it holds of the messages named.
//  - work under way that learns only later which messages its copies repeat (a tool result found
//    by a search) holds its copy for every delete (hold_every), and keeps the deletes it saw. It is
//    called again by the settled walk of a delete that read the deleted texts (their copies made
//    by what cannot name their source, a command that printed the memory database).
// The journal of deleted messages walks the list once per delete (remove), right after the delete
// is recorded and before the stored messages go, so nothing made from a deleted message is used
// from then on. Once the stores let go of the messages too, the delete walks it again (settled):
//  - a store whose removal can fail, and whose failure the delete must report (the memory's
//    episodes and their triples, the task records, the experience log's rewrite), stands on it for
//    good with a checked remover (keep_checked), called then; what it removed may count in the
//    delete's answer (a clear counts the episodes that held the chat's words);
//  - work that built a copy from the stores rather than from given messages (a handling's system
//    prompt: recalled memories, the history digest, the experience log's tail) holds it for as
//    long as it runs (hold_rebuilt); every settled delete, whatever it names, tells it to build
//    that copy again from what is left before it sends it again.
//
// Thread-safe. Removers run on the deleting thread with no lock of the list held; they may take
// their own locks, must not throw, and must not call back into the list. A held copy's remover is
// not called once its Held has gone (the Held waits for a call under way).
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/repeated_text.h"
#include "memory/repeated_messages.h"

namespace zuvo::agent {

// What the owner deleted: messages by their record id and, for a clear, the whole chat (every
// message of it, the ones listed and any other).
struct DeletedMessages {
  std::vector<std::string> ids;
  std::string chat_id;  // empty for a delete by id
  // The deleted messages' texts, where the delete read them before they went (null otherwise): a
  // copy that repeats one of them goes too, whatever it says it was made from.
  std::shared_ptr<const RepeatedText> texts = nullptr;

  // Whether a copy made from the message `id` of chat `chat` goes.
  bool covers(std::string_view id, std::string_view chat) const;
  // Whether `copy` repeats the text of one of the deleted messages (RepeatedText's rule).
  bool repeated_in(std::string_view copy) const { return texts && texts->found_in(copy); }
  bool empty() const { return ids.empty() && chat_id.empty(); }
};

class QuestionCopies {
 public:
  // Removes the copies of the deleted messages it knows of; gives how many went (0 when none).
  using Remover = std::function<std::size_t(const DeletedMessages& deleted)>;
  // The same for a store whose removal can fail, under the delete's context: the error when some
  // copy stayed.
  using CheckedRemover = std::function<Result<std::size_t>(const Context& ctx, const DeletedMessages& deleted)>;
  // Whether what a checked keeper removed counts in the delete's answer.
  enum class Count { kNotCounted, kCounted };

  explicit QuestionCopies(Logger& log) : log_(log) {}
  QuestionCopies(const QuestionCopies&) = delete;
  QuestionCopies& operator=(const QuestionCopies&) = delete;

  // A copy held by work under way; it leaves the list when this goes.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class QuestionCopies;
    Held(QuestionCopies* list, uint64_t id) : list_(list), id_(id) {}
    void release();
    QuestionCopies* list_ = nullptr;  // REQUIRES: outlives the copy
    uint64_t id_ = 0;
  };

  // `what` (for the log) was copied from the messages `ids` of chat `chat_id`: `remove` is called
  // with each delete of one of them and each clear of the chat. The caller looks
  // for a delete that came before (the journal) after this returns, so none is missed in between.
  [[nodiscard]] Held hold(std::vector<std::string> ids, std::string chat_id, std::string what, Remover remove);
  // `what` keeps copies of many messages: `remove` is called with every delete.
  void keep(std::string what, Remover remove);
  // The same for work under way, which learns only later which messages its copies repeat: called
  // with every delete while `Held` lives.
  [[nodiscard]] Held hold_every(std::string what, Remover remove);
  // `what` keeps copies of many messages and may fail to remove them: `remove` is called with every
  // settled delete, whose report names it when it failed (and counts what it removed when `count`
  // says so).
  void keep_checked(std::string what, CheckedRemover remove, Count count = Count::kNotCounted);
  // `what` was built from the stores, so any message may be in it: `rebuild` is called with every
  // settled delete (after the checked keepers), and the work builds it again before its next use.
  [[nodiscard]] Held hold_rebuilt(std::string what, Remover rebuild);

  // `sources` tells which stored messages a file is a copy of (an upload they carry): a read of it
  // repeats them (messages_of_file).
  void know_files(memory::FileSources sources);
  // The stored messages the file is a copy of, by every source known.
  std::vector<memory::StoredRef> messages_of_file(const std::filesystem::path& file) const;

  // The owner deleted: each held copy the delete covers and each keeper removes what it holds of
  // it. Gives how many copies went in all.
  std::size_t remove(const DeletedMessages& deleted);

  // What a settled delete did: how many copies went, how many of them the answer counts, and the
  // copies that could not be removed.
  struct Settled {
    std::size_t removed = 0;
    std::size_t counted = 0;               // removed by the keepers that count (Count::kCounted)
    std::vector<std::string> not_removed;  // the `what` of each checked keeper that failed
  };
  // The stores let go of the deleted messages (or tried to): when the delete read their texts, each
  // copy held for every delete is called again with them; then each checked keeper removes what it
  // holds of them under `ctx`, and each copy built from the stores is told to build itself again.
  Settled settled(const Context& ctx, const DeletedMessages& deleted);

  // How many copies are held now (diagnostics, tests).
  std::size_t held() const;

 private:
  enum class Kind {
    kHeld,     // called with the deletes that cover its messages or chat
    kKept,     // called with every delete
    kChecked,  // called with every settled delete; may fail
    kRebuilt,  // held; called with every settled delete
    kEvery,    // held; called with every delete
  };
  struct Entry {
    std::vector<std::string> ids;
    std::string chat_id;
    std::string what;
    Remover remove;
    CheckedRemover checked;  // for kChecked
    Kind kind = Kind::kHeld;
    Count count = Count::kNotCounted;
    int calls = 0;           // removals under way
  };
  uint64_t add(Entry entry);
  void release(uint64_t id);
  // Calls `call` with each entry `reaches` picks, in the order added, with no lock held; an entry
  // stays on the list until its call returned.
  void walk(const std::function<bool(const Entry&)>& reaches, const std::function<void(Entry&)>& call);

  Logger& log_;
  mutable std::mutex mu_;
  std::condition_variable called_;      // a removal ended
  uint64_t next_id_ = 0;                // guarded by mu_
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  std::vector<memory::FileSources> file_sources_;  // guarded by mu_
};

}  // namespace zuvo::agent
