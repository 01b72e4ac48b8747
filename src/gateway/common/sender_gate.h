// Who may talk to the agent through a chat platform: the owner's allow list, and the one-time
// notice an unknown sender gets instead of an answer.
//
// The list holds sender ids, and group (room, channel) ids where a group is admitted. An empty
// list admits nobody. A message is admitted when its sender is listed and, in a group, the group
// is listed too: a listed group admits only its listed members. A refused chat is told once which
// id the owner would add and under which setting; later refusals there stay silent. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::gateway {

class SenderGate {
 public:
  struct Admission {
    bool admitted = false;
    // For a refusal: the notice to send to the chat, the first time only.
    std::optional<std::string> notice;
  };

  // `setting`: the allow-list key the notice names, as in "gateway.qq.allow_from".
  SenderGate(const std::vector<std::string>& allow_from, std::string setting);

  // `chat`: where a notice goes (each chat is told once); `sender`: the sender's id, "" when the
  // platform names none; `group`: the group's id in a group chat, nullopt in a one-to-one chat.
  // The notice names the sender's id, or the group's (else the chat's) when the sender is listed
  // already or unnamed.
  Admission check(std::string_view chat, std::string_view sender, std::optional<std::string_view> group);

  const std::string& setting() const { return setting_; }

 private:
  bool listed(std::string_view id) const { return !id.empty() && ids_.contains(id); }

  // Chats remembered at most; beyond it no further notices go out (a flood of strangers).
  static constexpr std::size_t kMaxChats = 10000;

  const std::set<std::string, std::less<>> ids_;
  const std::string setting_;
  std::mutex mu_;
  std::set<std::string, std::less<>> noticed_;  // guarded by mu_
};

}  // namespace zuvo::gateway
