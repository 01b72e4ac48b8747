/*
 * Keeps lists of message ids in the key-value store: for each carried message the messages that
 * carry it on, and for each chat the carriers recorded from other chats. record adds to them,
 * carrying and carrying_chat read them, and forget and forget_chat remove entries. The writing
 * methods hold mu_ from reading a list to storing it; the two lookups take no lock.
 */
#include "memory/layers/carried_messages.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "memory/layers/internal/id_list.h"

namespace zuvo::memory::layers {

namespace {

constexpr std::string_view kCarryingKeyFormat = "messages_carrying_on:{}";
constexpr std::string_view kCarryingChatKeyFormat = "messages_carrying_chat:{}";

}  // namespace

// The list is read, extended and stored whole, so the caller must hold mu_: otherwise two adds
// could both start from the same list and the later write would lose the other's id.
Status CarriedMessages::add(const Context& ctx, const std::string& key, const std::string& id) {
  auto stored = store_.get_kv(ctx, key);
  if (!stored) return wrap("record the message carried on", stored.error());
  std::vector<std::string> ids = internal::id_list(*stored);
  internal::add_once(ids, id);
  if (auto st = store_.set_kv(ctx, key, json_dump(Json(ids))); !st) return wrap("record the message carried on", st.error());
  return ok();
}

Status CarriedMessages::record(const Context& ctx, const CarriedMessage& carried, const std::string& id,
                               std::string_view chat_id) {
  std::lock_guard lock(mu_);
  if (auto st = add(ctx, fmt::format(kCarryingKeyFormat, carried.id), id); !st) return st;
  // A carrier of the same chat goes with its clear anyway.
  if (carried.chat_id.empty() || carried.chat_id == chat_id) return ok();
  return add(ctx, fmt::format(kCarryingChatKeyFormat, carried.chat_id), id);
}

Result<std::vector<std::string>> CarriedMessages::carrying(const Context& ctx, std::string_view id) {
  auto stored = store_.get_kv(ctx, fmt::format(kCarryingKeyFormat, id));
  if (!stored) return wrap("find the messages carrying a message on", stored.error());
  return internal::id_list(*stored);
}

Result<std::vector<std::string>> CarriedMessages::carrying_chat(const Context& ctx, std::string_view chat_id) {
  auto stored = store_.get_kv(ctx, fmt::format(kCarryingChatKeyFormat, chat_id));
  if (!stored) return wrap("find the messages carrying a chat's messages on", stored.error());
  return internal::id_list(*stored);
}

Status CarriedMessages::forget(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  const std::string key = fmt::format(kCarryingKeyFormat, id);
  auto stored = store_.get_kv(ctx, key);
  if (!stored) return wrap("forget the messages carrying a message on", stored.error());
  // An empty value stands for no carriers, so there is nothing to write.
  if (stored->empty()) return ok();
  if (auto st = store_.set_kv(ctx, key, ""); !st) return wrap("forget the messages carrying a message on", st.error());
  return ok();
}

// `carriers` is meant to be what the caller read earlier, as from carrying_chat. With a, b and c
// stored and a and b passed, c stays.
Status CarriedMessages::forget_chat(const Context& ctx, std::string_view chat_id, const std::vector<std::string>& carriers) {
  if (carriers.empty()) return ok();
  std::lock_guard lock(mu_);
  const std::string key = fmt::format(kCarryingChatKeyFormat, chat_id);
  auto stored = store_.get_kv(ctx, key);
  if (!stored) return wrap("forget the messages carrying a chat's messages on", stored.error());
  std::vector<std::string> ids = internal::id_list(*stored);
  // Those recorded since the carriers were read stay.
  std::erase_if(ids, [&](const std::string& id) { return std::ranges::find(carriers, id) != carriers.end(); });
  // An emptied list is stored as an empty string, as in forget, and not as "[]".
  const std::string left = ids.empty() ? std::string() : json_dump(Json(ids));
  // The same text means that none of the carriers was listed, which saves a write.
  if (left == *stored) return ok();
  if (auto st = store_.set_kv(ctx, key, left); !st) return wrap("forget the messages carrying a chat's messages on", st.error());
  return ok();
}

}  // namespace zuvo::memory::layers
