/*
 * Checks senders and groups against one set of ids and words the refusal notice.
 */
#include "gateway/common/allow_list.h"

#include <fmt/format.h>

namespace zuvo::gateway {

namespace {
constexpr std::string_view kUnknownSenderNotice =
    "Sorry, I'm not authorized to chat with you. To let you in, the owner adds the id {} to the setting {}.";
}  // namespace

AllowList::AllowList(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!id.empty()) ids_.insert(id);
  }
}

bool AllowList::admits(std::string_view sender, std::optional<std::string_view> group) const {
  if (sender.empty() || !ids_.contains(sender)) return false;
  // Groups are looked up in the same set as senders, so an empty group id is refused too.
  return !group || ids_.contains(*group);
}

std::optional<std::string> UnknownSenderNotices::first_notice(std::string_view chat_id, std::string_view missing_id) {
  {
    std::lock_guard lock(mu_);
    // The chat is recorded before the text is handed out, so a notice that fails to be sent is not
    // repeated.
    if (noticed_.contains(chat_id) || noticed_.size() >= kMaxChats) return std::nullopt;
    noticed_.emplace(chat_id);
  }
  return fmt::format(kUnknownSenderNotice, missing_id, setting_);
}

}  // namespace zuvo::gateway
