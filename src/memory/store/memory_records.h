// The records of long-term memory: recorded chat messages, episodes, knowledge triples, procedures
// and the statistics of the store and of the memory as a whole.
//
// Plain values, copied freely; safe to share between threads once built. Record ids are whole
// random UUIDs made by the callers, never by a store. Times are absolute instants (Time{} means
// "never set"); stores write them in local time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::memory {

// One recorded chat message. It has no JSON form.
struct StoredMessage {
  std::string id;
  std::string session_id;  // the process run that recorded it
  std::string role;        // "user" or "assistant"
  std::string content;
  std::string source;  // gateway or internal producer ("webui", "telegram", "scheduled", ...)
  std::string chat_id;
  std::string user_id;  // may be empty
  Time created_at{};
  std::string metadata;  // free text; the agent leaves it empty
};

// A compressed memory of a group of messages. It has no JSON form.
// Only GetDecayableEpisodes fills decay_at, last_accessed and access_count; every other read leaves
// them zero whatever is stored, and saving an episode stores the fields before them only.
struct Episode {
  std::string id;
  std::string session_id;  // taken from the first message of the group
  std::string summary;
  std::string key_topics;  // topics joined with ", "
  std::string emotion;
  double importance = 0;  // 0..1; decay lowers it
  int64_t msg_count = 0;
  Time start_time{};
  Time end_time{};
  Time created_at{};
  std::string facts;
  std::string decisions;
  std::string entities;
  std::string category;  // e.g. "directive"
  Time decay_at{};       // reserved; nothing sets it
  Time last_accessed{};
  int64_t access_count = 0;
};

// Accesses of one episode to add to its stored count: how many, and when the latest was.
struct EpisodeAccess {
  std::string id;
  int64_t count = 0;
  Time at{};
};

// One knowledge-graph fact.
struct Triple {
  std::string id;
  std::string subject;
  std::string predicate;
  std::string object;
  double confidence = 0;  // 0..1
  std::string source;     // for extracted triples, the id of the episode they came from
  Time created_at{};
  Time updated_at{};
};

// Procedural memory of one action: how often it worked and how long it took.
struct Procedure {
  std::string id;
  std::string action;
  std::string context_pattern;
  int64_t success_count = 0;
  int64_t fail_count = 0;
  double success_rate = 0;
  int64_t avg_duration_ms = 0;
  Time last_used{};  // zero when never set
  Time created_at{};
  std::string metadata;
};

// A table's row count; empty when it could not be read (a locked table, a server that is down),
// which is shown as unknown, never as 0. Its JSON form is the number, or null.
using RowCount = std::optional<int64_t>;

// The count `read` gave, empty when it failed.
inline RowCount row_count_of(const Result<int64_t>& read) { return read ? RowCount(*read) : std::nullopt; }

// The counts of the whole store.
struct CognitiveStoreStats {
  RowCount message_count = 0;
  RowCount episode_count = 0;
  RowCount triple_count = 0;
  RowCount procedure_count = 0;
  RowCount db_size_bytes = 0;  // unknown when it could not be read
};

// The three figures of a store's Stats: messages, episodes and the database file's size.
struct StoreStats {
  RowCount message_count = 0;
  RowCount episode_count = 0;
  RowCount db_size_bytes = 0;  // unknown when it could not be read
};

// The memory statistics handed to the agent runtime and the web console.
struct MemoryStats {
  RowCount message_count = 0;
  RowCount episode_count = 0;
  RowCount db_size_bytes = 0;  // unknown when it could not be read
  int64_t working_len = 0;
  int64_t vector_msg_count = 0;
  int64_t vector_ep_count = 0;
  bool vector_enabled = false;
  RowCount triple_count = 0;
  RowCount procedure_count = 0;
};

// JSON forms, keys in declared order; times as RFC 3339 with the local offset.
void to_json(nlohmann::ordered_json& j, const Triple& t);
void to_json(nlohmann::ordered_json& j, const Procedure& p);
void to_json(nlohmann::ordered_json& j, const CognitiveStoreStats& s);
// MemoryStats has no declared keys: its JSON form uses the field names "MessageCount", ... .
void to_json(nlohmann::ordered_json& j, const MemoryStats& s);
// A count's JSON form: the number, or null when it could not be read.
nlohmann::ordered_json row_count_json(const RowCount& n);

}  // namespace zuvo::memory
