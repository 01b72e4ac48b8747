/*
 * Matches a message's sender and group against a fixed set of ids, and hands out a refusal notice
 * once per chat.
 */
#include "gateway/common/sender_gate.h"

#include <fmt/format.h>

namespace zuvo::gateway {

namespace {

constexpr std::string_view kUnknownSenderNotice =
    "Sorry, I'm not authorized to chat with you. To let you in, the owner adds the id {} to the setting {}.";

std::set<std::string, std::less<>> listed_ids(const std::vector<std::string>& ids) {
  std::set<std::string, std::less<>> out;
  for (const auto& id : ids) {
    if (!id.empty()) out.insert(id);
  }
  return out;
}

}  // namespace

SenderGate::SenderGate(const std::vector<std::string>& allow_from, std::string setting)
    : ids_(listed_ids(allow_from)), setting_(std::move(setting)) {}

SenderGate::Admission SenderGate::check(std::string_view chat, std::string_view sender,
                                        std::optional<std::string_view> group) {
  const bool sender_listed = listed(sender);
  if (sender_listed && (!group || listed(*group))) return {.admitted = true, .notice = std::nullopt};
  // A listed sender in an unlisted group gets the group's id here, an unlisted sender their own.
  const std::string_view missing = sender_listed || sender.empty() ? group.value_or(chat) : sender;
  {
    // The lookup and the insert share one lock, so two refusals of a chat at once yield one
    // notice.
    std::lock_guard lock(mu_);
    if (noticed_.contains(chat) || noticed_.size() >= kMaxChats) return {};
    noticed_.emplace(chat);
  }
  return {.admitted = false, .notice = fmt::format(kUnknownSenderNotice, missing, setting_)};
}

}  // namespace zuvo::gateway
