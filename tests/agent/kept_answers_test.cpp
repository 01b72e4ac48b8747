// Kept answers: answers a platform did not take are sent again, each chat's in their order and
// before a newer answer of that chat, by a sender per chat; a platform's refusal for good ends the
// retries and the owner hears of it on the console; what the chat is told says why it comes again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "agent/kept_answer_lines.h"
#include "agent/pending_messages.h"
#include "base/files.h"
#include "base/text.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::FakeGateway;
using zuvo::testing::FakeStreamingGateway;
using zuvo::testing::TempDir;

constexpr std::string_view kFailedHead = "🔁 发送失败后重发的回答（之前可能已经收到过）：\n\n";
constexpr std::string_view kCutHead = "🔁 程序中断后重发的回答（之前可能已经收到过）：\n\n";
constexpr std::string_view kNotTakenHead = "🔁 发送失败后重发的回答：\n\n";

// A platform whose chats behave each their own way: taking sends, dropping them (a connection
// lost under the send), refusing them for good (a bot blocked), refusing them for now (a rate
// limit), holding them until let go, or taking them without a reply within its limit (a slow
// server, which carries them out later), or refusing them for now after a wait for the rate limit
// that only the stop ends.
class ChatsGateway : public FakeGateway {
 public:
  enum class Mode { kTake, kDrop, kRefuse, kNotNow, kHold, kNoReply, kLimitedUntilStop };
  using FakeGateway::FakeGateway;

  Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override {
    std::unique_lock lock(chats_mu_);
    ++tries_[chat_id];
    chats_cv_.notify_all();
    switch (mode(chat_id)) {
      case Mode::kDrop: return fail("the connection closed before the server replied", Errc::kClosed);
      case Mode::kRefuse: return fail("sendMessage: Forbidden: bot was blocked by the user (403)", Errc::kRefused);
      case Mode::kNoReply: return fail("qq onebot send: no reply from the server within 30 s", Errc::kTimeout);
      case Mode::kNotNow: return fail("sendMessage: Too Many Requests: retry after 1 (429)", Errc::kUnavailable);
      case Mode::kHold:
        chats_cv_.wait(lock, ctx.stop_token(), [&] { return mode(chat_id) != Mode::kHold; });
        if (ctx.done()) return fail("request cancelled", Errc::kCanceled);
        if (mode(chat_id) != Mode::kTake) return fail("the connection closed before the server replied", Errc::kClosed);
        break;
      case Mode::kLimitedUntilStop:
        chats_cv_.wait(lock, ctx.stop_token(), [] { return false; });
        return fail("sendMessage: waiting out the platform's rate limit: context canceled", Errc::kUnavailable);
      case Mode::kTake: break;
    }
    taken_[chat_id].push_back(text);
    chats_cv_.notify_all();
    return ok();
  }
  void set(const std::string& chat_id, Mode mode) {
    std::lock_guard lock(chats_mu_);
    modes_[chat_id] = mode;
    chats_cv_.notify_all();
  }
  std::vector<std::string> taken(const std::string& chat_id) {
    std::lock_guard lock(chats_mu_);
    return taken_[chat_id];
  }
  int tries(const std::string& chat_id) {
    std::lock_guard lock(chats_mu_);
    return tries_[chat_id];
  }

 private:
  Mode mode(const std::string& chat_id) const {
    const auto it = modes_.find(chat_id);
    return it == modes_.end() ? Mode::kTake : it->second;
  }
  std::mutex chats_mu_;
  std::condition_variable_any chats_cv_;
  std::map<std::string, Mode> modes_;                        // guarded by chats_mu_
  std::map<std::string, std::vector<std::string>> taken_;    // guarded by chats_mu_
  std::map<std::string, int> tries_;                         // guarded by chats_mu_
};

class KeptAnswersTest : public AgentFixture {
 protected:
  KeptAnswersTest() {
    components.pending = journal;
    pipeline.set([](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
      return Response{.text = "answer to " + m.text, .metadata = {}};
    });
  }
  // Hands `text` over in `chat` and waits until its handling ended (answered, sent or kept).
  void ask(const std::string& chat, const std::string& text) {
    const int before = pipeline.finished();
    ASSERT_TRUE(qq->inject(user_message("qq", chat, text)));
    ASSERT_TRUE(eventually([&] { return pipeline.finished() == before + 1; }));
  }
  // The next start on `next_journal`, with `next_qq` as its platform: runs until every record
  // the journal holds is settled (false when they were not within the suite's bound).
  bool next_start(const std::shared_ptr<PendingMessages>& next_journal, const std::shared_ptr<ChatsGateway>& next_qq) {
    AgentComponents next = components;
    next.pending = next_journal;
    Agent next_agent(settings, next, clock, log.logger());
    next_agent.set_message_handler(pipeline.handler());
    next_agent.add_gateway(next_qq);
    const Context run = Context::background().with_cancel();
    std::thread runner([&] { (void)next_agent.run(run); });
    const bool settled = eventually_resent(clock, [&] { return next_journal->count() == 0; });
    run.cancel();
    runner.join();
    return settled;
  }
  std::vector<std::string> console_notices() const {
    std::vector<std::string> out;
    for (const auto& d : console->deliveries()) {
      if (d.kind == kEventChatResponse) out.push_back(d.content);
    }
    return out;
  }

  TempDir data;
  std::shared_ptr<PendingMessages> journal =
      std::make_shared<PendingMessages>(data.path() / "pending", zuvo::testing::test_env(clock, log.logger()));
  std::shared_ptr<ChatsGateway> qq = std::make_shared<ChatsGateway>("qq");
  std::shared_ptr<FakeStreamingGateway> console = std::make_shared<FakeStreamingGateway>("webui");
};

// A chat the platform refuses for good (at the first send, or at a resend after a dropped
// connection) is tried no more: its record goes, the log says so, and the console is told which
// chat, which answer and why. Another chat of the same platform is answered meanwhile.
TEST_F(KeptAnswersTest, ARefusalForGoodEndsTheRetriesAndTellsTheOwnerWhileAnotherChatIsAnswered) {
  agent().add_gateway(qq);
  agent().add_gateway(console);
  qq->set("p-gone", ChatsGateway::Mode::kRefuse);
  qq->set("p-blocked", ChatsGateway::Mode::kDrop);
  start();
  ASSERT_NO_FATAL_FAILURE(ask("p-gone", "hello from a chat that no longer exists"));
  ASSERT_NO_FATAL_FAILURE(ask("p-blocked", "hello before the block"));
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->tries("p-blocked") >= 2; })) << "resent after the dropped connection";
  qq->set("p-blocked", ChatsGateway::Mode::kRefuse);
  ASSERT_NO_FATAL_FAILURE(ask("p-fine", "hello"));
  ASSERT_TRUE(eventually_resent(clock, [&] { return console_notices().size() == 2 && journal->count() == 0; }));
  const int blocked_tries = qq->tries("p-blocked");
  ASSERT_NO_FATAL_FAILURE(ask("p-fine", "hello again"));
  stop();

  EXPECT_EQ(qq->taken("p-fine"), (std::vector<std::string>{"answer to hello", "answer to hello again"}));
  EXPECT_TRUE(qq->taken("p-gone").empty());
  EXPECT_EQ(qq->tries("p-gone"), 1) << "a refusal at the first send is not tried again";
  EXPECT_EQ(qq->tries("p-blocked"), blocked_tries) << "no try after the refusal";
  EXPECT_EQ(log.count({"answer not sent: the platform refused it for good"}), 2);
  const auto notices = console_notices();
  for (const auto& [chat, answer] : {std::pair{"p-gone", "answer to hello from a chat that no longer exists"},
                                     std::pair{"p-blocked", "answer to hello before the block"}}) {
    EXPECT_EQ(std::ranges::count_if(notices,
                                    [&](const std::string& n) {
                                      return contains(n, chat) && contains(n, answer) && contains(n, "bot was blocked") &&
                                             contains(n, "已停止重试");
                                    }),
              1)
        << chat;
  }
}

// The resend pauses pass on the clock the agent is handed, as its timers do: a sender whose send
// was dropped waits beside them and sends again only once that clock has moved past its pause.
TEST_F(KeptAnswersTest, ResendPausesPassOnTheAgentsClock) {
  agent().add_gateway(qq);
  qq->set("p-1", ChatsGateway::Mode::kDrop);
  start();
  ASSERT_NO_FATAL_FAILURE(ask("p-1", "hello"));
  ASSERT_TRUE(eventually([&] { return qq->tries("p-1") >= 2; })) << "the first resend goes at once";
  ASSERT_TRUE(clock.wait_for_settled(kTimerJobCount + 1, zuvo::testing::kWait)) << "the sender waits on the clock";
  const int tries = qq->tries("p-1");
  qq->set("p-1", ChatsGateway::Mode::kTake);
  EXPECT_EQ(qq->tries("p-1"), tries);
  advance(ResendPauses::kFirst);
  ASSERT_TRUE(eventually([&] { return qq->taken("p-1").size() == 1 && journal->count() == 0; }));
  stop();
  EXPECT_EQ(qq->tries("p-1"), tries + 1);
}

// Answers the platform did not take go in their order, and a newer answer of their chat waits
// behind them: it goes after them, unmarked (it was never sent), while the kept ones say why they
// come again.
TEST_F(KeptAnswersTest, KeptAnswersOfAChatGoInTheirOrderAndBeforeANewerAnswer) {
  agent().add_gateway(qq);
  qq->set("p-5", ChatsGateway::Mode::kDrop);
  start();
  ASSERT_NO_FATAL_FAILURE(ask("p-5", "R1"));
  ASSERT_TRUE(eventually([&] { return log.count({"send response error: the answer is kept and sent again"}) == 1; }));
  ASSERT_NO_FATAL_FAILURE(ask("p-5", "R2"));
  ASSERT_NO_FATAL_FAILURE(ask("p-5", "R3"));
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->tries("p-5") >= 2; }));
  EXPECT_EQ(journal->count(), 3u) << "every answer still to send is kept";
  qq->set("p-5", ChatsGateway::Mode::kTake);
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->taken("p-5").size() == 3 && journal->count() == 0; }));
  ASSERT_NO_FATAL_FAILURE(ask("p-5", "R4"));
  stop();
  EXPECT_EQ(qq->taken("p-5"), (std::vector<std::string>{std::string(kFailedHead) + "answer to R1", "answer to R2",
                                                         "answer to R3", "answer to R4"}));
  EXPECT_GE(log.count({"answer sent after its chat's kept answers"}), 1);
}

// One chat whose platform holds its send does not hold up another chat's kept answer.
TEST_F(KeptAnswersTest, AChatWhoseSendIsHeldDoesNotHoldUpAnotherChatsKeptAnswer) {
  agent().add_gateway(qq);
  qq->set("p-slow", ChatsGateway::Mode::kDrop);
  qq->set("p-other", ChatsGateway::Mode::kDrop);
  start();
  // A chat's mode changes only once its first send was tried (the send follows the handling the
  // ask waits for), so that first send is the dropped one.
  ASSERT_NO_FATAL_FAILURE(ask("p-slow", "slow one"));
  ASSERT_TRUE(eventually([&] { return qq->tries("p-slow") >= 1; }));
  qq->set("p-slow", ChatsGateway::Mode::kHold);
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->tries("p-slow") >= 2; })) << "its resend is held";
  ASSERT_NO_FATAL_FAILURE(ask("p-other", "other one"));
  ASSERT_TRUE(eventually([&] { return qq->tries("p-other") >= 1; }));
  qq->set("p-other", ChatsGateway::Mode::kTake);
  // The platform takes the answer before its record goes: the wait is for both.
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->taken("p-other").size() == 1 && journal->count() == 1; }))
      << journal->count() << " records kept";
  EXPECT_TRUE(qq->taken("p-slow").empty()) << "still held";
  qq->set("p-slow", ChatsGateway::Mode::kTake);
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->taken("p-slow").size() == 1 && journal->count() == 0; }));
  stop();
  EXPECT_EQ(qq->taken("p-other"), std::vector<std::string>{std::string(kFailedHead) + "answer to other one"});
  EXPECT_EQ(qq->taken("p-slow"), std::vector<std::string>{std::string(kFailedHead) + "answer to slow one"});
}

// A server that takes sends but replies only after its limit (a slow QQ server) is not sent the
// same answer round after round: after a few unconfirmed sends the retries end, the owner is told
// that it may have arrived, and its record goes.
TEST_F(KeptAnswersTest, ASendNeverConfirmedInTimeIsNotRepeatedRoundAfterRound) {
  settings.unconfirmed_send_pause = 10ms;
  agent().add_gateway(qq);
  agent().add_gateway(console);
  qq->set("g-slow", ChatsGateway::Mode::kNoReply);
  start();
  ASSERT_NO_FATAL_FAILURE(ask("g-slow", "to a slow server"));
  ASSERT_TRUE(eventually_resent(clock, [&] { return console_notices().size() == 1 && journal->count() == 0; }));
  stop();
  EXPECT_EQ(qq->tries("g-slow"), 3);
  EXPECT_EQ(log.count({"answer not sent again: the platform never confirmed it in time"}), 1);
  const std::string notice = console_notices().front();
  EXPECT_TRUE(contains(notice, "可能已经送达") && contains(notice, "g-slow") && contains(notice, "answer to to a slow server"))
      << notice;
}

// After a restart an answer is headed by why it was kept: one whose send failed as such, one whose
// send a stop cut as cut; and the warning of an answer not sent yet says which.
TEST_F(KeptAnswersTest, AfterARestartTheMarkSaysWhyTheAnswerWasKept) {
  agent().add_gateway(qq);
  qq->set("p-failed", ChatsGateway::Mode::kDrop);
  start();
  ASSERT_NO_FATAL_FAILURE(ask("p-failed", "failed send"));
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->tries("p-failed") >= 2; }));
  stop();
  ASSERT_EQ(journal->count(), 1u);
  // A record as a crash during a send leaves it: marked answered with the text to send.
  Message cut = user_message("qq", "p-cut", "cut send");
  auto next_journal =
      std::make_shared<PendingMessages>(data.path() / "pending", zuvo::testing::test_env(clock, log.logger()));
  ASSERT_TRUE(next_journal->add(cut));
  next_journal->answered(cut, "answer to cut send");

  auto next_qq = std::make_shared<ChatsGateway>("qq");
  ASSERT_TRUE(next_start(next_journal, next_qq)) << "every record settled";
  EXPECT_EQ(next_qq->taken("p-failed"), std::vector<std::string>{std::string(kFailedHead) + "answer to failed send"});
  EXPECT_EQ(next_qq->taken("p-cut"), std::vector<std::string>{std::string(kCutHead) + "answer to cut send"});
}

// A kept answer the owner deleted is never sent again: not by this run's retries once the platform
// takes sends again (the chat's newer answer goes alone), and not by the next start after a stop,
// whose journal no longer holds its text: the question, which was not deleted, is stored, the
// deleted answer neither stored nor sent.
TEST_F(KeptAnswersTest, ADeletedKeptAnswerIsNeitherSentAgainNorKeptForTheNextStart) {
  // Answers as the pipeline gives them: marked in the question's record, under an id of their own.
  pipeline.set([this](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    const std::string text = "answer to " + m.text;
    journal->answering(m, text, "a-" + m.text);
    return Response{.text = text, .metadata = {{std::string(kRecordIdKey), "a-" + m.text}}};
  });
  const auto owner_deletes = [](PendingMessages& from, const std::string& answer_id) {
    const Withdrawal w = from.withdraw(std::span(&answer_id, 1));
    ASSERT_TRUE(from.confirm_withdrawal(w.unconfirmed));
  };
  agent().add_gateway(qq);
  qq->set("p-5", ChatsGateway::Mode::kDrop);
  start();
  ASSERT_NO_FATAL_FAILURE(ask("p-5", "R1"));
  ASSERT_TRUE(eventually([&] { return log.count({"send response error: the answer is kept and sent again"}) == 1; }));
  ASSERT_NO_FATAL_FAILURE(owner_deletes(*journal, "a-R1"));
  qq->set("p-5", ChatsGateway::Mode::kTake);
  ASSERT_NO_FATAL_FAILURE(ask("p-5", "R2"));
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->taken("p-5").size() == 1 && journal->count() == 0; }));
  stop();
  EXPECT_EQ(qq->taken("p-5"), std::vector<std::string>{"answer to R2"});

  // A record as a stop leaves it: answered, its question not stored yet, its answer to store and
  // send; the owner deletes the answer before the next start.
  Message cut = user_message("qq", "p-cut", "cut send");
  auto before = std::make_shared<PendingMessages>(data.path() / "pending", zuvo::testing::test_env(clock, log.logger()));
  ASSERT_TRUE(before->add(cut));
  before->note_unstored_question(cut.pending_key, cut.text, Error("disk full", Errc::kNoSpace));
  before->answering(cut, "answer to cut send", "a-cut");
  ASSERT_NO_FATAL_FAILURE(owner_deletes(*before, "a-cut"));
  before.reset();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_FALSE(contains(read_file(entry.path()).value_or(""), "answer to cut send")) << entry.path();
  }

  auto next_qq = std::make_shared<ChatsGateway>("qq");
  ASSERT_TRUE(next_start(std::make_shared<PendingMessages>(data.path() / "pending", zuvo::testing::test_env(clock, log.logger())),
                         next_qq))
      << "every record settled";
  EXPECT_TRUE(next_qq->taken("p-cut").empty());
  std::vector<std::string> stored;
  for (const auto& r : memory->recorded()) stored.push_back(r.content);
  EXPECT_NE(std::ranges::find(stored, "cut send"), stored.end()) << "the question stays";
  EXPECT_EQ(std::ranges::find(stored, "answer to cut send"), stored.end());
}

// The journal of the run before and a new agent over it, with its own platform that takes every
// send: what a start after a stop sends.
struct NextRun {
  NextRun(const AgentSettings& settings, const AgentComponents& components, const std::filesystem::path& pending,
          FakeClock& clock, LogCapture& log, FakePipeline& pipeline)
      : clock(clock), journal(std::make_shared<PendingMessages>(pending, zuvo::testing::test_env(clock, log.logger()))),
        qq(std::make_shared<ChatsGateway>("qq")) {
    AgentComponents next = components;
    next.pending = journal;
    agent = std::make_unique<Agent>(settings, next, clock, log.logger());
    agent->set_message_handler(pipeline.handler());
    agent->add_gateway(qq);
  }
  // Runs until the journal is empty (true) or the suite's bound passes.
  bool run_until_sent() {
    const Context run = Context::background().with_cancel();
    std::thread runner([&] { (void)agent->run(run); });
    const bool sent = eventually_resent(clock, [&] { return journal->count() == 0; });
    run.cancel();
    runner.join();
    return sent;
  }
  FakeClock& clock;
  std::shared_ptr<PendingMessages> journal;
  std::shared_ptr<ChatsGateway> qq;
  std::unique_ptr<Agent> agent;
};

// Every mark says truly why an answer comes again, in the run and after a start: one never tried
// (it waited behind its chat's kept answers at the stop) goes unmarked; one whose sends each ended
// before reaching the chat (a rate limit) is not said to have perhaps arrived, the stop falling
// inside its wait included (at its first send, or at a resend); one whose send may have reached the
// chat (a connection lost under it) is.
TEST_F(KeptAnswersTest, AMarkSaysOnlyWhatIsTrueOfTheAnswersSends) {
  agent().add_gateway(qq);
  qq->set("p-lost", ChatsGateway::Mode::kDrop);
  qq->set("p-limited", ChatsGateway::Mode::kNotNow);
  qq->set("p-later", ChatsGateway::Mode::kNotNow);
  qq->set("p-waiting", ChatsGateway::Mode::kLimitedUntilStop);
  start();
  ASSERT_NO_FATAL_FAILURE(ask("p-lost", "R1"));
  ASSERT_NO_FATAL_FAILURE(ask("p-lost", "R2"));
  ASSERT_NO_FATAL_FAILURE(ask("p-limited", "R3"));
  ASSERT_NO_FATAL_FAILURE(ask("p-later", "R4"));
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->tries("p-later") >= 2; }));
  qq->set("p-later", ChatsGateway::Mode::kTake);
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->taken("p-later").size() == 1; }));
  // The stop comes while a resend of p-limited, and the first send of p-waiting, wait out a limit.
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->tries("p-limited") >= 2; }));
  qq->set("p-limited", ChatsGateway::Mode::kLimitedUntilStop);
  const int limited_tries = qq->tries("p-limited");
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->tries("p-limited") > limited_tries; }));
  ASSERT_NO_FATAL_FAILURE(ask("p-waiting", "R5"));
  ASSERT_TRUE(eventually_resent(clock, [&] { return qq->tries("p-waiting") == 1; }));
  stop_and_end();
  EXPECT_EQ(qq->taken("p-later"), std::vector<std::string>{std::string(kNotTakenHead) + "answer to R4"});

  NextRun next(settings, components, data.path() / "pending", clock, log, pipeline);
  ASSERT_TRUE(next.run_until_sent());
  EXPECT_EQ(next.qq->taken("p-lost"),
            (std::vector<std::string>{std::string(kFailedHead) + "answer to R1", "answer to R2"}));
  EXPECT_EQ(next.qq->taken("p-limited"), std::vector<std::string>{std::string(kNotTakenHead) + "answer to R3"});
  EXPECT_EQ(next.qq->taken("p-waiting"), std::vector<std::string>{std::string(kNotTakenHead) + "answer to R5"});
}

// The count of sends the platform never confirmed outlives a restart: the retries end after as many
// in all, and the owner is told how many went.
TEST_F(KeptAnswersTest, TheCountOfUnconfirmedSendsOutlivesARestart) {
  settings.unconfirmed_send_pause = std::chrono::hours(1);
  agent().add_gateway(qq);
  agent().add_gateway(console);
  qq->set("g-slow", ChatsGateway::Mode::kNoReply);
  start();
  ASSERT_NO_FATAL_FAILURE(ask("g-slow", "to a slow server"));
  ASSERT_TRUE(eventually([&] { return qq->tries("g-slow") == 1; }));
  stop();

  settings.unconfirmed_send_pause = 10ms;
  NextRun next(settings, components, data.path() / "pending", clock, log, pipeline);
  next.qq->set("g-slow", ChatsGateway::Mode::kNoReply);
  auto next_console = std::make_shared<FakeStreamingGateway>("webui");
  next.agent->add_gateway(next_console);
  ASSERT_TRUE(next.run_until_sent());
  EXPECT_EQ(next.qq->tries("g-slow"), 2) << "three sends in all";
  bool told = false;
  for (const auto& d : next_console->deliveries()) told |= d.kind == kEventChatResponse && contains(d.content, "发送了 3 次");
  EXPECT_TRUE(told);
}

// The lines themselves: one per chat and channel; a sender is asked for only when a line opens;
// a newer answer joins only a line that exists.
TEST(KeptAnswerLines, OneLinePerChatInOrderAndANewerAnswerJoinsOnlyAnOpenLine) {
  KeptAnswerLines lines;
  const auto answer = [](std::string source, std::string chat, std::string text) {
    return KeptAnswer{.message = user_message(std::move(source), std::move(chat), "q"), .answer_id = {},
                      .text = std::move(text), .because = KeptBecause::kSendFailed, .failure = {},
                      .from_last_run = false, .unconfirmed_tries = 0};
  };
  EXPECT_FALSE(lines.add_behind(answer("qq", "1", "new"))) << "no line: sent at once";
  EXPECT_TRUE(lines.add(answer("qq", "1", "R1")));
  EXPECT_FALSE(lines.add(answer("qq", "1", "R2")));
  EXPECT_TRUE(lines.add_behind(answer("qq", "1", "R3")));
  EXPECT_TRUE(lines.add(answer("telegram", "1", "T1"))) << "another channel's chat 1 is another line";
  const std::string line = KeptAnswerLines::line_of(user_message("qq", "1", "q"));
  std::vector<std::string> order;
  while (auto head = lines.front(line)) {
    order.push_back(head->text);
    lines.update_front(line, std::nullopt);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"R1", "R2", "R3"}));
  EXPECT_TRUE(lines.add(answer("qq", "1", "R4"))) << "the emptied line closed: a new sender starts";
  EXPECT_EQ(lines.close(line).size(), 1u);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace zuvo::agent::testing
