// KeptAnswerLines: the answers kept to be sent again (their send was cut by a stop or a crash, or
// failed), one line per chat. A chat's answers go in their order, and a newer answer of that chat
// waits behind them; each line has a sender of its own, so a chat whose channel is slow or down
// holds up no other chat. Thread-safe.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/message.h"

namespace zuvo::agent {

// Why an answer is in a line: what the chat is told when it comes.
enum class KeptBecause {
  kCutByStop,   // its send may have been cut by a stop or a crash of the last run
  kSendFailed,  // a send of it failed (`KeptAnswer::failure` says how), and may have reached the chat
  kNotTaken,    // its sends failed, each surely before reaching the chat (the platform said "not now",
                // or none was reached)
  kInLine,      // never tried yet: it waits behind its chat's kept answers
};

// Whether a failed send surely did not reach the chat: the platform said "not now", or nothing of
// it left (no connection, a channel not started yet). A gateway says so with Errc::kUnavailable.
inline bool send_surely_not_taken(const Error& why) { return why.is(Errc::kUnavailable); }

struct KeptAnswer {
  Message message;        // the question it answers, its pending record's key set
  std::string answer_id;  // the id the answer is stored under
  std::string text;       // the answer as it is first sent
  KeptBecause because = KeptBecause::kCutByStop;
  std::string failure;        // the last failed send's error
  bool from_last_run = false;  // taken over at the start: nothing of this run is left to finish
  int unconfirmed_tries = 0;   // tries that ended without the platform's answer
};

class KeptAnswerLines {
 public:
  // The line an answer belongs to: its channel and chat.
  static std::string line_of(const Message& message);

  // Puts `answer` at the end of its chat's line; true when that line had no sender (the caller
  // starts one: send_next() gives it the answers until the line is empty).
  bool add(KeptAnswer answer);
  // Puts `answer` at the end of its chat's line only when that line holds answers (a newer answer
  // waits behind them); false, and nothing kept, when the chat has none: it is sent at once.
  bool add_behind(KeptAnswer answer);
  // The first answer of `line`, or none: the line is then closed, and the next add() starts a new
  // sender for it.
  std::optional<KeptAnswer> front(const std::string& line);
  // Replaces the first answer of `line` (what its tries learnt) or, with no value, removes it.
  void update_front(const std::string& line, std::optional<KeptAnswer> answer);
  // Closes `line` and gives what it held (its sender could not start, or the run ended).
  std::deque<KeptAnswer> close(const std::string& line);
  // How many answers wait, in every line (diagnostics, tests).
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<KeptAnswer>> lines_;  // guarded by mu_; a line exists while it has a sender
};

}  // namespace zuvo::agent
