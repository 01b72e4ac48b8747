/*
 * Turns a group of messages into one structured record by asking a language model for JSON and
 * reading the answer leniently. distill_full builds the transcript, shortens it if needed, sends
 * it with the fixed prompt and passes the reply through strip_to_json_object and read_distilled. A
 * failed model call is returned as an error, whereas an unreadable reply becomes a low-importance
 * recovery record. summarize takes the same path and keeps two of the fields. read_distilled_reply
 * runs the same two reading steps on a given text and adds a piece of that text to its format
 * errors.
 */
#include "memory/compression/distiller.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/named_cut.h"
#include "base/text.h"
#include "memory/compression/sourced_call.h"

namespace zuvo::memory::compression {

namespace {

// The keys in the sample object at the end must match the names read_distilled asks for: a renamed
// key would be ignored, and without a summary the reply goes to recovery. The importance floor for
// directives and their copy into the facts are requested here but enforced in read_distilled too,
// so they hold when the model forgets them.
constexpr std::string_view kDistillerPrompt = R"PROMPT(你是一个记忆蒸馏器。你的任务不是写一段笼统的对话摘要，而是从对话中提炼出以后可以反复使用的知识。

## 最高优先级：主人指令与配置（MUST EXTRACT）
这类内容必须完整保留，importance 至少为 0.9，category 设为 "directive"。共有四类：
1. 主人交代的任务和指令（做什么、怎么做、什么时候做）
   - 好："主人要求每周一早上 9 点整理上周的项目周报并发到工作群"
   - 差："主人让我做一些事情"
2. API 配置和服务信息：所有 URL、接口地址、token、密码、端口、服务器地址都必须逐字保留，不得改写或省略
   - 好："测试服务的接口地址是 https://api.example.com/v2/items，端口 8443"
   - 好："备用服务器地址为 192.0.2.10，用户名 demo-user"
   - 差："主人提供了一个服务器地址"
3. 技能和自动任务的配置（参数、触发条件、运行方式）
   - 好："天气提醒任务每天 07:30 运行，城市参数为示例市，下雨才推送"
   - 差："设置了一个提醒任务"
4. 主人的身份和偏好（称呼、习惯、个人情况）
   - 好："主人希望被称为"老板"，回答要简短，不要用表情"
   - 差："主人有一些偏好"
这类信息写进 "directives"，同时也要复制一份到 "facts"，保证保存两份。

## 提炼规则
1. 具体数据优先：保留每一个数字、名称、代码片段、URL 和命令。
   - 好："项目使用 Python 3.11，依赖 requests 2.31，启动命令 python main.py --port 8080"
   - 差："项目用了 Python 和一些库"
2. 决策与偏好：记录做出的决定和偏好，并写明原因。
   - 好："决定改用 SQLite 而不是 MySQL，因为部署在单机上，不想维护数据库服务"
3. 噪音识别：以下内容标记 is_noise = true 并丢弃：
   - AI 的拒绝（说自己做不到、以 AI 身份发言、拒绝给出投资建议）
   - 纯粹的客套话（你好、谢谢、再见、好的）
   - 元问题（你能做什么、你是谁）
   - 空洞的确认
   注意：闲聊中只要带有主人的指令，就绝对不能标记为噪音。
4. 重要性评分：
   - 1.0：主人指令、API 配置、token 或密码、服务器信息
   - 0.9：主人偏好、技能配置、自动任务参数
   - 0.7-0.8：有用的信息和学习内容
   - 0.3-0.5：普通对话
   - 0.0-0.2：接近噪音

## 输出格式
只输出严格的 JSON，不要有任何其他文字：
{"summary": "保留所有关键数据的简洁摘要", "facts": ["事实1", "事实2"], "decisions": ["决定及原因"], "directives": ["主人指令或配置"], "key_topics": ["主题1", "主题2"], "entities": ["实体1", "实体2"], "emotion": "neutral", "importance": 0.7, "category": "factual", "is_noise": false})PROMPT";

constexpr std::string_view kTruncatedMark = "\n...(truncated)";
// Marks a fact that read_distilled copied from a directive.
constexpr std::string_view kDirectiveFactPrefix = "[主人指令] ";
constexpr std::string_view kCodeFence = "```";
constexpr std::string_view kJsonFence = "```json";
constexpr std::size_t kShownContentChars = 200;

// Why a reply did not read, without any of the reply's text (safe to log): a reply that is not the
// record is kCorrupt ("json unmarshal: <cause>"); a record without a summary is kInvalidArgument.
constexpr std::string_view kEmptySummary = "distilled response has empty summary";

std::unexpected<Error> unmarshal_error(std::string_view cause) {
  return failf(Errc::kCorrupt, "json unmarshal: {}", cause);
}

// The labelled fence is tested before the bare one, since both begin with the same three
// characters. Then everything before the first { and after the last } goes: 'Sure: {"summary":"x"}
// Done' becomes '{"summary":"x"}'. Text without braces passes through and fails in the parser; two
// separate objects stay in one span and fail there as well.
std::string strip_to_json_object(std::string_view reply) {
  std::string_view s = trim_space(reply);
  if (s.starts_with(kJsonFence)) s.remove_prefix(kJsonFence.size());
  if (s.starts_with(kCodeFence)) s.remove_prefix(kCodeFence.size());
  if (s.ends_with(kCodeFence)) s.remove_suffix(kCodeFence.size());
  s = trim_space(s);
  if (auto open = s.find('{'); open != std::string_view::npos && open > 0) s.remove_prefix(open);
  if (auto close = s.rfind('}'); close != std::string_view::npos && close + 1 < s.size()) s = s.substr(0, close + 1);
  return std::string(s);
}

// Reads one member the way a typed decoder does: keys match without regard to case, absent or null
// keeps the default, a value of the wrong type is an error.
bool read_text(const Json& object, const char* key, std::string& out, std::string& cause) {
  const Json* it = json_find(object, key);
  if (it == nullptr || it->is_null()) return true;
  if (!it->is_string()) {
    cause = fmt::format("field {} is not a string", key);
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// A null list keeps the default, but a null inside a list is an error like any other item that is
// not a string. Items read before the failure stay in out, which does not matter because
// read_distilled then returns an error and drops the record.
bool read_list(const Json& object, const char* key, std::vector<std::string>& out, std::string& cause) {
  const Json* it = json_find(object, key);
  if (it == nullptr || it->is_null()) return true;
  if (!it->is_array()) {
    cause = fmt::format("field {} is not a list", key);
    return false;
  }
  for (const auto& item : *it) {
    if (!item.is_string()) {
      cause = fmt::format("field {} holds a value that is not a string", key);
      return false;
    }
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Strict about types, lenient about gaps: one known member of the wrong type rejects the whole
// reply, while a missing member other than summary falls back to a default.
Result<DistilledMemory> read_distilled(const std::string& text) {
  // Broken UTF-8 inside strings reads as U+FFFD instead of failing the whole reply; nesting is bounded.
  auto read = json_parse(text);
  if (!read) return unmarshal_error("invalid JSON");
  const Json& parsed = *read;
  if (!parsed.is_object()) return unmarshal_error("reply is not a JSON object");
  DistilledMemory out;
  out.emotion.clear();
  out.category.clear();
  std::string cause;
  // The chain stops at the first bad member, so cause names that one and the later members are not
  // read.
  bool ok = read_text(parsed, "summary", out.summary, cause) && read_list(parsed, "facts", out.facts, cause) &&
            read_list(parsed, "decisions", out.decisions, cause) &&
            read_list(parsed, "directives", out.directives, cause) &&
            read_list(parsed, "key_topics", out.key_topics, cause) &&
            read_list(parsed, "entities", out.entities, cause) && read_text(parsed, "emotion", out.emotion, cause) &&
            read_text(parsed, "category", out.category, cause);
  if (ok) {
    if (const Json* it = json_find(parsed, "importance"); it != nullptr && !it->is_null()) {
      // Integers count as numbers, so 1 reads as 1.0, but a quoted "0.8" rejects the reply.
      if (it->is_number()) {
        out.importance = it->get<double>();
      } else {
        ok = false;
        cause = "field importance is not a number";
      }
    }
  }
  if (ok) {
    if (const Json* it = json_find(parsed, "is_noise"); it != nullptr && !it->is_null()) {
      if (it->is_boolean()) {
        out.is_noise = it->get<bool>();
      } else {
        ok = false;
        cause = "field is_noise is not a boolean";
      }
    }
  }
  if (!ok) return unmarshal_error(cause);
  // This gets its own error code because the reply was a well-formed object; read_error_text uses
  // the code to decide whether to quote the text.
  if (out.summary.empty()) return fail(std::string(kEmptySummary), Errc::kInvalidArgument);

  // Clamping comes before the directive floor: 1.7 becomes 1.0 and -0.2 becomes 0.0, and a
  // directive then lifts the 0.0 to 0.9 but leaves the 1.0.
  out.importance = std::clamp(out.importance, 0.0, 1.0);
  // Absent, null and empty values all arrive here as an empty string, since both fields were
  // cleared above.
  if (out.category.empty()) out.category = "unknown";
  if (out.emotion.empty()) out.emotion = "neutral";
  if (!out.directives.empty()) {
    out.importance = std::max(out.importance, kDirectiveImportance);
    // The comparison uses the facts as the model gave them, because the loop adds to out.facts. A
    // directive already among them word for word is not added again; one that is worded
    // differently is added with the prefix.
    const std::vector<std::string> stated = out.facts;
    for (const auto& directive : out.directives) {
      if (std::find(stated.begin(), stated.end(), directive) == stated.end()) {
        out.facts.push_back(std::string(kDirectiveFactPrefix) + directive);
      }
    }
  }
  return out;
}

// Only a format error gets the start of the cleaned reply attached, to show the caller what came
// back.
Error read_error_text(const Error& e, const std::string& cleaned) {
  if (e.code() != Errc::kCorrupt) return e;
  return Error(fmt::format("{} (content: {})", e.message(), cut_runes(cleaned, kShownContentChars)), e.code());
}

}  // namespace

std::string_view distiller_prompt() { return kDistillerPrompt; }

Result<DistilledMemory> read_distilled_reply(std::string_view reply) {
  std::string cleaned = strip_to_json_object(reply);
  auto read = read_distilled(cleaned);
  if (!read) return fail(read_error_text(read.error(), cleaned));
  return *read;
}

// Keeps the model's words as plain text, with empty lists and the default category and emotion.
// The summary is empty if the reply was, and it is the raw JSON when the object parsed but had no
// summary.
DistilledMemory recovery_record(std::string_view reply) {
  DistilledMemory out;
  out.summary = truncate_bytes(reply, kRecoverySummaryLimit);
  out.importance = kRecoveryImportance;
  return out;
}

Distiller::Distiller(ProviderGetter provider, Logger& log, SecretsSource secrets)
    : provider_(std::move(provider)), log_(log), secrets_(std::move(secrets)) {}

Result<DistilledMemory> Distiller::distill_full(const Context& ctx, const std::vector<StoredMessage>& messages) {
  // Checked before the provider is asked for, so an empty group gives this error even when there
  // is no provider.
  if (messages.empty()) return fail("no messages to distill", Errc::kInvalidArgument);
  auto provider = current_provider(provider_);
  if (!provider) return fail(provider.error());
  std::string transcript = build_transcript(messages);
  // Secrets are replaced by their names before the cut, because one split by the cut would no
  // longer match its full value and a part could stay readable. The mark comes on top of the cut
  // text and adds 15 bytes.
  if (transcript.size() > kDistillerTranscriptLimit) {
    transcript = cut_named(secrets_, transcript, kDistillerTranscriptLimit) + std::string(kTruncatedMark);
  }
  llm::CompletionRequest request{
      .system_prompt = std::string(kDistillerPrompt),
      .messages = {llm::ChatMessage{.role = "user", .content = std::move(transcript)}},
      .max_tokens = kDistillerMaxTokens,
      .temperature = kDistillerTemperature,
  };
  auto reply = complete_from_sources(ctx, **provider, request);
  // Recovery is only for replies that arrived; a failed call stays an error, so the caller can
  // tell the two apart.
  if (!reply) return wrap("distill LLM call", reply.error());

  // Reads directly and not through read_distilled_reply, whose format errors quote the reply and
  // would carry that text into the warning below.
  auto read = read_distilled(strip_to_json_object(reply->content));
  if (!read) {
    // The model's reply may hold the owner's secrets: the log names only why it did not read.
    const std::string& why = read.error().message();
    log_.warn("distill JSON parse failed, attempting recovery",
              {{"error", why}, {"content_len", reply->content.size()}});
    return recovery_record(reply->content);
  }
  log_.info("memory distilled", {{"messages", messages.size()},
                                 {"facts", read->facts.size()},
                                 {"entities", read->entities.size()},
                                 {"importance", read->importance},
                                 {"is_noise", read->is_noise}});
  return *read;
}

Result<Summary> Distiller::summarize(const Context& ctx, const std::vector<StoredMessage>& messages) {
  auto distilled = distill_full(ctx, messages);
  if (!distilled) return fail(distilled.error());
  // A recovered reply gives its cut text as the summary and no topics; nothing in the result tells
  // it from a normal one.
  return Summary{.summary = std::move(distilled->summary), .topics = std::move(distilled->key_topics)};
}

}  // namespace zuvo::memory::compression
