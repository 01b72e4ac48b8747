// Who may talk to the agent through a chat platform: the owner's allow list and the one-time
// notice an unknown sender gets.
//
// The list holds sender ids, and group (room, channel) ids where a group is admitted. An empty
// list admits nobody. A message is admitted when its sender is listed and, in a group, the group
// is listed too: a listed group admits only its listed members. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::gateway {

class AllowList {
 public:
  AllowList() = default;
  explicit AllowList(const std::vector<std::string>& ids);

  // `group` is the group's id for a group message, nullopt for a one-to-one chat.
  bool admits(std::string_view sender, std::optional<std::string_view> group = std::nullopt) const;
  bool empty() const { return ids_.empty(); }

 private:
  std::set<std::string, std::less<>> ids_;
};

// Tells an unknown sender once per chat that the agent does not answer them, naming the id to add
// and the setting that takes it.
class UnknownSenderNotices {
 public:
  // `setting`: the allow-list key, as in "gateway.qq.allow_from".
  explicit UnknownSenderNotices(std::string setting) : setting_(std::move(setting)) {}

  // The notice for the first refusal in `chat_id`; nullopt for later ones. `missing_id` is the id
  // the owner would add (the sender's, or the group's when the sender is listed already).
  std::optional<std::string> first_notice(std::string_view chat_id, std::string_view missing_id);

  const std::string& setting() const { return setting_; }

 private:
  // Chats remembered at most; beyond it no further notices go out (a flood of strangers).
  static constexpr std::size_t kMaxChats = 10000;

  std::string setting_;
  std::mutex mu_;
  std::set<std::string, std::less<>> noticed_;  // guarded by mu_
};

}  // namespace zuvo::gateway
