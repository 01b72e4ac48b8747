// The live stream filter: the callback a streamed model call delivers its pieces to.
//
// In the first round of a request it forwards the answer to the person as it arrives
// ("chat_stream_start", then "chat_stream" pieces, then "chat_stream_end"), but holds back and
// drops the blocks of a reply's markup (the table of llm/answer_reading.h: reasoning of any length,
// tool-call markup, JSON calls), so that only prose reaches the screen; the last 10 characters are
// always held back until more arrives, so that an opener split across pieces is still caught. A
// reasoning closer with no opener before it (the opener was in the chat template) shows that all
// before it was reasoning: what was shown of it is withdrawn ("chat_stream_discard") and the answer
// after it opens a stream of its own. In later rounds it forwards nothing and only collects the text;
// the model loop decides afterwards whether that text is a final answer worth showing. A withdrawn
// delta (the provider failed over to another service) drops what came so far, finished or not: a
// live stream is withdrawn ("chat_stream_discard") and the filter starts over, so the next answer
// opens, fills and ends a stream of its own and the text shown is that answer's, whole.
//
// One filter per streamed model call. Not thread-safe: the provider calls it on one task.
#pragma once

#include <string>

#include "agent/stream_events.h"
#include "llm/answer_reading.h"
#include "llm/provider.h"

namespace zuvo::agent {

class StreamFilter {
 public:
  // `on_event` may be empty (nothing is sent). With `hold_end` the finish step leaves the closing
  // "chat_stream_end" to the caller (end_held() tells), which sends it once the shown text is
  // stored, naming its id.
  StreamFilter(bool first_round, StreamCallback on_event, bool hold_end = false);

  void on_delta(const llm::StreamDelta& delta);
  // The finish step: sends the held-back prose (cleaned), drops pending markup and closes an
  // opened stream. Runs once; a delta with a finish reason runs it, and the loop runs it after a
  // call that ended normally without one.
  void finish();

  // First round: exactly the text sent as "chat_stream" pieces; later rounds: every piece received.
  const std::string& buffer() const { return buffer_; }
  // True once "chat_stream_start" went out and the stream has not finished.
  bool stream_open() const { return started_ && !finished_; }
  // True when the stream finished with its "chat_stream_end" held back for the caller.
  bool end_held() const { return end_held_; }

 private:
  void send(std::string_view type, const std::string& content) const;
  void withdraw();
  void emit(const std::string& text);  // one "chat_stream" piece, also kept in the buffer
  void scan();         // sends the prose that is sure; finds where markup opens, and lone closers
  void scan_markup();  // drops markup until its block closes (markup_ null again)
  std::string joined_to_shown(std::string_view blanks, const std::string& text) const;

  const bool first_round_;
  const StreamCallback on_event_;
  const bool hold_end_;
  std::string buffer_;
  std::string pending_;
  bool started_ = false;
  const llm::MarkupBlock* markup_ = nullptr;  // the block the pending text is in; null: prose
  bool finished_ = false;
  bool end_held_ = false;
};

}  // namespace zuvo::agent
