// PendingMessages: the inbound messages a channel has taken (and acknowledged) that are not stored
// and answered yet, kept on disk so that neither a stop nor a crash loses one of them.
//
// One small file per message in its own folder, written before the message joins the inbound queue
// and removed once the message is answered and both it and its answer are stored. A record is
// complete and in place when add() returns, so it survives a crash of the program from then on; it
// is synced to the disk (against a power cut) right after, by a task of its own, so that no sync
// stands between a message and its answer. Its removal is not synced: one that a power cut undoes
// hands a stored message over once more, it never loses one. A stop leaves the records of the
// messages not answered yet, as a crash does. An answered message whose question or answer could
// not be stored (a full disk, a database server gone) keeps its record, marked answered with what
// was not stored, so that the next start stores it without asking the model again. Its answer is
// marked in the record before it is stored (answering), with the text its chat is to be sent: a
// crash from then on leaves the answer to be stored once and sent again, never asked for again; so
// does a stop that gives up a send still held at its bound. The next start
// takes over what is left: each record is handed to the run loop again, oldest first; one whose
// handling has already begun `kMaxReplays` times after a start without an answer is set aside
// instead (a handling a stop interrupted does not count: only crashes do), so a message that
// brings the program down cannot do so at every start. Once a message is answered its record says
// so, before the answer is sent: a crash from then on leaves it to be stored, never asked again. A
// message the owner deleted is withdrawn: the delete is recorded on disk (a StoredIds beside the
// records), its record goes, nothing of it is stored or sent once the withdrawal returned, and no
// later handling or start writes or hands it over again. A deleted answer goes out of the record
// that holds it too: it is neither stored nor sent by this run or the next start. A record that cannot be read is moved
// aside with a warning, never dropped (and removed a long while later, as are the temporary copies a
// killed write left). Thread-safe. No sync is made under a lock other messages need: a slow disk
// or a slow send holds up only the message it concerns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "agent/gateway.h"
#include "agent/message.h"
#include "agent/question_copies.h"
#include "agent/stored_ids.h"
#include "base/bounded_queue.h"
#include "base/env.h"
#include "base/error.h"
#include "base/record_files.h"
#include "base/task_group.h"

namespace zuvo::agent {

class PendingMessages {
 public:
  static constexpr int kMaxReplays = 3;

  // What an answered message left to store: its question, its answer, or both.
  struct Answered {
    std::string question;   // the question as it was to be stored
    std::string answer;     // the answer when it could not be stored, else empty
    std::string answer_id;  // the id the answer is stored under
    bool question_stored = false;  // only the answer is left
    Time answered_at{};            // when it was answered: the stored answer keeps this time
    // The text its chat was to be sent while that send had not ended (a crash or a stop may have
    // cut it): the next start sends it again, marked as possibly repeated. Empty once sent.
    std::string unsent;
    // Why the last send of `unsent` in a run failed (the platform's error); empty when no send
    // failed, and a stop or a crash may have cut it.
    std::string send_failed;
    // What else its kept sends came to (PendingMessages::SendNote).
    bool send_waiting = false;
    bool send_not_taken = false;
    int unconfirmed_sends = 0;
  };
  // What the sends of an answer kept to be sent again came to, as its record keeps it for the next
  // start: the last failure's error, whether it was never tried yet (it waits behind its chat's
  // kept answers), whether every try so far surely did not reach the platform, and how many tries
  // ended without the platform's answer.
  struct SendNote {
    std::string failed;
    bool waiting = false;
    bool not_taken = false;
    int unconfirmed = 0;
    bool operator==(const SendNote&) const = default;
  };
  // A record a previous run left: the message (its `pending_key` and `record_id` set), how often its
  // handling began after a start, and what is left to store when it was answered.
  struct Entry {
    Message message;
    int replays = 0;
    std::optional<Answered> answered;
  };

  // `folder` is created (0700) at the first write.
  PendingMessages(std::filesystem::path folder, const Env& env);
  // Syncs the records still waiting for it (bounded), then stops.
  ~PendingMessages();
  PendingMessages(const PendingMessages&) = delete;
  PendingMessages& operator=(const PendingMessages&) = delete;

  // Writes the message's record and sets `message.pending_key` to it; a message without a
  // `record_id` gets one first, so that its stored copy is found again when it is handed over once
  // more, and one without `received_at` the time now. Fails (the message is not kept) when the
  // record cannot be written: a full disk, a folder that cannot be written.
  Status add(Message& message);
  // Removes the record of `key` and what was noted of it; an empty or unknown key is ignored.
  void settle(const std::string& key);
  // The records left by earlier runs, oldest first.
  std::vector<Entry> take_over();
  // The handling of the message of `key` begins: a record taken over is counted once more (on disk
  // before it returns), so that one which ends the program is not handed over forever.
  void begin(const std::string& key);
  // A stop interrupted the handling begun: the count goes back to what it was before begin(), so
  // that only handlings a crash ended count towards the cap.
  void interrupted(const std::string& key);
  // While it is handled: its question, or its answer (to be stored under `answer_id`), could not
  // be stored (kept in memory until finish() or settle()).
  void note_unstored_question(const std::string& key, std::string question, Error why);
  void note_unstored_answer(const std::string& key, std::string answer, std::string answer_id, Error why);
  // What finish() says of an answered message whose question or answer the store did not take.
  struct NotStored {
    Error why;                          // the store's error
    std::optional<Error> record_error;  // the record could not be marked answered: the next start
                                        // asks the model again
  };
  // The message was answered. Its record goes, unless its question or its answer could not be
  // stored: then the record stays, marked answered with what is left to store (or, when that mark
  // cannot be written, as it was), and what was not stored is given.
  std::optional<NotStored> finish(const Message& message);
  // The message's answer, `answer`, is about to be stored under `answer_id` and sent to its chat:
  // its record says so first (written before it returns, synced later), with the answer to store
  // and to send, so that a start after a crash stores it once (under that id) and sends it again,
  // and never asks the model again. finish() ends it; a send the stop gave up leaves it as it is.
  void answering(const Message& message, const std::string& answer, const std::string& answer_id);
  // The message was answered with `to_send` (empty: nothing goes to its chat by a plain send) and
  // what it stored is stored, or noted as not stored (note_unstored_*): unless answering() marked
  // it already, its record says so, so that a start after a crash stores what is left, sends
  // `to_send` again and does not ask the model again. finish() ends it as before.
  void answered(const Message& message, const std::string& to_send = {});
  // A send of the message's answer (marked answered, with its text to send) failed with `why`: its
  // record says so, so that the next start tells the chat why it comes again.
  void note_send_failed(const Message& message, const std::string& why);
  // The same with all a SendNote says (written when it changes the record).
  void note_send(const Message& message, const SendNote& note);
  // Whether a record (this run's, or one taken over) holds the message stored under `record_id`,
  // or the owner deleted it: a message its platform delivers again is then not taken a second time.
  bool holds(const std::string& record_id) const;
  // The owner deleted the messages stored (or to be stored) under `record_ids`, the messages its
  // channels received and have not handed over yet under `received` and, with a `chat_id`, every
  // message of that chat a record holds. None of them is stored, sent or given a record by this run
  // from now on; the delete of those this run holds or received is recorded on disk, and their
  // records go. Ids of `record_ids` it neither holds nor had deleted are withdrawn for this run only
  // (Withdrawal::unconfirmed): confirm_withdrawal() records them once they are known to exist,
  // cancel_withdrawal() takes them back when they name nothing. The stores of these messages under
  // way (store_unless_withdrawn) end before it returns; no one else's are waited for. Their sends
  // under way are named (Withdrawal::sending), for wait_for_sends.
  Withdrawal withdraw(std::span<const std::string> record_ids, const std::string& chat_id = {},
                      std::span<const std::string> received = {});
  Status confirm_withdrawal(std::span<const std::string> record_ids);
  void cancel_withdrawal(std::span<const std::string> record_ids);
  // `listener` is called after each withdrawal with what was withdrawn, once its locks are
  // released, so that the work still running for the questions withdrawn ends (the agent's
  // QuestionGate) and the copies made from them go (QuestionCopies). Set before run.
  void set_on_withdrawn(std::function<void(const DeletedMessages&)> listener);
  // Whether the message was withdrawn (by its record id, or with the question it carries on): one
  // that waits is not handled, and none is kept for a later start or handed over again.
  bool withdrawn(const Message& message) const;
  // Runs `store` (storing the message or something of its handling) unless the message was
  // withdrawn; nullopt, and nothing run, when it was. A withdrawal of this message waits for it;
  // other messages' stores and withdrawals run alongside.
  std::optional<Status> store_unless_withdrawn(const Message& message, const std::function<Status()>& store);
  // The same for something of its answer going to its chat or a page; a withdrawal names it, and
  // whoever deleted may wait for it (wait_for_sends).
  std::optional<Status> send_unless_withdrawn(const Message& message, const std::function<Status()>& send);
  // Waits until no send of the messages `ids` is under way, or until `until` (a platform may hold
  // a send for its client's whole limit); gives how many still are (those may still arrive).
  std::size_t wait_for_sends(std::span<const std::string> ids, std::chrono::steady_clock::time_point until);
  // How many records are on disk (diagnostics, tests).
  std::size_t count() const;

  const std::filesystem::path& folder() const { return records_.dir(); }

 private:
  struct Unstored {
    std::optional<Error> question_error;
    std::string question;
    std::optional<Error> answer_error;
    std::string answer;
    std::string answer_id;
  };
  // Syncs the records named on `unsynced_`, as many at a time as have come in, until it closes.
  void sync_records(const Context& ctx);
  // withdraw() but for telling the listener; `ids` gets every id withdrawn.
  Withdrawal withdraw_recorded(std::span<const std::string> record_ids, const std::string& chat_id,
                               std::span<const std::string> received, std::vector<std::string>& ids);
  // Hands the record of `key` to the sync task (synced here when that task is far behind).
  void sync_later(const std::string& key);
  // Syncs the record of `key` now; called with no lock held.
  void sync_now(const std::string& key);
  // Removes the record of `key` and what was noted of it; mu_ held. False when the file stays.
  bool remove_locked(const std::string& key);

  // Where a record of this folder stands: its key, its message's chat and source.
  struct Recorded {
    std::string key;
    std::string chat_id;
    std::string source;
  };
  static Recorded recorded_of(const Message& message, const std::string& key);
  // The record of an answered message with what `note` says was not stored.
  Entry answered_entry(const Message& message, const Unstored& note) const;
  // Writes the record of `message` marked answered (answered_entry, then `fill`) unless it was
  // withdrawn or marked by answering() already; a `final_mark` is not written over by later marks.
  void mark_answered(const Message& message, bool final_mark, const std::function<void(Answered&)>& fill);

  RecordFiles records_;
  Env env_;
  StoredIds deleted_;
  mutable std::mutex mu_;  // one folder change at a time; taken before gate_mu_
  // The stores and sends under way, by message: a withdrawal notes its ids deleted under gate_mu_,
  // then waits until none of them is under way; a store starts only for a message not withdrawn.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  std::map<std::string, int> storing_;  // guarded by gate_mu_: record id -> stores under way
  std::map<std::string, int> sending_;  // guarded by gate_mu_: record id -> sends under way
  // Runs `run` unless the message was withdrawn, counted in `under_way` meanwhile.
  std::optional<Status> run_unless_withdrawn(const Message& message, const std::function<Status()>& run,
                                             std::map<std::string, int>& under_way);
  uint64_t added_ = 0;     // guarded by mu_
  std::map<std::string, Entry> taken_over_;  // guarded by mu_: records taken over, not begun yet
  std::map<std::string, Entry> begun_;  // guarded by mu_: taken over and begun, as before begin()
  std::map<std::string, Recorded> keys_;  // guarded by mu_: record id -> this folder's record of it
  std::map<std::string, Unstored> unstored_;  // guarded by mu_: notes of messages being handled
  std::set<std::string> marked_;  // guarded by mu_: keys whose answer answering() marked
  std::map<std::string, std::string> answers_;  // guarded by mu_: answer id -> the key of the record holding it
  // The owner deleted the answers `answer_ids`: the records holding one keep their question only
  // (a record left with nothing to store goes); mu_ held. Gives the keys rewritten, to be synced.
  std::vector<std::string> forget_answers_locked(std::span<const std::string> answer_ids);
  std::function<void(const DeletedMessages&)> on_withdrawn_;  // guarded by mu_
  BoundedQueue<std::string> unsynced_;  // keys written but not synced yet
  TaskGroup syncer_;                    // runs sync_records; declared last, so it stops first
};

}  // namespace zuvo::agent
