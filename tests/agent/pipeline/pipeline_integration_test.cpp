// The whole road of one message over the real OpenAI-compatible client: a running agent, a fake
// model service on 127.0.0.1 and a fake streaming gateway.
#include <gtest/gtest.h>

#include "agent/pipeline/request_preparation.h"
#include "agent/agent_fixture.h"
#include "llm/openai_compat_provider.h"
#include "agent/pipeline/pipeline_fakes.h"
#include "support/fake_openai_server.h"
#include "support/thread_count.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::Delivery;
using zuvo::testing::FakeModelReply;
using zuvo::testing::FakeOpenAIServer;
using zuvo::testing::FakeStreamingGateway;
using zuvo::testing::FakeToolCall;

class PipelineOverWireTest : public AgentFixture {};

TEST_F(PipelineOverWireTest, StreamedToolCallRunsTheToolAndStreamsTheFinalAnswer) {
  FakeOpenAIServer service;
  FakeModelReply first = FakeModelReply::text({"Let me ", "read the file."});
  first.tool_calls = {FakeToolCall{"call_1", "read_file", R"({"path":"notes.txt"})"}};
  service.enqueue(first);
  service.enqueue(FakeModelReply::text({"The notes say: ", "buy milk."}));

  components.llm = std::make_shared<llm::OpenAICompatProvider>(service.base_url(), "", "test-model",
                                                                std::chrono::seconds(10), nullptr, log.logger(), zuvo::real_clock());
  auto tools = std::make_shared<FakeTools>();
  tools->add("read_file", returns("buy milk"));
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  agent().set_tools(tools);
  MessagePipeline pipeline_impl(agent(), PipelineSettings{}, PipelineHooks{}, clock, log.logger());
  agent().set_message_handler(pipeline_impl.handler());
  start();

  ASSERT_TRUE(webui->inject(user_message("webui", "c-zuvo-default", "what do my notes say?")));
  ASSERT_TRUE(eventually([&] {
    int ends = 0;
    for (const auto& d : webui->deliveries()) ends += d.kind == kEventChatStreamEnd ? 1 : 0;
    return ends == 2;
  }));
  stop();

  EXPECT_EQ(tools->calls(), (std::vector<std::pair<std::string, std::string>>{{"read_file", R"({"path":"notes.txt"})"}}));
  std::string shown;
  std::vector<std::string> kinds;
  for (const auto& d : webui->deliveries()) {
    EXPECT_EQ(d.chat_id, "c-zuvo-default");
    EXPECT_NE(d.kind, zuvo::testing::kDeliverySend);  // the answer went out as a stream only
    if (d.kind == kEventChatStream) shown += d.content;
    if (d.kind != kEventThinking) kinds.push_back(d.kind);
  }
  EXPECT_EQ(shown, "Let me read the file.The notes say: buy milk.");
  EXPECT_EQ(kinds.back(), kEventChatStreamEnd);
  EXPECT_EQ(kinds[kinds.size() - 2], kEventChatStream);
  EXPECT_EQ(kinds[kinds.size() - 3], kEventChatStreamStart);

  // The second request carried the call and its result back to the service.
  const auto bodies = service.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("\"tool_call_id\":\"call_1\""), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find("buy milk"), std::string::npos);
  EXPECT_NE(bodies[0].find("\"stream\":true"), std::string::npos);

  const auto rec = memory->recorded();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back().role, "assistant");
  EXPECT_EQ(rec.back().content, "The notes say: buy milk.");
}

// Quick messages leave nothing running behind them: after 300 answers over the wire the process
// has as many threads as after the first one.
TEST_F(PipelineOverWireTest, ThreeHundredMessagesLeaveTheThreadCountFlat) {
  FakeOpenAIServer service;
  service.set_default(FakeModelReply::text({"Quick ", "answer."}));
  components.llm = std::make_shared<llm::OpenAICompatProvider>(service.base_url(), "", "test-model",
                                                                std::chrono::seconds(10), nullptr, log.logger(),
                                                                zuvo::real_clock());
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  MessagePipeline pipeline_impl(agent(), PipelineSettings{}, PipelineHooks{}, clock, log.logger());
  agent().set_message_handler(pipeline_impl.handler());
  start();

  auto answered = [&](int n) {
    return eventually([&] {
      int ends = 0;
      for (const auto& d : webui->deliveries()) ends += d.kind == kEventChatStreamEnd ? 1 : 0;
      return ends >= n;
    });
  };
  ASSERT_TRUE(webui->inject(user_message("webui", "c-zuvo-default", "warm up")));
  ASSERT_TRUE(answered(1));
  const int before = zuvo::testing::process_thread_count();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(webui->inject(user_message("webui", "c-zuvo-default", "quick question " + std::to_string(i))));
    ASSERT_TRUE(answered(i + 2)) << i;
  }
  // Work that ends with its message (the message's own task) may still be winding down.
  EXPECT_TRUE(eventually([&] { return zuvo::testing::process_thread_count() <= before + 2; }))
      << "before " << before << ", after " << zuvo::testing::process_thread_count();
  stop();
}

}  // namespace
}  // namespace zuvo::agent::testing
