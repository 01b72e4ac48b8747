/*
 * Checks small promises the agent's shared types make: which metadata marks a response as
 * streamed, how a message's chat and contact ids travel in a Context, and how a gateway is asked
 * whether it can stream. The tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include "agent/gateway.h"
#include "agent/message.h"
#include "agent/request_context.h"
#include "support/fake_gateway.h"

namespace zuvo::agent {
namespace {

TEST(ResponseTest, OnlyTheExactValueTrueCountsAsStreamed) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> metadata;
    bool streamed;
  };
  // The near misses differ from the accepted pair by letter case, a blank, another value or the
  // key's case, so a looser comparison fails under the name of its case.
  const Case cases[] = {
      {"no metadata", {}, false},
      {"true", {{"streamed", "true"}}, true},
      {"upper case", {{"streamed", "TRUE"}}, false},
      {"capitalised", {{"streamed", "True"}}, false},
      {"one", {{"streamed", "1"}}, false},
      {"padded", {{"streamed", " true"}}, false},
      {"empty value", {{"streamed", ""}}, false},
      {"other key", {{"Streamed", "true"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_streamed(Response{.text = "x", .metadata = c.metadata}), c.streamed) << c.name;
  }
}

TEST(RequestContextTest, CarriesChatAndContactOfTheMessage) {
  Message m;
  m.chat_id = "c-abc12345";
  m.contact_id = "abc12345";
  // The parent is cancellable so that the end of the test can cancel it and see the grandchild
  // end.
  const Context parent = Context::background().with_cancel();
  const Context ctx = with_request_ids(parent, m);
  EXPECT_EQ(request_chat_id(ctx), "c-abc12345");
  EXPECT_EQ(request_contact_id(ctx), "abc12345");
  // Children see the values; cancellation still flows from the parent.
  const Context child = ctx.with_cancel();
  EXPECT_EQ(request_contact_id(child), "abc12345");
  parent.cancel();
  EXPECT_TRUE(child.done());
}

TEST(RequestContextTest, MissingValuesReadAsEmpty) {
  EXPECT_EQ(request_chat_id(Context::background()), "");
  EXPECT_EQ(request_contact_id(Context::background()), "");
  // A value of the same name but another type is not taken.
  const Context other = Context::background().with_value("zuvo.agent.contact_id", 7);
  EXPECT_EQ(request_contact_id(other), "");
}

TEST(GatewayContractTest, StreamingIsDecidedByAskingTheGateway) {
  // Both gateways are held as plain Gateway pointers, so the answer has to come from the object
  // and not from its static type.
  std::shared_ptr<Gateway> plain = std::make_shared<zuvo::testing::FakeGateway>("telegram");
  std::shared_ptr<Gateway> streaming = std::make_shared<zuvo::testing::FakeStreamingGateway>("webui");
  EXPECT_EQ(as_streaming(plain), nullptr);
  // Asserted, since the next line dereferences the pointer.
  ASSERT_NE(as_streaming(streaming), nullptr);
  EXPECT_EQ(as_streaming(streaming)->name(), "webui");
}

}  // namespace
}  // namespace zuvo::agent
