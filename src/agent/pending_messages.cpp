#include "agent/pending_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace zuvo::agent {

namespace fs = std::filesystem;

namespace {

// A temporary copy this old belongs to no write still running.
constexpr auto kStaleCopyAge = std::chrono::minutes(10);

constexpr mode_t kFolderMode = 0700;  // the owner's own words, perhaps with keys in them
constexpr mode_t kFileMode = 0600;
// Records written and not synced yet; beyond this many a record is synced as it is written. The
// sync task flushes all that wait at once (one flush of the disk for a burst), so a burst reaches
// this only on a disk that hardly syncs at all.
constexpr std::size_t kMaxUnsynced = 1u << 16;
constexpr auto kFinalSyncWait = std::chrono::seconds(5);
// A record set aside as unreadable is kept this long for the owner to look at.
constexpr auto kKeepSetAside = StoredIds::kKeepFor;

RecordFilesOptions pending_records(fs::path folder) {
  return RecordFilesOptions{.dir = std::move(folder),
                            .what = "pending message",
                            .suffix = ".json",
                            .mode = kFileMode,
                            .dir_mode = kFolderMode};
}

// The deletes, kept in the folder of the records beside them, one file per delete.
StoredIdsOptions deleted_ids(fs::path folder) {
  return StoredIdsOptions{.files = {.dir = std::move(folder),
                                    .what = "deleted messages record",
                                    .suffix = ".deleted",
                                    .mode = kFileMode,
                                    .dir_mode = kFolderMode},
                          .time_key = "deleted_at"};
}

// A record is the message's fields, then how often it was handed over.
constexpr JsonField<Message> kPendingMessageFields[] = {
    json_field<&Message::id>("id"),
    json_field<&Message::source>("source"),
    json_field<&Message::chat_id>("chat_id"),
    json_field<&Message::user_id>("user_id"),
    json_field<&Message::user_name>("user_name"),
    json_field<&Message::text>("text"),
    json_field<&Message::timestamp>("timestamp"),
    json_field<&Message::metadata>("metadata"),
    json_field<&Message::contact_id>("contact_id"),
    json_field<&Message::group_id>("group_id"),
    json_field<&Message::record_id>("record_id", JsonOmit::kWhenEmpty),
    json_field<&Message::received_at>("received_at", JsonOmit::kWhenEmpty),
};
constexpr JsonField<PendingMessages::Answered> kAnsweredFields[] = {
    json_field<&PendingMessages::Answered::question>("question"),
    json_field<&PendingMessages::Answered::answer>("answer"),
    json_field<&PendingMessages::Answered::answer_id>("answer_id"),
    json_field<&PendingMessages::Answered::question_stored>("question_stored", JsonOmit::kWhenEmpty),
    json_field<&PendingMessages::Answered::answered_at>("answered_at", JsonOmit::kWhenEmpty),
    json_field<&PendingMessages::Answered::unsent>("unsent", JsonOmit::kWhenEmpty),
    json_field<&PendingMessages::Answered::send_failed>("send_failed", JsonOmit::kWhenEmpty),
    json_field<&PendingMessages::Answered::send_waiting>("send_waiting", JsonOmit::kWhenEmpty),
    json_field<&PendingMessages::Answered::send_not_taken>("send_not_taken", JsonOmit::kWhenEmpty),
    json_field<&PendingMessages::Answered::unconfirmed_sends>("unconfirmed_sends", JsonOmit::kWhenEmpty),
};
constexpr std::string_view kReplaysKey = "replays";
constexpr std::string_view kAnsweredKey = "answered";

std::string encode_record(const PendingMessages::Entry& e) {
  Json j = json_object(e.message, kPendingMessageFields);
  j[std::string(kReplaysKey)] = e.replays;
  if (e.answered) j[std::string(kAnsweredKey)] = json_object(*e.answered, kAnsweredFields);
  return json_dump(j);
}

Result<PendingMessages::Entry> decode_record(std::string_view text) {
  auto j = json_parse(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("not an object", Errc::kCorrupt);
  for (std::string_view key : {"source", "chat_id", "text"}) {
    const Json* v = json_find(*j, key);
    if (v == nullptr || !v->is_string()) return fail("source, chat_id or text missing", Errc::kCorrupt);
  }
  PendingMessages::Entry e;
  (void)read_json_fields(*j, kPendingMessageFields, e.message);  // lenient: never fails
  (void)json_read_field(*j, kReplaysKey, e.replays);
  if (const Json* answered = json_find(*j, kAnsweredKey); answered != nullptr && answered->is_object()) {
    e.answered.emplace();
    (void)read_json_fields(*answered, kAnsweredFields, *e.answered);
  }
  return e;
}

}  // namespace

PendingMessages::PendingMessages(fs::path folder, const Env& env)
    : records_(pending_records(folder), env),
      env_(env),
      deleted_(deleted_ids(std::move(folder)), env),
      unsynced_(kMaxUnsynced),
      syncer_(Context::background(), env.log) {
  // Temporary copies a run killed while writing a record left, and records set aside as unreadable
  // long ago (both hold the owner's text).
  const Time now = env.clock.now();
  if (const std::size_t swept = records_.sweep_leftovers(now - kStaleCopyAge) + records_.sweep_set_aside(now - kKeepSetAside);
      swept > 0) {
    env.log.info("removed stale files", {{"folder", records_.dir().string()}, {"count", static_cast<int64_t>(swept)}});
  }
  syncer_.spawn("pending message sync", [this](const Context& ctx) { sync_records(ctx); });
}

PendingMessages::~PendingMessages() {
  unsynced_.close();
  if (!syncer_.join_for(kFinalSyncWait)) env_.log.warn("pending messages still syncing at close");
}

Status PendingMessages::add(Message& message) {
  if (message.record_id.empty()) message.record_id = new_uuid();
  const Time now = env_.clock.now();
  if (message.received_at == Time{}) message.received_at = now;
  // Arrival order is the order of the names: the time, then this run's count, both fixed width.
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::string key;
  {
    std::lock_guard lock(mu_);
    // Deleted while it was on its way in (a fetched message of a chat being cleared).
    if (withdrawn(message)) return fail("the owner deleted the message", Errc::kCanceled);
    key = fmt::format("{:020}-{:012}-{}", std::max<int64_t>(nanos, 0), ++added_, short_id());
    if (auto st = records_.write(key, encode_record(Entry{.message = message, .replays = 0, .answered = std::nullopt}), ReplaceSync::kLater); !st) return st;
    keys_.insert_or_assign(message.record_id, recorded_of(message, key));
  }
  message.pending_key = key;
  sync_later(key);
  return ok();
}

void PendingMessages::sync_later(const std::string& key) {
  if (unsynced_.try_push(key)) return;
  // The sync task is far behind (or stopping): this one is synced here.
  const std::string one[] = {key};
  if (auto st = records_.sync(one); !st) env_.log.warn("pending message not synced", {{"error", st.error()}});
}

void PendingMessages::sync_records(const Context& ctx) {
  while (auto key = unsynced_.pop(ctx)) {
    std::vector<std::string> batch{std::move(*key)};
    while (auto more = unsynced_.try_pop()) batch.push_back(std::move(*more));
    if (auto st = records_.sync(batch); !st) env_.log.warn("pending message not synced", {{"error", st.error()}});
  }
}

void PendingMessages::settle(const std::string& key) {
  if (key.empty() || !records_.path_of(key)) return;  // no plain name: none of its records
  std::lock_guard lock(mu_);
  remove_locked(key);
}

bool PendingMessages::remove_locked(const std::string& key) {
  taken_over_.erase(key);
  begun_.erase(key);
  unstored_.erase(key);
  marked_.erase(key);
  std::erase_if(keys_, [&](const auto& pair) { return pair.second.key == key; });
  std::erase_if(answers_, [&](const auto& pair) { return pair.second == key; });
  if (auto st = records_.remove(key); !st) {
    env_.log.warn("failed to remove a pending message", {{"key", key}, {"error", st.error()}});
    return false;
  }
  return true;
}

void PendingMessages::set_on_withdrawn(std::function<void(const DeletedMessages&)> listener) {
  std::lock_guard lock(mu_);
  on_withdrawn_ = std::move(listener);
}

Withdrawal PendingMessages::withdraw(std::span<const std::string> record_ids, const std::string& chat_id,
                                     std::span<const std::string> received) {
  DeletedMessages deleted{.ids = {}, .chat_id = chat_id};
  Withdrawal out = withdraw_recorded(record_ids, chat_id, received, deleted.ids);
  std::function<void(const DeletedMessages&)> listener;
  {
    std::lock_guard lock(mu_);
    listener = on_withdrawn_;
  }
  if (listener) listener(deleted);
  return out;
}

PendingMessages::Recorded PendingMessages::recorded_of(const Message& message, const std::string& key) {
  return Recorded{.key = key, .chat_id = message.chat_id, .source = message.source};
}

Withdrawal PendingMessages::withdraw_recorded(std::span<const std::string> record_ids, const std::string& chat_id,
                                              std::span<const std::string> received, std::vector<std::string>& ids) {
  Withdrawal out;
  std::vector<std::string> held;  // those this run holds: recorded on disk here
  // Those with a record now. Counted here: once they are noted deleted, a handling that sees it
  // may settle its record itself before the records go below.
  std::set<std::string> recorded;
  std::vector<std::string> rewritten;  // records that held a deleted answer
  {
    std::lock_guard lock(mu_);
    const auto note_recorded = [&](const std::string& id) {
      const auto it = keys_.find(id);
      if (it == keys_.end()) return false;
      recorded.insert(id);
      out.sources.insert(it->second.source);
      return true;
    };
    for (const std::string& id : record_ids) {
      if (id.empty()) continue;
      ids.push_back(id);
      if (deleted_.contains(id)) {
        ++out.deleted_before;
      } else if (note_recorded(id)) {
        held.push_back(id);
      } else {
        out.unconfirmed.push_back(id);
      }
    }
    for (const std::string& id : received) {
      if (id.empty() || deleted_.contains(id)) continue;
      ids.push_back(id);
      held.push_back(id);
      // Not handed over yet: withdrawn before it had a record.
      if (!note_recorded(id)) ++out.withdrawn;
    }
    if (!chat_id.empty()) {
      for (const auto& [id, kept] : keys_) {
        if (kept.chat_id != chat_id) continue;
        ids.push_back(id);
        held.push_back(id);
        (void)note_recorded(id);
      }
    }
    out.withdrawn += recorded.size();
    {
      // From here on no store or send of theirs begins, and no record of theirs is written again.
      std::lock_guard gate(gate_mu_);
      deleted_.note(ids);
    }
    // An answer a record holds (its store may have failed) is withdrawn as well: the delete found it.
    out.withdrawn += static_cast<std::size_t>(
        std::ranges::count_if(record_ids, [&](const std::string& id) { return answers_.contains(id); }));
    rewritten = forget_answers_locked(record_ids);
  }
  for (const std::string& key : rewritten) sync_later(key);
  // Recorded before the records go: a crash from here on finds the delete. Written under no lock:
  // the other chats' messages go on meanwhile.
  out.recorded = deleted_.add(held);
  if (!out.recorded) env_.log.error("a delete could not be recorded on disk", {{"error", out.recorded.error()}});
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : recorded) {
      auto it = keys_.find(id);
      if (it == keys_.end()) continue;  // its handling settled it meanwhile
      const std::string key = it->second.key;  // remove_locked drops the entry
      if (!remove_locked(key)) ++out.left_on_disk;
    }
  }
  // The stores of these questions under way end first; nobody else's are waited for. Their sends
  // are named: a send a platform holds is waited for only as long as the deleting side allows.
  std::unique_lock gate(gate_mu_);
  gate_cv_.wait(gate, [&] { return std::ranges::none_of(ids, [&](const std::string& id) { return storing_.contains(id); }); });
  std::ranges::copy_if(ids, std::back_inserter(out.sending), [&](const std::string& id) { return sending_.contains(id); });
  return out;
}

std::size_t PendingMessages::wait_for_sends(std::span<const std::string> ids, std::chrono::steady_clock::time_point until) {
  const auto under_way = [&] {
    return static_cast<std::size_t>(std::ranges::count_if(ids, [&](const std::string& id) { return sending_.contains(id); }));
  };
  std::unique_lock gate(gate_mu_);
  gate_cv_.wait_until(gate, until, [&] { return under_way() == 0; });
  return under_way();
}

Status PendingMessages::confirm_withdrawal(std::span<const std::string> record_ids) {
  Status st = deleted_.add(record_ids);
  if (!st) env_.log.error("a delete could not be recorded on disk", {{"error", st.error()}});
  return st;
}

void PendingMessages::cancel_withdrawal(std::span<const std::string> record_ids) {
  std::lock_guard gate(gate_mu_);
  deleted_.forget(record_ids);
}

bool PendingMessages::withdrawn(const Message& message) const {
  return std::ranges::any_of(withdrawn_by(message), [&](const std::string& id) { return deleted_.contains(id); });
}

std::optional<Status> PendingMessages::store_unless_withdrawn(const Message& message,
                                                               const std::function<Status()>& store) {
  return run_unless_withdrawn(message, store, storing_);
}

std::optional<Status> PendingMessages::send_unless_withdrawn(const Message& message,
                                                              const std::function<Status()>& send) {
  return run_unless_withdrawn(message, send, sending_);
}

std::optional<Status> PendingMessages::run_unless_withdrawn(const Message& message, const std::function<Status()>& run,
                                                             std::map<std::string, int>& under_way) {
  // Under every id whose delete withdraws it (a resumed task's question too), so each such delete
  // waits for it.
  const std::vector<std::string> ids = withdrawn_by(message);
  {
    std::lock_guard gate(gate_mu_);
    if (withdrawn(message)) return std::nullopt;
    for (const std::string& id : ids) ++under_way[id];
  }
  const auto done = [&] {
    std::lock_guard gate(gate_mu_);
    for (const std::string& id : ids) {
      if (auto it = under_way.find(id); it != under_way.end() && --it->second == 0) under_way.erase(it);
    }
    gate_cv_.notify_all();
  };
  try {
    Status st = run();
    done();
    return st;
  } catch (...) {
    done();
    throw;
  }
}

std::vector<PendingMessages::Entry> PendingMessages::take_over() {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  std::vector<std::string> deleted;
  (void)records_.load([&](std::string_view key, std::string_view text) -> Status {
    auto entry = decode_record(text);
    if (!entry) return fail(entry.error());
    entry->message.pending_key = std::string(key);
    // A record whose removal a power cut undid after its message was deleted.
    if (withdrawn(entry->message)) {
      deleted.emplace_back(key);
      return ok();
    }
    out.push_back(std::move(*entry));
    return ok();
  });
  for (const std::string& key : deleted) remove_locked(key);
  for (const Entry& entry : out) {
    taken_over_.insert_or_assign(entry.message.pending_key, entry);
    if (entry.answered && !entry.answered->answer_id.empty()) answers_.insert_or_assign(entry.answered->answer_id, entry.message.pending_key);
    if (!entry.message.record_id.empty()) {
      keys_.insert_or_assign(entry.message.record_id, recorded_of(entry.message, entry.message.pending_key));
    }
  }
  return out;
}

std::vector<std::string> PendingMessages::forget_answers_locked(std::span<const std::string> answer_ids) {
  std::vector<std::string> rewritten;
  for (const std::string& id : answer_ids) {
    const auto it = answers_.find(id);
    if (it == answers_.end()) continue;
    const std::string key = it->second;
    answers_.erase(it);
    const auto forget = [](Entry& entry) {
      if (!entry.answered) return;
      entry.answered->answer.clear();
      entry.answered->unsent.clear();
      entry.answered->send_failed.clear();
    };
    if (auto taken = taken_over_.find(key); taken != taken_over_.end()) forget(taken->second);
    if (auto begun = begun_.find(key); begun != begun_.end()) forget(begun->second);
    auto text = records_.read(key);
    if (!text || !text->has_value()) continue;  // settled meanwhile, or unreadable
    auto entry = decode_record(**text);
    if (!entry || !entry->answered) continue;
    forget(*entry);
    // Nothing left to store: the record goes, as an answered message's record does.
    if (entry->answered->question_stored) {
      (void)remove_locked(key);
      continue;
    }
    if (auto st = records_.write(key, encode_record(*entry), ReplaceSync::kLater); !st) {
      env_.log.warn("failed to take a deleted answer out of a pending message", {{"key", key}, {"error", st.error()}});
      continue;
    }
    rewritten.push_back(key);
  }
  return rewritten;
}

bool PendingMessages::holds(const std::string& record_id) const {
  if (record_id.empty()) return false;
  std::lock_guard lock(mu_);
  return keys_.contains(record_id) || deleted_.contains(record_id);
}

void PendingMessages::begin(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = taken_over_.find(key);
    if (it == taken_over_.end()) return;
    // Counted before it is handled: a message that ends the program is not handed over forever.
    Entry entry = std::move(it->second);
    taken_over_.erase(it);
    ++entry.replays;
    if (auto st = records_.write(key, encode_record(entry), ReplaceSync::kLater); !st) {
      env_.log.warn("failed to count a pending message", {{"key", key}, {"error", st.error()}});
    }
    --entry.replays;
    begun_.insert_or_assign(key, std::move(entry));
  }
  // Synced under no lock (a power cut must not undo the count); a crash finds it written already.
  sync_now(key);
}

void PendingMessages::sync_now(const std::string& key) {
  const std::string one[] = {key};
  if (auto st = records_.sync(one); !st) env_.log.warn("pending message not synced", {{"key", key}, {"error", st.error()}});
}

void PendingMessages::interrupted(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = begun_.find(key);
    if (it == begun_.end()) return;  // not counted in this run (or withdrawn meanwhile)
    if (marked_.contains(key)) return;  // answered already: its mark stays
    Entry entry = std::move(it->second);
    begun_.erase(it);
    unstored_.erase(key);
    if (auto st = records_.write(key, encode_record(entry), ReplaceSync::kLater); !st) {
      env_.log.warn("failed to uncount a pending message", {{"key", key}, {"error", st.error()}});
      return;
    }
  }
  sync_now(key);
}

void PendingMessages::note_unstored_question(const std::string& key, std::string question, Error why) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  Unstored& note = unstored_[key];
  note.question = std::move(question);
  note.question_error = std::move(why);
}

void PendingMessages::note_unstored_answer(const std::string& key, std::string answer, std::string answer_id,
                                          Error why) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  Unstored& note = unstored_[key];
  note.answer = std::move(answer);
  note.answer_id = std::move(answer_id);
  note.answer_error = std::move(why);
}

PendingMessages::Entry PendingMessages::answered_entry(const Message& message, const Unstored& note) const {
  Entry entry{.message = message,
              .replays = 0,
              .answered = Answered{.question = note.question.empty() ? message.text : note.question,
                                   // A deleted answer is stored by no later start.
                                   .answer = note.answer_error && !deleted_.contains(note.answer_id) ? note.answer : std::string(),
                                   .answer_id = note.answer_id.empty() ? new_uuid() : note.answer_id,
                                   .question_stored = !note.question_error,
                                   .answered_at = env_.clock.now(),
                                   .unsent = {},
                                   .send_failed = {},
                                   .send_waiting = false,
                                   .send_not_taken = false,
                                   .unconfirmed_sends = 0}};
  return entry;
}

void PendingMessages::mark_answered(const Message& message, bool final_mark, const std::function<void(Answered&)>& fill) {
  const std::string& key = message.pending_key;
  if (key.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (withdrawn(message) || !keys_.contains(message.record_id) || marked_.contains(key)) return;
    const auto it = unstored_.find(key);
    Entry entry = answered_entry(message, it == unstored_.end() ? Unstored{} : it->second);
    fill(*entry.answered);
    if (auto st = records_.write(key, encode_record(entry), ReplaceSync::kLater); !st) {
      env_.log.warn("failed to mark a pending message answered", {{"key", key}, {"error", st.error()}});
      return;
    }
    answers_.insert_or_assign(entry.answered->answer_id, key);
    if (final_mark) marked_.insert(key);
  }
  // A crash finds it written already; the sync guards against a power cut, off the answer's way.
  sync_later(key);
}

void PendingMessages::answering(const Message& message, const std::string& answer, const std::string& answer_id) {
  mark_answered(message, true, [&](Answered& mark) {
    mark.answer = answer;
    mark.answer_id = answer_id;
    mark.unsent = answer;
  });
}

void PendingMessages::answered(const Message& message, const std::string& to_send) {
  mark_answered(message, false, [&](Answered& mark) { mark.unsent = to_send; });
}

void PendingMessages::note_send_failed(const Message& message, const std::string& why) {
  note_send(message, SendNote{.failed = why, .waiting = false, .not_taken = false, .unconfirmed = 0});
}

void PendingMessages::note_send(const Message& message, const SendNote& note) {
  const std::string& key = message.pending_key;
  if (key.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (withdrawn(message)) return;
    auto text = records_.read(key);
    if (!text || !text->has_value()) return;  // settled meanwhile, or unreadable: nothing to mark
    auto entry = decode_record(**text);
    if (!entry || !entry->answered || entry->answered->unsent.empty()) return;
    Answered& a = *entry->answered;
    const SendNote was{.failed = a.send_failed, .waiting = a.send_waiting, .not_taken = a.send_not_taken,
                       .unconfirmed = a.unconfirmed_sends};
    if (was == note) return;
    a.send_failed = note.failed;
    a.send_waiting = note.waiting;
    a.send_not_taken = note.not_taken;
    a.unconfirmed_sends = note.unconfirmed;
    if (auto st = records_.write(key, encode_record(*entry), ReplaceSync::kLater); !st) {
      env_.log.warn("failed to note a failed send in a pending message", {{"key", key}, {"error", st.error()}});
      return;
    }
  }
  sync_later(key);
}

std::optional<PendingMessages::NotStored> PendingMessages::finish(const Message& message) {
  const std::string& key = message.pending_key;
  if (key.empty()) return std::nullopt;
  std::optional<Unstored> note;
  {
    std::lock_guard lock(mu_);
    if (auto it = unstored_.find(key); it != unstored_.end()) {
      note = std::move(it->second);
      unstored_.erase(it);
    }
    marked_.erase(key);
  }
  if (!note || (!note->question_error && !note->answer_error)) {
    settle(key);
    return std::nullopt;
  }
  NotStored out{.why = note->question_error ? *note->question_error : *note->answer_error, .record_error = std::nullopt};
  {
    std::lock_guard lock(mu_);
    begun_.erase(key);
    if (withdrawn(message)) return std::nullopt;  // deleted meanwhile: nothing to keep
    if (auto st = records_.write(key, encode_record(answered_entry(message, *note)), ReplaceSync::kLater); !st) {
      // The record stays as it was: the next start asks the model once more rather than lose it.
      env_.log.warn("failed to mark a pending message answered", {{"key", key}, {"error", st.error()}});
      out.record_error = st.error();
      return out;
    }
  }
  sync_now(key);
  return out;
}

std::size_t PendingMessages::count() const {
  std::lock_guard lock(mu_);
  auto names = env_.fs.list_files(records_.dir());
  if (!names) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(*names, [](const std::string& n) {
    return n.ends_with(".json") && !n.starts_with(".");
  }));
}

}  // namespace zuvo::agent
