// Private to the memory area: the PostgreSQL store's indexes, built while the program runs.
//
// An index is built without blocking the table's writes (CREATE INDEX CONCURRENTLY, outside any
// transaction), under a statement limit of its own: building one over a large table takes long on a
// healthy server. Only indexes not made yet are built; one a build cut short left behind (invalid:
// the server keeps it up to date but never reads it) is dropped and built again. The substring
// searches' trigram indexes need the pg_trgm extension: a server without it, or a role that may not
// add it, keeps the same searches without them (logged, telling which of the two). An invalid index
// another client is building now is waited for, not dropped. A build another client's lock stops is
// tried again a few times with growing waits; any other failure is logged with its own cause and
// the index left for the next start; the end of the builds is logged (kIndexesBuiltLog).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/logger.h"

namespace zuvo::memory::pg {

class Pool;

inline constexpr std::string_view kIndexesBuiltLog = "postgres index builds done";

// The indexes the text searches are answered from: the substring searches' trigram indexes and the
// characters' indexes a passage's CJK words are found through.
inline constexpr std::string_view kMessagesTrigramIndex = "idx_messages_content_trgm";
inline constexpr std::string_view kEpisodesTrigramIndex = "idx_episodes_summary_trgm";
inline constexpr std::string_view kMessagesCharsIndex = "idx_messages_content_chars";
inline constexpr std::string_view kEpisodesCharsIndex = "idx_episodes_summary_chars";

// What the searches can count on of each index: there and used, still being built (also before the
// builds read what is there), or missing for good until something changes, with why in words for
// the owner ("is missing, and the role R may not build it ..."). Thread-safe.
class IndexStates {
 public:
  struct State {
    bool ready = false;
    std::string missing;  // empty while not ready: being built
  };
  void set_ready(std::string_view name);
  void set_missing(std::string_view name, std::string why);
  State of(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, State, std::less<>> states_;
};

// Builds the store's missing indexes one at a time, telling `states` how each stands; returns when
// done or when `ctx` ends.
void build_indexes(const Context& ctx, Pool& pool, Logger& log, IndexStates& states);
// Reads which indexes are there and usable, building none (a store that only reads): those
// missing count as missing, the program builds them at its start.
void read_indexes(const Context& ctx, Pool& pool, IndexStates& states);

}  // namespace zuvo::memory::pg
