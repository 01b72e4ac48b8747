/*
 * Keeps a list of the places that hold copies of messages, each with a callback that removes them
 * when messages are deleted. An entry made through a hold function lasts as long as its Held; the
 * keep functions return no such handle, so their entries stay. remove() and settled() each serve
 * different kinds of entry through walk(), which counts running callbacks under mu_ so that
 * release() can wait for them. A Held points back to this list, which must therefore outlive it.
 */
#include "agent/question_copies.h"

#include <algorithm>
#include <utility>

namespace zuvo::agent {

// Empty values match nothing. A caller that knows only an id passes an empty chat, and a delete
// may name no chat; without the tests those two blanks would match and cover every message.
bool DeletedMessages::covers(std::string_view id, std::string_view chat) const {
  if (!chat_id.empty() && chat == chat_id) return true;
  return !id.empty() && std::ranges::find(ids, id) != ids.end();
}

// The source is left with a null list, so its destructor releases nothing and the entry is
// released once.
QuestionCopies::Held::Held(Held&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)), id_(std::exchange(other.id_, 0)) {}

QuestionCopies::Held& QuestionCopies::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // The entry held so far is given up first, which may wait for a running callback. The
    // self-assignment test keeps that from dropping the very entry being assigned.
    release();
    list_ = std::exchange(other.list_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

QuestionCopies::Held::~Held() { release(); }

void QuestionCopies::Held::release() {
  if (list_ != nullptr) list_->release(id_);
  list_ = nullptr;
}

uint64_t QuestionCopies::add(Entry entry) {
  std::lock_guard lock(mu_);
  const uint64_t id = ++next_id_;
  entries_.emplace(id, std::move(entry));
  return id;
}

QuestionCopies::Held QuestionCopies::hold(std::vector<std::string> ids, std::string chat_id, std::string what,
                                          Remover remove) {
  return Held(this, add(Entry{.ids = std::move(ids),
                              .chat_id = std::move(chat_id),
                              .what = std::move(what),
                              .remove = std::move(remove),
                              .checked = {},
                              .kind = Kind::kHeld}));
}

void QuestionCopies::keep(std::string what, Remover remove) {
  (void)add(Entry{.ids = {}, .chat_id = {}, .what = std::move(what), .remove = std::move(remove), .checked = {}, .kind = Kind::kKept});
}

void QuestionCopies::keep_checked(std::string what, CheckedRemover remove, Count count) {
  (void)add(Entry{.ids = {},
                  .chat_id = {},
                  .what = std::move(what),
                  .remove = {},
                  .checked = std::move(remove),
                  .kind = Kind::kChecked,
                  .count = count});
}

QuestionCopies::Held QuestionCopies::hold_every(std::string what, Remover remove) {
  return Held(this, add(Entry{.ids = {}, .chat_id = {}, .what = std::move(what), .remove = std::move(remove), .checked = {}, .kind = Kind::kEvery}));
}

QuestionCopies::Held QuestionCopies::hold_rebuilt(std::string what, Remover rebuild) {
  return Held(this, add(Entry{.ids = {}, .chat_id = {}, .what = std::move(what), .remove = std::move(rebuild), .checked = {}, .kind = Kind::kRebuilt}));
}

// Waits until no callback of this entry is running, so once it returns the holder may destroy what
// the callback uses. For the same reason a callback must not release its own entry: it would wait
// for itself. An id that is already gone returns at once.
void QuestionCopies::release(uint64_t id) {
  std::unique_lock lock(mu_);
  called_.wait(lock, [&] {
    auto it = entries_.find(id);
    return it == entries_.end() || it->second.calls == 0;
  });
  entries_.erase(id);
}

// Callbacks run without mu_, so they may be slow or add entries themselves. Entries added after
// the first pass are not reached by this walk.
void QuestionCopies::walk(const std::function<bool(const Entry&)>& reaches, const std::function<void(Entry&)>& call) {
  // The entries reached, marked as being called so that none leaves meanwhile.
  std::vector<uint64_t> reached;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : entries_) {
      if (!reaches(entry)) continue;
      // A count rather than a flag, because two walks may be calling the same entry at once and
      // its release must wait for both.
      ++entry.calls;
      reached.push_back(id);
    }
  }
  for (const uint64_t id : reached) {
    Entry* entry = nullptr;
    {
      std::lock_guard lock(mu_);
      entry = &entries_.at(id);  // stays: its release waits for this call
    }
    call(*entry);
    {
      std::lock_guard lock(mu_);
      --entry->calls;
    }
    // Releases of different entries wait on this one condition, so all are woken and each checks
    // its own entry.
    called_.notify_all();
  }
}

void QuestionCopies::know_files(memory::FileSources sources) {
  std::lock_guard lock(mu_);
  file_sources_.push_back(std::move(sources));
}

std::vector<memory::StoredRef> QuestionCopies::messages_of_file(const std::filesystem::path& file) const {
  std::vector<memory::FileSources> sources;
  {
    std::lock_guard lock(mu_);
    // Copied so that the lookups below run without the lock.
    sources = file_sources_;
  }
  std::vector<memory::StoredRef> out;
  for (const memory::FileSources& of : sources) {
    std::vector<memory::StoredRef> found = of(file);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

std::size_t QuestionCopies::remove(const DeletedMessages& deleted) {
  if (deleted.empty()) return 0;
  std::size_t total = 0;
  walk(
      [&](const Entry& entry) {
        // Kept and every-message entries are always called and judge for themselves what `deleted`
        // covers. Checked and rebuilt ones are left to settled().
        if (entry.kind == Kind::kKept || entry.kind == Kind::kEvery) return true;
        if (entry.kind != Kind::kHeld) return false;
        // A held entry is called when its chat was deleted or any id it copied was: ids "a" and
        // "b" are reached by a delete of "b" alone. The chat is compared on its own, hence the
        // empty one given to covers().
        return (!deleted.chat_id.empty() && entry.chat_id == deleted.chat_id) ||
               std::ranges::any_of(entry.ids, [&](const std::string& copied) { return deleted.covers(copied, {}); });
      },
      [&](Entry& entry) {
        const std::size_t removed = entry.remove(deleted);
        if (removed > 0) log_.info("deleted messages' copies removed", {{"what", entry.what}, {"count", static_cast<int64_t>(removed)}});
        total += removed;
      });
  return total;
}

// Runs up to three walks whose order matters, ending with the entries that rebuild their content.
// Held and kept entries are not touched here; they need remove().
QuestionCopies::Settled QuestionCopies::settled(const Context& ctx, const DeletedMessages& deleted) {
  Settled out;
  if (deleted.empty()) return out;
  // The work under way first, when the texts were read: a result it records in a store after the
  // stores were walked then finds the delete noted.
  if (deleted.texts) {
    walk([](const Entry& entry) { return entry.kind == Kind::kEvery; },
         [&](Entry& entry) { out.removed += entry.remove(deleted); });
  }
  // The stores next: what is built again afterwards no longer finds what they removed.
  walk([](const Entry& entry) { return entry.kind == Kind::kChecked; },
       [&](Entry& entry) {
         Result<std::size_t> removed = entry.checked(ctx, deleted);
         if (!removed) {
           log_.error("copies of deleted messages not removed", {{"what", entry.what}, {"error", removed.error()}});
           // One failing store is noted by name and the walk goes on, so the others are still
           // cleared and the caller can tell which remain.
           out.not_removed.push_back(entry.what);
           return;
         }
         if (*removed > 0) log_.info("deleted messages' copies removed", {{"what", entry.what}, {"count", static_cast<int64_t>(*removed)}});
         out.removed += *removed;
         // `counted` is the part of `removed` from stores registered as counted: 3 from such a
         // store and 2 from another give removed 5 and counted 3.
         if (entry.count == Count::kCounted) out.counted += *removed;
       });
  walk([](const Entry& entry) { return entry.kind == Kind::kRebuilt; },
       [&](Entry& entry) { out.removed += entry.remove(deleted); });
  return out;
}

// Counts the entries that a Held stands for, leaving out the lasting ones, so 0 means that every
// hold has been released.
std::size_t QuestionCopies::held() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const auto& e) { return e.second.kind != Kind::kKept && e.second.kind != Kind::kChecked; }));
}

}  // namespace zuvo::agent
