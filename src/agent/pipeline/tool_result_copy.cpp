#include "agent/pipeline/tool_result_copy.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "agent/pending_messages.h"
#include "core/tasks/task.h"

namespace zuvo::agent {

bool ToolResultCopy::covered(const Copied& r, const DeletedMessages& deleted) const {
  return std::ranges::any_of(r.repeats, [&](const memory::StoredRef& m) { return deleted.covers(m.id, m.chat_id); });
}

bool ToolResultCopy::deleted_before(const std::vector<memory::StoredRef>& repeats) const {
  if (journal_ == nullptr) return false;
  return std::ranges::any_of(repeats, [&](const memory::StoredRef& m) {
    Message key;
    key.record_id = m.id;
    return journal_->withdrawn(key);
  });
}

bool ToolResultCopy::text_deleted_locked(std::string_view result) const {
  return std::ranges::any_of(deletes_, [&](const DeletedMessages& d) { return d.repeated_in(result); });
}

bool ToolResultCopy::add(const std::string& call_id, const std::string& result,
                         std::vector<memory::StoredRef> repeats) {
  const bool before = deleted_before(repeats);
  std::lock_guard lock(mu_);
  Copied r{.call_id = call_id, .text = result, .repeats = std::move(repeats), .left_out = before};
  r.left_out = r.left_out || std::ranges::any_of(deletes_, [&](const DeletedMessages& d) { return covered(r, d); }) ||
               text_deleted_locked(result);
  // Kept only when a later delete may need it: a result left out now goes from the history at the
  // next apply(), and one naming nothing is checked there by its text.
  if (r.repeats.empty() && !r.left_out) return false;
  pending_ = pending_ || r.left_out;
  results_.push_back(std::move(r));
  return results_.back().left_out;
}

bool ToolResultCopy::left_out(const std::string& call_id, const std::string& result) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(results_, [&](const Copied& r) { return r.left_out && r.call_id == call_id && r.text == result; }) ||
         text_deleted_locked(result);
}

bool ToolResultCopy::text_deleted(std::string_view text) const {
  std::lock_guard lock(mu_);
  return text_deleted_locked(text);
}

std::size_t ToolResultCopy::seen(const DeletedMessages& deleted) {
  std::lock_guard lock(mu_);
  deletes_.push_back(deleted);
  std::size_t n = 0;
  for (Copied& r : results_) {
    if (r.left_out || !covered(r, deleted)) continue;
    r.left_out = true;
    ++n;
  }
  // The results that repeat the deleted texts are looked for in the history by apply(), on the
  // handling's own thread: the delete does not wait for it.
  pending_ = pending_ || n > 0 || deleted.texts != nullptr;
  return n;
}

std::size_t ToolResultCopy::apply(std::vector<llm::ChatMessage>& history, const Context& ctx) {
  // What to look for is taken under the lock; the history is read without it, so that a delete
  // seen meanwhile does not wait for the check (it is looked for at the next apply()).
  std::vector<std::shared_ptr<const RepeatedText>> every_text;
  std::vector<std::shared_ptr<const RepeatedText>> new_texts;
  std::vector<std::pair<std::string, std::string>> gone_results;  // call id, text
  std::size_t checked = 0;
  {
    std::lock_guard lock(mu_);
    const bool texts_seen = std::ranges::any_of(deletes_, [](const DeletedMessages& d) { return d.texts != nullptr; });
    if (!pending_ && (!texts_seen || history.size() == messages_checked_)) return 0;
    pending_ = false;
    for (std::size_t i = 0; i < deletes_.size(); ++i) {
      if (!deletes_[i].texts) continue;
      every_text.push_back(deletes_[i].texts);
      if (i >= texts_checked_) new_texts.push_back(deletes_[i].texts);
    }
    texts_checked_ = deletes_.size();
    // A history that shrank is checked whole again.
    checked = messages_checked_ <= history.size() ? messages_checked_ : 0;
    messages_checked_ = history.size();
    for (const Copied& r : results_) {
      if (r.left_out) gone_results.emplace_back(r.call_id, r.text);
    }
  }
  std::size_t replaced = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    llm::ChatMessage& m = history[i];
    // Messages checked before against the deletes seen then are checked against the new ones only.
    const auto& texts = i < checked ? new_texts : every_text;
    const auto repeats = [&](std::string_view text, std::string_view line) {
      return text != line && std::ranges::any_of(texts, [&](const auto& t) { return t->found_in(text, ctx); });
    };
    if (m.role == "tool") {
      const bool gone = std::ranges::any_of(gone_results, [&](const auto& r) { return r.first == m.tool_call_id && r.second == m.content; }) ||
                        repeats(m.content, core::kLeftOutResult);
      if (!gone) continue;
      m.content = std::string(core::kLeftOutResult);
      ++replaced;
    } else if (m.role == "assistant") {
      if (repeats(m.content, core::kLeftOutWords)) {
        m.content = std::string(core::kLeftOutWords);
        ++replaced;
      }
      for (llm::ToolCall& call : m.tool_calls) {
        if (!repeats(call.function.arguments, core::kLeftOutArgs)) continue;
        call.function.arguments = std::string(core::kLeftOutArgs);
        ++replaced;
      }
    }
  }
  return replaced;
}

HeldToolResults hold_tool_results(QuestionCopies& copies, const PendingMessages* journal) {
  auto copy = std::make_shared<ToolResultCopy>(
      journal, [&copies](const std::filesystem::path& file) { return copies.messages_of_file(file); });
  QuestionCopies::Held held = copies.hold_every("tool results repeating stored messages",
                                                [copy](const DeletedMessages& deleted) { return copy->seen(deleted); });
  return HeldToolResults{.copy = std::move(copy), .held = std::move(held)};
}

}  // namespace zuvo::agent
