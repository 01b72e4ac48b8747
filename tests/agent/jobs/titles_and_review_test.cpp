/*
 * Tests the follow-ups that run once a question is answered: one model reply becomes the title and
 * description stored on a task, another becomes an entry appended to a Markdown experience log.
 * The two reply parsers are first checked on plain strings, then the hooks run against a scripted
 * model, and the log is tested on its own under concurrent appends and removals. The hook tests
 * share one task store, one log file path and one captured program log. They fill in the
 * components, the model among them, before they call agent().
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/jobs/experience_review.h"
#include "agent/jobs/task_titles.h"
#include "agent/jobs/background_fixture.h"
#include "base/files.h"
#include "base/text.h"
#include "support/scripted_provider.h"
#include "support/time_zone.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::ScriptedProvider;

TEST(TitleReply, LabelledLinesOrFirstLine) {
  struct Case {
    std::string content;
    TaskTitle want;
  };
  // The last TITLE line wins, and labels count only in upper case. With no TITLE line the first
  // line serves as the title, label and all, so "DESC: only a description" fills both fields. A
  // TITLE line that holds nothing visible gives an empty title instead of falling back to another
  // line. Titles are cut at 60 characters: 70 come back as 60 plus "...".
  const Case cases[] = {
      {"TITLE: 整理下载文件夹\nDESC: 按类型归档了 40 个文件。", {"整理下载文件夹", "按类型归档了 40 个文件。"}},
      {"  TITLE:  first \nTITLE: second\n", {"second", ""}},
      {"Title: lower case label\nmore", {"Title: lower case label", ""}},
      {std::string(70, 'p'), {std::string(60, 'p') + "...", ""}},
      {"DESC: only a description", {"DESC: only a description", "only a description"}},
      // A reasoning model's thinking is no title, whatever it holds.
      {"<think>the owner wants a title</think>\n整理下载文件夹", {"整理下载文件夹", ""}},
      {"<Thinking>\nTITLE: from the thinking\nDESC: no\n</Thinking>\nTITLE: 归档\n", {"归档", ""}},
      {"<think>cut off by the budget, TITLE: x", {"", ""}},
      // Invisible characters, markup or reasoning opened by the template are no title either.
      {"TITLE: \u200b\u200b\nDESC: \u2800", {"", ""}},
      {"\u200b\u200b", {"", ""}},
      {"TITLE: ** **\nDESC: 归档了文件", {"", "归档了文件"}},
      {"the owner wants a title</think>\nTITLE: 归档", {"归档", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(parse_title_reply(c.content), c.want);
  }
}

TEST(ReviewReply, EntryFromLabelledLines) {
  // Pins the zone so that building the time and printing it in the entry heading do not depend on
  // the machine's setting.
  zuvo::testing::ScopedTimeZone tz("UTC");
  // LEARNINGS splits at "|" into four pieces here, two of them blank; the blank ones must not
  // become bullets. The unlabelled last line must not end up in any field.
  const std::string content =
      "CATEGORY: 文件搜索\nTITLE: 找配置文件\nPROBLEM: 找到 config.yaml\nOPTIMAL: file_search → read_file\n"
      "ROUNDS: 2\nLEARNINGS: 先搜索 | | 再读取 |\nSOLUTION: 直接用 file_search\nPROJECT_KNOWLEDGE: 配置在 data 下\n"
      "noise line\n";
  const ExperienceReview r = parse_experience_review(content);
  EXPECT_EQ(r.category, "文件搜索");
  EXPECT_EQ(r.rounds, "2");
  const Time at = make_local_time(2026, 3, 4, 5, 6, 7);
  // The 5 is the actual round count, handed in by the caller; the optimal 2 comes from the reply
  // and stays text. The heading drops the seconds.
  EXPECT_EQ(format_experience_entry(r, 5, at),
            "\n### 2026-03-04 05:06 - 文件搜索: 找配置文件\n**问题**: 找到 config.yaml\n"
            "**实际轮数**: 5 | **最优轮数**: 2\n**最优路径**: file_search → read_file\n**关键经验**:\n- 先搜索\n- 再读取\n"
            "**快速解决方案**: 直接用 file_search\n**项目知识**: 配置在 data 下\n---\n");

  // Labels in a reasoning model's thinking are not read.
  const ExperienceReview thought = parse_experience_review(
      "<think>\nPROJECT_KNOWLEDGE: a guess\nSOLUTION: maybe\n</think>\nCATEGORY: 文件搜索\nSOLUTION: 直接用 file_search\n");
  EXPECT_EQ(thought.category, "文件搜索");
  EXPECT_EQ(thought.solution, "直接用 file_search");
  // The part after the thinking has no PROJECT_KNOWLEDGE line, so a guess read from the thinking
  // would show up here.
  EXPECT_EQ(thought.project_knowledge, "");

  ExperienceReview none = r;
  // A model with nothing to report answers "无"; the whole line is then left out of the entry.
  none.project_knowledge = "无";
  EXPECT_EQ(format_experience_entry(none, 5, at).find("**项目知识**"), std::string::npos);
}

class FollowUpTest : public BackgroundTest {
 protected:
  void use_model(std::vector<std::string> answers) {
    model = std::make_shared<ScriptedProvider>(ScriptedProvider::texts(answers));
    components.llm = model;
  }
  std::filesystem::path log_path() const { return dir.path() / "经验记录.md"; }
  // Each call makes a new log object over the same path, so hooks built separately share only what
  // is on disk.
  std::shared_ptr<ExperienceLog> review_log() { return std::make_shared<ExperienceLog>(log_path(), env); }
  // A missing file reads as empty text, so tests that must know that no file was created ask
  // exists() instead.
  std::string log_text() const { return read_file(log_path()).value_or(""); }

  // The same object as components.llm, kept under its concrete type so that tests can count the
  // calls and read the requests.
  std::shared_ptr<ScriptedProvider> model;
  const Env env = zuvo::testing::test_env(clock, log.logger());
};

TEST_F(FollowUpTest, TitleIsStoredOnTheTask) {
  use_model({"TITLE: Weather check\nDESC: Looked up tomorrow's weather."});
  const std::string id = tasks->create_task("webui", "c-zuvo-default", "weather?", 25);
  // The request of 400 characters is over the 300 the prompt quotes. The hook does its work before
  // it returns, so the task can be read without waiting.
  make_title_hook(agent())(Message{}, id, std::string(400, 'r'), "sunny");
  const core::Task task = tasks->get_task(id).value();
  EXPECT_EQ(task.title, "Weather check");
  EXPECT_EQ(task.description, "Looked up tomorrow's weather.");
  const llm::CompletionRequest req = model->requests().front();
  EXPECT_EQ(req.system_prompt, "You are a task summarizer. Output ONLY the title and description lines, nothing else.");
  EXPECT_EQ(req.max_tokens, 100);
  EXPECT_NE(req.messages[0].content.find("User request: " + std::string(300, 'r') + "...\nAI response: sunny\n"),
            std::string::npos);
  EXPECT_TRUE(log.has({"task title generated", "Weather check"}));
}

TEST_F(FollowUpTest, ReviewNeedsThreeRoundsAndAWholeAnswer) {
  const std::string whole = "CATEGORY: 调试\nTITLE: 修复构建\nPROBLEM: p\nOPTIMAL: a → b\nROUNDS: 1\nLEARNINGS: x\nSOLUTION: s";
  // Answers are used in order: the first goes to the review at three rounds, the second, which
  // lacks SOLUTION among others, to the one after it.
  use_model({whole, "CATEGORY: 调试\nTITLE: no solution here"});
  const std::string id = tasks->create_task("webui", "c-zuvo-default", "fix the build", 25);
  tasks->add_step(id, "shell_exec", "c1", "{}");
  tasks->add_step(id, "read_file", "c2", "{}");
  const ReviewHook review = make_review_hook(agent(), review_log());
  // The rounds just below the limit of three: the model is not asked and the log file is not even
  // created.
  for (int round : {0, 1, 2}) review(Message{}, id, "fix the build", "fixed", round, 4);
  EXPECT_EQ(model->calls(), 0u);
  EXPECT_FALSE(std::filesystem::exists(log_path()));

  review(Message{}, id, "fix the build", "fixed", 3, 4);
  ASSERT_EQ(model->calls(), 1u);
  const std::string prompt = model->requests().front().messages[0].content;
  // The tool chain lists the task's steps in the order they were added, while the count of 4 is
  // the hook's argument; the two need not agree.
  EXPECT_NE(prompt.find("实际轮数: 3\n工具调用次数: 4\n工具调用链: shell_exec → read_file\n"), std::string::npos) << prompt;
  const std::string text = log_text();
  EXPECT_TRUE(text.starts_with("# 经验记录 (Experience Log)\n\n> 自动生成的经验复盘记录。")) << text;
  EXPECT_NE(text.find("调试: 修复构建\n"), std::string::npos);
  EXPECT_TRUE(log.has({"experience review recorded", "actual_rounds=3", "optimal_rounds=1"}));

  review(Message{}, id, "fix the build", "fixed", 5, 9);  // no SOLUTION: nothing written
  // Comparing the whole text rules out a partial entry as well as a second header.
  EXPECT_EQ(log_text(), text);
  EXPECT_TRUE(log.has("experience review: incomplete response, skipping"));
}

// Follow-ups wait in a queue: one whose question the owner deleted meanwhile asks the model nothing
// and leaves nothing (no title, no entry in the experience log); the same follow-ups of a question
// still there ask and keep as ever.
TEST_F(FollowUpTest, FollowUpsOfADeletedQuestionAskTheModelNothing) {
  components.pending = std::make_shared<PendingMessages>(dir.path() / "pending", zuvo::testing::test_env(clock, log.logger()));
  const std::string review = "CATEGORY: 查询\nTITLE: 查天气\nPROBLEM: p\nOPTIMAL: o\nROUNDS: 1\nLEARNINGS: l\nSOLUTION: s";
  // The title is asked for first and the review second, so a request made for the deleted question
  // would also shift the answers of the kept one.
  use_model({"TITLE: Weather\nDESC: d", review});
  Message deleted;
  deleted.chat_id = "c-zuvo-default";
  deleted.record_id = "q-deleted";
  // Copied before the id changes: both questions are in the same chat and differ only in their
  // record id.
  Message kept = deleted;
  kept.record_id = "q-kept";
  const std::string deleted_task = tasks->create_task("webui", "c-zuvo-default", "weather?", 25);
  const std::string kept_task = tasks->create_task("webui", "c-zuvo-default", "weather!", 25);
  (void)components.pending->withdraw(std::span(&deleted.record_id, 1));

  make_title_hook(agent())(deleted, deleted_task, "weather?", "sunny");
  make_review_hook(agent(), review_log())(deleted, deleted_task, "weather?", "sunny", 4, 3);
  EXPECT_EQ(model->calls(), 0u) << "no request for the deleted question";
  EXPECT_TRUE(tasks->get_task(deleted_task)->title.empty());
  EXPECT_FALSE(std::filesystem::exists(log_path()));
  // One line from each of the two hooks.
  EXPECT_EQ(log.count({"not asked: the owner deleted the question"}), 2);

  // Both quote the answer too: a delete of the answer alone ends them as well.
  const std::string gone_answer = "a-deleted";
  (void)components.pending->withdraw(std::span(&gone_answer, 1));
  // The question's own record is still there, so only the withdrawn answer id can stop these two.
  const Message quoting_gone = quoting_answer(kept, gone_answer);
  make_title_hook(agent())(quoting_gone, kept_task, "weather!", "sunny");
  make_review_hook(agent(), review_log())(quoting_gone, kept_task, "weather!", "sunny", 4, 3);
  EXPECT_EQ(model->calls(), 0u) << "no request quoting the deleted answer";
  EXPECT_FALSE(std::filesystem::exists(log_path()));

  make_title_hook(agent())(quoting_answer(kept, "a-kept"), kept_task, "weather!", "sunny");
  make_review_hook(agent(), review_log())(quoting_answer(kept, "a-kept"), kept_task, "weather!", "sunny", 4, 3);
  // Counts the whole test: one title and one review, both for the kept question.
  EXPECT_EQ(model->calls(), 2u);
  EXPECT_EQ(tasks->get_task(kept_task)->title, "Weather");
  EXPECT_NE(log_text().find("查询: 查天气"), std::string::npos) << log_text();
}

TEST_F(FollowUpTest, ConcurrentAppendsLandWholeWithOneHeader) {
  ASSERT_TRUE(write_file(log_path(), ""));  // an existing empty file also gets the header
  ExperienceLog log_file(log_path(), env);
  // Both entries have the same length, which lets the loop below cut off a.size() characters
  // whichever comes next. The long bodies make interleaved writes likely to show.
  const std::string a = "\n### A\n" + std::string(100000, 'a') + "\n---\n";
  const std::string b = "\n### B\n" + std::string(100000, 'b') + "\n---\n";
  std::vector<std::thread> writers;
  // The index is captured by value because the loop changes it while the threads are already
  // running.
  for (int i = 0; i < 8; ++i) writers.emplace_back([&, i] { log_file.append(i % 2 ? a : b, {}); });
  for (auto& t : writers) t.join();
  const std::string text = log_text();
  const std::string header = "# 经验记录 (Experience Log)\n";
  ASSERT_TRUE(text.starts_with(header));
  EXPECT_EQ(text.find(header, 1), std::string::npos);
  // After the header, eight whole entries one after the other.
  std::string rest = text.substr(text.find("---\n") + 4);
  // The threads may finish in any order, so each place accepts either entry; the check after the
  // loop catches leftover bytes.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rest.starts_with(a) || rest.starts_with(b));
    rest = rest.substr(a.size());
  }
  EXPECT_TRUE(rest.empty());
}

// An entry leaves the log with any message it was made from, or with its chat; the others stay, an
// entry written before sources were kept among them.
TEST_F(FollowUpTest, ForgetTakesTheEntriesOfDeletedMessagesAndClearedChats) {
  ExperienceLog log_file(log_path(), env);
  const auto entry = [](const std::string& name) { return "\n### " + name + "\n**问题**: " + name + "\n---\n"; };
  log_file.append(entry("first"), {.chat_id = "c1", .message_ids = {"q1", "a1"}});
  log_file.append(entry("second"), {.chat_id = "c1", .message_ids = {"q2"}});
  // Written straight to the file, past append(), so no sources are recorded for it. It stands
  // between sourced entries, and removing its neighbours must leave it whole.
  ASSERT_TRUE(write_file(log_path(), log_text() + entry("unsourced")));
  log_file.append(entry("third"), {.chat_id = "c2", .message_ids = {"q3"}});
  // Everything before the first entry; the checks below compare the full file, so the header must
  // survive each removal unchanged.
  const std::string header = log_text().substr(0, log_text().find(entry("first")));

  struct Case {
    std::vector<std::string> ids;
    std::string chat_id;
    int removed;
    std::string left;
  };
  // The rows build on each other, each starting from what the one before left. In the last row
  // "q1" finds nothing, since its entry went with "a1" in the first, so one entry is removed and
  // not two.
  const Case cases[] = {
      {{"a1"}, "", 1, entry("second") + entry("unsourced") + entry("third")},
      {{"nothing"}, "c9", 0, entry("second") + entry("unsourced") + entry("third")},
      {{}, "c2", 1, entry("second") + entry("unsourced")},
      {{"q2", "q1"}, "", 1, entry("unsourced")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chat_id + (c.ids.empty() ? "" : c.ids.front()));
    auto removed = log_file.forget(c.ids, c.chat_id);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(log_text(), header + c.left);
  }
  // The sources are kept in a file beside the log and go with their entries. The one entry left
  // has none, so the list ends empty.
  EXPECT_EQ(read_file(log_path().parent_path() / kExperienceSourcesFile).value_or(""), "[]");
}

TEST_F(FollowUpTest, TwoReviewsAtOnceAppendTwoWholeEntries) {
  // The single scripted answer serves both reviews.
  use_model({"CATEGORY: 查询\nTITLE: 查天气\nPROBLEM: p\nOPTIMAL: o\nROUNDS: 1\nLEARNINGS: l\nSOLUTION: s"});
  const std::string id = tasks->create_task("webui", "c-zuvo-default", "weather", 25);
  const ReviewHook review = make_review_hook(agent(), review_log());
  std::thread first([&] { review(Message{}, id, "weather", "sunny", 4, 3); });
  std::thread second([&] { review(Message{}, id, "weather", "sunny", 4, 3); });
  first.join();
  second.join();
  const std::string text = log_text();
  // The split consumes the newline that opens each entry, so both pieces end in the same way and
  // can be compared directly.
  const std::vector<std::string> entries = split(text, "\n### ");
  ASSERT_EQ(entries.size(), 3u) << text;  // the header, then two entries
  // Both reviews had the same reply and the same round count, so any difference would mean that
  // their writes got mixed.
  EXPECT_EQ(entries[1], entries[2]);
  EXPECT_TRUE(entries[2].ends_with("**快速解决方案**: s\n---\n"));
}

}  // namespace
}  // namespace zuvo::agent::testing
