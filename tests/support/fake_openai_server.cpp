/*
 * Answers chat-completion and model-list requests in the OpenAI wire format. The constructor
 * registers both routes and gives the base class the two static formatters. A chat request goes
 * through handle_chat, which picks a scripted reply or the 401, and the base class's answer then
 * calls whole_body or stream_events to write it. The canned errors are ordinary replies with a
 * status and a JSON body, so a test can queue them like any other answer. Ids and creation times
 * are fixed, which keeps the output the same for the same reply and model.
 */
#include "support/fake_openai_server.h"

#include "base/json.h"

namespace zuvo::testing {

namespace {

constexpr int64_t kOpenAIFakeCreated = 1767261600;
constexpr const char* kOpenAIFakeModel = "fake-model";

Json openai_error_body(std::string_view message, std::string_view type, std::string_view code) {
  Json err = Json::object();
  err["message"] = message;
  err["type"] = type;
  err["param"] = nullptr;
  // A missing code is written as null rather than as an empty string, so the key is present in
  // each error.
  err["code"] = code.empty() ? Json(nullptr) : Json(code);
  return Json{{"error", std::move(err)}};
}

// A finish reason set on the reply wins, which lets a test send an unusual one. Otherwise it
// follows from the content: "tool_calls" when the reply has a tool call, "stop" when it has none.
std::string openai_finish(const FakeModelReply& r) {
  if (!r.finish_reason.empty()) return r.finish_reason;
  return r.tool_calls.empty() ? "stop" : "tool_calls";
}

// Wraps one delta in the envelope that the stream's chunks share. `finish` is null except in the
// chunk that ends the answer.
Json openai_chunk_json(const std::string& model, Json delta, Json finish) {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finish);
  Json j = Json::object();
  j["id"] = "chatcmpl-fake";
  j["object"] = "chat.completion.chunk";
  j["created"] = kOpenAIFakeCreated;
  j["model"] = model;
  j["choices"] = Json::array({std::move(choice)});
  return j;
}

}  // namespace

// The formatters are static, so their addresses can go to the base constructor before this object
// is complete. The path given here must stay equal to the POST route below, because request_bodies
// picks out recorded requests by it.
FakeOpenAIServer::FakeOpenAIServer() : FakeModelService("/v1/chat/completions", &whole_body, &stream_events) {
  server_.on("POST", "/v1/chat/completions", [this](net::Request& req) { return handle_chat(req); });
  server_.on("GET", "/v1/models", [this](net::Request& req) {
    // Key, status and default model are read anew for each request, so a test can change them
    // while the server runs.
    const std::string key = required_key();
    const int status = models_status_.load();
    std::string default_model = default_reply().model;
    if (default_model.empty()) default_model = kOpenAIFakeModel;
    // The key is checked before the scripted status: with models_status_ at 503, a request with a
    // wrong key still gets 401.
    if (!key.empty() && req.header("Authorization") != "Bearer " + key) {
      const FakeModelReply r = invalid_key();
      return net::Response::json_text(r.error_body, r.status);
    }
    if (status != 200) return net::Response::json_text(json_dump(openai_error_body("models", "error", "")), status);
    Json model = Json{{"id", default_model}, {"object", "model"}, {"owned_by", "fake"}};
    return net::Response::json(Json{{"object", "list"}, {"data", Json::array({model})}});
  });
}

void FakeOpenAIServer::set_models_status(int status) { models_status_ = status; }

FakeModelReply FakeOpenAIServer::invalid_key() {
  return FakeModelReply::error(
      401, json_dump(openai_error_body("Incorrect API key provided: sk-***. You can find your API key at "
                                       "https://platform.openai.com/account/api-keys.",
                                       "invalid_request_error", "invalid_api_key")));
}

FakeModelReply FakeOpenAIServer::rate_limited() {
  return FakeModelReply::error(
      429, json_dump(openai_error_body("Rate limit reached for requests. Please try again in 20s.", "requests",
                                       "rate_limit_exceeded")));
}

FakeModelReply FakeOpenAIServer::server_error() {
  return FakeModelReply::error(
      500, json_dump(openai_error_body("The server had an error while processing your request. Sorry about that!",
                                       "server_error", "")));
}

FakeModelReply FakeOpenAIServer::unavailable() {
  return FakeModelReply::error(
      503, json_dump(openai_error_body("The engine is currently overloaded, please try again later.",
                                       "server_error", "")));
}

FakeModelReply FakeOpenAIServer::context_length_exceeded() {
  return FakeModelReply::error(
      400, json_dump(openai_error_body("This model's maximum context length is 8192 tokens. However, your "
                                       "messages resulted in 9120 tokens. Please reduce the length of the messages.",
                                       "invalid_request_error", "context_length_exceeded")));
}

FakeModelReply FakeOpenAIServer::bad_request() {
  return FakeModelReply::error(
      400, json_dump(openai_error_body("'messages' must contain at least one message.", "invalid_request_error",
                                       "")));
}

std::string FakeOpenAIServer::whole_body(const FakeModelReply& reply, const std::string& model) {
  Json message = Json::object();
  message["role"] = "assistant";
  const std::string text = fake_joined_text(reply);
  // Content is null only when there are tool calls and no text. A reply with neither gets an empty
  // string.
  message["content"] = text.empty() && !reply.tool_calls.empty() ? Json(nullptr) : Json(text);
  if (!reply.tool_calls.empty()) {
    Json calls = Json::array();
    for (const FakeToolCall& c : reply.tool_calls) {
      calls.push_back(Json{{"id", c.id},
                           {"type", "function"},
                           {"function", Json{{"name", c.name}, {"arguments", c.arguments}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = openai_finish(reply);
  Json body = Json::object();
  body["id"] = "chatcmpl-fake";
  body["object"] = "chat.completion";
  body["created"] = kOpenAIFakeCreated;
  // The model named by the reply wins over the one the request asked for; stream_events follows
  // the same rule.
  body["model"] = reply.model.empty() ? model : reply.model;
  body["choices"] = Json::array({std::move(choice)});
  body["usage"] = Json{{"prompt_tokens", reply.prompt_tokens},
                       {"completion_tokens", reply.completion_tokens},
                       {"total_tokens", reply.prompt_tokens + reply.completion_tokens}};
  return json_dump(body);
}

// The order of events matters to a client that assembles the answer: the role first, then the text
// pieces, then each tool call, the finish reason, the optional usage and the end marker.
std::vector<std::string> FakeOpenAIServer::stream_events(const FakeModelReply& reply, const std::string& model) {
  // Raw events replace the whole script: they go out without added framing, finish chunk or
  // "[DONE]", so a test can send a broken or cut stream.
  if (!reply.raw_events.empty()) return reply.raw_events;
  const std::string name = reply.model.empty() ? model : reply.model;
  std::vector<std::string> events;
  events.push_back(sse_data(json_dump(openai_chunk_json(name, Json{{"role", "assistant"}, {"content", ""}}, nullptr))));
  for (const std::string& piece : reply.pieces) {
    events.push_back(sse_data(json_dump(openai_chunk_json(name, Json{{"content", piece}}, nullptr))));
  }
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const FakeToolCall& c = reply.tool_calls[i];
    // The first chunk of a call carries its id and name with empty arguments. The following ones
    // carry only the index and a part of the arguments, so the client must join them by index.
    // Arguments of {"a":1} are seven bytes and arrive as {" then a" then :1}.
    Json start = Json{{"index", i}, {"id", c.id}, {"type", "function"},
                      {"function", Json{{"name", c.name}, {"arguments", ""}}}};
    events.push_back(sse_data(json_dump(openai_chunk_json(name, Json{{"tool_calls", Json::array({start})}}, nullptr))));
    for (const std::string& part : fake_fragments(c.arguments)) {
      Json frag = Json{{"index", i}, {"function", Json{{"arguments", part}}}};
      events.push_back(sse_data(json_dump(openai_chunk_json(name, Json{{"tool_calls", Json::array({frag})}}, nullptr))));
    }
  }
  events.push_back(sse_data(json_dump(openai_chunk_json(name, Json::object(), openai_finish(reply)))));
  // Counts of 12 and 5 add a usage chunk with a total of 17; when both are zero the chunk is left
  // out. Its choices array is empty, so a client must not expect a first choice in every chunk.
  if (reply.prompt_tokens + reply.completion_tokens > 0) {
    Json usage_chunk = openai_chunk_json(name, Json::object(), nullptr);
    usage_chunk["choices"] = Json::array();
    usage_chunk["usage"] = Json{{"prompt_tokens", reply.prompt_tokens},
                                {"completion_tokens", reply.completion_tokens},
                                {"total_tokens", reply.prompt_tokens + reply.completion_tokens}};
    events.push_back(sse_data(json_dump(usage_chunk)));
  }
  events.push_back(sse_data("[DONE]"));
  return events;
}

net::Response FakeOpenAIServer::handle_chat(net::Request& req) {
  const std::string key = required_key();
  // Only one side of the conditional runs, so a request with a wrong key leaves the queue as it
  // was and the next valid request gets the answer meant for it.
  FakeModelReply reply = key.empty() || req.header("Authorization") == "Bearer " + key ? next_reply() : invalid_key();
  return answer(req, std::move(reply), bad_request());
}

}  // namespace zuvo::testing
