#include "agent/question_copies.h"

#include <algorithm>
#include <utility>

namespace zuvo::agent {

bool DeletedMessages::covers(std::string_view id, std::string_view chat) const {
  if (!chat_id.empty() && chat == chat_id) return true;
  return !id.empty() && std::ranges::find(ids, id) != ids.end();
}

QuestionCopies::Held::Held(Held&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)), id_(std::exchange(other.id_, 0)) {}

QuestionCopies::Held& QuestionCopies::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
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

QuestionCopies::Held QuestionCopies::hold(std::vector<std::string> ids, std::string chat_id, std::string what,
                                          Remover remove) {
  std::lock_guard lock(mu_);
  const uint64_t id = ++next_id_;
  entries_.emplace(id, Entry{.ids = std::move(ids),
                             .chat_id = std::move(chat_id),
                             .what = std::move(what),
                             .remove = std::move(remove)});
  return Held(this, id);
}

void QuestionCopies::keep(std::string what, Remover remove) {
  std::lock_guard lock(mu_);
  entries_.emplace(++next_id_, Entry{.ids = {}, .chat_id = {}, .what = std::move(what), .remove = std::move(remove), .kept = true});
}

void QuestionCopies::release(uint64_t id) {
  std::unique_lock lock(mu_);
  called_.wait(lock, [&] {
    auto it = entries_.find(id);
    return it == entries_.end() || it->second.calls == 0;
  });
  entries_.erase(id);
}

std::size_t QuestionCopies::remove(const DeletedMessages& deleted) {
  if (deleted.empty()) return 0;
  // The copies the delete reaches, marked as being called so that none leaves meanwhile.
  std::vector<uint64_t> reached;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : entries_) {
      const bool covered =
          entry.kept || (!deleted.chat_id.empty() && entry.chat_id == deleted.chat_id) ||
          std::ranges::any_of(entry.ids, [&](const std::string& copied) { return deleted.covers(copied, {}); });
      if (!covered) continue;
      ++entry.calls;
      reached.push_back(id);
    }
  }
  std::size_t total = 0;
  for (const uint64_t id : reached) {
    Entry* entry = nullptr;
    {
      std::lock_guard lock(mu_);
      entry = &entries_.at(id);  // stays: its release waits for this call
    }
    const std::size_t removed = entry->remove(deleted);
    if (removed > 0) log_.info("deleted messages' copies removed", {{"what", entry->what}, {"count", static_cast<int64_t>(removed)}});
    total += removed;
    {
      std::lock_guard lock(mu_);
      --entry->calls;
    }
    called_.notify_all();
  }
  return total;
}

std::size_t QuestionCopies::held() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::ranges::count_if(entries_, [](const auto& e) { return !e.second.kept; }));
}

}  // namespace zuvo::agent
