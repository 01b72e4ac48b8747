// The agent's memory service over a real memory manager (SQLite in a temp folder): what the
// pipeline and the console reach through it lands in and comes from the manager.
#include <gtest/gtest.h>

#include <memory>

#include "support/fake_clock.h"
#include "agent/ports/memory_adapter.h"
#include "memory/memory_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zuvo::agent {
namespace {

// Writes go in through the service and are checked through it or on the manager itself. The steps
// share one database, so the later counts and recalls depend on what the earlier ones stored.
TEST(MemoryAdapter, ForwardsToTheManager) {
  EXPECT_EQ(make_memory_service(nullptr), nullptr);
  // The folder, log and clock are declared before the manager, so they are destroyed after it.
  zuvo::testing::TempDir dir;
  zuvo::testing::LogCapture logs;
  FakeClock clock;
  const Context ctx = Context::background();
  auto manager = memory::MemoryManager::open({.db_path = dir / "memory.db", .max_working = 10},
                                             memory::compression::fixed_provider(nullptr), nullptr, logs.logger(),
                                             clock);
  ASSERT_TRUE(manager);
  // The test keeps its own share of the manager, to reach what lies behind the service and to keep
  // it alive after the close.
  std::shared_ptr<memory::MemoryManager> shared = std::move(*manager);
  auto service = make_memory_service(shared);

  ASSERT_TRUE(service->record_message(ctx, {.role = "user",
                                           .content = "hello there",
                                           .source = "webui",
                                           .chat_id = "c-1",
                                           .user_id = "owner",
                                           .id = "m-1"}));
  auto history = service->get_messages_by_chat_id(ctx, "c-1", 5);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  // The record was given no session, yet it comes back with the manager's current one.
  EXPECT_EQ((*history)[0].session_id, shared->session_id());
  EXPECT_EQ((*history)[0].id, "m-1");
  ASSERT_EQ(service->context_for_chat("c-1", "m-1").size(), 1u);
  EXPECT_EQ(service->context_for_chat("c-1", "m-1")[0].id, "m-1") << "the history names what each message is stored under";
  EXPECT_EQ(service->stats(ctx).message_count, 1);

  // Saved on the manager directly, so finding it below shows that the service's recall reads the
  // same store.
  ASSERT_TRUE(shared->save_knowledge_triple(ctx, "Owner", "greets", "hello there", 1.0, "ep"));
  const auto found = service->active_recall(ctx, "hello", "c-1", 0);
  // The recorded message also contains "hello", but the triple is the one result. Its score is
  // 0.8, not the 1.0 passed when saving.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].type, "triple");
  EXPECT_DOUBLE_EQ(found[0].score, 0.8);
  EXPECT_EQ(service->format_recalled_memories(found),
            "## Recalled Memories\nRelevant context from long-term memory (use naturally, don't mention "
            "\"recalled memories\"):\n\n- [Knowledge] Owner → greets → hello there\n");

  ASSERT_TRUE(service->set_kv(ctx, "last_tier", "2"));
  auto tier = service->get_kv(ctx, "last_tier");
  ASSERT_TRUE(tier);
  EXPECT_EQ(*tier, "2");
  // With a single short message stored, the run succeeds and reports a default result instead of
  // an error.
  auto consolidation = service->run_consolidation(ctx);
  ASSERT_TRUE(consolidation);
  EXPECT_EQ(*consolidation, ConsolidationResult{});
  EXPECT_TRUE(service->run_maintenance(ctx));

  // Closing comes last because later writes fail. The manager object still exists here, so the
  // refusal comes back as an error result.
  ASSERT_TRUE(service->close());
  EXPECT_FALSE(service->record_message(ctx, {.role = "user", .content = "late", .source = "webui", .chat_id = "c-1"}));
}

}  // namespace
}  // namespace zuvo::agent
