/*
 * Gathers the stored messages a result repeats in one list, reached through a value in the
 * Context. The free functions look that list up and do nothing when the context has none. A file
 * note is first turned into message refs and then takes the same path as a direct note, so both
 * share the empty-id and duplicate checks.
 */
#include "memory/repeated_messages.h"

#include <algorithm>

namespace zuvo::memory {
namespace {
constexpr std::string_view kRepeatedMessagesKey = "memory.repeated_messages";
}  // namespace

void RepeatedMessages::note(StoredRef ref) {
  if (ref.id.empty()) return;
  std::lock_guard lock(mu_);
  // Id and chat are both compared, so one id noted under two chats gives two entries, in order of
  // first note.
  if (std::ranges::find(refs_, ref) == refs_.end()) refs_.push_back(std::move(ref));
}

void RepeatedMessages::note_file(const std::filesystem::path& file) {
  if (!files_) return;
  // The lookup runs without mu_ held; note locks it anew for each ref.
  for (StoredRef& ref : files_(file)) note(std::move(ref));
}

std::vector<StoredRef> RepeatedMessages::noted() const {
  std::lock_guard lock(mu_);
  return refs_;
}

Context with_repeated_messages(const Context& ctx, const std::shared_ptr<RepeatedMessages>& repeated) {
  return ctx.with_value(std::string(kRepeatedMessagesKey), repeated);
}

namespace {
std::shared_ptr<RepeatedMessages> repeated_of(const Context& ctx) {
  // A missing value and a stored null pointer both come out as nullptr.
  auto repeated = ctx.value<std::shared_ptr<RepeatedMessages>>(kRepeatedMessagesKey);
  return repeated ? *repeated : nullptr;
}
}  // namespace

bool collects_repeated_messages(const Context& ctx) { return repeated_of(ctx) != nullptr; }

void note_repeated_message(const Context& ctx, StoredRef ref) {
  if (auto repeated = repeated_of(ctx)) repeated->note(std::move(ref));
}

void note_repeated_file(const Context& ctx, const std::filesystem::path& file) {
  if (auto repeated = repeated_of(ctx)) repeated->note_file(file);
}

}  // namespace zuvo::memory
