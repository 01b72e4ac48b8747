/*
 * Runs a group discussion in one pass on the calling thread, from goal and research through the
 * members' turns to the record and the report. handle_group_message owns the state that grows
 * between turns: `conversation` carries the successful answers as chat messages, while `responses`
 * carries each turn's outcome, including failures, and feeds the next member's prompt, the stored
 * record and the report. Both are extended after a member's call returns, so member order decides
 * who sees what. Slow steps are followed by a check whether the question was deleted, because each
 * may outlast the owner's decision. The prompt, mention and mood helpers keep no state.
 */
#include "agent/group/group_discussion.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/group/group_report.h"
#include "agent/group/group_research.h"
#include "agent/pipeline/history_copy.h"
#include "agent/pipeline/output_cleaning.h"
#include "agent/pipeline/prompt_copy.h"
#include "agent/pipeline/question_memory.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "core/identity/identity.h"
#include "core/identity/prompt_data.h"

namespace zuvo::agent {
namespace {

// The mood check looks at everything read, up to 20 messages, while the members are given the
// newest 10 of them. Lowering this limit therefore also changes how impatient the owner appears.
constexpr int kHistoryRead = 20;
constexpr std::size_t kHistoryKept = 10;
constexpr int64_t kMemberMaxTokens = 2000;
// Upper end of the mood scale. member_prompt distinguishes 0, 1 and "2 or more", so levels 2 and 3
// produce the same prompt.
constexpr int kMaxFrustration = 3;

// Matched as plain substrings, and each entry found in the current message adds one level. Adding
// a phrase that contains another one makes a single wording count twice.
constexpr std::string_view kFrustrationPhrases[] = {
    "!!!", "！！！", "???", "？？？", "垃圾", "扯蛋", "什么玩意", "有病", "废话", "不负责任", "太慢了", "能不能",
    "赶紧", "快点", "还没", "到底", "怎么回事", "搞什么", "推诿", "相互推", "踢皮球", "你们还记得", "说了多少遍",
    "再说一遍"};

constexpr std::string_view kResearchOpen =
    "\n\n---\n📊 以下是研究阶段获取的实时数据和参考资料（请基于这些数据给出具体分析）：\n";
constexpr std::string_view kResearchClose = "\n---\n⚠️ 重要：请直接引用以上数据进行分析，不要说'我没有数据'。";

// This block and the other prompt blocks begin with their own newlines, so member_prompt can
// append them directly; a new block needs the same.
constexpr std::string_view kIdentityBlock =
    "\n- 绝对禁止模仿其他成员的说话风格"
    "\n- 绝对禁止使用其他成员的口头禅（例如：如果你不是Zuvo，禁止使用'喵'）"
    "\n- 用你自己的专业视角和风格回答";

constexpr std::string_view kGoalRules =
    "\n- 你的每一句话都必须围绕这个目标展开"
    "\n- 不要跑题，不要解释为什么做不到"
    "\n- 研究数据中与目标无关的内容直接忽略"
    "\n- 回答结尾必须推进目标：给出结论、数据或下一步行动"
    "\n- 不允许任何形式的推诿：'我做不到'、'请自行查阅'、'需要专业人士' 全部禁止";

constexpr std::string_view kStrongWarning =
    "\n\n## ⚠️ 用户情绪警告"
    "\n用户已多次表达不满/催促。你必须："
    "\n- 直奔主题，不要寒暄、不要废话"
    "\n- 不使用表情符号、不卖萌"
    "\n- 给出具体、可执行的内容（数据、名单、步骤）"
    "\n- 如果之前的讨论没有产出，承认不足然后立即给出实质内容";

// A member whose model answered with nothing to show: no bubble and no empty line in the record.
constexpr std::string_view kMemberNoAnswerText = "(没有回答：模型回复为空)";
constexpr std::string_view kMemberNoAnswerNotice = "⚠️ {} 没有给出回答";
constexpr std::string_view kMemberFailedNotice = "⚠️ {} 回复失败 (重试{}次)";

constexpr std::string_view kMildWarning = "\n\n## 💡 注意\n用户语气有催促倾向，请高效回复，减少废话。";

constexpr std::string_view kTechnicalHub =
    "\n\n### 🔧 你的角色：技术归口 (Technical Hub)"
    "\n你是这个群的技术负责人，你的职责不是参与业务讨论，而是："
    "\n1. **发现能力缺口**: 当其他成员缺少数据或工具时，识别出具体缺什么"
    "\n2. **推荐具体方案**: 按优先级推荐 ① GitHub开源工具 → ② 搜索引擎方案 → ③ 创建Skill → ④ 配置MCP连接器"
    "\n3. **给出部署步骤**: 安装命令、配置方法、使用示例，而不是泛泛的建议"
    "\n4. **打包为Skill**: 说明如何把方案打包为Skill，让其他角色可以直接调用"
    "\n\n**输出格式要求:**"
    "\n- 如果研究数据中有GitHub项目，**必须列出项目名+链接+star数+简述**"
    "\n- 给出 `安装方法` → `配置步骤` → `使用示例` 三段式方案"
    "\n- 最后说明：'我可以把这个方案打包为Skill，下次直接调用'"
    "\n- **绝对禁止说**: '我无法获取'、'这超出能力'、'建议你自己去查'";
constexpr std::string_view kHubImpatience = "\n- ⚠️ 用户已经很不耐烦了，不要用'喵'，直接给方案";

constexpr std::string_view kApplicationExpert =
    "\n\n### 📱 你的角色：应用层专家 (Application Expert)"
    "\n你是自己领域内业务/应用层面的专家。"
    "\n\n**你的职责:**"
    "\n- 基于研究数据给出具体的分析和建议"
    "\n- 每个观点都要有数字、事实和数据来源支撑"
    "\n- 如果需要某种数据/工具但当前没有，**@Zuvo** 让技术层去解决"
    "\n- 不要自己解释为什么没有数据，直接说：'@Zuvo 我需要XX数据源，请帮忙配置'"
    "\n\n**必须包含的内容:**"
    "\n✅ 具体名称（公司、产品、工具、股票代码）"
    "\n✅ 具体数字（价格、比例、数量、日期）"
    "\n✅ 具体行动（买入、卖出、配置、步骤）"
    "\n\n**绝对禁止:**"
    "\n❌ 说'我没有实时数据'（应引用研究数据或@Zuvo）"
    "\n❌ 说'我无法访问'（应@Zuvo）"
    "\n❌ 泛泛而谈、空洞的套话"
    "\n❌ '投资有风险'之类的免责声明（这是AI讨论，不需要）";

bool group_contains_any(std::string_view text) {
  return std::any_of(std::begin(kFrustrationPhrases), std::end(kFrustrationPhrases),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// Counts matches that do not overlap, resuming after the end of each one. `what` must not be
// empty, or the search would stay at the same position forever.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The chat's stored history, oldest first, without the owner's message the caller just recorded.
std::vector<HistoryMessage> group_history(const Context& ctx, const GroupDeps& deps, const Message& message) {
  std::vector<HistoryMessage> history;
  // Without a store or a chat id the discussion simply starts with no history; a failed read below
  // ends the same way, with a logged count of 0.
  if (!deps.memory || message.chat_id.empty()) return history;
  auto stored = deps.memory->get_messages_by_chat_id(ctx, message.chat_id, kHistoryRead);
  if (stored) {
    std::size_t skip = 0;
    // The store returns the newest message first, so the owner's question, if already recorded, is
    // at the front. It is recognised by role and exact text and dropped, because the caller adds
    // it again as the last turn, possibly with research attached.
    if (!stored->empty() && stored->front().role == "user" && stored->front().content == message.text) skip = 1;
    // Walking backwards gives oldest first, and stopping `skip` short of rend() leaves out the
    // front element. With stored [Q, a2, a1] and skip 1 the result is a1, a2.
    for (auto it = stored->rbegin(); it != stored->rend() - static_cast<std::ptrdiff_t>(skip); ++it) {
      history.push_back(HistoryMessage{.id = it->id, .message = {.role = it->role, .content = it->content}});
    }
  }
  deps.log.info("group chat history loaded",
                 {{"chat_id", message.chat_id}, {"history_count", static_cast<int64_t>(history.size())}});
  return history;
}

void emit(const StreamCallback& on_event, std::string_view type, const std::string& content) {
  if (on_event) on_event(std::string(type), content);
}

// The discussion's events as they reach the caller: none once the owner deleted its question (a
// delete waits for one under way).
StreamCallback question_events(const GroupDeps& deps, const Message& question, const StreamCallback& on_event) {
  // An empty callback is returned as it is, not wrapped, so that later `if (on_event)` tests still
  // see it as empty.
  if (!on_event || !deps.journal) return on_event;
  // The journal, question and callback are captured by value, so the wrapper does not depend on
  // the lifetime of the arguments it was built from.
  return [journal = deps.journal, question, on_event](const std::string& type, const std::string& content) {
    (void)deliver_unless_withdrawn(journal.get(), question, [&] { on_event(type, content); });
  };
}

bool discussion_deleted(const GroupDeps& deps, const Message& question) {
  return deps.journal && deps.journal->withdrawn(question);
}

// The end of a discussion whose question the owner deleted: no answers, nothing of it kept.
std::vector<GroupResponse> ended_by_delete(const GroupDeps& deps, const Message& question) {
  deps.log.info("group discussion ended: the owner deleted its question", {{"chat_id", question.chat_id}});
  return {};
}

constexpr JsonField<GroupResponse> kGroupResponseFields[] = {
    json_field<&GroupResponse::contact_id>("contact_id"),
    json_field<&GroupResponse::contact_name>("contact_name"),
    json_field<&GroupResponse::avatar>("avatar"),
    json_field<&GroupResponse::text>("text"),
    json_field<&GroupResponse::mentions>("mentions", JsonOmit::kWhenEmpty),
};

}  // namespace

Json group_response_json(const GroupResponse& r) { return json_object(r, kGroupResponseFields); }

std::string group_responses_json(const std::vector<GroupResponse>& responses) {
  // An empty list is written as "null", not "[]"; readers of this JSON have to accept both null
  // and an array.
  if (responses.empty()) return "null";
  Json list = Json::array();
  for (const GroupResponse& r : responses) list.push_back(group_response_json(r));
  return json_dump(list);
}

GroupDeps group_deps(Agent& agent, const Message& question) {
  GroupDeps deps{.clock = agent.clock(), .log = agent.logger()};
  // The question is copied into the closure but the agent is held by reference, here and in
  // persona_prompt, so the agent must outlive the returned GroupDeps. The model is looked up at
  // each call, not once per discussion.
  deps.model = [&agent, question] { return agent.model_for(question); };
  deps.memory = question_memory(agent.components().memory, agent.components().pending, question);
  deps.journal = agent.components().pending;
  deps.copies = &agent.question_copies();
  deps.skills = agent.components().skills;
  deps.search = agent.services().reach;
  deps.tasks = agent.components().tasks;
  deps.hide_secrets = agent.services().hide_secrets;
  deps.secrets = agent.services().secrets;
  deps.persona_prompt = [&agent] {
    const auto& identity = agent.components().identity;
    // An agent without an identity yields an empty persona, and a member without its own prompt
    // then starts directly with the identity section.
    return identity ? identity->system_prompt_full(agent.build_prompt_data()) : std::string();
  };
  return deps;
}

Result<std::vector<GroupResponse>> discuss_question(Agent& agent, const Context& ctx, const Message& question,
                                                    const std::vector<core::Contact>& members,
                                                    const StreamCallback& on_event) {
  // `work` has to stay a named local until the discussion returns, since the context passed on
  // below is obtained from it.
  const QuestionGate::Work work = agent.question_gate().enter(ctx, question);
  return handle_group_message(work.context(), group_deps(agent, question), question, members, on_event);
}

Mentions parse_mentions(std::string_view text, const std::vector<std::string>& names) {
  Mentions m;
  for (const std::string& name : names) {
    // The result follows the order of `names`, not the order in the text, and repeated mentions of
    // one member add its name once. The match is case-sensitive.
    if (text.find("@" + name) != std::string_view::npos) m.names.push_back(name);
  }
  m.everyone = text.find("@全体成员") != std::string_view::npos || text.find("@all") != std::string_view::npos;
  return m;
}

// Adds up three sources and caps the sum at 3. "快点!!!" reaches 3 by itself: one for "快点", one for
// the phrase "!!!", and one for having more than two exclamation marks.
int detect_frustration(std::string_view text, const std::vector<llm::ChatMessage>& history) {
  const std::string lower = to_lower(text);
  int level = 0;
  for (std::string_view phrase : kFrustrationPhrases) {
    if (lower.find(phrase) != std::string::npos) ++level;
  }
  // ASCII and full-width marks are summed, so the mixed "!!！" earns this level although it matches
  // neither three-mark phrase.
  if (count_of(text, "!") + count_of(text, "！") > 2) ++level;
  for (const llm::ChatMessage& m : history) {
    // An earlier user message adds one level however many phrases it holds. Assistant messages are
    // skipped, so a member quoting such a phrase does not raise the level.
    if (m.role == "user" && group_contains_any(m.content)) ++level;
  }
  return std::min(level, kMaxFrustration);
}

// Appends sections in a fixed order: base prompt, identity, goal, mood, discussion rules, role,
// mention rules, then what earlier members said. It reads its input without changing it, so a
// retry can build the prompt again from the current state.
std::string member_prompt(const MemberPromptInput& in) {
  const core::Contact& c = in.member;
  // A member's own prompt replaces the agent's persona entirely; the two are not combined.
  std::string p = c.system_prompt.empty() ? in.persona_prompt : c.system_prompt;
  p += "\n\n## 🆔 身份锚定 (IDENTITY — 不可违反)";
  p += fmt::format("\n**你是: {}** (仅此一个身份)", c.name);
  if (!c.description.empty()) p += fmt::format("\n**角色定位:** {}", c.description);
  p += kIdentityBlock;
  p += "\n\n## 🎯 本次讨论目标 (GOAL — 最高优先级)";
  p += "\n**用户要求的交付物:** " + in.goal;
  p += kGoalRules;
  if (in.frustration >= 2) {
    p += kStrongWarning;
  } else if (in.frustration == 1) {
    p += kMildWarning;
  }
  p += "\n\n## 群聊讨论规则 (Discussion Rules)";
  p += fmt::format("\nYou are participating in a group discussion as {}.", c.name);
  p += "\nKeep your response focused and substantive (5-15 sentences).";
  p += "\nMUST include concrete content: numbers, names, lists, steps — NOT vague advice.";
  // The default contact gets the technical role and the others the domain expert role, whose text
  // sends requests for missing data to the technical side. The two blocks refer to each other and
  // should be changed together.
  if (c.is_default) {
    p += kTechnicalHub;
    if (in.frustration >= 2) p += kHubImpatience;
  } else {
    p += kApplicationExpert;
  }
  p += "\n\n## @Mention Rules";
  // The example name is the first member in the list, which may be the member being prompted.
  p += fmt::format("\n- You can use @Name to directly address another group member (e.g., @{}).",
                   in.names.empty() ? std::string() : in.names.front());
  p += "\n- You can use @全体成员 to address everyone in the group.";
  p += "\n- When you are @mentioned, prioritize responding to that mention.";
  p += "\n- Available members: " + join(in.names, ", ");
  const auto& owner = in.owner_mentions;
  if (owner.everyone || std::find(owner.names.begin(), owner.names.end(), c.name) != owner.names.end()) {
    p += "\n\n⚡ **你被用户 @提到了！请优先、详细地回应用户的问题。**";
  }
  for (const GroupResponse& r : in.earlier) {
    // The text is parsed again instead of reading r.mentions, because GroupResponse stores the
    // names but not whether everyone was addressed.
    const Mentions m = parse_mentions(r.text, in.names);
    if (m.everyone) {
      p += fmt::format("\n\n💬 {} @了全体成员，请回应。", r.contact_name);
      // A call to everyone ends the scan, while notices already added for personal mentions stay.
      // If A addresses this member, B everyone and C this member again, the prompt holds lines for
      // A and B but not for C.
      break;
    }
    if (std::find(m.names.begin(), m.names.end(), c.name) != m.names.end()) {
      p += fmt::format("\n\n💬 {} @了你，请回应他/她的观点。", r.contact_name);
    }
  }
  if (!in.earlier.empty()) {
    p += "\n\n本轮已有的讨论内容（请在此基础上补充，不要重复）:";
    // Failed and empty turns are in `earlier` with their placeholder text, so they are listed here
    // too, although they are not added to the chat messages.
    for (const GroupResponse& r : in.earlier) p += fmt::format("\n**{}**: {}", r.contact_name, r.text);
  }
  return p;
}

llm::RetryResult call_group_model(const Context& ctx, const GroupDeps& deps, const llm::CompletionRequest& request,
                                  const llm::RetryConfig& config) {
  // The local shared_ptr keeps the provider alive for the whole call, retries included, even if
  // the agent switches models meanwhile.
  std::shared_ptr<llm::Provider> provider = deps.model ? deps.model() : nullptr;
  if (!provider) {
    llm::RetryResult none;
    // A missing provider is reported in the same form as a failed call, so callers have one
    // failure path to handle: no response, with last_error set.
    none.last_error = Error("no model provider configured");
    none.error_kind = llm::ErrorKind::kUnknown;
    return none;
  }
  return llm::complete_with_retry(ctx, *provider, request, config, deps.log, deps.clock);
}

std::string member_failure_text(const llm::RetryResult& result, const GroupDeps& deps) {
  const std::string reason = llm::user_friendly_error(result.error_kind, result.last_error);
  // Hiding is applied to the finished reason, after the error has been turned into readable words,
  // so text taken from the service's message is covered as well.
  return fmt::format("(调用失败: {})", deps.hide_secrets ? deps.hide_secrets(reason) : reason);
}

Result<std::vector<GroupResponse>> handle_group_message(const Context& ctx, const GroupDeps& deps,
                                                        const Message& message,
                                                        const std::vector<core::Contact>& members,
                                                        const StreamCallback& owner_events) {
  // Tested before any event, model call or store access, so the error leaves nothing behind.
  if (members.empty()) return fail("no members in group");
  Logger& log = deps.log;
  // From here on events must go through `on_event`; using `owner_events` directly would bypass the
  // deletion check.
  const StreamCallback on_event = question_events(deps, message, owner_events);
  std::vector<std::string> names;
  for (const core::Contact& m : members) names.push_back(m.name);
  const Mentions owner_mentions = parse_mentions(message.text, names);

  const std::string goal = extract_discussion_goal(ctx, deps, message.text);
  if (discussion_deleted(deps, message)) return ended_by_delete(deps, message);
  log.info("discussion goal extracted", {{"goal", goal}});
  // Research falls back to the message when no goal was found. The empty goal itself is still
  // passed on, and the report treats it as a discussion that needs no judging.
  const std::string research = group_research(ctx, deps, goal.empty() ? message.text : goal, on_event);
  if (discussion_deleted(deps, message)) return ended_by_delete(deps, message);

  // The history and the persona prompt are copies: a message deleted meanwhile leaves both before
  // each member's turn.
  std::vector<HistoryMessage> read = group_history(ctx, deps, message);
  std::vector<llm::ChatMessage> history;
  for (const HistoryMessage& m : read) history.push_back(m.message);
  // Must run before the trimming below, so that impatience in messages the members no longer see
  // still counts.
  const int frustration = detect_frustration(message.text, history);
  // The members see the newest messages of it.
  read.erase(read.begin(), read.end() - static_cast<std::ptrdiff_t>(std::min(read.size(), kHistoryKept)));
  std::vector<llm::ChatMessage> conversation;
  for (const HistoryMessage& m : read) conversation.push_back(m.message);
  std::optional<HeldHistory> held_history;
  // `read` is moved away here, so `conversation` has to be filled first. The holder stays in scope
  // until the function returns, covering all turns.
  if (deps.copies != nullptr) held_history = hold_history(*deps.copies, deps.journal.get(), message.chat_id, std::move(read));

  std::string owner_turn = message.text;
  // Research is attached to the model's copy of the question. message.text stays as the owner
  // wrote it, which is what the report uses as its topic.
  if (!research.empty()) owner_turn += std::string(kResearchOpen) + research + std::string(kResearchClose);
  conversation.push_back(llm::ChatMessage{.role = "user", .content = owner_turn});

  const auto build_persona = [&deps] { return deps.persona_prompt ? deps.persona_prompt() : std::string(); };
  std::optional<HeldPrompt> held_persona;
  if (deps.copies != nullptr) held_persona = hold_prompt(*deps.copies, build_persona);
  // A separate, changeable copy: member_request refreshes it in place before it goes into a
  // prompt.
  std::string persona = held_persona ? held_persona->prompt : build_persona();
  std::vector<GroupResponse> responses;
  // A member's request as it stands now: built before the turn and again before each of its
  // retries, so a message deleted meanwhile is not sent again.
  const auto member_request = [&](const core::Contact& member) {
    // Has to come before `conversation` is copied into the request; otherwise a deleted message
    // would still be sent in this attempt.
    if (held_history && held_history->copy->apply(conversation) > 0) {
      log.info("deleted messages left out of the group discussion", {{"chat_id", message.chat_id}});
    }
    if (held_persona) (void)held_persona->copy->refresh(persona);
    llm::CompletionRequest req;
    // The input struct holds references, including one to the temporary persona string. That works
    // because member_prompt finishes within this expression; storing the struct for later would
    // leave the reference dangling.
    req.system_prompt = member_prompt(MemberPromptInput{member, names, owner_mentions, goal, frustration, responses,
                                                        member.system_prompt.empty() ? persona : std::string()});
    req.messages = conversation;
    req.max_tokens = kMemberMaxTokens;
    return req;
  };
  for (const core::Contact& member : members) {
    if (discussion_deleted(deps, message)) return ended_by_delete(deps, message);
    const llm::CompletionRequest req = member_request(member);
    emit(on_event, kEventGroupThinking, member.name);
    // The source lambda refers to `member` and the shared locals by reference, so the context must
    // not be used after this iteration. `responses` does not grow until the call returns, so
    // retries see the same earlier answers as the first attempt.
    const Context turn_ctx =
        llm::with_request_source(ctx, [&]() -> Result<llm::CompletionRequest> { return member_request(member); });
    const llm::RetryResult result = call_group_model(turn_ctx, deps, req, llm::group_member_retry_config());
    GroupResponse r{.contact_id = member.id, .contact_name = member.name, .avatar = member.avatar};
    // A member is offered no tools: its text, cleaned as the console cleans an answer (its reasoning
    // and any tool markup set aside), is all the group sees. Text that shows nothing then is no
    // answer, even when the member spent its budget thinking.
    const std::string shown = result.response ? sanitize_response(result.response->content) : std::string();
    // A turn ends in one of three ways: a response that shows nothing, a usable answer, or no
    // response at all. Each adds exactly one entry to `responses`, which keeps the entries aligned
    // with the member order.
    if (result.response && !answer_shows(shown)) {
      // Handled like a failed turn: the owner hears of it, the others do not see it.
      r.text = std::string(kMemberNoAnswerText);
      log.warn("group member gave no answer", {{"member", member.name}, {"attempts", result.attempts}});
      responses.push_back(std::move(r));
      // Uses member.name because `r` has been moved from by now.
      emit(on_event, kEventGroupThinking, fmt::format(kMemberNoAnswerNotice, member.name));
      continue;
    }
    if (result.response) {
      r.text = shown;
      // Mentions are taken from the cleaned text, so a name that appears only in the member's
      // reasoning does not count.
      r.mentions = parse_mentions(r.text, names).names;
      // All members speak under the assistant role, and the name prefix is what lets the next
      // model tell them apart. Answers are appended after the owner's turn.
      conversation.push_back(
          llm::ChatMessage{.role = "assistant", .content = fmt::format("[{}]: {}", member.name, r.text)});
      if (on_event) {
        Json payload = Json::object();
        // The event has its own shape: the key is "name" where group_response_json writes
        // "contact_name", and "mentions" is set even when the list is empty.
        payload["contact_id"] = member.id;
        payload["name"] = member.name;
        payload["avatar"] = member.avatar;
        payload["text"] = r.text;
        payload["mentions"] = r.mentions;
        on_event(std::string(kEventGroupResponse), json_dump(payload));
      }
      responses.push_back(std::move(r));
      continue;
    }
    // The failure text goes into `responses` but not into `conversation`, so it does not appear as
    // something a member said in the chat messages.
    r.text = member_failure_text(result, deps);
    log.warn("group member response failed after retries",
             {{"member", member.name},
              {"attempts", result.attempts},
              {"error_kind", std::string(llm::error_kind_name(result.error_kind))},
              {"error", result.last_error ? result.last_error->text() : std::string("<nil>")}});
    responses.push_back(std::move(r));
    emit(on_event, kEventGroupThinking, fmt::format(kMemberFailedNotice, member.name, result.attempts));
  }

  if (discussion_deleted(deps, message)) return ended_by_delete(deps, message);
  if (deps.memory) {
    std::vector<std::string> lines;
    // The round is stored as a single assistant message with one entry per member, such as "[A]:
    // x" followed by "[B]: y", failure texts included. The write's result is ignored, so a failed
    // write does not cost the owner the answers or the report.
    for (const GroupResponse& r : responses) lines.push_back(fmt::format("[{}]: {}", r.contact_name, r.text));
    (void)deps.memory->record_message(ctx, memory::MessageToRecord{.role = "assistant",
                                                                   .content = join(lines, "\n"),
                                                                   .source = message.source,
                                                                   .chat_id = message.chat_id});
  }
  generate_group_report(ctx, deps, responses, message, !research.empty(), goal, on_event);
  // Judging the discussion calls the model again, so the question may have been deleted since the
  // last check; the answers are then withheld from the caller too.
  if (discussion_deleted(deps, message)) return ended_by_delete(deps, message);
  return responses;
}

}  // namespace zuvo::agent
