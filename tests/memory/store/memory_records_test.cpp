#include "memory/store/memory_records.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/text.h"
#include "support/time_zone.h"

namespace zuvo::memory {
namespace {

// The records' JSON forms are read by the console and the agent status: keys, their order and the
// time and number forms are part of the wire format. The local zone is pinned to UTC+8.
class MemoryRecordsJson : public ::testing::Test {
 private:
  zuvo::testing::ScopedTimeZone zone_{"CST-8"};
};

TEST_F(MemoryRecordsJson, KeysInDeclaredOrder) {
  const Time t = parse_rfc3339("2026-01-15T02:00:00.5Z").value();
  const Triple triple{"t-1", "owner", "likes", "tea", 1.0, "ep-1", t, Time{}};
  const Procedure procedure{"p-1", "deploy", "friday", 3, 1, 0.75, 120, Time{}, t, ""};
  const CognitiveStoreStats store_stats{1, 2, 3, 4, 5};
  const MemoryStats memory_stats{1, 2, 3, 4, 5, 6, true, 7, 8};

  struct Case {
    Json json;
    std::string want;
  };
  const Case cases[] = {
      {Json(triple),
       R"({"id":"t-1","subject":"owner","predicate":"likes","object":"tea","confidence":1,"source":"ep-1",)"
       R"("created_at":"2026-01-15T10:00:00.5+08:00","updated_at":"0001-01-01T00:00:00Z"})"},
      {Json(procedure),
       R"({"id":"p-1","action":"deploy","context_pattern":"friday","success_count":3,"fail_count":1,)"
       R"("success_rate":0.75,"avg_duration_ms":120,"last_used":"0001-01-01T00:00:00Z",)"
       R"("created_at":"2026-01-15T10:00:00.5+08:00","metadata":""})"},
      {Json(store_stats),
       R"({"message_count":1,"episode_count":2,"triple_count":3,"procedure_count":4,"db_size_bytes":5})"},
      {Json(memory_stats),
       R"({"MessageCount":1,"EpisodeCount":2,"DBSizeBytes":3,"WorkingLen":4,"VectorMsgCount":5,)"
       R"("VectorEpCount":6,"VectorEnabled":true,"TripleCount":7,"ProcedureCount":8})"},
      // Counts that could not be read are null, never 0; a count of 0 is 0.
      {Json(CognitiveStoreStats{.message_count = std::nullopt, .episode_count = 0, .triple_count = std::nullopt,
                                .procedure_count = std::nullopt, .db_size_bytes = 5}),
       R"({"message_count":null,"episode_count":0,"triple_count":null,"procedure_count":null,"db_size_bytes":5})"},
      {Json(MemoryStats{.message_count = std::nullopt, .episode_count = std::nullopt, .working_len = 4}),
       R"({"MessageCount":null,"EpisodeCount":null,"DBSizeBytes":0,"WorkingLen":4,"VectorMsgCount":0,)"
       R"("VectorEpCount":0,"VectorEnabled":false,"TripleCount":0,"ProcedureCount":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_dump(c.json), c.want);
}

}  // namespace
}  // namespace zuvo::memory
