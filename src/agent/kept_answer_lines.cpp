/*
 * Keeps a queue of answers per chat in one map under one mutex. A line's presence in the map means
 * that a sender is responsible for it: add() opens a line and tells its caller to start that
 * sender, which then alternates front() and update_front() until front() finds the line empty and
 * removes it.
 */
#include "agent/kept_answer_lines.h"

#include <utility>

namespace zuvo::agent {

// The newline keeps the parts apart: without it, source "a" with chat "bc" and source "ab" with
// chat "c" would share a line.
std::string KeptAnswerLines::line_of(const Message& message) {
  std::string line = message.source;
  line += '\n';
  line += message.chat_id;
  return line;
}

bool KeptAnswerLines::add(KeptAnswer answer) {
  // The key is taken before the answer is moved from.
  const std::string line = line_of(answer.message);
  std::lock_guard lock(mu_);
  const auto [it, opened] = lines_.try_emplace(line);
  it->second.push_back(std::move(answer));
  return opened;
}

bool KeptAnswerLines::add_behind(KeptAnswer answer) {
  std::lock_guard lock(mu_);
  // Looks up without creating, as a new line here would have no sender. A line just emptied by
  // update_front() still accepts the answer, and its sender's next front() finds it.
  const auto it = lines_.find(line_of(answer.message));
  if (it == lines_.end()) return false;
  it->second.push_back(std::move(answer));
  return true;
}

std::optional<KeptAnswer> KeptAnswerLines::front(const std::string& line) {
  std::lock_guard lock(mu_);
  const auto it = lines_.find(line);
  if (it == lines_.end()) return std::nullopt;
  if (it->second.empty()) {
    // The empty check and the removal share one lock, so no answer can join a line whose sender is
    // about to leave.
    lines_.erase(it);
    return std::nullopt;
  }
  // Gives a copy, so the sender can work on it without the lock while the original keeps its
  // place.
  return it->second.front();
}

void KeptAnswerLines::update_front(const std::string& line, std::optional<KeptAnswer> answer) {
  std::lock_guard lock(mu_);
  const auto it = lines_.find(line);
  if (it == lines_.end() || it->second.empty()) return;
  if (answer) {
    it->second.front() = std::move(*answer);
  } else {
    it->second.pop_front();
  }
}

std::deque<KeptAnswer> KeptAnswerLines::close(const std::string& line) {
  std::lock_guard lock(mu_);
  const auto it = lines_.find(line);
  if (it == lines_.end()) return {};
  std::deque<KeptAnswer> left = std::move(it->second);
  lines_.erase(it);
  return left;
}

std::size_t KeptAnswerLines::size() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [line, answers] : lines_) n += answers.size();
  return n;
}

}  // namespace zuvo::agent
