#include "memory/store/memory_records.h"

#include "base/json.h"

namespace zuvo::memory {

void to_json(Json& j, const Triple& t) {
  j = Json::object();
  j["id"] = t.id;
  j["subject"] = t.subject;
  j["predicate"] = t.predicate;
  j["object"] = t.object;
  j["confidence"] = t.confidence;
  j["source"] = t.source;
  j["created_at"] = json_time(t.created_at);
  j["updated_at"] = json_time(t.updated_at);
}

void to_json(Json& j, const Procedure& p) {
  j = Json::object();
  j["id"] = p.id;
  j["action"] = p.action;
  j["context_pattern"] = p.context_pattern;
  j["success_count"] = p.success_count;
  j["fail_count"] = p.fail_count;
  j["success_rate"] = p.success_rate;
  j["avg_duration_ms"] = p.avg_duration_ms;
  j["last_used"] = json_time(p.last_used);
  j["created_at"] = json_time(p.created_at);
  j["metadata"] = p.metadata;
}

void to_json(Json& j, const CognitiveStoreStats& s) {
  j = Json::object();
  j["message_count"] = s.message_count;
  j["episode_count"] = s.episode_count;
  j["triple_count"] = s.triple_count;
  j["procedure_count"] = s.procedure_count;
  j["db_size_bytes"] = s.db_size_bytes;
}

void to_json(Json& j, const MemoryStats& s) {
  j = Json::object();
  j["MessageCount"] = s.message_count;
  j["EpisodeCount"] = s.episode_count;
  j["DBSizeBytes"] = s.db_size_bytes;
  j["WorkingLen"] = s.working_len;
  j["VectorMsgCount"] = s.vector_msg_count;
  j["VectorEpCount"] = s.vector_ep_count;
  j["VectorEnabled"] = s.vector_enabled;
  j["TripleCount"] = s.triple_count;
  j["ProcedureCount"] = s.procedure_count;
}

}  // namespace zuvo::memory
