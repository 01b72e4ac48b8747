/*
 * Keeps messages and episodes as documents in two collections and turns each add, search, delete
 * or count into calls on them. The open function builds either a working store, with a database
 * and both collections, or a disabled one whose three pointers are null. The other operations test
 * enabled() before they touch a collection, so a disabled store never dereferences those pointers.
 * A failed add is logged and returned, while a failed search or delete is only wrapped and
 * returned to the caller.
 */
#include "memory/vectorstore/vector_store.h"

#include <algorithm>
#include <utility>

#include "base/named_cut.h"
#include "base/text.h"

namespace zuvo::memory {

namespace {

constexpr std::string_view kMessagesCollection = "messages";
constexpr std::string_view kEpisodesCollection = "episodes";

}  // namespace

std::string episode_document_text(std::string_view summary, const std::vector<std::string>& facts) {
  std::string text(summary);
  if (!facts.empty()) text += "\n\n关键事实: " + join(facts, "; ");
  // The cut comes after joining, so an overlong document loses its facts before its summary. The
  // separator and label take 16 bytes: after a summary of 1990 bytes only 10 are left, and no fact
  // is kept.
  return cut_bytes(text, kVectorTextLimit);
}

// The three pointers must be all null or all set: enabled() looks at db_ alone, and the methods
// then use messages_ and episodes_ unchecked.
VectorStore::VectorStore(std::unique_ptr<VectorDB> db, std::shared_ptr<Collection> messages,
                         std::shared_ptr<Collection> episodes, Logger& log, Clock& clock, SecretsSource secrets)
    : db_(std::move(db)),
      messages_(std::move(messages)),
      episodes_(std::move(episodes)),
      log_(log),
      clock_(clock),
      secrets_(std::move(secrets)) {}

Status VectorStore::add_message(const Context& ctx, std::string_view id, std::string_view text,
                                std::string_view chat_id, std::string_view role) {
  // Returning here also keeps an empty text from reaching Collection::add, which would report it
  // as an error.
  if (!enabled() || text.empty()) return ok();
  DocumentMetadata metadata{{"chat_id", std::string(chat_id)},
                            {"role", std::string(role)},
                            {"created_at", format_rfc3339(clock_.now())}};
  // Secrets are named on the full text; cutting first could leave the front part of a secret that
  // no longer matches. The same shortened text is both embedded and stored.
  auto st = messages_->add(ctx, id, std::move(metadata), cut_named(secrets_, text, kVectorTextLimit));
  if (!st) log_.warn("vector add message failed", {{"id", id}, {"error", st.error()}});
  return st;
}

Status VectorStore::add_episode(const Context& ctx, std::string_view id, std::string_view summary,
                                const std::vector<std::string>& facts, std::string_view category) {
  if (!enabled() || summary.empty()) return ok();
  // No chat id is recorded, so a delete by chat cannot find episodes; they go only by their own
  // ids.
  DocumentMetadata metadata{{"category", std::string(category)}, {"created_at", format_rfc3339(clock_.now())}};
  auto st = episodes_->add(ctx, id, std::move(metadata), episode_document_text(summary, facts));
  if (!st) log_.warn("vector add episode failed", {{"id", id}, {"error", st.error()}});
  return st;
}

Result<std::vector<VectorResult>> VectorStore::search_messages(const Context& ctx, std::string_view query, int count,
                                                               std::string_view chat_id) {
  if (!enabled()) return std::vector<VectorResult>{};
  DocumentMetadata where;
  // With an empty chat_id the filter stays empty, and an empty filter matches every message.
  if (!chat_id.empty()) where.emplace("chat_id", std::string(chat_id));
  auto found = messages_->query(ctx, query, count, where);
  if (!found) return wrap("vector search messages", found.error());
  return found;
}

Result<std::vector<VectorResult>> VectorStore::search_episodes(const Context& ctx, std::string_view query,
                                                               int count) {
  if (!enabled()) return std::vector<VectorResult>{};
  auto found = episodes_->query(ctx, query, count);
  if (!found) return wrap("vector search episodes", found.error());
  return found;
}

Status VectorStore::delete_ids(const std::vector<std::string>& ids, std::string_view chat_id) {
  if (!enabled()) return ok();
  std::vector<std::string> of_messages = ids;
  if (!chat_id.empty()) {
    // This is a snapshot: a message added to the chat after this call is not deleted. An id that
    // is also in the given list appears twice, which is harmless because removing an unknown id is
    // no error.
    std::vector<std::string> of_chat = messages_->ids_where({{"chat_id", std::string(chat_id)}});
    of_messages.insert(of_messages.end(), of_chat.begin(), of_chat.end());
  }
  Status first = ok();
  const auto remove = [&](Collection& from, const std::string& id) {
    // A Status tests true while it is ok, so only the first failure is stored and later ones
    // cannot replace it. The loops below carry on either way.
    if (Status st = from.remove(id); !st && first) first = wrap("remove vector documents", st.error());
  };
  for (const std::string& id : of_messages) remove(*messages_, id);
  // Goes through the given ids, not of_messages, so an episode is not deleted merely because a
  // message of the chat has the same id.
  for (const std::string& id : ids) remove(*episodes_, id);
  return first;
}

bool VectorStore::holds_any(const std::vector<std::string>& ids) const {
  if (!enabled()) return false;
  return std::ranges::any_of(ids, [&](const std::string& id) { return messages_->contains(id) || episodes_->contains(id); });
}

VectorStats VectorStore::stats() const {
  if (!enabled()) return {};
  // Each count takes its collection's lock separately, so the pair may straddle a concurrent add
  // or delete.
  return {messages_->count(), episodes_->count()};
}

Result<std::shared_ptr<VectorStore>> VectorStore::open(const std::filesystem::path& dir, EmbeddingFunc embed,
                                                       const Env& env, SecretsSource secrets) {
  Logger& log = env.log;
  Clock& clock = env.clock;
  if (!embed) {
    log.info("vector store disabled (no embedding provider)");
    // The secrets source is not passed on, as a disabled store never keeps a text.
    return std::make_shared<VectorStore>(nullptr, nullptr, nullptr, log, clock);
  }
  auto db = VectorDB::open(dir, env);
  if (!db) return wrap("create persistent vector db", db.error());
  // The embedding function is copied here because the episodes collection below needs it too.
  auto messages = (*db)->get_or_create_collection(kMessagesCollection, {}, embed);
  if (!messages) return wrap("create messages collection", messages.error());
  auto episodes = (*db)->get_or_create_collection(kEpisodesCollection, {}, embed);
  if (!episodes) return wrap("create episodes collection", episodes.error());
  log.info("vector store initialized", {{"dir", dir.string()}});
  return std::make_shared<VectorStore>(std::move(*db), std::move(*messages), std::move(*episodes), log, clock,
                                       std::move(secrets));
}

}  // namespace zuvo::memory
