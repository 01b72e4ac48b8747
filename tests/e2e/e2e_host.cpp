// The program the browser tests run: the real web console (with the agent as its agent service)
// over the real agent run loop, answering every message with a scripted reply that goes out
// through the agent's stream-event path, with chat histories in the real memory store
// (DIR/memory.db, so a restart keeps them and the console's message routes delete from it).
//
//   e2e_host --port N --data DIR [--web-static NAME] [--listen HOST] [--instant-pages FOLDER]
//
// Prints "[e2e] serving on <port>" once the console listens; stops on SIGTERM or SIGINT.
// Projects live in a real sandbox manager below DIR/projects (folders placed there before the
// start are adopted); --web-static creates a project of that name from the web-static template
// unless one exists. --listen sets the console's listen address (one other than loopback needs
// the access token, kept in DIR/webui_token). --instant-pages makes one instant page of every
// "<title>.html" in FOLDER, its body the file's text, before the serving line.
// Scripted replies, by a word in the message:
//   "tool"  two thinking steps (a tool round), then a streamed answer;
//   "many tools"  two thinking steps, then five pieces a second apart opened as following fifty
//           tool calls (the progress lines of a long run are throttled);
//   "xss"   an answer full of markup and script links, streamed in one piece;
//   "slow"  ten pieces a second apart (a page reloads in the middle), after a tool step when
//           the message also says "tool";
//   "long"  an answer with a 400-character code line and a 300-character word;
//   "hold"  nothing until the file "release-holds" exists in the data folder, then "Released."
//           (a few of these keep every worker busy and the inbound queue full);
//   "overlap <name>"  twenty pieces "<name>:0 " to "<name>:19 " 300 ms apart (several such
//           messages are answered side by side);
//   "flaky"  through the real model loop: a first model attempt streams part of an answer and
//           breaks off (a transient error), the retry two seconds later streams the answer;
//   "broken" the same, but the retry breaks off too with an error that is not retried;
//   "silent" through the real model loop: the model streams only a thinking block (no text);
//   "invisible" the same, but the model streams only characters that do not show (zero-width
//           characters, joiners, blanks);
//   "markup" the same, but the model streams only emphasis markup ("** **");
//   "announcing" the same, but the model streams a thinking block that announces work ("let me
//           think") and then a zero-width character;
//   "pipeline"  through the real model loop: one attempt that streams "Through the model loop.";
//   "pondering" the same, but the model's reasoning opened in its chat template: the stream holds
//           reasoning, then "</think>", then "The answer after the thought." (the reasoning is
//           shown as it streams, then withdrawn);
//   "stars" / "bare thought"  an answer with nothing that shows ("** **", a thinking block and a
//           zero-width character), streamed and stored as it is;
//   "trial notice"  a scheduled task's trial run comes while the answer streams, as the task
//           coordinator runs one: its notice, then its run of the prompt "scheduled echo" under an
//           id of its own; the answer goes on after ("after1 " to "after4 ", half a second apart);
//   "run scheduled task"  a scheduled task of the chat's contact ("e2e digest", prompt "scheduled
//           slow tool digest") becomes due at once and the scheduled-task runner starts its run
//           (the "slow" reply after a tool step, under the run's id); the message gets the echo;
//   "stalled notice"  the echo, then the patrol's notice that the message's task was stopped, which
//           quotes the message (stored carrying it on, sent to every page);
//   else    "Echo: " and the text, streamed in small pieces.
// Every question is stored as the agent's pipeline stores it, under the id the console chose, each
// file it carries replaced by what was read of it (a picture by a fixed description).
// Group discussions run the real discussion engine over a model that answers each step from a
// script: a fixed goal, no research, "Answer from <member>: ..." for each member, a met verdict;
// a member whose name holds "Held" answers only once "release-holds" exists in the data folder, and
// so does the verdict of a discussion with a member named "Slow Verdict" (its answers are stored by
// then, its end not yet sent).
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/pipeline/tool_loop.h"
#include "agent/group/group_discussion.h"
#include "agent/ports/memory_adapter.h"
#include "agent/ports/memory_service.h"
#include "agent/jobs/scheduled_task_runner.h"
#include "agent/jobs/task_callbacks.h"
#include "agent/stored_copies.h"
#include "agent/stream_events.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/logger.h"
#include "core/contacts/contact_manager.h"
#include "core/growth/growth_tracker.h"
#include "core/identity/identity.h"
#include "core/tasks/task_patrol.h"
#include "core/tasks/task_tracker.h"
#include "documents/attachments.h"
#include "gateway/webui/agent_adapter.h"
#include "gateway/webui/group_chat.h"
#include "gateway/webui/web_ui_gateway.h"
#include "llm/provider.h"
#include "memory/memory_manager.h"
#include "sandbox/sandbox_manager.h"

namespace {

using namespace std::chrono_literals;
using zuvo::Context;
using zuvo::Result;
using zuvo::Status;

// The model entry point the agent reports; the scripted handler below answers instead of it.
class ScriptedModel : public zuvo::llm::Provider {
 public:
  Result<zuvo::llm::CompletionResponse> complete(const Context&, const zuvo::llm::CompletionRequest&) override {
    return zuvo::fail("the e2e host answers from its script");
  }
  Status health_check(const Context&) override { return zuvo::ok(); }
  std::vector<std::string> models() override { return {"scripted"}; }
  std::string name() override { return "scripted"; }
};

// Answers the steps of a group discussion, told apart by their system prompts.
class GroupScriptModel : public zuvo::llm::Provider {
 public:
  explicit GroupScriptModel(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  Result<zuvo::llm::CompletionResponse> complete(const Context& ctx, const zuvo::llm::CompletionRequest& req) override {
    const std::string& prompt = req.system_prompt;
    std::string answer;
    if (prompt.starts_with("Extract the user's core goal")) {
      answer = "给出发布计划";
    } else if (prompt.starts_with("You are a research planner")) {
      answer = R"({"searches":[]})";
    } else if (prompt.starts_with("You are a strict quality")) {
      if (!hold_while(ctx, !req.messages.empty() && req.messages.back().content.find("Slow Verdict") != std::string::npos)) {
        return zuvo::fail("cancelled");
      }
      answer = R"({"score":4,"met":true,"reason":"计划已给出"})";
    } else {
      constexpr std::string_view kMarker = "**你是: ";
      const std::size_t at = prompt.find(kMarker) + kMarker.size();
      const std::string member = prompt.substr(at, prompt.find("**", at) - at);
      if (!hold_while(ctx, member.find("Held") != std::string::npos)) return zuvo::fail("cancelled");
      answer = "Answer from " + member + ": ship on Monday.";
    }
    return zuvo::llm::CompletionResponse{.content = answer};
  }
  Status health_check(const Context&) override { return zuvo::ok(); }
  std::vector<std::string> models() override { return {"group-script"}; }
  std::string name() override { return "group-script"; }

 private:
  // When `held`, waits until "release-holds" exists in the data folder; false when cancelled.
  bool hold_while(const Context& ctx, bool held) {
    while (held && !std::filesystem::exists(data_dir_ / "release-holds")) {
      if (!zuvo::real_clock().sleep_for(ctx, 100ms)) return false;
    }
    return true;
  }

  std::filesystem::path data_dir_;
};

bool contains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// Opens a stream and sends `pieces` with `gap` between them (the caller ends it); false when the
// run ended meanwhile.
bool stream_pieces(const Context& ctx, const zuvo::agent::StreamCallback& emit, const std::vector<std::string>& pieces,
                   zuvo::Duration gap, int64_t tool_calls = 0) {
  emit(std::string(zuvo::agent::kEventChatStreamStart), zuvo::agent::stream_start_content(tool_calls));
  for (const auto& piece : pieces) {
    if (!zuvo::real_clock().sleep_for(ctx, gap)) return false;
    emit(std::string(zuvo::agent::kEventChatStream), piece);
  }
  return true;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    cur += c;
    if (c == ' ') {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

Result<zuvo::agent::Response> scripted_answer(const Context& ctx, zuvo::agent::MemoryService& memory,
                                              const std::filesystem::path& data_dir, const zuvo::agent::Message& message,
                                              const zuvo::agent::StreamCallback& on_event) {
  const std::string& text = message.text;
  std::string answer;
  std::vector<std::string> pieces;
  zuvo::Duration gap = 120ms;
  int64_t tool_calls = 0;
  if (contains(text, "hold")) {
    while (!std::filesystem::exists(data_dir / "release-holds")) {
      if (!zuvo::real_clock().sleep_for(ctx, 100ms)) return zuvo::fail("cancelled");
    }
    answer = "Released.";
    pieces = {answer};
  } else if (contains(text, "slow")) {
    if (contains(text, "tool")) on_event(std::string(zuvo::agent::kEventThinking), "🔧 shell_exec: counting to ten");
    for (int i = 1; i <= 10; ++i) pieces.push_back("part" + std::to_string(i) + " ");
    for (const auto& p : pieces) answer += p;
    gap = 1000ms;
  } else if (contains(text, "overlap")) {
    // "overlap <name>": twenty pieces "<name>:<i> " 300 ms apart, so that several run at once.
    const std::string name = text.substr(text.rfind(' ') + 1);
    for (int i = 0; i < 20; ++i) pieces.push_back(name + ":" + std::to_string(i) + " ");
    for (const auto& p : pieces) answer += p;
    gap = 300ms;
  } else if (contains(text, "many tools")) {
    on_event(std::string(zuvo::agent::kEventThinking), "🔧 read_file: a.txt");
    on_event(std::string(zuvo::agent::kEventThinking), "🔧 read_file: z.txt");
    tool_calls = 50;
    for (int i = 1; i <= 5; ++i) pieces.push_back("read" + std::to_string(i) + " ");
    for (const auto& p : pieces) answer += p;
    gap = 1000ms;
  } else if (contains(text, "tool")) {
    on_event(std::string(zuvo::agent::kEventThinking), "🔧 file_search: looking for notes.md in the workspace");
    zuvo::real_clock().sleep_for(ctx, 300ms);
    on_event(std::string(zuvo::agent::kEventThinking), "📄 read_file: notes.md (12 lines)");
    zuvo::real_clock().sleep_for(ctx, 300ms);
    answer = "I found **notes.md** in your workspace: it lists `3` open items.";
    pieces = split_words(answer);
  } else if (contains(text, "xss")) {
    answer =
        "Careful: <img src=x onerror=\"window.__pwned='img'\"> and <script>window.__pwned='script'</script> "
        "and [click me](javascript:window.__pwned='link') and [image:javascript:window.__pwned='marker'] "
        "and [file:data:text/html,<b>x</b>|evil.html] and [image://evil.example/x.png] "
        "and ![alt\" onerror=\"window.__pwned='alt'](/api/uploads/a.png\" onerror=\"window.__pwned='src')";
    pieces = {answer};
  } else if (contains(text, "stars")) {
    // Answers with nothing that shows, stored as they came (as an older start may have stored them).
    answer = "** **";
    pieces = {"** ", "**"};
  } else if (contains(text, "bare thought")) {
    answer = "<think>let me think</think>\u200b";
    pieces = {answer};
  } else if (contains(text, "long")) {
    answer = "A long line:\n```text\n" + std::string(400, '=') + "\n```\nand a long word: " + std::string(300, 'w') +
             " — done.";
    pieces = split_words(answer);
  } else {
    answer = "Echo: **" + text + "** — done.";
    pieces = split_words(answer);
  }
  if (!stream_pieces(ctx, on_event, pieces, gap, tool_calls)) return zuvo::fail("cancelled");
  // Stored first, then the stream ends naming its id, as the model loop does.
  const std::string record_id = zuvo::new_uuid();
  (void)memory.record_message(ctx, {.role = "assistant",
                                    .content = answer,
                                    .source = message.source,
                                    .chat_id = message.chat_id,
                                    .id = record_id});
  on_event(std::string(zuvo::agent::kEventChatStreamEnd), record_id);
  return zuvo::agent::Response{.text = answer, .metadata = {{std::string(zuvo::agent::kStreamedKey), "true"}}};
}

// "run scheduled task": see the file's head.
void start_scheduled_run(zuvo::core::TaskTracker& tasks, zuvo::agent::ScheduledTaskRunner& runner,
                         const std::string& contact_id) {
  const std::string id =
      tasks.create_scheduled_task({.name = "e2e digest", .prompt = "scheduled slow tool digest", .schedule = "daily"},
                                  contact_id);
  (void)tasks.approve_scheduled_task(id);
  (void)tasks.edit_scheduled_task(id, [](zuvo::core::ScheduledTask& t) {
    t.next_run_at = zuvo::real_clock().now() - 1s;
    return true;
  });
  runner.execute_scheduled_tasks(Context::background());
}

// "stalled notice": see the file's head.
void send_stalled_notice(zuvo::agent::Agent& agent, zuvo::core::TaskTracker& tasks, const zuvo::agent::Message& message) {
  zuvo::core::StalledTaskInfo stalled;
  stalled.id = tasks.create_task(message.source, message.chat_id, message.text, 25);
  tasks.link_message(stalled.id, message.record_id);
  stalled.user_message = message.text;
  stalled.running_for = 11min;
  stalled.round = 3;
  stalled.step_count = 2;
  zuvo::agent::on_stalled_tasks(agent, {stalled});
}

// "trial notice": see the file's head.
Result<zuvo::agent::Response> trial_answer(const Context& ctx, zuvo::agent::Agent& agent,
                                           zuvo::agent::MemoryService& memory, const zuvo::agent::Message& message,
                                           const zuvo::agent::StreamCallback& on_event) {
  if (!stream_pieces(ctx, on_event, {"before "}, 1000ms)) return zuvo::fail("cancelled");
  const Context trial = Context::background();
  zuvo::agent::notify_user_for_coordinator(agent, trial, message.chat_id, std::string(zuvo::agent::kEventChatResponse),
                                           "🔍 定时任务 [e2e] 开始试运行...");
  (void)zuvo::agent::execute_prompt_for_coordinator(agent, trial, "e2e-trial", "scheduled echo", message.chat_id, "");
  std::string answer = "before ";
  for (int i = 1; i <= 4; ++i) {
    if (!zuvo::real_clock().sleep_for(ctx, 500ms)) return zuvo::fail("cancelled");
    const std::string piece = "after" + std::to_string(i) + " ";
    answer += piece;
    on_event(std::string(zuvo::agent::kEventChatStream), piece);
  }
  const std::string record_id = zuvo::new_uuid();
  (void)memory.record_message(ctx, {.role = "assistant",
                                    .content = answer,
                                    .source = message.source,
                                    .chat_id = message.chat_id,
                                    .id = record_id});
  on_event(std::string(zuvo::agent::kEventChatStreamEnd), record_id);
  return zuvo::agent::Response{.text = answer, .metadata = {{std::string(zuvo::agent::kStreamedKey), "true"}}};
}

// A streaming model whose calls play the attempts of a script in turn: each streams its pieces
// (a little apart, so that a page draws them) and then fails with its error, or ends the answer.
class AttemptsModel : public zuvo::llm::StreamingProvider {
 public:
  struct Attempt {
    std::vector<std::string> pieces;
    std::string error;  // empty: the answer ends
  };
  explicit AttemptsModel(std::vector<Attempt> attempts) : attempts_(std::move(attempts)) {}

  Result<zuvo::llm::CompletionResponse> complete_stream(const Context& ctx, const zuvo::llm::CompletionRequest&,
                                                        const zuvo::llm::StreamCallback& on_delta) override {
    const Attempt a = attempts_[std::min(next_++, attempts_.size() - 1)];
    std::string content;
    for (const auto& piece : a.pieces) {
      if (!zuvo::real_clock().sleep_for(ctx, 200ms)) return zuvo::fail("cancelled");
      content += piece;
      on_delta(zuvo::llm::StreamDelta{.content = piece});
    }
    if (!a.error.empty()) return zuvo::fail(a.error);
    on_delta(zuvo::llm::StreamDelta{.finish_reason = "stop"});
    return zuvo::llm::CompletionResponse{.content = content, .model = "attempts", .finish_reason = "stop"};
  }
  Result<zuvo::llm::CompletionResponse> complete(const Context&, const zuvo::llm::CompletionRequest&) override {
    return zuvo::fail("streamed only");
  }
  Status health_check(const Context&) override { return zuvo::ok(); }
  std::vector<std::string> models() override { return {"attempts"}; }
  std::string name() override { return "attempts"; }

 private:
  const std::vector<Attempt> attempts_;
  std::size_t next_ = 0;  // one request's loop calls it from one task
};

// "flaky", "broken", "silent", "invisible", "markup", "announcing" and "pipeline": the message through the
// real model loop over AttemptsModel.
Result<zuvo::agent::Response> attempts_answer(const Context& ctx, const std::shared_ptr<zuvo::agent::MemoryService>& memory,
                                              const zuvo::agent::Message& message,
                                              const zuvo::agent::StreamCallback& on_event) {
  const AttemptsModel::Attempt cut{{"half of an answer ", "that breaks off here ", "and more "},
                                   "stream read error: connection reset by peer"};
  std::vector<AttemptsModel::Attempt> attempts{cut};
  if (contains(message.text, "silent")) {
    attempts = {{{"<think>", "nothing to say ", "</think>"}, ""}};
  } else if (contains(message.text, "invisible")) {
    // Shown live as it streams, yet nothing of it shows: zero-width characters, joiners, blanks.
    attempts = {{{"\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b", " \u2060\u2060\u2060\u2060\u2060\u2060\u2060\u2060 ",
                  "\ufe0f\u200d\n\u3000", "\u2800\u2800\u2800"},
                 ""}};
  } else if (contains(message.text, "markup")) {
    attempts = {{{"** ", "**"}, ""}};
  } else if (contains(message.text, "announcing")) {
    // A thinking block that announces work, then a character that does not show.
    attempts = {{{"<think>", "let me think", "</think>\u200b"}, ""}};
  } else if (contains(message.text, "pondering")) {
    attempts = {{{"The owner asks me something and I weigh ", "what to say to them at some length, ", "slowly, word by word. ",
                  "</think>", "\n\nThe answer after ", "the thought."},
                 ""}};
  } else if (contains(message.text, "pipeline")) {
    attempts = {{{"Through ", "the model ", "loop."}, ""}};
  } else if (contains(message.text, "broken")) {
    attempts.push_back({{"again half of an answer ", "that breaks off ", "once more "}, "401 unauthorized: invalid api key"});
  } else {
    attempts.push_back({{"Retried: ", "the whole answer ", "came through."}, ""});
  }
  zuvo::agent::ToolLoopServices services;
  services.provider = std::make_shared<AttemptsModel>(std::move(attempts));
  services.memory = memory;
  zuvo::agent::RequestState request;
  request.ctx = ctx;
  request.message = message;
  request.prepared_text = message.text;
  request.history = {zuvo::llm::ChatMessage{.role = "user", .content = message.text}};
  request.on_event = on_event;
  return zuvo::agent::run_tool_loop(services, {}, zuvo::real_clock(), zuvo::default_logger(), request);
}

// The one secret the host holds (as the model's key): views of stored texts show it by its name.
constexpr std::string_view kHeldKey = "sk-e2e-view-0123456789abcdef";

int usage() {
  std::fprintf(stderr, "usage: e2e_host --port N --data DIR [--web-static NAME] [--listen HOST] [--instant-pages FOLDER]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::filesystem::path data_dir;
  std::string web_static;
  std::string listen = "127.0.0.1";
  std::filesystem::path instant_pages;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--data") {
      data_dir = argv[i + 1];
    } else if (flag == "--web-static") {
      web_static = argv[i + 1];
    } else if (flag == "--listen") {
      listen = argv[i + 1];
    } else if (flag == "--instant-pages") {
      instant_pages = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (data_dir.empty()) return usage();
  std::filesystem::create_directories(data_dir);

  // Signals are taken by one thread with sigwait; every other thread has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zuvo::Logger& log = zuvo::default_logger();
  auto opened = zuvo::memory::MemoryManager::open({.db_path = data_dir / "memory.db", .max_working = 50},
                                                  [] { return std::shared_ptr<zuvo::llm::Provider>(); }, nullptr, log,
                                                  zuvo::real_clock());
  if (!opened) {
    std::fprintf(stderr, "e2e host: %s\n", opened.error().text().c_str());
    return 1;
  }
  std::shared_ptr<zuvo::memory::MemoryManager> memory_manager = std::move(*opened);
  std::shared_ptr<zuvo::agent::MemoryService> memory = zuvo::agent::make_memory_service(memory_manager);
  zuvo::agent::AgentSettings settings;
  settings.data_dir = data_dir;
  settings.tier = 2;
  settings.tier_name = "Standard";
  settings.tier_emoji = "⚡";
  settings.max_concurrency = 3;
  const zuvo::Env env{.clock = zuvo::real_clock(), .log = log, .fs = zuvo::real_file_system()};
  auto tasks = std::make_shared<zuvo::core::TaskTracker>(100, env);
  zuvo::agent::AgentComponents components;
  components.memory = memory;
  components.tasks = tasks;
  components.llm = std::make_shared<ScriptedModel>();
  zuvo::agent::Agent agent(settings, components, zuvo::real_clock(), log);
  const auto runner = zuvo::agent::install_scheduled_task_runner(agent);
  auto attachments = std::make_shared<zuvo::documents::AttachmentPreprocessor>(
      zuvo::documents::AttachmentOptions{.uploads_dir = data_dir / "uploads", .screenshots_dir = data_dir / "screenshots"},
      zuvo::documents::AttachmentHooks{
          .process_video = {},
          .describe_image = [](const Context&, const std::filesystem::path&,
                               const std::string&) -> Result<std::string> { return std::string("a picture"); }},
      log);
  agent.set_message_handler([memory, data_dir, &agent, tasks, runner, attachments](
                                const Context& ctx, const zuvo::agent::Message& message,
                                const zuvo::agent::StreamCallback& on_event) -> Result<zuvo::agent::Response> {
    (void)memory->record_message(ctx, {.role = "user",
                                       .content = attachments->preprocess_attachments(ctx, message.text),
                                       .source = message.source,
                                       .chat_id = message.chat_id,
                                       .user_id = message.user_id,
                                       .id = message.record_id});
    if (contains(message.text, "stalled notice")) {
      auto answer = scripted_answer(ctx, *memory, data_dir, message, on_event);
      if (answer) send_stalled_notice(agent, *tasks, message);
      return answer;
    }
    if (contains(message.text, "trial notice")) return trial_answer(ctx, agent, *memory, message, on_event);
    if (contains(message.text, "run scheduled task")) start_scheduled_run(*tasks, *runner, message.contact_id);
    if (contains(message.text, "flaky") || contains(message.text, "broken") || contains(message.text, "silent") ||
        contains(message.text, "invisible") || contains(message.text, "markup") || contains(message.text, "announcing") ||
        contains(message.text, "pipeline") || contains(message.text, "pondering")) {
      return attempts_answer(ctx, memory, message, on_event);
    }
    return scripted_answer(ctx, *memory, data_dir, message, on_event);
  });

  zuvo::gateway::webui::WebUIOptions options;
  options.host = listen;
  options.port = port;
  options.data_dir = data_dir;
  zuvo::gateway::webui::WebUIServices services;
  services.agent = std::make_shared<zuvo::gateway::webui::AgentConsoleAdapter>(agent);
  services.memory = memory;
  services.memory_manager = memory_manager;
  auto contacts = std::make_shared<zuvo::core::ContactManager>(data_dir, env);
  auto group_model = std::make_shared<GroupScriptModel>(data_dir);
  zuvo::agent::GroupDeps group_deps{.clock = env.clock, .log = log};
  group_deps.model = [group_model] { return std::static_pointer_cast<zuvo::llm::Provider>(group_model); };
  group_deps.memory = memory;
  group_deps.tasks = tasks;
  services.contacts = contacts;
  services.tasks = tasks;  // scheduled tasks made on the tasks page (only "run scheduled task" makes one due)
  // The copies a delete reaches, on the agent's list as the program puts them there.
  zuvo::agent::keep_memory_copies(agent.question_copies(), memory_manager);
  zuvo::agent::keep_task_copies(agent.question_copies(), tasks);
  services.forget_copies = [&agent](const Context& ctx, const zuvo::agent::DeletedMessages& deleted) {
    return agent.question_copies().settled(ctx, deleted);
  };
  auto identity = zuvo::core::load_identity(data_dir, "", env.clock);
  if (!identity) {
    std::fprintf(stderr, "e2e host: %s\n", identity.error().text().c_str());
    return 1;
  }
  services.identity = std::move(*identity);
  services.secrets = [] {
    zuvo::KnownSecrets held;
    held.add("llm.api_key", std::string(kHeldKey));
    return held;
  };
  auto discuss = [group_deps](const Context& ctx, const zuvo::agent::Message& m,
                              const std::vector<zuvo::core::Contact>& members,
                              const zuvo::agent::StreamCallback& on_event) {
    return zuvo::agent::handle_group_message(ctx, group_deps, m, members, on_event);
  };
  services.group_discussion = zuvo::gateway::webui::make_group_chat_runner(
      {.contacts = contacts, .memory = memory, .discuss = std::move(discuss), .clock = env.clock, .log = log});
  services.model = [group_model] { return std::static_pointer_cast<zuvo::llm::Provider>(group_model); };
  zuvo::sandbox::SandboxOptions sandbox_options;
  sandbox_options.base_dir = data_dir / "projects";
  sandbox_options.detect_runtimes = false;  // the version probes would only slow the pages down
  auto sandbox = std::make_shared<zuvo::sandbox::SandboxManager>(sandbox_options, env);
  if (!web_static.empty() && !sandbox->get_project_by_name(web_static)) {
    if (auto made = sandbox->create_project(web_static, "web-static", "the web-static scaffold"); !made) {
      std::fprintf(stderr, "e2e host: %s\n", made.error().text().c_str());
      return 1;
    }
  }
  services.sandbox = sandbox;
  services.growth = zuvo::core::GrowthTracker::open(data_dir / "growth.json", env);
  auto console = std::make_shared<zuvo::gateway::webui::WebUIGateway>(options, services,
                                                                      zuvo::real_env(zuvo::default_logger()));
  zuvo::gateway::webui::keep_console_copies(agent.question_copies(), console);
  agent.add_gateway(console);

  Context run = Context::background().with_cancel();
  std::thread announcer([console, sandbox, run, instant_pages] {
    const int bound = console->wait_serving(std::chrono::seconds(30));
    sandbox->set_web_ui_port(bound);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(instant_pages, ec), end; !instant_pages.empty() && !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() != ".html") continue;
      std::ifstream in(it->path());
      const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto page = sandbox->create_ephemeral(it->path().stem().string(), body, zuvo::Duration::zero()); !page) {
        std::fprintf(stderr, "e2e host: %s\n", page.error().text().c_str());
      }
    }
    if (bound != 0) std::printf("[e2e] serving on %d\n", bound);
    std::fflush(stdout);
  });
  std::thread waiter([&signals, run]() mutable {
    int sig = 0;
    sigwait(&signals, &sig);
    run.cancel();
  });
  const Status st = agent.run(run);
  announcer.join();
  if (!run.done()) {
    // The run ended by itself; wake the signal thread.
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  if (!st) {
    std::fprintf(stderr, "e2e host: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
