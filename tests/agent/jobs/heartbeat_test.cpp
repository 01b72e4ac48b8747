/*
 * Drives single heartbeat checks directly, with no timer, against a scripted pipeline and a
 * checklist file in a temporary directory. Each test prepares the file and the model's reply,
 * calls beat(), then looks at pipeline calls, console deliveries and the log. The checklist
 * decides whether the model is asked at all, and the reply decides whether an alert goes out.
 */
#include "agent/jobs/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "agent/jobs/background_fixture.h"
#include "base/files.h"
#include "base/text.h"

namespace zuvo::agent::testing {
namespace {

class HeartbeatTest : public BackgroundTest {
 protected:
  std::filesystem::path checklist() const { return dir.path() / "HEARTBEAT.md"; }
  // A failed ASSERT here leaves only this helper; the calling test still runs on.
  void write_checklist(const std::string& text) { ASSERT_TRUE(write_file(checklist(), text)); }
  void beat() { run_heartbeat(agent(), Context::background()); }
  void reply_with(std::string text) {
    // The reply is captured by value because the handler runs after this function has returned.
    pipeline.set([text](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
      return Response{.text = text, .metadata = {}};
    });
  }
};

TEST_F(HeartbeatTest, MissingChecklistIsCreatedWithoutAModelCall) {
  beat();
  EXPECT_EQ(pipeline.calls(), 0);
  const auto text = read_file(checklist());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultHeartbeat);
  EXPECT_EQ(text->size(), 338u);
  // The checklist names the tools the system chat is offered.
  EXPECT_NE(text->find("（使用 task_scheduler 工具查看）"), std::string::npos);
  EXPECT_NE(text->find("（使用 self_stats 工具）"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(checklist().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(log.has("default HEARTBEAT.md created"));

  beat();  // the default checklist is a real one: the next check asks the model
  ASSERT_EQ(pipeline.calls(), 1);
  const Message m = pipeline.seen().front();
  EXPECT_TRUE(m.id.starts_with("heartbeat-"));
  EXPECT_EQ(m.source, "system");
  EXPECT_EQ(m.chat_id, "system-heartbeat");
  EXPECT_EQ(m.user_name, "Heartbeat");
  EXPECT_TRUE(m.text.ends_with("--- HEARTBEAT.md ---\n" + std::string(trim_space(kDefaultHeartbeat)) + "\n---")) << m.text;
}

TEST_F(HeartbeatTest, ChecklistOfOnlyTheTitleSwitchesTheCheckOff) {
  struct Case {
    std::string content;
    int calls;
  };
  // The title followed by nothing but whitespace counts as empty, but more words on the title's
  // own line make it a real checklist.
  const Case cases[] = {
      {"# 心跳检查清单", 0},
      {"# 心跳检查清单\n\n  \n", 0},
      {"  \n\t", 0},
      {"# 心跳检查清单 and check the disk", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The call count runs on across the cases, so each case is judged by its difference.
    const int before = pipeline.calls();
    write_checklist(c.content);
    beat();
    EXPECT_EQ(pipeline.calls() - before, c.calls);
  }
}

TEST_F(HeartbeatTest, RepliesWithoutTheTokenReachStreamingChannelsAsAlerts) {
  write_checklist("- check the backups");
  struct Case {
    std::string reply;
    std::string alert;  // empty: none
  };
  const std::string long_reply(800, 'a');
  // The token counts in either letter case and in the middle of a sentence, and a blank reply is
  // no alert either.
  const Case cases[] = {
      {"HEARTBEAT_OK", ""},
      {"all fine, heartbeat_ok for today", ""},
      {"  \n ", ""},
      {"Backup folder is missing", "Backup folder is missing"},
      {long_reply, std::string(500, 'a') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 30));
    const auto before = console_events("heartbeat_alert").size();
    reply_with(c.reply);
    beat();
    const auto alerts = console_events("heartbeat_alert");
    if (c.alert.empty()) {
      EXPECT_EQ(alerts.size(), before);
    } else {
      ASSERT_EQ(alerts.size(), before + 1);
      EXPECT_EQ(alerts.back(), (Delivery{"system-heartbeat", "heartbeat_alert", c.alert}));
    }
  }
  // The logged length is that of the whole reply: 800, although the alert delivered holds 500
  // characters plus "...".
  EXPECT_TRUE(log.has({"heartbeat alert sent", "alert_len=800"}));
  EXPECT_TRUE(chat->deliveries().empty());  // a plain channel gets no alert
}

TEST_F(HeartbeatTest, PipelineFailureIsLoggedWithoutAlert) {
  // Without a checklist the beat would only create the default one, and the failing pipeline would
  // never be called.
  write_checklist("- check the backups");
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    return fail("llm complete (round 0): timeout");
  });
  beat();
  EXPECT_TRUE(log.has({"heartbeat check failed", "timeout"}));
  EXPECT_TRUE(console->deliveries().empty());
}

}  // namespace
}  // namespace zuvo::agent::testing
