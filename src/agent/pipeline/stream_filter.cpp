#include "agent/pipeline/stream_filter.h"

#include <utility>

#include "agent/pipeline/output_cleaning.h"
#include "base/text.h"
#include "llm/answer_reading.h"

namespace zuvo::agent {

namespace {

constexpr std::size_t kHoldFromChars = 15;   // more pending prose than this is sent ...
constexpr std::size_t kHoldBackChars = 10;   // ... except its last characters
// Tool-call markup that has not closed after this many bytes is let go (it never will); reasoning
// is never bounded: however long, it stays hidden.
constexpr std::size_t kMarkupMaxBytes = 5000;
// Enough of the text already shown to find a reasoning closer cut across the hold-back.
constexpr std::size_t kShownTailBytes = 32;

// The first opener of a reply's markup in `lower`, and where it is; nullptr when none is.
std::pair<const llm::MarkupBlock*, std::size_t> first_opener(std::string_view lower) {
  std::pair<const llm::MarkupBlock*, std::size_t> first{nullptr, std::string_view::npos};
  for (const llm::MarkupBlock& block : llm::reply_markup()) {
    const std::size_t at = lower.find(block.opener);
    if (at < first.second) first = {&block, at};
  }
  return first;
}

// Where the first reasoning closer in `lower` starts and where it ends; npos when there is none.
std::pair<std::size_t, std::size_t> first_reasoning_closer(std::string_view lower) {
  std::pair<std::size_t, std::size_t> first{std::string_view::npos, std::string_view::npos};
  for (const llm::MarkupBlock& block : llm::reply_markup()) {
    if (block.kind != llm::MarkupKind::kReasoning) continue;
    const std::size_t at = lower.find(block.closer);
    if (at < first.first) first = {at, at + block.closer.size()};
  }
  return first;
}

// The byte offset where the last `n` characters of `s` begin.
std::size_t tail_start(std::string_view s, std::size_t n) {
  std::size_t pos = s.size();
  for (std::size_t seen = 0; pos > 0 && seen < n;) {
    --pos;
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) ++seen;
  }
  return pos;
}

// The blanks `text` begins with.
std::string_view leading_space(std::string_view text) {
  const std::string_view trimmed = trim_space(text);
  return trimmed.empty() ? text : text.substr(0, text.find(trimmed));
}

}  // namespace

StreamFilter::StreamFilter(bool first_round, StreamCallback on_event, bool hold_end)
    : first_round_(first_round), on_event_(std::move(on_event)), hold_end_(hold_end) {}

void StreamFilter::send(std::string_view type, const std::string& content) const {
  if (on_event_) on_event_(std::string(type), content);
}

std::string StreamFilter::joined_to_shown(std::string_view blanks, const std::string& text) const {
  // Cleaning trims a piece; the blank that separated it from the text already shown stays.
  if (buffer_.empty()) return text;
  return std::string(blanks) + text;
}

void StreamFilter::emit(const std::string& text) {
  send(kEventChatStream, text);
  buffer_ += text;
}

void StreamFilter::on_delta(const llm::StreamDelta& delta) {
  if (delta.withdrawn) withdraw();
  if (!delta.content.empty()) {
    if (!first_round_) {
      buffer_ += delta.content;
      return;
    }
    if (!started_) {
      send(kEventChatStreamStart, "");
      started_ = true;
    }
    pending_ += delta.content;
    scan();
  }
  if (!delta.finish_reason.empty()) finish();
}

void StreamFilter::withdraw() {
  // A stream the page still holds open (its end not sent: held for the caller, or not reached) is
  // discarded there. The filter starts over: the next attempt's answer opens, fills and ends a
  // stream of its own, even when the withdrawn one had already finished.
  if (started_ && (!finished_ || end_held_)) send(kEventChatStreamDiscard, "");
  buffer_.clear();
  pending_.clear();
  started_ = false;
  markup_ = nullptr;
  finished_ = false;
  end_held_ = false;
}

void StreamFilter::scan() {
  for (;;) {
    if (markup_ != nullptr) {
      scan_markup();
      if (markup_ != nullptr) return;
    }
    // A reasoning closer with no opener before it (the opener was in the chat template): all that
    // came before it was reasoning, the shown part included. That part is withdrawn from the page
    // and the answer after the closer opens a stream of its own.
    const std::size_t tail_from = buffer_.size() > kShownTailBytes ? buffer_.size() - kShownTailBytes : 0;
    const std::string seen = ascii_lower(std::string_view(buffer_).substr(tail_from)) + ascii_lower(pending_);
    const std::size_t shown_tail = seen.size() - pending_.size();
    const auto [opener, open_at] = first_opener(std::string_view(seen).substr(shown_tail));
    const auto [close_at, close_end] = first_reasoning_closer(seen);
    if (close_at != std::string::npos && (opener == nullptr || close_at < open_at + shown_tail)) {
      if (buffer_.empty()) {  // nothing of it was shown: the stream goes on
        pending_.erase(0, close_end);
        continue;
      }
      std::string rest = pending_.substr(close_end - shown_tail);
      withdraw();
      pending_ = std::move(rest);
      if (!pending_.empty()) {
        send(kEventChatStreamStart, "");
        started_ = true;
      }
      continue;
    }
    if (opener != nullptr) {
      markup_ = opener;
      const std::string_view raw = std::string_view(pending_).substr(0, open_at);
      const std::string before(trim_space(raw));
      if (!before.empty()) emit(joined_to_shown(leading_space(raw), before));
      pending_.erase(0, open_at);
      continue;
    }
    // An answer begins with what shows: the blanks after a block set aside (or before the first
    // word) are not sent.
    if (buffer_.empty()) pending_.erase(0, leading_space(pending_).size());
    if (rune_count(pending_) > kHoldFromChars) {
      const std::size_t keep = tail_start(pending_, kHoldBackChars);
      emit(pending_.substr(0, keep));
      pending_.erase(0, keep);
    }
    return;
  }
}

void StreamFilter::scan_markup() {
  // Leaves markup_ null once the block closed (what follows it is read as prose again).
  switch (markup_->kind) {
    case llm::MarkupKind::kReasoning:
    case llm::MarkupKind::kToolCall: {
      const std::size_t at = ascii_lower(pending_).find(markup_->closer, markup_->opener.size());
      if (at != std::string::npos) {
        pending_.erase(0, at + markup_->closer.size());
        markup_ = nullptr;
      } else if (markup_->kind == llm::MarkupKind::kReasoning) {
        // Only what may begin the closer is kept: reasoning of any length costs no memory.
        const std::size_t keep = markup_->opener.size() + markup_->closer.size();
        if (pending_.size() > keep) pending_.erase(markup_->opener.size(), pending_.size() - keep);
        return;
      }
      break;
    }
    case llm::MarkupKind::kJsonCall:
      if (const std::size_t end = json_object_end(pending_, 0); end != std::string::npos) {
        pending_.erase(0, end + 1);
        markup_ = nullptr;
      }
      break;
  }
  if (markup_ != nullptr && pending_.size() > kMarkupMaxBytes) {
    pending_.clear();
    markup_ = nullptr;
  }
}

void StreamFilter::finish() {
  if (finished_ || !first_round_) return;
  finished_ = true;
  if (markup_ == nullptr && !pending_.empty()) {
    const std::string rest = sanitize_response(pending_);
    if (!rest.empty()) emit(joined_to_shown(leading_space(pending_), rest));
  }
  pending_.clear();
  markup_ = nullptr;
  if (!started_) return;
  if (hold_end_) {
    end_held_ = true;
  } else {
    send(kEventChatStreamEnd, "");
  }
}

}  // namespace zuvo::agent
