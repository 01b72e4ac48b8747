#include "memory/layers/carried_messages.h"

#include <fmt/format.h>

#include "base/json.h"
#include "memory/layers/internal/id_list.h"

namespace zuvo::memory::layers {

namespace {

constexpr std::string_view kCarryingKeyFormat = "messages_carrying_on:{}";

}  // namespace

Status CarriedMessages::record(const Context& ctx, std::string_view carried_id, const std::string& id) {
  std::lock_guard lock(mu_);
  const std::string key = fmt::format(kCarryingKeyFormat, carried_id);
  auto stored = store_.get_kv(ctx, key);
  if (!stored) return wrap("record the message carried on", stored.error());
  std::vector<std::string> ids = internal::id_list(*stored);
  internal::add_once(ids, id);
  if (auto st = store_.set_kv(ctx, key, json_dump(Json(ids))); !st) return wrap("record the message carried on", st.error());
  return ok();
}

Result<std::vector<std::string>> CarriedMessages::carrying(const Context& ctx, std::string_view id) {
  auto stored = store_.get_kv(ctx, fmt::format(kCarryingKeyFormat, id));
  if (!stored) return wrap("find the messages carrying a message on", stored.error());
  return internal::id_list(*stored);
}

Status CarriedMessages::forget(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  const std::string key = fmt::format(kCarryingKeyFormat, id);
  auto stored = store_.get_kv(ctx, key);
  if (!stored) return wrap("forget the messages carrying a message on", stored.error());
  if (stored->empty()) return ok();
  if (auto st = store_.set_kv(ctx, key, ""); !st) return wrap("forget the messages carrying a message on", st.error());
  return ok();
}

}  // namespace zuvo::memory::layers
