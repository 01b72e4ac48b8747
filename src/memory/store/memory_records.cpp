/*
 * Turns triples, procedures and the two statistics records into JSON by walking constant tables
 * that pair a member with its key. Each to_json hands its record and the matching table to
 * json_object, so a member missing from its table never reaches the output. The tables hold no
 * state, and the conversions may run in any order.
 */
#include "memory/store/memory_records.h"

#include "base/json_fields.h"

namespace zuvo::memory {
namespace {

// Keys are spelled here independently of the SQL column tables, so renaming a column leaves the
// JSON unchanged.
constexpr JsonField<Triple> kTripleFields[] = {
    json_field<&Triple::id>("id"),
    json_field<&Triple::subject>("subject"),
    json_field<&Triple::predicate>("predicate"),
    json_field<&Triple::object>("object"),
    json_field<&Triple::confidence>("confidence"),
    json_field<&Triple::source>("source"),
    json_field<&Triple::created_at>("created_at"),
    json_field<&Triple::updated_at>("updated_at"),
};

constexpr JsonField<Procedure> kProcedureFields[] = {
    json_field<&Procedure::id>("id"),
    json_field<&Procedure::action>("action"),
    json_field<&Procedure::context_pattern>("context_pattern"),
    json_field<&Procedure::success_count>("success_count"),
    json_field<&Procedure::fail_count>("fail_count"),
    json_field<&Procedure::success_rate>("success_rate"),
    json_field<&Procedure::avg_duration_ms>("avg_duration_ms"),
    json_field<&Procedure::last_used>("last_used"),
    json_field<&Procedure::created_at>("created_at"),
    json_field<&Procedure::metadata>("metadata"),
};

// A count that could not be read is written as null, which keeps it apart from a real 0.
// db_size_bytes names no omit mode and takes json_field's default for an empty value.
constexpr JsonField<CognitiveStoreStats> kStoreStatsFields[] = {
    json_field<&CognitiveStoreStats::message_count>("message_count", JsonOmit::kNullWhenEmpty),
    json_field<&CognitiveStoreStats::episode_count>("episode_count", JsonOmit::kNullWhenEmpty),
    json_field<&CognitiveStoreStats::triple_count>("triple_count", JsonOmit::kNullWhenEmpty),
    json_field<&CognitiveStoreStats::procedure_count>("procedure_count", JsonOmit::kNullWhenEmpty),
    json_field<&CognitiveStoreStats::db_size_bytes>("db_size_bytes"),
};

constexpr JsonField<MemoryStats> kMemoryStatsFields[] = {
    json_field<&MemoryStats::message_count>("MessageCount", JsonOmit::kNullWhenEmpty),
    json_field<&MemoryStats::episode_count>("EpisodeCount", JsonOmit::kNullWhenEmpty),
    json_field<&MemoryStats::db_size_bytes>("DBSizeBytes"),
    json_field<&MemoryStats::working_len>("WorkingLen"),
    json_field<&MemoryStats::vector_msg_count>("VectorMsgCount"),
    json_field<&MemoryStats::vector_ep_count>("VectorEpCount"),
    json_field<&MemoryStats::vector_enabled>("VectorEnabled"),
    json_field<&MemoryStats::triple_count>("TripleCount", JsonOmit::kNullWhenEmpty),
    json_field<&MemoryStats::procedure_count>("ProcedureCount", JsonOmit::kNullWhenEmpty),
};

}  // namespace

// nlohmann finds these overloads by argument-dependent lookup, so they must stay in the records'
// namespace.
void to_json(Json& j, const Triple& t) { j = json_object(t, kTripleFields); }
void to_json(Json& j, const Procedure& p) { j = json_object(p, kProcedureFields); }
void to_json(Json& j, const CognitiveStoreStats& s) { j = json_object(s, kStoreStatsFields); }
void to_json(Json& j, const MemoryStats& s) { j = json_object(s, kMemoryStatsFields); }

// The test asks whether a count is present, not whether it is non-zero: a count of 0 gives 0, an
// empty one null.
Json row_count_json(const RowCount& n) { return n ? Json(*n) : Json(nullptr); }

}  // namespace zuvo::memory
