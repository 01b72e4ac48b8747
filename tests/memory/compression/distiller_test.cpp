/*
 * Checks how chat messages become a compact memory record with the help of a language model, whose
 * answers are scripted here. Some tests hand reply texts straight to the reading functions; the
 * others follow the whole path, in which messages are laid out as a dated transcript, sent as one
 * user message, and the reply is read as JSON or, if that fails, kept as a low-importance recovery
 * record. A plainer summarizer that reads labelled lines is tested beside it and shares the
 * transcript format. The scripted provider gives its answers in order and keeps the requests, so
 * the order of calls in a test decides who gets which answer.
 */
#include "memory/compression/distiller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "memory/compression/llm_summarizer.h"
#include "support/log_capture.h"
#include "support/secret_pieces.h"
#include "support/scripted_provider.h"
#include "support/time_zone.h"

namespace zuvo::memory::compression {
namespace {

using zuvo::testing::LogCapture;
using zuvo::testing::ScriptedProvider;
using Strings = std::vector<std::string>;

StoredMessage msg(std::string role, std::string content, Time at) {
  StoredMessage m;
  // The id must be taken before content is moved from on the lines below; afterwards its text can
  // no longer be relied on.
  m.id = "id-" + content.substr(0, 8);
  m.role = std::move(role);
  m.content = std::move(content);
  m.chat_id = "c1";
  m.created_at = at;
  return m;
}

// Interprets the hour and minute in the zone in force at the time of the call, so a zone has to be
// pinned first.
Time at_local(int hour, int minute) { return make_local_time(2026, 3, 7, hour, minute, 0); }

Result<llm::CompletionResponse> failure(std::string text) { return std::unexpected(Error(std::move(text))); }

TEST(DistillerReadingTest, FindsTheObjectInsideFencesAndProse) {
  // Six of the replies wrap the same object in different ways and one changes only the letter case
  // of its keys, so a single expectation fits them all. The sentence inside the fence shows that
  // removing the fence is not enough: the reader must also find the opening brace.
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"plain", R"({"summary":"S","facts":["f"]})"},
      {"json fence", "```json\n{\"summary\":\"S\",\"facts\":[\"f\"]}\n```"},
      {"fence with sentence before the brace", "```json\nHere is the record:\n{\"summary\":\"S\",\"facts\":[\"f\"]}\n```"},
      {"bare fence", "```\n{\"summary\":\"S\",\"facts\":[\"f\"]}\n```"},
      {"prose around", "Sure! {\"summary\":\"S\",\"facts\":[\"f\"]} Hope that helps."},
      {"white space", "  \n {\"summary\":\"S\",\"facts\":[\"f\"]}\n\n"},
      {"keys in other case", R"({"Summary":"S","FACTS":["f"]})"},
  };
  for (const auto& c : cases) {
    auto read = read_distilled_reply(c.reply);
    ASSERT_TRUE(read) << c.name << ": " << read.error().text();
    EXPECT_EQ(read->summary, "S") << c.name;
    EXPECT_EQ(read->facts, Strings{"f"}) << c.name;
  }
}

TEST(DistillerReadingTest, FillsDefaultsAndClampsImportance) {
  // Importance is limited to the range 0 to 1, so 1.7 becomes 1.0 and -0.2 becomes 0.0, and a
  // missing value counts as 0. An empty category or emotion gets the same default as an absent
  // one, and unknown keys are passed over.
  struct Case {
    std::string reply;
    double importance;
    std::string category;
    std::string emotion;
  } cases[] = {
      {R"({"summary":"s","importance":1.7})", 1.0, "unknown", "neutral"},
      {R"({"summary":"s","importance":-0.2})", 0.0, "unknown", "neutral"},
      {R"({"summary":"s","importance":0.4,"category":"factual","emotion":"happy"})", 0.4, "factual", "happy"},
      {R"({"summary":"s","category":"","emotion":"","unknown_key":{"x":1}})", 0.0, "unknown", "neutral"},
  };
  for (const auto& c : cases) {
    auto read = read_distilled_reply(c.reply);
    ASSERT_TRUE(read) << c.reply;
    EXPECT_DOUBLE_EQ(read->importance, c.importance) << c.reply;
    EXPECT_EQ(read->category, c.category) << c.reply;
    EXPECT_EQ(read->emotion, c.emotion) << c.reply;
    EXPECT_TRUE(read->facts.empty() && read->decisions.empty() && read->entities.empty() && read->key_topics.empty());
    EXPECT_FALSE(read->is_noise);
  }
}

TEST(DistillerReadingTest, DirectivesRaiseImportanceAndJoinTheFacts) {
  // Any directive lifts importance to at least 0.9 and never lowers it: 0.5 becomes 0.9, while
  // 0.95 stays. Each directive also joins the facts behind a fixed prefix, after the facts the
  // model gave. In the fourth case "a" is already a fact and is skipped, but "b" goes in twice,
  // since the prefixed copy is not equal to the bare text.
  struct Case {
    std::string reply;
    double importance;
    Strings facts;
  } cases[] = {
      {R"({"summary":"s","importance":0.5,"directives":["每天九点提醒"]})", 0.9, {"[主人指令] 每天九点提醒"}},
      {R"({"summary":"s","importance":0.95,"directives":["d"]})", 0.95, {"[主人指令] d"}},
      // Already stated word for word among the facts: not added again.
      {R"({"summary":"s","importance":0.5,"facts":["d"],"directives":["d"]})", 0.9, {"d"}},
      // Every other directive is added once per occurrence.
      {R"({"summary":"s","facts":["a"],"directives":["b","b","a"]})", 0.9, {"a", "[主人指令] b", "[主人指令] b"}},
      // No directives: nothing forced.
      {R"({"summary":"s","importance":0.5,"facts":["a"],"directives":[]})", 0.5, {"a"}},
  };
  for (const auto& c : cases) {
    auto read = read_distilled_reply(c.reply);
    ASSERT_TRUE(read) << c.reply;
    EXPECT_DOUBLE_EQ(read->importance, c.importance) << c.reply;
    EXPECT_EQ(read->facts, c.facts) << c.reply;
    EXPECT_EQ(read->category, "unknown") << "the category stays as the model gave it";
  }
}

TEST(DistillerReadingTest, RefusesBrokenRepliesAndEmptySummaries) {
  // Two kinds of refusal are kept apart. Text without an object, cut JSON, a value of the wrong
  // type and a top-level array fail in decoding; a readable object without a summary fails
  // afterwards, and a missing summary counts the same as an empty one.
  struct Case {
    std::string reply;
    std::string error_start;
  } cases[] = {
      {"I could not summarise this conversation.", "json unmarshal: "},
      {R"({"summary": "cut off)", "json unmarshal: "},
      {R"({"summary":"s","importance":"high"})", "json unmarshal: "},
      {R"({"summary":"s","facts":"not a list"})", "json unmarshal: "},
      {R"(["summary"])", "json unmarshal: "},
      {R"({"summary":""})", "distilled response has empty summary"},
      {R"({"facts":["a"]})", "distilled response has empty summary"},
  };
  for (const auto& c : cases) {
    auto read = read_distilled_reply(c.reply);
    ASSERT_FALSE(read) << c.reply;
    // Only the start is compared, because the decoder's own wording follows it.
    EXPECT_TRUE(read.error().text().starts_with(c.error_start)) << read.error().text();
  }
  // The decode error shows at most 200 characters of the cleaned text.
  const std::string long_prose = std::string(300, 'z');
  auto read = read_distilled_reply(long_prose);
  ASSERT_FALSE(read);
  // 300 letters go in and exactly 200 come out before the closing parenthesis, with no mark for
  // the cut.
  EXPECT_TRUE(read.error().text().ends_with("(content: " + std::string(200, 'z') + ")")) << read.error().text();
}

class DistillerTest : public ::testing::Test {
 protected:
  // Replaces the current provider. Call it before distiller(), which binds to whatever provider_
  // holds at that moment; a distiller built earlier keeps the old one.
  std::shared_ptr<ScriptedProvider> script(std::vector<Result<llm::CompletionResponse>> answers) {
    provider_ = std::make_shared<ScriptedProvider>(std::move(answers));
    return provider_;
  }
  Distiller distiller() { return Distiller(fixed_provider(provider_), logs_.logger()); }

  // Has to stay ahead of two_: members are initialised in order of declaration, and the times in
  // two_ are worked out in this zone.
  zuvo::testing::ScopedTimeZone tz_{"Asia/Shanghai"};
  std::shared_ptr<ScriptedProvider> provider_;
  LogCapture logs_;
  Context ctx_ = Context::background();
  std::vector<StoredMessage> two_ = {msg("user", "请记住 API 地址 https://api.example.com", at_local(9, 5)),
                                     msg("assistant", "好的，已记住", at_local(9, 6))};
};

TEST_F(DistillerTest, SendsTheTranscriptWithTheDistillerPrompt) {
  script(ScriptedProvider::texts({R"({"summary":"API address noted","key_topics":["api"],"importance":0.8})"}));
  auto d = distiller();
  auto out = d.distill_full(ctx_, two_);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->summary, "API address noted");

  ASSERT_EQ(provider_->calls(), 1U);
  const auto request = provider_->requests().front();
  EXPECT_EQ(request.system_prompt, distiller_prompt());
  EXPECT_EQ(request.model, "");
  EXPECT_EQ(request.max_tokens, 800);
  EXPECT_DOUBLE_EQ(request.temperature, 0.2);
  EXPECT_TRUE(request.stop.empty() && request.tools.empty());
  ASSERT_EQ(request.messages.size(), 1U);
  EXPECT_EQ(request.messages[0].role, "user");
  // Each message takes one line made of local time to the minute, role and content, and the last
  // line ends with a newline too.
  EXPECT_EQ(request.messages[0].content,
            "[2026-03-07 09:05] user: 请记住 API 地址 https://api.example.com\n"
            "[2026-03-07 09:06] assistant: 好的，已记住\n");
  EXPECT_TRUE(logs_.has({"memory distilled", "messages=2", "importance=0.8", "is_noise=false"}));
}

TEST_F(DistillerTest, ThePromptAsksForTheRecordInItsKeyOrder) {
  const std::string prompt(distiller_prompt());
  EXPECT_TRUE(contains(prompt, "MUST EXTRACT"));
  EXPECT_TRUE(contains(prompt, "\"directive\""));
  EXPECT_TRUE(contains(prompt, "is_noise = true"));
  std::size_t last = 0;
  for (const char* key : {"\"summary\"", "\"facts\"", "\"decisions\"", "\"directives\"", "\"key_topics\"",
                          "\"entities\"", "\"emotion\": \"neutral\"", "\"importance\": 0.7",
                          "\"category\": \"factual\"", "\"is_noise\": false"}) {
    // The search starts at the last {"summary" in the prompt, the example record, so earlier
    // mentions of a key do not count. Without such a record rfind gives npos, the search from
    // there finds nothing, and the assertion below stops the test.
    const std::size_t at = prompt.find(key, prompt.rfind("{\"summary\""));
    ASSERT_NE(at, std::string::npos) << key;
    // The added 1 lets the first key pass even at position 0, where last is also 0.
    EXPECT_GT(at + 1, last) << key;
    last = at;
  }
}

TEST_F(DistillerTest, CutsALongTranscriptForTheDistillerOnly) {
  // One message of content long enough that the transcript is 9000 bytes.
  const std::string prefix = "[2026-03-07 09:05] user: ";
  // The line prefix takes 25 bytes and the final newline 1, so 8974 letters bring the transcript
  // to 9000.
  std::vector<StoredMessage> big = {msg("user", std::string(9000 - prefix.size() - 1, 'x'), at_local(9, 5))};
  // Both users draw on this one script: the JSON is for the distiller, which asks first, and the
  // labelled line for the plain summarizer.
  script(ScriptedProvider::texts({R"({"summary":"s"})", "SUMMARY: s"}));
  auto d = distiller();
  ASSERT_TRUE(d.distill_full(ctx_, big));
  LLMSummarizer plain(fixed_provider(provider_), logs_.logger());
  ASSERT_TRUE(plain.summarize(ctx_, big));

  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2U);
  const std::string whole = build_transcript(big);
  ASSERT_EQ(whole.size(), 9000U);
  // The limit applies to the transcript alone; the 15 bytes of the marker come on top, so 8015
  // bytes are sent.
  EXPECT_EQ(requests[0].messages[0].content, whole.substr(0, 8000) + "\n...(truncated)");
  EXPECT_EQ(requests[1].messages[0].content, whole);
}

// The distiller's transcript shows a held secret by its name, named before the cut: a key across
// the cut leaves no piece of itself in the request.
TEST_F(DistillerTest, ATranscriptNamesHeldSecretsBeforeTheCut) {
  const std::string key = "sk-dis-Pw62.Ke17-Zx40.Bn85-Hy39Q";
  const SecretsSource secrets = zuvo::testing::holding_secret("llm.api_key", key);
  const std::string prefix = "[2026-03-07 09:05] user: ";
  // The number of the key's bytes that lie ahead of the 8000-byte limit: just the first, twelve,
  // or all but the last.
  for (const std::size_t before : {std::size_t{1}, std::size_t{12}, key.size() - 1}) {
    // Prefix and filler together take 8000 - before bytes, so with 12 the key starts at 7988 and
    // crosses the limit. The 500 letters after it keep the transcript too long even once the key
    // has been swapped for its name.
    const std::string content = std::string(8000 - before - prefix.size(), 'x') + key + std::string(500, 'y');
    script(ScriptedProvider::texts({R"({"summary":"s"})"}));
    Distiller d(fixed_provider(provider_), logs_.logger(), secrets);
    ASSERT_TRUE(d.distill_full(ctx_, {msg("user", content, at_local(9, 5))}));
    const std::string sent = provider_->requests().at(0).messages.at(0).content;
    EXPECT_TRUE(sent.ends_with("\n...(truncated)")) << sent.substr(7900);
    // The helper returns the piece of the key it found, so an empty string means none is left.
    EXPECT_EQ(zuvo::testing::secret_piece_in(sent, key), "") << sent.substr(7900);
  }
}

TEST_F(DistillerTest, AnUnreadableReplyBecomesTheRecoveryRecord) {
  const std::string secret_prose = "The owner's token is tok-example-123. " + std::string(600, 'p');
  // The recovery summary is the reply itself, cut to 500 bytes plus dots if it is longer. The
  // second reply is valid JSON, but its empty summary sends it the same way: the whole text
  // becomes the summary and the fact "x" is not taken over.
  struct Case {
    std::string reply;
    std::string summary;
  } cases[] = {
      {secret_prose, secret_prose.substr(0, 500) + "..."},
      {R"({"summary":"","facts":["x"]})", R"({"summary":"","facts":["x"]})"},
      {"short prose", "short prose"},
  };
  for (const auto& c : cases) {
    // Starts each round with an empty log, so the warning looked for below belongs to this reply.
    logs_.clear();
    script(ScriptedProvider::texts({c.reply}));
    auto d = distiller();
    auto out = d.distill_full(ctx_, two_);
    // A reply that cannot be read still counts as success; the low importance of 0.3 is what sets
    // the record apart.
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->summary, c.summary);
    EXPECT_DOUBLE_EQ(out->importance, 0.3);
    EXPECT_EQ(out->category, "unknown");
    EXPECT_EQ(out->emotion, "neutral");
    EXPECT_FALSE(out->is_noise);
    EXPECT_TRUE(out->facts.empty() && out->directives.empty() && out->key_topics.empty() && out->entities.empty());
    EXPECT_TRUE(logs_.has({"distill JSON parse failed, attempting recovery", "content_len="}));
  }
  // The warning names why, never the reply's text.
  EXPECT_FALSE(logs_.has("tok-example-123"));
  EXPECT_FALSE(logs_.has("short prose"));
}

// A reasoning model's thinking is no part of what the memory keeps: braces in it do not spoil the
// record, labels in it are not read.
TEST_F(DistillerTest, TheModelsReasoningIsSetAsideBeforeTheReplyIsRead) {
  // A search for the first brace would start at "{an address}" if the thinking were still there.
  script(ScriptedProvider::texts({"<think>the owner wants {an address} kept</think>\n"
                                  R"({"summary":"API address noted","key_topics":["api"]})"}));
  auto out = distiller().distill_full(ctx_, two_);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->summary, "API address noted");
  EXPECT_EQ(out->key_topics, (Strings{"api"}));

  // The summarizer collects every TOPICS line, so the one inside the thinking would show up in
  // topics if it were not removed first.
  auto provider = std::make_shared<ScriptedProvider>(
      ScriptedProvider::texts({"<think>\nTOPICS: what the owner hid\n</think>\nSUMMARY: Planned the trip."}));
  LLMSummarizer plain(fixed_provider(provider), logs_.logger());
  auto summary = plain.summarize(ctx_, two_);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->summary, "Planned the trip.");
  EXPECT_TRUE(summary->topics.empty());
}

TEST_F(DistillerTest, FailuresBeforeAnyReply) {
  script({failure("upstream 503")});
  auto d = distiller();
  auto failed = d.distill_full(ctx_, two_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "distill LLM call: upstream 503");

  // An empty list is refused before the provider is asked, although the script is already used up.
  auto empty = d.distill_full(ctx_, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "no messages to distill");

  // The getter works but returns a null provider, which is how a setup without a model looks to
  // the distiller.
  Distiller without_model([] { return std::shared_ptr<llm::Provider>(); }, logs_.logger());
  auto none = without_model.distill_full(ctx_, two_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kNoProviderError);
  // Still one call, the one that failed: neither the empty list nor the missing model reached the
  // provider.
  EXPECT_EQ(provider_->calls(), 1U);
}

// The noise flag does not hold anything back here, and key_topics arrive as the summary's topics.
TEST_F(DistillerTest, SummarizeKeepsSummaryAndTopicsEvenForNoise) {
  script(ScriptedProvider::texts({R"({"summary":"greetings","key_topics":["hello","thanks"],"is_noise":true})"}));
  auto d = distiller();
  auto out = d.summarize(ctx_, two_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->summary, "greetings");
  EXPECT_EQ(out->topics, (Strings{"hello", "thanks"}));
}

TEST_F(DistillerTest, TheDistillerSeesAProviderConfiguredLater) {
  std::shared_ptr<llm::Provider> current;
  // The lambda captures current by reference and is asked again on each call, so the same
  // distiller fails while the pointer is null and works once it is set.
  Distiller d([&] { return current; }, logs_.logger());
  EXPECT_FALSE(d.distill_full(ctx_, two_));
  current = script(ScriptedProvider::texts({R"({"summary":"now"})"}));
  auto out = d.distill_full(ctx_, two_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->summary, "now");
}

TEST(SummaryReplyTest, ReadsSummaryAndTopicLines) {
  // Labels count only in capitals at the start of a trimmed line. The last SUMMARY wins, while
  // topics add up over all TOPICS lines and blank ones are dropped, so "travel, budget , ,dates"
  // gives three. With no summary line, or an empty one, the whole reply becomes the summary, yet
  // its topics are still read.
  struct Case {
    std::string reply;
    std::string summary;
    Strings topics;
  } cases[] = {
      {"SUMMARY: Planned the trip.\nTOPICS: travel, budget , ,dates", "Planned the trip.", {"travel", "budget", "dates"}},
      {"  SUMMARY:  first  \nSUMMARY: second\nTOPICS: a\nTOPICS: b, c", "second", {"a", "b", "c"}},
      {"No structure here.\nTOPICS: x, y", "No structure here.\nTOPICS: x, y", {"x", "y"}},
      {"summary: lower case\nTopics: t", "summary: lower case\nTopics: t", {}},
      {"SUMMARY:\nTOPICS: only", "SUMMARY:\nTOPICS: only", {"only"}},
  };
  for (const auto& c : cases) {
    Summary s = read_summary_reply(c.reply);
    EXPECT_EQ(s.summary, c.summary) << c.reply;
    EXPECT_EQ(s.topics, c.topics) << c.reply;
  }
}

TEST(LLMSummarizerTest, AsksForTheTwoLineAnswerAndWrapsFailures) {
  // This test runs outside the fixture, so it pins its own zone for the time in the transcript.
  zuvo::testing::ScopedTimeZone tz("UTC");
  LogCapture logs;
  // texts() returns a list, so [0] takes out its one answer to put it ahead of a failure: the
  // first call succeeds and the second fails.
  auto provider = std::make_shared<ScriptedProvider>(
      std::vector<Result<llm::CompletionResponse>>{ScriptedProvider::texts({"SUMMARY: s\nTOPICS: t"})[0],
                                                   failure("rate limited")});
  LLMSummarizer plain(fixed_provider(provider), logs.logger());
  const Context ctx = Context::background();
  std::vector<StoredMessage> one = {msg("user", "hi", make_local_time(2026, 1, 2, 3, 4, 5))};
  auto out = plain.summarize(ctx, one);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->summary, "s");
  const auto request = provider->requests().front();
  EXPECT_TRUE(request.system_prompt.starts_with("You are a memory compression assistant."));
  EXPECT_TRUE(request.system_prompt.ends_with("tasks discussed, and emotions expressed."));
  EXPECT_EQ(request.max_tokens, 256);
  EXPECT_DOUBLE_EQ(request.temperature, 0.3);
  EXPECT_EQ(request.messages.size(), 1U);
  // The message was made at 03:04:05; the seconds are left out of the transcript.
  EXPECT_EQ(request.messages[0].content, "[2026-01-02 03:04] user: hi\n");

  auto failed = plain.summarize(ctx, one);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "llm summarize: rate limited");

  // This getter is itself empty, unlike one that returns a null provider, and it too must lead to
  // an error result.
  LLMSummarizer without_model(ProviderGetter{}, logs.logger());
  EXPECT_FALSE(without_model.summarize(ctx, one));
}

}  // namespace
}  // namespace zuvo::memory::compression
