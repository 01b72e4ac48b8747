#include "gateway/common/sender_gate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace zuvo::gateway {
namespace {

// The notice as the owner reads it, with the id to add and the setting that takes it.
std::string notice_naming(std::string_view id) {
  return fmt::format(
      "Sorry, I'm not authorized to chat with you. To let you in, the owner adds the id {} to the setting "
      "gateway.qq.allow_from.",
      id);
}

TEST(SenderGateTest, AdmitsListedSendersAndTellsEveryOtherChatOnceWhichIdToAdd) {
  struct Case {
    const char* name;
    std::vector<std::string> allow;
    std::string chat;
    std::string sender;
    std::optional<std::string> group;
    bool admitted;
    std::string notice_names;  // the id the notice names, for a refusal
  };
  const Case cases[] = {
      {"listed person, one-to-one", {"111"}, "p-111", "111", std::nullopt, true, ""},
      {"stranger, one-to-one", {"111"}, "p-222", "222", std::nullopt, false, "222"},
      {"listed person in a listed group", {"111", "900"}, "g-900", "111", "900", true, ""},
      {"listed person in another group", {"111", "900"}, "g-901", "111", "901", false, "901"},
      {"stranger in a listed group", {"111", "900"}, "g-900", "222", "900", false, "222"},
      {"a listed group admits only listed members", {"900"}, "g-900", "900", "900", true, ""},
      {"empty list", {}, "p-111", "111", std::nullopt, false, "111"},
      {"empty ids in the list admit nobody", {""}, "p-x", "", std::nullopt, false, "p-x"},
      {"no sender named, in a group", {"111"}, "-500", "", "-500", false, "-500"},
      {"no sender named, no group", {"111"}, "chat-9", "", std::nullopt, false, "chat-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenderGate gate(c.allow, "gateway.qq.allow_from");
    const auto group = c.group ? std::optional<std::string_view>(*c.group) : std::nullopt;
    const SenderGate::Admission first = gate.check(c.chat, c.sender, group);
    EXPECT_EQ(first.admitted, c.admitted);
    if (c.admitted) {
      EXPECT_FALSE(first.notice);
      continue;
    }
    ASSERT_TRUE(first.notice);
    EXPECT_EQ(*first.notice, notice_naming(c.notice_names));
    // The same chat is told once; the refusal stands.
    const SenderGate::Admission again = gate.check(c.chat, c.sender, group);
    EXPECT_FALSE(again.admitted);
    EXPECT_FALSE(again.notice);
  }
}

TEST(SenderGateTest, NoticesGoToEachChatOnceUpToTheCap) {
  SenderGate gate({"111"}, "gateway.telegram.allow_from");
  EXPECT_EQ(gate.setting(), "gateway.telegram.allow_from");
  EXPECT_TRUE(gate.check("chat-a", "222", std::nullopt).notice);
  EXPECT_TRUE(gate.check("chat-b", "222", std::nullopt).notice);
  EXPECT_FALSE(gate.check("chat-a", "333", std::nullopt).notice);
  // A flood of strangers: the gate remembers a bounded number of chats, then stays silent.
  int told = 2;
  for (int i = 0; i < 10005; ++i) told += gate.check(fmt::format("flood-{}", i), "222", std::nullopt).notice ? 1 : 0;
  EXPECT_EQ(told, 10000);
  EXPECT_TRUE(gate.check("p-111", "111", std::nullopt).admitted);
}

}  // namespace
}  // namespace zuvo::gateway
