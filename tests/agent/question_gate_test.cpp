#include "agent/question_gate.h"

#include <gtest/gtest.h>

#include <future>
#include <span>

#include "agent/pipeline/pipeline_fixture.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::ScriptedProvider;

Message question(std::string record_id) {
  Message m;
  m.chat_id = "c-zuvo-default";
  m.record_id = std::move(record_id);
  return m;
}

class QuestionGateTest : public ::testing::Test {
 protected:
  void remove(const Message& m) { (void)journal->withdraw(std::span(&m.record_id, 1)); }

  zuvo::testing::TempDir dir;
  FakeClock clock;
  zuvo::testing::LogCapture log;
  std::shared_ptr<PendingMessages> journal =
      std::make_shared<PendingMessages>(dir.path() / "pending", zuvo::testing::test_env(clock, log.logger()));
  std::shared_ptr<QuestionGate> gate = std::make_shared<QuestionGate>(journal);
};

// The work of a question ends when the owner deletes it, at once when they already had; the work
// of another question, of a question without a record id, and work already over are left alone.
TEST_F(QuestionGateTest, TheWorkOfADeletedQuestionEnds) {
  journal->set_on_withdrawn([g = std::weak_ptr<QuestionGate>(gate)](const DeletedMessages&) {
    if (auto held = g.lock()) held->end_deleted();
  });
  const Message asked = question("q-1"), other = question("q-2"), unrecorded = question("");
  const QuestionGate::Work work = gate->enter(Context::background(), asked);
  const QuestionGate::Work also = gate->enter(Context::background(), asked);
  const QuestionGate::Work others = gate->enter(Context::background(), other);
  const QuestionGate::Work untracked = gate->enter(Context::background(), unrecorded);
  std::optional<Context> over;
  {
    const QuestionGate::Work done = gate->enter(Context::background(), other);
    over = done.context();
  }
  EXPECT_FALSE(work.context().done());

  remove(asked);
  EXPECT_TRUE(work.context().done());
  EXPECT_TRUE(also.context().done());
  EXPECT_EQ(work.context().err()->code(), Errc::kCanceled);
  EXPECT_FALSE(others.context().done());
  EXPECT_FALSE(untracked.context().done());
  EXPECT_TRUE(gate->enter(Context::background(), asked).context().done()) << "already deleted";

  remove(other);
  EXPECT_TRUE(others.context().done());
  EXPECT_FALSE(over->done()) << "work that is over is forgotten";
}

// The model as a question's work reaches it: a request for a deleted question is not sent; a
// streaming model stays one; without a journal or a record id nothing is ever refused.
TEST_F(QuestionGateTest, NoRequestIsSentForADeletedQuestion) {
  const Message asked = question("q-1");
  auto plain = std::make_shared<ScriptedProvider>(ScriptedProvider::texts({"one", "two"}));
  auto streaming = std::make_shared<ScriptedStreamProvider>(std::vector<ScriptedTurn>{ScriptedTurn::text("s")});
  const auto gated = gate->model(plain, asked);
  const auto gated_stream = std::dynamic_pointer_cast<llm::StreamingProvider>(gate->model(streaming, asked));
  ASSERT_NE(gated_stream, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<llm::StreamingProvider>(gated), nullptr);
  EXPECT_EQ(gate->model(nullptr, asked), nullptr);
  ASSERT_TRUE(gated->complete(Context::background(), {}));

  remove(asked);
  const auto refused = gated->complete(Context::background(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Errc::kCanceled);
  EXPECT_FALSE(gated_stream->complete_stream(Context::background(), {}, {}));
  EXPECT_FALSE(gated_stream->complete(Context::background(), {}));
  EXPECT_EQ(plain->calls(), 1u);
  EXPECT_EQ(streaming->calls(), 0u);

  EXPECT_TRUE(gate->model(plain, question(""))->complete(Context::background(), {})) << "no record id";
  EXPECT_TRUE(std::make_shared<QuestionGate>(nullptr)->model(plain, asked) == plain) << "no journal";
}

// A handling waiting for the model when the owner deletes its question ends at once, as a stop
// ends it: the call under way is cut, nothing more is asked, nothing is stored.
TEST_F(PipelineTest, AHandlingWhoseQuestionIsDeletedEndsAtOnce) {
  zuvo::testing::TempDir folder;
  components.pending =
      std::make_shared<PendingMessages>(folder.path() / "pending", zuvo::testing::test_env(clock, log.logger()));
  const auto model = streaming({ScriptedTurn{.hold_until_cancelled = true}, ScriptedTurn::text("Never.")});
  Message asked = question("q-held");
  asked.source = "webui";
  asked.text = "deleted while the model thinks";
  auto handled = std::async(std::launch::async, [&] { return agent().handle_message(Context::background(), asked, {}); });
  ASSERT_TRUE(zuvo::testing::eventually([&] { return model->calls() == 1; }));
  (void)components.pending->withdraw(std::span(&asked.record_id, 1));
  ASSERT_EQ(handled.wait_for(zuvo::testing::kWait), std::future_status::ready);
  const auto result = handled.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), Errc::kCanceled) << result.error().text();
  EXPECT_EQ(model->calls(), 1u);
  std::vector<std::string> stored;
  for (const auto& m : memory->recorded()) stored.push_back(m.role + " " + m.content);
  EXPECT_EQ(stored, std::vector<std::string>{"user deleted while the model thinks"}) << "stored before the delete only";
}

}  // namespace
}  // namespace zuvo::agent::testing
