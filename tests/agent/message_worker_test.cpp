/*
 * Sends messages through the agent's worker, from a fake gateway's inbound queue through a
 * scripted pipeline to the deliveries the gateways note down, and checks the answers, stream
 * events, records and log lines. A plain gateway gives the pipeline an empty callback; a streaming
 * one relays its events before the final send. A failed handling is recorded, broadcast to the
 * streaming gateways under chat "*" and sent to the source. Settings and gateways must be in place
 * before start(). Where a test claims that nothing more arrives, it waits for the pipeline to
 * finish and calls stop() before it reads the deliveries.
 */
#include <gtest/gtest.h>

#include "agent/agent_fixture.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::Delivery;
using zuvo::testing::FakeGateway;
using zuvo::testing::FakeStreamingGateway;

// Used both by the scripts that fail and by the expected answers, so the two cannot drift apart.
// The log check for a failure looks for its "503".
constexpr char kFailure[] = "llm call: 503 service unavailable";
// A failure asked once names no retry.
const std::string kErrorAnswer = std::string("⚠️ 处理消息时出错: ") + kFailure + "\n请稍后再试，或尝试换一种方式提问。";

// The second field tells the two kinds of delivery apart: "send" for a whole answer, otherwise the
// type of the stream event. Comparing full lists therefore checks order, kind, chat and text
// together.
Delivery send(std::string chat, std::string text) { return {std::move(chat), "send", std::move(text)}; }
Delivery event(std::string chat, std::string type, std::string content = "") {
  return {std::move(chat), std::move(type), std::move(content)};
}

class MessageWorkerTest : public AgentFixture {};

TEST_F(MessageWorkerTest, AnswerGoesBackToTheSourceGatewayOnly) {
  auto telegram = std::make_shared<FakeGateway>("telegram");
  auto discord = std::make_shared<FakeGateway>("discord");
  agent().add_gateway(telegram);
  agent().add_gateway(discord);
  pipeline.set([](const Context&, const Message& m, const StreamCallback& on_event) -> Result<Response> {
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not
    // compile in a function that returns a Result.
    EXPECT_FALSE(on_event) << "a plain gateway gets no stream";
    return Response{.text = "answer to " + m.text, .metadata = {}};
  });
  start();

  Message m = user_message("telegram", "12345", "hello");
  // The contact id and the quote are filled in so that the equality check below covers more than
  // the basic fields.
  m.contact_id = "abc12345";
  m.metadata = {{"quote_text", "earlier"}};
  ASSERT_TRUE(telegram->inject(m));
  ASSERT_TRUE(telegram->wait_for_deliveries(1));
  EXPECT_EQ(telegram->deliveries(), std::vector<Delivery>{send("12345", "answer to hello")});
  EXPECT_TRUE(discord->deliveries().empty());

  ASSERT_EQ(pipeline.seen().size(), 1u);
  EXPECT_EQ(pipeline.seen()[0], m) << "the pipeline gets the message unchanged";
  // The ids seen by the pipeline are the chat first, then the contact.
  EXPECT_EQ(pipeline.seen_ids()[0], (std::pair<std::string, std::string>{"12345", "abc12345"}));
}

TEST_F(MessageWorkerTest, StreamedAnswerRelaysEventsInOrderAndIsNotSentAgain) {
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  pipeline.set([](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
    on_event("thinking", "🔍 searching");
    on_event("chat_stream_start", "");
    on_event("chat_stream", "Hel");
    on_event("chat_stream", "lo");
    on_event("chat_stream_end", "");
    // The "streamed" mark tells the worker that the reader already has the text. Without it
    // "Hello" would follow once more as a send, as the next test shows.
    return Response{.text = "Hello", .metadata = {{"streamed", "true"}}};
  });
  start();

  ASSERT_TRUE(webui->inject(user_message("webui", "c-zuvo-default", "hi")));
  ASSERT_TRUE(eventually([&] { return pipeline.finished() == 1; }));
  ASSERT_TRUE(webui->wait_for_deliveries(5));
  stop();  // nothing further may arrive after the worker finished
  EXPECT_EQ(webui->deliveries(), (std::vector<Delivery>{
                                     event("c-zuvo-default", "thinking", "🔍 searching"),
                                     event("c-zuvo-default", "chat_stream_start"),
                                     event("c-zuvo-default", "chat_stream", "Hel"),
                                     event("c-zuvo-default", "chat_stream", "lo"),
                                     event("c-zuvo-default", "chat_stream_end"),
                                 }));
  // Each event names the message it answers, so that a channel tells overlapping answers apart.
  EXPECT_EQ(webui->message_ids(), std::vector<std::string>(5, "m-hi"));
}

// The pipeline opens a stream and returns without ending it or marking its answer as streamed. The
// worker has to close the stream itself before it sends the whole text, and only the exact value
// "true" counts as the mark.
TEST_F(MessageWorkerTest, PlainAnswerAfterAnOpenedStreamClosesItThenSends) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> metadata;
  };
  const Case cases[] = {
      {"no metadata", {}},
      {"upper-case TRUE is not streamed", {{"streamed", "TRUE"}}},
  };
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  start();
  // The gateway's list grows over the cases. The first one waits for 4 deliveries and reads from
  // 0; the second waits for 8 and reads from 4.
  std::size_t before = 0;
  for (const auto& c : cases) {
    // The reference is to an element of the table, which lives until the test ends, so the script
    // stays valid on the worker's side after the loop has moved on.
    pipeline.set([&c](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
      on_event("chat_stream_start", "");
      on_event("chat_stream", "partial");
      return Response{.text = "final text", .metadata = c.metadata};
    });
    ASSERT_TRUE(webui->inject(user_message("webui", "c-1", c.name)));
    ASSERT_TRUE(webui->wait_for_deliveries(before + 4)) << c.name;
    const auto all = webui->deliveries();
    const std::vector<Delivery> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(got, (std::vector<Delivery>{event("c-1", "chat_stream_start"), event("c-1", "chat_stream", "partial"),
                                          event("c-1", "chat_stream_end"), send("c-1", "final text")}))
        << c.name;
    before = all.size();
  }
}

// Progress alone opens no stream. If the worker took any event for an open stream, a
// chat_stream_end would stand between the two deliveries.
TEST_F(MessageWorkerTest, PlainAnswerWithoutStreamIsSentWithoutStreamEnd) {
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  pipeline.set([](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
    on_event("thinking", "working");  // progress only; no stream was opened
    return Response{.text = "done", .metadata = {}};
  });
  start();
  ASSERT_TRUE(webui->inject(user_message("webui", "c-1", "x")));
  ASSERT_TRUE(webui->wait_for_deliveries(2));
  ASSERT_TRUE(eventually([&] { return pipeline.finished() == 1; }));
  stop();
  EXPECT_EQ(webui->deliveries(), (std::vector<Delivery>{event("c-1", "thinking", "working"), send("c-1", "done")}));
  // The whole answer names the message it replies to just as the event before it does.
  EXPECT_EQ(webui->message_ids(), (std::vector<std::string>{"m-x", "m-x"}));
}

// The error answer names the retries the handling really made (a client's or the model loop's,
// counted through the request's context), and none when the question was asked once.
TEST_F(MessageWorkerTest, TheErrorAnswerNamesTheRetriesThatWereMade) {
  const struct {
    int retries;
    std::string answer;
  } cases[] = {
      {0, kErrorAnswer},
      {1, std::string("⚠️ 处理消息时出错 (已重试1次): ") + kFailure + "\n请稍后再试，或尝试换一种方式提问。"},
      {3, std::string("⚠️ 处理消息时出错 (已重试3次): ") + kFailure + "\n请稍后再试，或尝试换一种方式提问。"},
  };
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  // Written by the test and read by the pipeline on the agent's side, hence atomic.
  std::atomic<int> retries{0};
  pipeline.set([&](const Context& ctx, const Message&, const StreamCallback&) -> Result<Response> {
    // The count travels in the request's context, not in the returned error, so the worker can
    // only learn it from there. With 3 in the table this runs three times and the answer must say
    // 3.
    for (int n = 0; n < retries.load(); ++n) llm::count_retry(ctx);
    return fail(kFailure);
  });
  start();
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries);
    retries = c.retries;
    ASSERT_TRUE(telegram->inject(user_message("telegram", "777", "q" + std::to_string(c.retries))));
    // The wait is for the total so far: 1, 2, then 3. A failure gives a plain gateway exactly one
    // delivery, so the last entry belongs to this round.
    ASSERT_TRUE(telegram->wait_for_deliveries(++sent));
    EXPECT_EQ(telegram->deliveries().back(), send("777", c.answer));
  }
}

// The failed attempt's open stream is withdrawn; the error is recorded, broadcast and sent once.
TEST_F(MessageWorkerTest, FailureAfterStreamStartWithdrawsTheStreamAndAnswersTheErrorOnce) {
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  auto second = std::make_shared<FakeStreamingGateway>("console2");
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(webui);
  // Registered between the two streaming gateways, so the broadcast has to pass over it and still
  // reach the one after it.
  agent().add_gateway(telegram);
  agent().add_gateway(second);
  pipeline.set([](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
    on_event("chat_stream_start", "");
    on_event("chat_stream", "half an ans");
    return fail(kFailure);
  });
  start();

  ASSERT_TRUE(webui->inject(user_message("webui", "c-1", "q")));
  ASSERT_TRUE(webui->wait_for_deliveries(5));
  // The withdrawal comes before the error. The source page then gets the error twice in different
  // forms: as the broadcast that goes to every streaming gateway, and as the reply in its own
  // chat.
  EXPECT_EQ(webui->deliveries(), (std::vector<Delivery>{
                                     event("c-1", "chat_stream_start"),
                                     event("c-1", "chat_stream", "half an ans"),
                                     event("c-1", "chat_stream_discard"),
                                     event("*", "chat_response", kErrorAnswer),
                                     send("c-1", kErrorAnswer),
                                 }));
  // Every streaming gateway hears the broadcast; a plain one never gets stream events.
  ASSERT_TRUE(second->wait_for_deliveries(1));
  EXPECT_EQ(second->deliveries(), std::vector<Delivery>{event("*", "chat_response", kErrorAnswer)});
  EXPECT_TRUE(telegram->deliveries().empty());

  // Read without a wait of its own: the record must already be there once the reply has gone out.
  const auto recorded = memory->recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].role, "assistant");
  EXPECT_EQ(recorded[0].content, kErrorAnswer);
  EXPECT_EQ(recorded[0].source, "webui");
  EXPECT_EQ(recorded[0].chat_id, "c-1");
  EXPECT_EQ(recorded[0].user_id, "");
  EXPECT_EQ(log.count({"level=ERROR", "handle message error", "source=webui", "503"}), 1);
}

// The model loop already withdrew its failed attempt's stream: the error goes out as the answer
// only, never appended to a closed stream.
TEST_F(MessageWorkerTest, FailureAfterAWithdrawnStreamSendsOnlyTheError) {
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  pipeline.set([](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
    on_event("chat_stream_start", "");
    on_event("chat_stream", "half");
    // The script withdraws the stream itself. The worker has to notice this as the event passes
    // through its callback; otherwise a second chat_stream_discard would follow, and the list
    // below allows just one.
    on_event("chat_stream_discard", "");
    return fail(kFailure);
  });
  start();

  ASSERT_TRUE(webui->inject(user_message("webui", "c-1", "q")));
  ASSERT_TRUE(webui->wait_for_deliveries(5));
  ASSERT_TRUE(eventually([&] { return pipeline.finished() == 1; }));
  // Stopping first makes the comparison final, so a late extra event would show up in the list.
  stop();
  EXPECT_EQ(webui->deliveries(), (std::vector<Delivery>{
                                     event("c-1", "chat_stream_start"),
                                     event("c-1", "chat_stream", "half"),
                                     event("c-1", "chat_stream_discard"),
                                     event("*", "chat_response", kErrorAnswer),
                                     send("c-1", kErrorAnswer),
                                 }));
}

TEST_F(MessageWorkerTest, FailureOnAPlainGatewayIsRecordedAndSent) {
  auto telegram = std::make_shared<FakeGateway>("telegram");
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(telegram);
  agent().add_gateway(webui);
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> { return fail(kFailure); });
  start();

  ASSERT_TRUE(telegram->inject(user_message("telegram", "777", "q")));
  ASSERT_TRUE(telegram->wait_for_deliveries(1));
  // The reply and the broadcast land on different gateways, so one wait does not cover the other.
  ASSERT_TRUE(webui->wait_for_deliveries(1));
  EXPECT_EQ(telegram->deliveries(), std::vector<Delivery>{send("777", kErrorAnswer)});
  // The page hears of the failure although the question came in through another gateway.
  EXPECT_EQ(webui->deliveries(), std::vector<Delivery>{event("*", "chat_response", kErrorAnswer)});
  ASSERT_EQ(memory->recorded().size(), 1u);
  EXPECT_EQ(memory->recorded()[0].source, "telegram");
  // The error answer is sent naming the id it is stored under, so that a page can delete it.
  EXPECT_FALSE(memory->recorded()[0].id.empty());
  EXPECT_EQ(telegram->record_ids(), std::vector<std::string>{memory->recorded()[0].id});
}

// The pipeline hands over the storage id in the answer's metadata under "record_id", and the
// worker passes it on with the send.
TEST_F(MessageWorkerTest, AnAnswerGivenWholeIsSentWithTheIdItIsStoredUnder) {
  // Telegram's answer was stored (its id in the metadata), Discord's was not.
  auto telegram = std::make_shared<FakeGateway>("telegram");
  auto discord = std::make_shared<FakeGateway>("discord");
  agent().add_gateway(telegram);
  agent().add_gateway(discord);
  pipeline.set([](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    Response whole{.text = "whole", .metadata = {}};
    if (m.source == "telegram") whole.metadata["record_id"] = "stored-7";
    return whole;
  });
  start();
  ASSERT_TRUE(telegram->inject(user_message("telegram", "777", "q")));
  ASSERT_TRUE(discord->inject(user_message("discord", "888", "q")));
  ASSERT_TRUE(telegram->wait_for_deliveries(1));
  ASSERT_TRUE(discord->wait_for_deliveries(1));
  EXPECT_EQ(telegram->record_ids(), std::vector<std::string>{"stored-7"});
  // An answer that was not stored is sent with an empty id, and the send still takes place.
  EXPECT_EQ(discord->record_ids(), std::vector<std::string>{""});
}

TEST_F(MessageWorkerTest, DeliveryFailuresAreLoggedAndHandlingGoesOn) {
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  // The fake still notes down a delivery that it fails, which is why the attempts can be counted
  // below.
  webui->fail_stream_with("socket closed");
  webui->fail_send_with("page gone");
  // Failing to store the error must not stop the steps after it: the broadcast and the send are
  // still expected.
  memory->fail_record = true;
  agent().add_gateway(webui);
  pipeline.set([](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
    on_event("chat_stream_start", "");
    return fail(kFailure);
  });
  start();

  ASSERT_TRUE(webui->inject(user_message("webui", "c-9", "q")));
  // start, withdrawal, broadcast, send: every step is tried although each one fails.
  ASSERT_TRUE(webui->wait_for_deliveries(4));
  // The send's error is logged after the attempt itself, so the fourth delivery alone does not
  // prove that this line has been written. It is the last step, so the earlier lines are there as
  // well.
  ASSERT_TRUE(eventually([&] { return log.count({"send response error"}) == 1; }));
  EXPECT_EQ(log.count({"level=WARN", "stream send error", "type=chat_stream_start", "socket closed"}), 1);
  EXPECT_EQ(log.count({"level=WARN", "stream send error", "type=chat_stream_discard"}), 1);
  EXPECT_EQ(log.count({"level=ERROR", "CRITICAL: failed to record error response", "chat_id=c-9"}), 1);
  EXPECT_EQ(log.count({"level=ERROR", "send response error", "gateway=webui", "page gone"}), 1);
}

// Replies are routed by the source name in the message, not by the gateway that took it in. The
// second gateway's message is therefore answered through the first one.
TEST_F(MessageWorkerTest, SourceGatewayIsTheFirstRegisteredWithThatName) {
  auto first = std::make_shared<FakeGateway>("qq");
  auto second = std::make_shared<FakeGateway>("qq");
  agent().add_gateway(first);
  agent().add_gateway(second);
  // No script is set here. The fixture's default has to give a non-empty answer, because an empty
  // one would not be delivered.
  start();
  ASSERT_TRUE(first->inject(user_message("qq", "g1", "a")));
  ASSERT_TRUE(second->inject(user_message("qq", "g2", "b")));
  ASSERT_TRUE(first->wait_for_deliveries(2));
  ASSERT_TRUE(eventually([&] { return pipeline.finished() == 2; }));
  stop();
  EXPECT_EQ(first->deliveries().size(), 2u);
  EXPECT_TRUE(second->deliveries().empty());
}

TEST_F(MessageWorkerTest, UnknownSourceIsHandledButNotDelivered) {
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  pipeline.set([](const Context&, const Message& m, const StreamCallback& on_event) -> Result<Response> {
    // The message came in through a streaming gateway, but its source name matches none that is
    // registered, so there is nobody to stream to.
    EXPECT_FALSE(on_event);
    if (m.text == "fail") return fail(kFailure);
    return Response{.text = "unseen", .metadata = {}};
  });
  start();
  ASSERT_TRUE(webui->inject(user_message("scheduled", "c-zuvo-default", "ok")));
  // Waiting here keeps the two messages apart: the good one is over before the failing one goes
  // in.
  ASSERT_TRUE(eventually([&] { return pipeline.finished() == 1; }));
  ASSERT_TRUE(webui->inject(user_message("ephemeral", "*", "fail")));
  // The error path still records and broadcasts.
  ASSERT_TRUE(webui->wait_for_deliveries(1));
  // Only the broadcast is in the list, so the "unseen" answer went nowhere and the failure was not
  // sent as a reply either.
  EXPECT_EQ(webui->deliveries(), std::vector<Delivery>{event("*", "chat_response", kErrorAnswer)});
  EXPECT_EQ(memory->recorded().size(), 1u);
}

TEST_F(MessageWorkerTest, EmptyPlainAnswerSendsNothing) {
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    return Response{.text = "", .metadata = {}};
  });
  start();
  ASSERT_TRUE(telegram->inject(user_message("telegram", "1", "a")));
  // There is no delivery to wait for, so the end of the pipeline call followed by stop() marks the
  // moment when the empty list means something.
  ASSERT_TRUE(eventually([&] { return pipeline.finished() == 1; }));
  stop();
  EXPECT_TRUE(telegram->deliveries().empty());
}

TEST_F(MessageWorkerTest, ConcurrencyIsBoundedAndTheRestWaitsInTheQueueNotOnThreads) {
  // Set before the first agent() call, like the settings in the tests below.
  settings.max_concurrency = 2;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  Latch release;
  pipeline.set([&](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    // Every call blocks here until the test opens the latch, so both slots stay taken while the
    // queue is being filled.
    EXPECT_TRUE(release.wait());
    return Response{.text = m.text, .metadata = {}};
  });
  start();
  // Both slots busy: the loop holds one more message and the queue the next ones; a sender beyond
  // that hears that the queue is full (a worker thread per waiting message would have no bound).
  const int taken = 2 + 1 + static_cast<int>(kInboundQueueCapacity);
  for (int i = 0; i < taken; ++i) {
    // The long limit gives the loop time to take messages out. The last one fits only once two are
    // running and one is held.
    ASSERT_TRUE(telegram->inject(user_message("telegram", "1", std::to_string(i)), 5s)) << i;
  }
  ASSERT_TRUE(eventually([&] { return pipeline.calls() == 2; }));
  // The latch is still closed, so no space can appear during the short wait, and a refusal is the
  // only right result.
  EXPECT_FALSE(telegram->inject(user_message("telegram", "1", "one too many"), 300ms));
  release.open();
  ASSERT_TRUE(telegram->wait_for_deliveries(taken));
  // Equal to two, not merely at most two: the messages really did run side by side, and a third
  // never joined them.
  EXPECT_EQ(pipeline.max_running(), 2);
  EXPECT_EQ(telegram->inbound_capacity(), kInboundQueueCapacity);
}

TEST_F(MessageWorkerTest, WorkerWaitingForASlotDropsItsMessageWhenTheRunEnds) {
  settings.max_concurrency = 1;
  // Bounds how long stop() waits for the message that ignores cancellation. With the latch closed
  // until afterwards, a wait without a limit would hang the test.
  settings.shutdown_wait = 200ms;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  Latch release;
  pipeline.set([&](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    EXPECT_TRUE(release.wait());  // holds the only slot, ignoring cancellation
    return Response{.text = m.text, .metadata = {}};
  });
  start();
  ASSERT_TRUE(telegram->inject(user_message("telegram", "1", "first")));
  ASSERT_TRUE(eventually([&] { return pipeline.calls() == 1; }));
  // Accepted while the only slot is taken, so it is still waiting when the run ends.
  ASSERT_TRUE(telegram->inject(user_message("telegram", "1", "second")));
  stop();  // run() returns after its bounded wait although "first" is still in the pipeline
  // Opened only after stop() has returned, which shows that the run did not wait for "first" to
  // finish.
  release.open();
  // The message already being handled still gets its answer out after the run has ended.
  ASSERT_TRUE(telegram->wait_for_deliveries(1));
  EXPECT_TRUE(eventually([&] { return pipeline.finished() == 1; }));
  // With the slot free again, the waiting message could start if it had not been dropped; the
  // count stays at one.
  EXPECT_EQ(pipeline.calls(), 1) << "the waiting message is never handled";
  EXPECT_EQ(telegram->deliveries(), std::vector<Delivery>{send("1", "first")});
}

TEST_F(MessageWorkerTest, CrashInThePipelineIsCaughtAndTheSlotReleased) {
  settings.max_concurrency = 1;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  pipeline.set([](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    // An exception, unlike a failed Result, skips the normal error path: no error answer is sent
    // for this message, as the delivery list below shows.
    if (m.text == "boom") throw std::runtime_error("nil map write");
    return Response{.text = "fine", .metadata = {}};
  });
  start();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(telegram->inject(user_message("telegram", "1", "boom")));
  // The crash delivers nothing, so the log line is the only sign to wait for.
  ASSERT_TRUE(eventually([&] { return log.count({"goroutine panic recovered"}) == 1; }));
  EXPECT_EQ(log.count({"level=ERROR", "goroutine=processMessage", "panic=\"nil map write\""}), 1);
  // The only slot came back: the next message is answered.
  ASSERT_TRUE(telegram->inject(user_message("telegram", "1", "next")));
  ASSERT_TRUE(telegram->wait_for_deliveries(1));
  EXPECT_EQ(telegram->deliveries(), std::vector<Delivery>{send("1", "fine")});
  stop();  // every task has ended, so its output is complete
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The crash is reported twice: in the log with quoted fields, and as a plain line on standard
  // output.
  EXPECT_NE(out.find("[PANIC] goroutine \"processMessage\" crashed: nil map write\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace zuvo::agent::testing
