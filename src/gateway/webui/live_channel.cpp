// The live channel: one WebSocket per open page at /ws. The page sends chat frames, pings and, when
// it opens another chat, a "resume" frame; the console sends the history on connect, the state of
// the answers still streaming (on connect and on "resume"), acknowledgements and everything it
// broadcasts.
#include <fmt/format.h>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "agent/message.h"
#include "agent/stream_events.h"
#include "gateway/webui/internal/greetings.h"
#include "gateway/webui/web_ui_gateway.h"

namespace zuvo::gateway::webui {

namespace {

constexpr int kHistoryLimit = 100;
// The history pushed to a page on connect holds only the newest messages whose texts fit in this
// many bytes; a cut history is marked partial, and the page reads the whole through
// /api/chat/history. Hundreds of pages reconnecting
// against a long history must not each hold (and queue) all of it.
constexpr std::size_t kHistoryPushBytes = 256u << 10;
constexpr auto kHistoryTimeLimit = std::chrono::seconds(5);
constexpr auto kQueueOfferLimit = std::chrono::seconds(10);
constexpr auto kGreetingDelay = std::chrono::milliseconds(800);
constexpr auto kIdleGreetingAfter = std::chrono::hours(1);

constexpr std::string_view kThinkingAck = "Received, processing...";
constexpr std::string_view kBusyReply = "⚠️ 系统繁忙，请稍后再试。";
// A message that could not be kept on disk (a full disk, a folder that cannot be written) is not
// taken: its sender hears so instead of "received".
constexpr std::string_view kNotKeptReply = "⚠️ 消息未能保存到磁盘，没有被接收，请稍后重发。";
constexpr std::string_view kWebUIUserName = "WebUI User";
// The largest frame a page may send (1 MB, as the reply below and the page's own check say).
constexpr std::size_t kFrameLimit = 1u << 20;
// A chat frame with no text (or only white space) asks nothing: it is refused, never acknowledged.
constexpr std::string_view kBlankReply = "⚠️ 消息是空的，没有被接收。请输入内容后再发送。";
// A frame that cannot be read (a lone half of a surrogate pair, which no UTF-8 text can hold; not
// JSON at all) asks nothing the console could take: it is refused, and the page says why.
constexpr std::string_view kUnreadableReply = "⚠️ 消息含有无法识别的字符或格式，没有被接收。请删除异常字符后重发。";
constexpr auto kTooLargeReply = "⚠️ 消息太大（{:.1f} MB），超过了实时通道 1 MB 的上限，没有被接收。请缩短后重发，或作为文件上传。";

// Every refused frame is answered the same way: an "error" frame with the reason, which the page
// shows beside the message it takes back.
void send_refusal(const net::WebSocketPtr& ws, std::string reason, Time now) {
  (void)ws->send(encode_ws_message(WsMessage{.type = "error", .text = std::move(reason), .timestamp = frame_timestamp(now)}));
}

// The three first-run greetings; each ends with the quick-start address when one is set.
struct FirstRunGreeting {
  std::string_view body;
  std::string_view link_prefix;
};
constexpr FirstRunGreeting kFirstRunGreetings[] = {
    {"👋 你好！我是 ZUVO，你的 AI 助手。\n"
     "\n"
     "看起来你还没有配置 LLM 模型，我暂时还不能和你对话。\n"
     "\n"
     "🔧 **快速开始：**\n"
     "1. 点击左侧 **LLM Router** 页面\n"
     "2. 添加一个 API 供应商（OpenAI / Claude / 本地 Ollama 等）\n"
     "3. 配置好后回来聊天，我就能为你服务了！",
     "📖 详细教程："},
    {"🦐 嘿！我是青石团 ZUVO，很高兴见到你！\n"
     "\n"
     "我注意到还没有 LLM 服务连接到我。给我装个大脑吧！\n"
     "\n"
     "⚡ **三步搞定：**\n"
     "1. 去 **LLM Router** 添加模型供应商\n"
     "2. 填入你的 API Key\n"
     "3. 回来找我聊天！",
     "需要帮助？访问 "},
    {"✨ 欢迎来到 ZUVOLANT！我是 ZUVO。\n"
     "\n"
     "目前我还在等待连接 AI 模型。就像一台新电脑需要装系统一样，我也需要一个 LLM 来思考。\n"
     "\n"
     "🚀 **设置方法：**\n"
     "- 点击 **LLM Router** → 添加供应商\n"
     "- 支持 OpenAI、Claude、Gemini、本地 Ollama 等\n"
     "- 配置完成后，我就是你的全能助手了",
     "📖 "},
};

}  // namespace

std::string first_run_greeting_text(int64_t nanos, const std::string& quick_start_url) {
  const auto& g = kFirstRunGreetings[static_cast<std::size_t>(((nanos % 3) + 3) % 3)];
  std::string text(g.body);
  if (!quick_start_url.empty()) text += fmt::format("\n\n{}{}", g.link_prefix, quick_start_url);
  return text;
}

std::variant<net::WebSocketCallbacks, net::Response> WebUIGateway::accept_live(net::Request&) {
  auto client_id = std::make_shared<std::string>(new_uuid());
  net::WebSocketCallbacks cb;
  cb.on_open = [this, client_id](const net::WebSocketPtr& ws) {
    {
      std::unique_lock lock(mu_);
      clients_[*client_id] = Client{*client_id, ws};
    }
    log_.info("webui client connected", {{"client_id", *client_id}});
    (void)ws->send(encode_ws_message(
        WsMessage{.type = "connected", .text = *client_id, .timestamp = frame_timestamp(clock_.now())}));
    std::string chat_id = ws->request().query_value("chat_id");
    if (chat_id.empty()) chat_id = std::string(kDefaultChatId);
    push_chat_history(ws, *client_id, chat_id);

    const auto& agent = services_.agent;
    if (agent && !agent->has_model() && greetings_.try_acquire()) {
      const bool started = spawn("webui first-run greeting", [this, ws](const Context&) {
        send_first_run_greeting(ws);
        greetings_.release();
      });
      if (!started) greetings_.release();
    }
    if (agent) {
      Duration idle = agent->idle_duration();
      // One greeting at a time: pages that connect while it is being written do not greet again.
      if (idle >= kIdleGreetingAfter && !idle_greeting_running_.exchange(true)) {
        const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(idle).count();
        bool started = spawn("webui idle greeting", [this, agent, minutes](const Context& ctx) {
          // Not the request's context: the greeting outlives this connection.
          agent->generate_idle_greeting(ctx, minutes);
          idle_greeting_running_.store(false);
        });
        if (!started) idle_greeting_running_.store(false);
      }
    }
  };
  cb.on_message = [this, client_id](const net::WebSocketPtr& ws, std::string text) {
    auto frame = decode_ws_message(text);
    if (!frame) {
      if (invalid_frame_log_.allow()) log_.warn("invalid ws message", {{"error", frame.error().text()}});
      send_refusal(ws, std::string(kUnreadableReply), clock_.now());
      return;
    }
    if (frame->type == "chat") {
      handle_chat_frame(ws, *client_id, *frame);
    } else if (frame->type == "resume") {
      // The page opened another chat: it drew no frame of that chat's answers while it was hidden.
      std::string chat_id = std::string(kDefaultChatId);
      if (!frame->group_id.empty()) chat_id = "g-" + frame->group_id;
      else if (!frame->contact_id.empty()) chat_id = "c-" + frame->contact_id;
      send_stream_resume(ws, *client_id, chat_id);
    } else if (frame->type == "ping") {
      (void)ws->send(encode_ws_message(WsMessage{.type = "pong", .timestamp = frame_timestamp(clock_.now())}));
    }
  };
  // A message too large for the channel loses nothing else: the page hears why, and stays connected.
  cb.on_too_big = [this](const net::WebSocketPtr& ws, std::size_t size) {
    if (invalid_frame_log_.allow()) log_.warn("ws message too large", {{"bytes", std::to_string(size)}});
    send_refusal(ws, fmt::format(kTooLargeReply, size / 1048576.0), clock_.now());
  };
  cb.on_close = [this, client_id](const net::WebSocketPtr&, const net::WebSocketClose& why) {
    if (why.code != 0 && why.code != 1000 && why.code != 1001) {
      log_.warn("websocket read error", {{"error", fmt::format("websocket: close {} {}", why.code, why.reason)}});
    }
    {
      std::unique_lock lock(mu_);
      clients_.erase(*client_id);
    }
    log_.info("webui client disconnected", {{"client_id", *client_id}});
  };
  return cb;
}

void WebUIGateway::handle_chat_frame(const net::WebSocketPtr& ws, const std::string& client_id,
                                     const WsMessage& frame) {
  agent::InboundQueue* inbound = inbound_.load();
  if (inbound == nullptr) return;
  // Nothing to see (blank, or only zero-width, control or format characters) is no message.
  if (!has_visible_char(frame.text)) {
    send_refusal(ws, std::string(kBlankReply), clock_.now());
    return;
  }
  if (!frame.group_id.empty() && services_.group_discussion) {
    const GroupQuestion question{
        .message_id = new_uuid(), .group_id = frame.group_id, .text = frame.text, .client_id = client_id};
    if (run_group_discussion("webui group discussion", question, ws) != DiscussionStart::kStarted) {
      send_busy(ws, "g-" + frame.group_id, {});
    }
    return;
  }
  const Time arrived = clock_.now();
  const std::string chat_id = frame.contact_id.empty() ? std::string(kDefaultChatId) : "c-" + frame.contact_id;
  const std::string message_id = new_uuid();
  agent::Message msg;
  msg.id = message_id;
  // Stored under its own id, so that a page drawing the history finds the question of an answer
  // still under way.
  msg.record_id = message_id;
  msg.source = std::string(kWebUIName);
  msg.chat_id = chat_id;
  msg.user_id = client_id;
  msg.user_name = std::string(kWebUIUserName);
  msg.text = frame.text;
  msg.timestamp = arrived;
  msg.contact_id = frame.contact_id;
  msg.group_id = frame.group_id;
  if (!frame.quote_text.empty()) msg.metadata = {{"quote_text", frame.quote_text}, {"quote_role", frame.quote_role}};
  // Before it is kept: a delete of it from then on finds the files it carries.
  // The quote first, as the question is stored: its files come in the order the stored text names them.
  note_uploads(message_id, chat_id, {frame.quote_text, frame.text});
  // The acknowledgement is the first step of the message's answer: a page that connects while the
  // answer runs shows it too, in the answer's card. Begun before the message is kept, so that a
  // clear of the chat that withdraws it also finds its record.
  streams_.begin(chat_id, message_id, std::string(kThinkingAck));
  // The page hears "received" only once the message is kept where a crash cannot take it.
  auto held = inbound->hold(std::move(msg));
  if (!held) {
    streams_.forget(chat_id, message_id);
    return send_chat_reply(ws, chat_id, kNotKeptReply);
  }
  (void)ws->send(encode_ws_message(WsMessage{.type = "thinking",
                                             .text = std::string(kThinkingAck),
                                             .timestamp = frame_timestamp(clock_.now()),
                                             .contact_id = contact_id_of(chat_id),
                                             .message_id = message_id}));
  // The other open pages draw the question too, before any frame of its answer.
  broadcast(WsMessage{.type = "chat_question",
                      .text = frame.text,
                      .timestamp = frame_timestamp(arrived),
                      .quote_text = frame.quote_text,
                      .quote_role = frame.quote_role,
                      .contact_id = contact_id_of(chat_id),
                      .message_id = message_id},
            client_id);
  // A full queue: the message waits in the console's line, not on this worker, so the page's next
  // frame is read meanwhile. Only a queue without room for all of the offer limit, counted from
  // the frame's arrival on the console's clock, answers busy.
  offers_.offer(*inbound, std::move(*held), arrived + kQueueOfferLimit,
                [this, ws, chat_id, message_id](agent::Offered outcome) {
                  if (outcome != agent::Offered::kRefused) return;
                  streams_.forget(chat_id, message_id);  // acknowledged, but no answer will come
                  send_busy(ws, chat_id, message_id);
                });
}

void WebUIGateway::register_live_routes(net::HttpServer& server) {
  net::WebSocketOptions ws;
  ws.max_message_size = kFrameLimit;
  ws.max_queued_bytes = options_.max_queued_bytes_per_page;
  ws.write_timeout = options_.write_timeout;
  add_api_websocket(server, "/ws", [this](net::Request& req) { return accept_live(req); }, ws);
  add_api_route(server, "/api/chat/history", {}, [this](net::Request& req) {
    std::string chat_id = req.query_value("chat_id");
    if (chat_id.empty()) chat_id = std::string(kDefaultChatId);
    auto history = load_history_json(chat_id);
    if (!history) return net::Response::error(500, "load history: " + history.error().text());
    return net::Response::json_text(std::move(history->json));
  });
}

WebUIGateway::DiscussionStart WebUIGateway::run_group_discussion(std::string name, GroupQuestion question,
                                                                 net::WebSocketPtr asker) {
  const std::string chat_id = "g-" + question.group_id;
  // Before it is kept: a delete of the question, or a clear of the group's chat, finds its files.
  note_uploads(question.message_id, chat_id, {question.text});
  return start_discussion(std::move(name), [this, runner = services_.group_discussion, question = std::move(question),
                                            asker = std::move(asker), chat_id](const Context& ctx) {
    // The other open pages draw the question too, once the discussion goes ahead, and its answers.
    const WsMessage shown{.type = "chat_question",
                          .text = question.text,
                          .timestamp = frame_timestamp(clock_.now()),
                          .group_id = question.group_id,
                          .source = question.scheduled() ? std::string(agent::kSourceScheduled) : std::string(),
                          .message_id = question.message_id};
    runner(ctx, question,
           DiscussionPages{.asker = asker ? [&](const std::string& out) { return asker->send(out); }
                                          : std::function<Status(const std::string&)>(),
                           .asked = [&] { discussion_asked(shown, question.client_id); },
                           .told = [&](const WsMessage& m) { return tell_discussion(m, asker, question.client_id); }});
    // Whatever way it ended, nothing of it is left to resume.
    streams_.forget(chat_id, question.message_id);
  });
}

WebUIGateway::DiscussionStart WebUIGateway::start_discussion(std::string name,
                                                             std::function<void(const Context&)> task) {
  if (run_ctx_.done()) return DiscussionStart::kStopping;
  if (!group_discussions_.try_acquire()) return DiscussionStart::kBusy;
  const bool started = spawn(std::move(name), [this, task = std::move(task)](const Context& ctx) {
    struct Slot {
      Semaphore& sem;
      ~Slot() { sem.release(); }
    } slot{group_discussions_};
    task(ctx);
  });
  if (started) return DiscussionStart::kStarted;
  group_discussions_.release();
  return DiscussionStart::kStopping;
}

void WebUIGateway::send_busy(const net::WebSocketPtr& ws, const std::string& chat_id, const std::string& message_id) {
  if (busy_log_.allow()) log_.warn("message channel full, dropping message", {{"chat_id", chat_id}});
  WsMessage reply{.type = "chat_response",
                  .text = std::string(kBusyReply),
                  .timestamp = frame_timestamp(clock_.now()),
                  .contact_id = contact_id_of(chat_id),
                  .message_id = message_id};
  // The refusal of an acknowledged message closes its card: on the asking page, or (gone since)
  // on the pages that resumed it.
  if (message_id.empty() || ws->is_open()) {
    (void)ws->send(encode_ws_message(reply));
  } else {
    broadcast(reply);
  }
}

void WebUIGateway::send_chat_reply(const net::WebSocketPtr& ws, const std::string& chat_id, std::string_view text) {
  (void)ws->send(encode_ws_message(WsMessage{.type = "chat_response",
                                             .text = std::string(text),
                                             .timestamp = frame_timestamp(clock_.now()),
                                             .contact_id = contact_id_of(chat_id)}));
}

void WebUIGateway::send_first_run_greeting(const net::WebSocketPtr& ws) {
  const int64_t nanos = clock_.now().time_since_epoch().count();
  const std::string text = first_run_greeting_text(nanos, options_.quick_start_url);
  if (!clock_.sleep_for(ws->request().ctx, kGreetingDelay)) return;  // the page went away
  (void)ws->send(encode_ws_message(
      WsMessage{.type = "chat_response", .text = text, .timestamp = frame_timestamp(clock_.now()), .notice = "no_model"}));
}

// ---- history ------------------------------------------------------------------------------------

Result<WebUIGateway::HistoryJson> WebUIGateway::load_history_json(const std::string& chat_id, std::size_t max_bytes) {
  Json list = Json::array();
  if (!services_.memory) return HistoryJson{json_dump(list), 0};
  Context ctx = run_ctx_.detached().with_timeout(kHistoryTimeLimit);
  auto messages = services_.memory->get_messages_by_chat_id(ctx, chat_id, kHistoryLimit);
  if (!messages) return fail(messages.error());
  // Newest first: keep as many as fit, then write them oldest first.
  std::size_t kept = messages->size();
  if (max_bytes > 0) {
    std::size_t bytes = 0;
    kept = 0;
    for (const auto& m : *messages) {
      if (bytes + m.content.size() > max_bytes) break;
      bytes += m.content.size();
      ++kept;
    }
  }
  for (std::size_t i = kept; i-- > 0;) {
    const auto& message = (*messages)[i];
    Json m;
    m["id"] = message.id;
    m["role"] = message.role;
    m["content"] = message.content;
    m["timestamp"] = frame_timestamp(message.created_at);
    // A scheduled run's prompt is the run's, not the owner's: the page draws it so.
    if (message.role == "user" && message.source == agent::kSourceScheduled) m["source"] = message.source;
    // The question holds what was read of its files: the page draws them as they were sent.
    if (const std::vector<SentFile> files = message.role == "user" && uploads_ ? uploads_->files_of(message.id)
                                                                               : std::vector<SentFile>{};
        !files.empty()) {
      m["files"] = files;
    }
    list.push_back(std::move(m));
  }
  return HistoryJson{json_dump(list), kept, kept < messages->size()};
}

void WebUIGateway::push_chat_history(const net::WebSocketPtr& ws, const std::string& client_id,
                                     const std::string& chat_id) {
  {
    // A few at a time, so that the histories being encoded stay few whatever connects at once.
    SemaphorePermit permit(history_pushes_, ws->request().ctx);
    if (!permit) return;  // the page went away meanwhile
    auto history = load_history_json(chat_id, kHistoryPushBytes);
    if (!history) {
      log_.warn("failed to load chat history for client", {{"error", history.error().text()}});
      return;
    }
    (void)ws->send(encode_ws_message(WsMessage{.type = "chat_history",
                                               .data = std::move(history->json),
                                               .timestamp = frame_timestamp(clock_.now()),
                                               .partial = history->cut}));
    log_.info("pushed chat history to client",
              {{"client", client_id}, {"chat_id", chat_id}, {"messages", std::to_string(history->count)}});
  }

  send_stream_resume(ws, client_id, chat_id);
}

void WebUIGateway::discussion_asked(const WsMessage& question, std::string_view asker_client) {
  std::lock_guard lock(discussion_mu_);
  streams_.begin_discussion("g-" + question.group_id, question.message_id, question.text, question.source);
  broadcast(question, asker_client);
}

Status WebUIGateway::tell_discussion(WsMessage frame, const net::WebSocketPtr& asker, std::string_view asker_client) {
  const std::string chat_id = "g-" + frame.group_id;
  std::lock_guard lock(discussion_mu_);
  if (frame.type == "group_discussion_end" || frame.type == "chat_response") {
    streams_.forget(chat_id, frame.message_id);
  } else {
    streams_.discussion_frame(chat_id, frame.message_id, frame.type, frame.text);
  }
  Status written = asker ? asker->send(encode_ws_message(frame)) : ok();
  frame.record_id.clear();
  broadcast(frame, asker_client);
  return written;
}

void WebUIGateway::send_stream_resume(const net::WebSocketPtr& ws, const std::string& client_id,
                                      const std::string& chat_id) {
  std::lock_guard lock(discussion_mu_);
  auto resume = streams_.resume(chat_id);
  if (!resume) return;
  (void)ws->send(encode_ws_message(
      WsMessage{.type = "stream_resume", .data = std::move(resume->data), .timestamp = frame_timestamp(clock_.now())}));
  log_.info("sent stream resume to reconnected client",
            {{"client", client_id},
             {"think_steps", std::to_string(resume->think_steps)},
             {"stream_len", std::to_string(resume->stream_len)},
             {"streaming", resume->streaming ? "true" : "false"}});
}

// ---- stream records -----------------------------------------------------------------------------

void WebUIGateway::update_stream_state(const std::string& chat_id, const std::string& message_id,
                                       const std::string& event_type, const std::string& content,
                                       const std::string& record_id) {
  if (streams_.update(chat_id, message_id, event_type, content, record_id)) {
    streams_.sweep();
    stream_sweeper_->reset();
  }
}

}  // namespace zuvo::gateway::webui
