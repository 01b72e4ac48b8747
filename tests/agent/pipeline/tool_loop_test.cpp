// The model and tool loop on a scripted streaming model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "agent/pipeline/pipeline_fixture.h"

namespace zuvo::agent::testing {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST_F(PipelineTest, PlainAnswerStreamsLiveAndIsRecorded) {
  tools->add("read_file", returns("x"));
  auto model = streaming({ScriptedTurn{.pieces = {"Hello ", "there, how are ", "you?"}}});
  auto r = ask("hi");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(is_streamed(*r));
  EXPECT_FALSE(is_no_answer(*r));
  EXPECT_EQ(r->text, "");
  EXPECT_EQ(events.shown(), "Hello there, how are you?");
  EXPECT_EQ(events.of_type(kEventChatStreamStart).size(), 1u);
  EXPECT_EQ(events.of_type(kEventChatStreamEnd).size(), 1u);

  ASSERT_EQ(model->calls(), 1u);
  const auto req = model->requests()[0];
  EXPECT_TRUE(req.system_prompt.starts_with("You are Mimi, a cat.")) << req.system_prompt;
  ASSERT_EQ(req.tools.size(), 1u);
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].content, "hi");

  const auto rec = memory->recorded();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].role, "assistant");
  EXPECT_EQ(rec[1].content, "Hello there, how are you?");
  const core::Task task = only_task();
  EXPECT_EQ(task.status, core::TaskStatus::kCompleted);
  ASSERT_TRUE(task.report);
  EXPECT_EQ(task.report->total_tokens, 15);
}

TEST_F(PipelineTest, ToolRoundThenAnswerFlushedInOnePiece) {
  tools->add("read_file", returns("file body"));
  auto model = streaming({ScriptedTurn::calls({call("c1", "read_file", R"({"path":"a.txt"})")}, "Let me read it now."),
                          ScriptedTurn{.pieces = {"<think>done</think>", "The file says: file body"}}});
  auto r = ask("what is in a.txt?");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(is_streamed(*r));
  // Round 0 showed its prose live; round 1's answer came cleaned, as one start, text, end.
  const auto ev = events.events();
  const std::vector<std::string> pieces = events.of_type(kEventChatStream);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.back(), "The file says: file body");
  EXPECT_EQ(events.shown(), "Let me read it now.The file says: file body");

  ASSERT_EQ(model->calls(), 2u);
  const auto second = model->requests()[1];
  // History: user, assistant with the call, the tool's answer; then this round's status note.
  ASSERT_EQ(second.messages.size(), 4u);
  EXPECT_EQ(second.messages[1].content, "Let me read it now.");
  EXPECT_EQ(second.messages[1].tool_calls.size(), 1u);
  EXPECT_EQ(second.messages[2].role, "tool");
  EXPECT_EQ(second.messages[2].content, "file body");
  EXPECT_EQ(second.messages[3].role, "user");
  EXPECT_TRUE(has(second.messages[3].content, "[SYSTEM: Current Task Status]\nOriginal request: what is in a.txt?\n"
                                              "Progress:\n  1. [x] read_file\nRound 2/50, elapsed 0s."))
      << second.messages[3].content;
  // The text shown live before the calls was recorded on its own.
  const auto rec = memory->recorded();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[1].content, "Let me read it now.");

  const core::Task task = only_task();
  EXPECT_EQ(task.status, core::TaskStatus::kCompleted);
  ASSERT_EQ(task.steps.size(), 1u);
  EXPECT_EQ(task.steps[0].status, core::TaskStatus::kCompleted);
  EXPECT_EQ(memory->recorded().back().content, "The file says: file body");
}

// A page deletes what it shows by the id a stream's end names: the live text of round 0 and the
// answer flushed after the tool round each end naming the id they are stored under, once the
// store holds them.
TEST_F(PipelineTest, EveryStreamEndNamesTheIdItsTextIsStoredUnder) {
  tools->add("read_file", returns("file body"));
  streaming({ScriptedTurn::calls({call("c1", "read_file", R"({"path":"a.txt"})")}, "Let me read it now."),
             ScriptedTurn{.pieces = {"The file says: file body"}}});
  std::vector<bool> held_at_end;  // for each end: whether the store held its id already
  const StreamCallback record = events.callback();
  Message message;
  message.id = "m1";
  message.source = "webui";
  message.chat_id = "c-zuvo-default";
  message.text = "what is in a.txt?";
  ASSERT_TRUE(pipeline().handle_message(Context::background(), message,
                                        [&](const std::string& type, const std::string& content) {
                                          if (type == kEventChatStreamEnd) {
                                            bool held = false;
                                            for (const auto& r : memory->recorded()) held = held || r.id == content;
                                            held_at_end.push_back(held);
                                          }
                                          record(type, content);
                                        }));
  EXPECT_EQ(held_at_end, (std::vector<bool>{true, true}));
  const auto ends = events.of_type(kEventChatStreamEnd);
  const auto rec = memory->recorded();
  ASSERT_EQ(ends.size(), 2u);
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[1].content, "Let me read it now.");
  EXPECT_EQ(ends[0], rec[1].id);
  EXPECT_EQ(rec[2].content, "The file says: file body");
  EXPECT_EQ(ends[1], rec[2].id);
  EXPECT_EQ(ends[0].size(), 36u);
  EXPECT_NE(ends[0], ends[1]);
}

// The answer's stream opens naming the tool calls made before it, all of them: the progress lines
// a page is sent are throttled and say nothing of how many ran. An answer with no calls names none.
TEST_F(PipelineTest, TheAnswerAfterToolCallsOpensNamingHowManyRan) {
  tools->add("read_file", returns("ok"));
  std::vector<ScriptedTurn> script;
  for (int round = 0; round < 4; ++round) {
    std::vector<llm::ToolCall> calls;
    for (int i = 0; i < 3; ++i) {
      const std::string id = "c" + std::to_string(round) + "-" + std::to_string(i);
      calls.push_back(call(id, "read_file", R"({"path":")" + id + R"("})"));
    }
    script.push_back(ScriptedTurn::calls(calls));
  }
  script.push_back(ScriptedTurn{.pieces = {"All twelve read."}});
  streaming(script);
  ASSERT_TRUE(ask("read them all"));
  ASSERT_EQ(tools->calls().size(), 12u);
  EXPECT_LT(events.of_type(kEventThinking).size(), 12u);
  EXPECT_EQ(events.of_type(kEventChatStreamStart), (std::vector<std::string>{"12"}));
  EXPECT_EQ(events.shown(), "All twelve read.");

  events.clear();
  streaming({ScriptedTurn{.pieces = {"No tools needed."}}});
  ASSERT_TRUE(ask("hello"));
  EXPECT_EQ(events.of_type(kEventChatStreamStart), (std::vector<std::string>{""}));
}

// Text before a tool round with nothing that shows is no message: nothing of it is stored and its
// live stream ends naming no stored id.
TEST_F(PipelineTest, InvisibleTextBeforeAToolRoundIsNotStored) {
  tools->add("read_file", returns("file body"));
  streaming({ScriptedTurn::calls({call("c1", "read_file", R"({"path":"a.txt"})")}, "\u200b\u2060"),
             ScriptedTurn{.pieces = {"The file says: file body"}}});
  auto r = ask("what is in a.txt?");
  ASSERT_TRUE(r) << r.error().text();
  const auto rec = memory->recorded();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].content, "The file says: file body");
  EXPECT_EQ(events.of_type(kEventChatStreamEnd), (std::vector<std::string>{"", rec[1].id}));
}

TEST_F(PipelineTest, TextToolCallRunsTheTool) {
  tools->add("read_file", returns("42"));
  auto model = streaming({ScriptedTurn::text("Checking.<tool_call>{\"name\":\"read_file\",\"arguments\":{\"path\":\"n\"}}"
                                             "</tool_call>"),
                          ScriptedTurn::text("It is 42.")});
  auto r = ask("number?");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(tools->calls(), (std::vector<std::pair<std::string, std::string>>{{"read_file", R"({"path":"n"})"}}));
  const auto thinking = events.of_type(kEventThinking);
  EXPECT_NE(std::find(thinking.begin(), thinking.end(), "🔧 从文本中提取到 1 个工具调用"), thinking.end());
  const auto second = model->requests()[1];
  EXPECT_EQ(second.messages[1].content, "Checking.");  // cleaned of its markup
  EXPECT_EQ(second.messages[1].tool_calls[0].id, "text_tc_0");
  EXPECT_EQ(events.shown(), "Checking.It is 42.");
}

TEST_F(PipelineTest, RepeatedToolCallIsCaughtFromRoundTen) {
  tools->add("search", returns("nothing"));
  std::vector<ScriptedTurn> script(10, ScriptedTurn::calls({call("s", "search", R"({"q":"same"})")}));
  script.push_back(ScriptedTurn::text("I could not find it."));
  auto model = streaming(script);
  auto r = ask("find it");
  ASSERT_TRUE(r) << r.error().text();
  const auto reqs = model->requests();
  ASSERT_EQ(reqs.size(), 11u);
  EXPECT_FALSE(reqs[9].tools.empty());
  EXPECT_FALSE(has(reqs[9].system_prompt, "LOOP DETECTED"));
  EXPECT_TRUE(reqs[10].tools.empty());
  EXPECT_TRUE(has(reqs[10].system_prompt, "⚠️ LOOP DETECTED: You have been calling the same tools"));
  EXPECT_EQ(log.count({"tool call loop detected, forcing response", "round=10"}), 1);
  EXPECT_EQ(events.of_type(kEventChatStream).back(), "I could not find it.");
}

TEST_F(PipelineTest, LazyAnswerIsNudgedInTheFirstTwoRoundsOnly) {
  tools->add("web_search", returns("r"));
  tools->add("read_file", returns("r"));
  auto model = streaming({ScriptedTurn::text("让我查一下")});  // every round says the same
  auto r = ask("天气怎么样");
  ASSERT_TRUE(r) << r.error().text();
  const auto reqs = model->requests();
  ASSERT_EQ(reqs.size(), 3u);  // nudged after rounds 0 and 1; round 2 is the answer
  const auto& msgs = reqs[1].messages;  // ends with the nudge, then the round's status note
  ASSERT_GE(msgs.size(), 2u);
  const auto& nudge = msgs[msgs.size() - 2];
  EXPECT_EQ(nudge.role, "user");
  EXPECT_TRUE(has(nudge.content, "[系统提示] 你刚才说了要执行操作但没有调用任何工具。"));
  EXPECT_TRUE(nudge.content.ends_with("可用的工具: web_search, read_file")) << nudge.content;
  EXPECT_EQ(events.of_type(kEventThinking).size() >= 2, true);
  EXPECT_EQ(memory->recorded().back().content, "让我查一下");
  // The nudged text shown live is stored under the id its stream's end named.
  const auto rec = memory->recorded();
  ASSERT_GE(rec.size(), 2u);
  EXPECT_EQ(events.of_type(kEventChatStreamEnd).front(), rec[1].id);
  EXPECT_EQ(only_task().status, core::TaskStatus::kCompleted);
}

TEST_F(PipelineTest, RoundLimitsWarnForceStopAndEndWithCheckpoint) {
  const std::vector<std::string> names = {"alpha", "beta", "gamma"};
  for (const auto& n : names) tools->add(n, returns("ok"));
  std::vector<ScriptedTurn> script;
  for (int i = 0; i < 50; ++i) {
    script.push_back(ScriptedTurn::calls({call("c" + std::to_string(i), names[i % 3], "{\"i\":" + std::to_string(i) + "}")}));
  }
  auto model = streaming(script);
  auto r = ask("never ending");
  ASSERT_TRUE(r) << r.error().text();
  const auto reqs = model->requests();
  ASSERT_EQ(reqs.size(), 50u);
  EXPECT_FALSE(has(reqs[39].system_prompt, "WARNING"));
  EXPECT_TRUE(has(reqs[40].system_prompt, "You have only 9 tool rounds remaining"));
  EXPECT_TRUE(has(reqs[47].system_prompt, "You have only 2 tool rounds remaining"));
  EXPECT_FALSE(reqs[47].tools.empty());
  for (int i : {48, 49}) {
    EXPECT_TRUE(has(reqs[i].system_prompt, "⚠️ CRITICAL: You have used all your tool rounds.")) << i;
    EXPECT_TRUE(reqs[i].tools.empty()) << i;
  }
  EXPECT_EQ(tools->calls().size(), 50u);  // calls in the tool-less rounds still run

  const std::string reply = events.shown();
  EXPECT_TRUE(reply.starts_with("任务执行了 50 轮后未能完成。 已执行 50 个工具调用 (alpha, beta, gamma, alpha")) << reply;
  EXPECT_TRUE(reply.ends_with("。请尝试简化请求或分步执行。"));
  EXPECT_TRUE(is_streamed(*r));
  EXPECT_EQ(events.of_type(kEventChatStreamEnd).back(), memory->recorded().back().id);
  EXPECT_EQ(memory->recorded().back().content, reply);
  EXPECT_EQ(events.of_type(kEventChatStreamStart).back(), "50");  // the stop reply follows 50 calls

  const core::Task task = only_task();
  EXPECT_EQ(task.status, core::TaskStatus::kFailed);
  EXPECT_EQ(task.error, "exhausted all tool-call rounds");
  auto checkpoint = tasks->get_recent_checkpoint("c-zuvo-default");
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->original_goal, "never ending");
  EXPECT_EQ(checkpoint->completed_steps.size(), 50u);
  EXPECT_EQ(checkpoint->round, 50);
}

TEST_F(PipelineTest, RetryAfterTransientStreamErrorShowsTheAnswerOnce) {
  auto model = streaming({ScriptedTurn{.pieces = {"The answer"}, .error = "read: connection reset by peer"},
                          ScriptedTurn{.pieces = {"The answer ", "is 42, as always."}}});
  Result<Response> r = fail("not run");
  EndedThread t([&] { r = ask("question"); }, [&] { clock.advance(1h); });
  ASSERT_TRUE(clock.wait_for_settled(1, 5s));  // the first retry waits 2 s on the clock
  clock.advance(2s);
  ASSERT_TRUE(t.join());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(events.shown(), "The answer is 42, as always.");
  // The failed attempt withdrew the stream it had opened; the retry opened and closed its own.
  EXPECT_EQ(events.of_type(kEventChatStreamStart).size(), 2u);
  EXPECT_EQ(events.of_type(kEventChatStreamDiscard).size(), 1u);
  EXPECT_EQ(events.of_type(kEventChatStreamEnd).size(), 1u);
  const auto all = events.events();
  const auto discard = std::ranges::find(all, std::string(kEventChatStreamDiscard), &StreamEvent::type);
  ASSERT_NE(discard, all.end());
  EXPECT_EQ(std::next(discard)->type, kEventChatStreamStart) << "withdrawn before the retry opens its own";
  EXPECT_EQ(log.count({"LLM call failed, retrying", "retry=1", "backoff=2s"}), 1);
  EXPECT_EQ(memory->recorded().back().content, "The answer is 42, as always.");
}

TEST_F(PipelineTest, RetriesRunOutIntoAnError) {
  auto model = streaming({ScriptedTurn::failure("HTTP 503: service unavailable")});
  Result<Response> r = Response{};
  EndedThread t([&] { r = ask("question"); }, [&] { clock.advance(1h); });
  for (Duration wait : {2s, 4s, 6s}) {
    ASSERT_TRUE(clock.wait_for_settled(1, 5s));
    clock.advance(wait);
  }
  ASSERT_TRUE(t.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("llm complete (round 0): ")) << r.error().text();
  EXPECT_EQ(model->calls(), 4u);
  const core::Task task = only_task();
  EXPECT_EQ(task.status, core::TaskStatus::kFailed);
  EXPECT_EQ(task.error, "任务未正常完成 (处理过程中断)");  // the safety net
}

// Deletes while the model service is out change what each retry sends, never how many there are:
// each retry carries the history and the system prompt as they stand after the deletes (the
// prompt built again from what the stores hold), and the question still ends after 3 retries with
// the service's error.
TEST_F(PipelineTest, DeletesDuringAnOutageChangeWhatEachRetrySendsNotHowMany) {
  keep_journal();
  store_earlier("q-gone", "user", "the deleted plan");
  // The fake memory shows its recall as "RECALLED(<count>)".
  memory->recalled = {RecalledMemory{.type = "episode", .content = "the recalled plan", .score = 1, .source = "bm25", .metadata = {}}};
  auto model = streaming({ScriptedTurn::failure("HTTP 503: service unavailable")});
  Result<Response> r = Response{};
  EndedThread t([&] { r = ask("the running question"); }, [&] { clock.advance(1h); });
  const std::vector<std::function<void()>> deletes = {
      [&] { owner_deletes({"q-gone"}); },
      // Recall no longer finds what a delete of another chat's message removed.
      [&] {
        memory->recalled.clear();
        owner_deletes({"q-of-another-chat"});
      },
      [&] { owner_deletes({"q-nothing-holds"}); },
  };
  const Duration waits[] = {2s, 4s, 6s};
  for (std::size_t i = 0; i < deletes.size(); ++i) {
    ASSERT_TRUE(clock.wait_for_settled(1, 5s));
    deletes[i]();
    clock.advance(waits[i]);
  }
  ASSERT_TRUE(t.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("llm complete (round 0): ")) << r.error().text();
  EXPECT_TRUE(has(r.error().text(), "503")) << r.error().text();
  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 4u) << "as many as without deletes";
  const auto sends = [&](std::size_t i, std::string_view text) {
    if (has(requests[i].system_prompt, text)) return true;
    return std::ranges::any_of(requests[i].messages, [&](const llm::ChatMessage& m) { return has(m.content, text); });
  };
  EXPECT_TRUE(sends(0, "the deleted plan") && sends(0, "RECALLED(1)"));
  EXPECT_FALSE(sends(1, "the deleted plan"));
  EXPECT_TRUE(sends(1, "RECALLED(1)"));
  for (std::size_t i = 2; i < requests.size(); ++i) {
    EXPECT_FALSE(sends(i, "the deleted plan") || sends(i, "RECALLED(1)")) << i;
    EXPECT_TRUE(sends(i, "the running question")) << i;
  }
  EXPECT_EQ(log.count("LLM call failed, retrying"), 3);
}

TEST_F(PipelineTest, PermanentFailureEndsAtOnce) {
  auto model = streaming({ScriptedTurn::failure("HTTP 401: invalid api key")});
  auto r = ask("question");
  ASSERT_FALSE(r);
  EXPECT_EQ(model->calls(), 1u);
  EXPECT_TRUE(r.error().text().starts_with("llm complete (round 0): "));
}

TEST_F(PipelineTest, ContextOverflowCompactsAndGoesOnInTheNextRound) {
  for (int i = 0; i < 40; ++i) {
    memory->preloaded.push_back(llm::ChatMessage{.role = i % 2 ? "assistant" : "user", .content = "old " + std::to_string(i)});
  }
  auto model = streaming({ScriptedTurn::failure("HTTP 400: This model's maximum context length is 8192 tokens"),
                          ScriptedTurn::text("Short again.")});
  auto r = ask("latest");
  ASSERT_TRUE(r) << r.error().text();
  const auto reqs = model->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_LT(reqs[1].messages.size(), reqs[0].messages.size());
  EXPECT_EQ(reqs[1].messages[reqs[1].messages.size() - 2].content, "latest");  // then the status note
  const auto thinking = events.of_type(kEventThinking);
  EXPECT_NE(std::find(thinking.begin(), thinking.end(), "⚠️ 上下文过长，正在压缩历史消息重试..."), thinking.end());
}

TEST_F(PipelineTest, OverallTimeoutDuringModelCallEndsAsTimeout) {
  // Long enough for the first round on a slow (sanitized, loaded) machine; the second round holds
  // until the time-out cancels it.
  pipeline_settings.overall_timeout = 1s;
  tools->add("read_file", returns("partial"));
  auto model = streaming({ScriptedTurn::calls({call("c1", "read_file")}), ScriptedTurn{.hold_until_cancelled = true}});
  auto r = ask("slow job");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(model->calls(), 2u);  // no retry after the time-out
  EXPECT_EQ(events.shown(), "⏰ 处理超时（已运行 0s）。 已执行 1 个工具调用 (read_file)。请尝试简化请求或分步执行。");
  const auto thinking = events.of_type(kEventThinking);
  EXPECT_NE(std::find(thinking.begin(), thinking.end(), "⏰ 处理超时，正在返回已有结果..."), thinking.end());
  const core::Task task = only_task();
  EXPECT_EQ(task.error, "overall timeout reached");
  auto checkpoint = tasks->get_recent_checkpoint("c-zuvo-default");
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->completed_steps, std::vector<std::string>{"read_file"});

  // The next message in the chat resumes from the checkpoint.
  auto next = ask("go on", "c-zuvo-default", false);
  ASSERT_TRUE(next);
  // (the scripted model keeps holding; the next request times out too, but its first request
  // already carried the note)
  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<llm::ChatMessage> resumed = requests[2].messages;
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed.back().role, "system");
  EXPECT_EQ(resumed.back().content,
            "[SYSTEM: Previous task in this chat timed out. Here's what was already done — do NOT repeat completed "
            "steps.]\nPrevious goal: slow job\nCompleted steps: read_file\nContinue from where this left off.\n");
  EXPECT_EQ(resumed[resumed.size() - 2].content, "go on");
}

// An answer with nothing to show (no text, or no character that shows) still ends the question:
// the owner hears that the model gave no answer, live or as text, the notice is stored like an answer, and the task did not succeed.
// Nothing of such an answer is stored (no thinking block, no markup), and one whose thinking
// announces work is not asked for again: it announced nothing the owner saw.
TEST_F(PipelineTest, AnswerWithNoTextEndsWithTheNoAnswerNotice) {
  const std::string notice = "⚠️ 模型没有给出回答（回复为空）。请稍后再试，或换一种方式提问。";
  struct Case {
    const char* name;
    ScriptedTurn turn;
    bool streamed;
  };
  const Case cases[] = {
      {"only a finish reason", ScriptedTurn{.pieces = {}}, true},
      {"only a thinking block", ScriptedTurn{.pieces = {"<think>", "pondering", "</think>"}}, true},
      {"only tool-call markup", ScriptedTurn{.pieces = {"<tool_call>{\"name\":\"nope\"}</tool_call>"}}, true},
      {"not streamed, empty", ScriptedTurn{.pieces = {}}, false},
      {"only invisible characters", ScriptedTurn{.pieces = {"\u200b\u200b", "\u2060"}}, true},
      {"only blank Braille cells", ScriptedTurn{.pieces = {"\u2800\u2800", "\u2800"}}, true},
      {"not streamed, invisible characters and spaces", ScriptedTurn{.pieces = {"\u200b \u2060\n\u3000"}}, false},
      {"only emphasis markup", ScriptedTurn{.pieces = {"** ", "**"}}, true},
      {"not streamed, only markup", ScriptedTurn{.pieces = {"** __ ~~ ` # >"}}, false},
      {"thinking that announces work, then an invisible character",
       ScriptedTurn{.pieces = {"<think>", "let me think", "</think>\u200b"}}, true},
      {"thinking that announces work in Chinese", ScriptedTurn{.pieces = {"<think>让我想想</think>\u2060"}}, true},
      {"not streamed, thinking that announces work", ScriptedTurn{.pieces = {"<think>I'll look it up</think>\u200b"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    std::function<std::size_t()> asked;
    if (c.streamed) {
      auto model = streaming({c.turn});
      asked = [model] { return model->requests().size(); };
    } else {
      auto model = std::make_shared<ScriptedPlainProvider>(std::vector<ScriptedTurn>{c.turn});
      build(model);
      asked = [model] { return model->requests().size(); };
    }
    const std::size_t stored_before = memory->recorded().size();
    auto r = ask("say something");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(is_no_answer(*r)) << "a caller must be able to tell that the question failed";
    EXPECT_EQ(asked(), 1u) << "asked again for an answer that showed nothing";
    const auto recorded = memory->recorded();
    std::vector<std::string> answers;
    for (std::size_t i = stored_before; i < recorded.size(); ++i) {
      if (recorded[i].role == "assistant") answers.push_back(recorded[i].content);
    }
    EXPECT_EQ(answers, std::vector<std::string>{notice}) << "only the notice is stored";
    if (c.streamed) {
      EXPECT_TRUE(is_streamed(*r));
      EXPECT_EQ(events.of_type(kEventChatStream).back(), notice);
      // A page keeps the notice alone: a live text with nothing that shows is withdrawn, not ended.
      EXPECT_EQ(events.kept_live(), notice);
      // Every live answer opened is closed again: nothing is left "in progress" on the page.
      EXPECT_EQ(events.of_type(kEventChatStreamStart).size(),
                events.of_type(kEventChatStreamEnd).size() + events.of_type(kEventChatStreamDiscard).size());
    } else {
      EXPECT_EQ(r->text, notice);
      // An answer given whole names the id it is stored under, for the channel to pass on.
      EXPECT_EQ(r->metadata.at("record_id"), memory->recorded().back().id);
    }
    EXPECT_EQ(memory->recorded().back().role, "assistant");
    EXPECT_EQ(memory->recorded().back().content, notice);
  }
  // No task of these questions counts as done.
  const auto list = tasks->tasks();
  EXPECT_EQ(list.size(), std::size(cases));
  for (const auto& summary : list) {
    EXPECT_EQ(tasks->get_task(summary.id).value_or(core::Task{}).status, core::TaskStatus::kFailed);
  }
}

// Only the calls the model made run: positions that carry neither an id nor a name (a gap in the
// streamed indexes) run nothing, a named call without an id gets one, and every result the model
// gets back answers one of the calls in the assistant message.
TEST_F(PipelineTest, OnlyCallsWithAnIdOrANameRun) {
  std::atomic<int> runs{0};
  tools->add("read_file", [&](const Context&, const std::string&) -> Result<std::string> {
    ++runs;
    return std::string("body");
  });
  std::vector<llm::ToolCall> asked = {call("c0", "read_file")};
  for (int i = 0; i < 998; ++i) asked.push_back(llm::ToolCall{});
  asked.push_back(llm::ToolCall{.type = "function", .function = {.name = "read_file", .arguments = "{}"}});
  auto model = streaming({ScriptedTurn::calls(asked), ScriptedTurn::text("Done.")});
  auto r = ask("read it");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(log.count({"tool calls without id or name skipped", "skipped=998", "kept=2"}), 1);

  ASSERT_EQ(model->calls(), 2u);
  const std::vector<llm::ChatMessage> history = model->requests()[1].messages;
  const auto turn = std::ranges::find(history, std::string("assistant"), &llm::ChatMessage::role);
  ASSERT_NE(turn, history.end());
  ASSERT_EQ(turn->tool_calls.size(), 2u);
  std::vector<std::string> ids, answered;
  for (const auto& c : turn->tool_calls) ids.push_back(c.id);
  for (const auto& m : history) {
    if (m.role == "tool") answered.push_back(m.tool_call_id);
  }
  EXPECT_EQ(answered, ids);
  for (const auto& id : ids) EXPECT_FALSE(id.empty());
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(PipelineTest, WithoutCallbackTheAnswerComesBackAsText) {
  auto model = streaming({ScriptedTurn::text("<think>hmm</think>Plain answer.")});
  auto r = ask("hi", "c-zuvo-default", false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(is_streamed(*r));
  EXPECT_EQ(r->text, "Plain answer.");
  EXPECT_TRUE(events.events().empty());
}

TEST_F(PipelineTest, NonStreamingModelWithCallbackAnswersAsText) {
  tools->add("read_file", returns("x"));
  auto model = std::make_shared<ScriptedPlainProvider>(
      std::vector<ScriptedTurn>{ScriptedTurn::calls({call("c", "read_file")}, "Reading."), ScriptedTurn::text("Done.")});
  build(model);
  auto r = ask("go");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "Done.");
  EXPECT_FALSE(is_streamed(*r));
  EXPECT_TRUE(events.of_type(kEventChatStream).empty());
  // The model's own text with its calls went out as a notice.
  EXPECT_EQ(events.of_type(kEventThinking).front(), "Reading.");
}

TEST_F(PipelineTest, SlowNonStreamedCallShowsTheWaitingNoticeEveryMinuteAndAStopEndsItWithoutAnAnswer) {
  auto model = std::make_shared<ScriptedPlainProvider>(std::vector<ScriptedTurn>{ScriptedTurn{.hold_until_cancelled = true}});
  build(model);
  const Context caller = Context::background().with_cancel();
  Message m;
  m.source = "webui";
  m.chat_id = "c-zuvo-default";
  m.text = "slow";
  Result<Response> r = fail("not run");
  EndedThread t([&] { r = pipeline().handle_message(caller, m, events.callback()); }, [&] { caller.cancel(); });
  ASSERT_TRUE(clock.wait_for_settled(1, 5s));  // the waiting notice's timer
  clock.advance(60s);
  ASSERT_TRUE(clock.wait_for_settled(1, 5s));
  caller.cancel();  // the run stops while the model is still silent
  ASSERT_TRUE(t.join());
  const auto thinking = events.of_type(kEventThinking);
  ASSERT_GE(thinking.size(), 1u);
  EXPECT_EQ(thinking[0], "⏳ 等待 AI 响应中 (round 1)...");
  // A stop is no time-out: no time-out notice or answer is shown or stored; the caller hears that
  // the stop interrupted it (the message worker keeps the message for the next start).
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::kCanceled) << r.error().text();
  EXPECT_EQ(r.error().text(), "llm complete: interrupted by a stop");
  EXPECT_EQ(std::find(thinking.begin(), thinking.end(), "⏰ 处理超时，正在返回已有结果..."), thinking.end());
  EXPECT_EQ(events.shown(), "");
  for (const auto& recorded : memory->recorded()) EXPECT_NE(recorded.role, "assistant") << recorded.content;
  EXPECT_EQ(only_task().status, core::TaskStatus::kFailed);
}

}  // namespace
}  // namespace zuvo::agent::testing
