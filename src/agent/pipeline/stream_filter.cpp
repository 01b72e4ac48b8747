#include "agent/pipeline/stream_filter.h"

#include <array>

#include "agent/pipeline/output_cleaning.h"
#include "base/text.h"

namespace zuvo::agent {

namespace {

// Tried in this order; the first one found anywhere in the pending text wins.
constexpr std::array<std::string_view, 12> kMarkupOpeners = {
    "<minimax:tool_call>", "<tool_call>", "<invoke ",  "<function_call>", "<tool_use>", "<tool_calls>",
    "<|tool_call|>",       R"({"name":)", R"({"tool":)", "<think>",         "<thinking>", "<reasoning>",
};

constexpr std::array<std::string_view, 10> kMarkupClosers = {
    "</minimax:tool_call>", "</tool_call>", "</invoke>", "</function_call>", "</tool_use>",
    "</tool_calls>",        "<|/tool_call|>", "</think>", "</thinking>",     "</reasoning>",
};

constexpr std::size_t kHoldFromChars = 15;   // more pending prose than this is sent ...
constexpr std::size_t kHoldBackChars = 10;   // ... except its last characters
constexpr std::size_t kMarkupMaxBytes = 5000;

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
    if (!in_markup_) {
      const std::string lower = ascii_lower(pending_);
      for (std::string_view opener : kMarkupOpeners) {
        const std::size_t at = lower.find(opener);
        if (at == std::string::npos) continue;
        in_markup_ = true;
        const std::string_view raw = std::string_view(pending_).substr(0, at);
        const std::string before(trim_space(raw));
        if (!before.empty()) emit(joined_to_shown(leading_space(raw), before));
        pending_.erase(0, at);
        break;
      }
    }
    if (!in_markup_ && rune_count(pending_) > kHoldFromChars) {
      const std::size_t keep = tail_start(pending_, kHoldBackChars);
      emit(pending_.substr(0, keep));
      pending_.erase(0, keep);
    }
    if (in_markup_) scan_markup();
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
  in_markup_ = false;
  finished_ = false;
  end_held_ = false;
}

void StreamFilter::scan_markup() {
  const std::string lower = ascii_lower(pending_);
  for (std::string_view closer : kMarkupClosers) {
    const std::size_t at = lower.find(closer);
    if (at == std::string::npos) continue;
    pending_.erase(0, at + closer.size());
    in_markup_ = false;
    return;
  }
  if (pending_.find(R"({"name":)") != std::string::npos) {
    const std::size_t end = json_object_end(pending_, 0);
    if (end != std::string::npos) {
      pending_.erase(0, end + 1);
      in_markup_ = false;
      return;
    }
  }
  if (pending_.size() > kMarkupMaxBytes) {
    pending_.clear();
    in_markup_ = false;
  }
}

void StreamFilter::finish() {
  if (finished_ || !first_round_) return;
  finished_ = true;
  if (!in_markup_ && !pending_.empty()) {
    const std::string rest = sanitize_response(pending_);
    if (!rest.empty()) emit(joined_to_shown(leading_space(pending_), rest));
  }
  pending_.clear();
  in_markup_ = false;
  if (!started_) return;
  if (hold_end_) {
    end_held_ = true;
  } else {
    send(kEventChatStreamEnd, "");
  }
}

}  // namespace zuvo::agent
