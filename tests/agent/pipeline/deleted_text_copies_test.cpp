// A delete that read the deleted texts reaches every copy of them a running handling made: tool
// results in any written form, the model's own words and its calls' arguments, and the task's
// records, cut ones included.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/pipeline/pipeline_fixture.h"
#include "agent/stored_copies.h"
#include "base/copy_form.h"
#include "base/json.h"
#include "support/json_dumps.h"
#include "base/repeated_text.h"
#include "base/unicode_text.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::json_dumps_ascii;

// Whether the request carries any form of `text`: in a message's words, or a call's arguments.
bool request_carries(const llm::CompletionRequest& request, std::string_view text) {
  const std::string form = copy_form(text);
  for (const llm::ChatMessage& m : request.messages) {
    if (copy_form(m.content).find(form) != std::string::npos) return true;
    for (const llm::ToolCall& c : m.tool_calls) {
      if (copy_form(c.function.arguments).find(form) != std::string::npos) return true;
    }
  }
  return false;
}

// A message read in one chat (a tool printed it as json.dumps does), quoted by the model in its
// words and in a write_file call; the owner deletes it while the file is written. The next request
// carries none of it: the result, the words and the arguments give way to their lines, the call and
// its id stay with its result. The task's record keeps none of it either, the arguments cut at 300
// bytes included; a step result cut at 500 bytes that ends with the message's start goes too, one
// that ends with another message's start stays.
TEST_F(PipelineTest, ADeletedTextLeavesTheModelsWordsItsCallsAndTheRecords) {
  const std::string message = "我的苍鹭计划：周六早上七点在北湖集合，阿达带望远镜和热茶，别迟到。记得带上雨衣和地图，路线从东门进去沿着湖岸走。";
  const std::string kept_message = "the egret census starts at the south gate on sunday at eight, bring the counters and the logbook";
  const std::string filler(470, '-');
  const DeletedMessages deleted{.ids = {"q-heron"}, .chat_id = "", .texts = std::make_shared<const RepeatedText>(std::vector<std::string>{message})};
  tools = std::make_shared<FakeTools>();
  tools->add("shell", [&](const Context&, const std::string&) -> Result<std::string> {
    return "{\"found\": " + json_dumps_ascii(message) + "}";
  });
  // Each cut at 500 bytes through the start of a message: the deleted one, and one kept.
  tools->add("read_file", [&](const Context&, const std::string& args) -> Result<std::string> {
    return filler + (args.find("kept") != std::string::npos ? kept_message : message) + "\n" + filler;
  });
  tools->add("write_file", [&](const Context&, const std::string&) -> Result<std::string> {
    (void)copies().settled(Context::background(), deleted);
    return std::string("written");
  });
  const std::string words = "I found it: " + message;
  const std::string write_args = json_dump(Json{{"path", "/tmp/plan.txt"}, {"content", message}});
  const auto model = streaming({ScriptedTurn::calls({call("c1", "shell")}),
                                ScriptedTurn::calls({call("c2", "read_file", R"({"path":"deleted"})"), call("c3", "read_file", R"({"path":"kept"})")}),
                                ScriptedTurn::calls({call("c4", "write_file", write_args)}, words), ScriptedTurn::text("Done.")});
  keep_task_copies(copies(), tasks);
  ASSERT_TRUE(ask("what was the plan?"));

  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(request_carries(requests[2], message)) << "before the delete";
  EXPECT_FALSE(request_carries(requests[3], message)) << "after the delete";
  bool call_kept = false;
  bool result_kept = false;
  for (const llm::ChatMessage& m : requests[3].messages) {
    if (m.role == "tool" && m.tool_call_id == "c1") {
      EXPECT_EQ(m.content, core::kLeftOutResult);
    }
    if (m.role == "tool" && m.tool_call_id == "c4") result_kept = m.content == "written";
    if (m.role != "assistant") continue;
    for (const llm::ToolCall& c : m.tool_calls) {
      if (c.id != "c4") continue;
      call_kept = c.function.name == "write_file";
      EXPECT_EQ(c.function.arguments, core::kLeftOutArgs);
      EXPECT_EQ(m.content, core::kLeftOutWords);
    }
  }
  EXPECT_TRUE(call_kept);
  EXPECT_TRUE(result_kept);

  const core::Task task = only_task();
  ASSERT_EQ(task.steps.size(), 4u);
  EXPECT_EQ(task.steps[0].result, core::kLeftOutResult);
  EXPECT_EQ(task.steps[1].result, core::kLeftOutResult) << "cut through the deleted message's start";
  EXPECT_NE(task.steps[2].result, core::kLeftOutResult) << "cut through a kept message's start";
  EXPECT_EQ(task.steps[3].args, core::kLeftOutArgs);
  const std::string record = task.steps[0].args + task.steps[1].result + task.steps[3].args + task.response;
  EXPECT_EQ(copy_form(record).find(copy_form(message.substr(0, 21))), std::string::npos);
}

}  // namespace
}  // namespace zuvo::agent::testing
