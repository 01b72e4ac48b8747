/*
 * Checks how an embedding service is chosen and how the embedding functions talk to it, over real
 * HTTP to servers inside the test process. The detection tests fill an EmbeddingOptions, call
 * detect_embedding_func, and then judge the label, the log records, the requests the server
 * received and the returned function. The later tests build the Ollama and OpenAI functions
 * directly and change the server's answers between calls. Tests start their own servers, so an
 * index such as requests().at(0) counts from that test's first request.
 */
#include "memory/vectorstore/embedding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "support/fake_embedding_server.h"
#include "support/fake_server.h"
#include "support/log_capture.h"

namespace zuvo::memory {
namespace {

using zuvo::testing::FakeEmbeddingServer;
using zuvo::testing::LogCapture;

// Sums in double, so rounding stays far below the 1e-5 tolerance the callers use. {3, 4} gives
// sqrt(9 + 16) = 5, and an empty vector gives 0.
double length_of(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// An address where nothing listens: a server that was started and stopped again.
std::string dead_url() {
  // The address must be read while the server still runs. After stop() its port is closed, so a
  // connection to it is refused at once instead of waiting for a timeout.
  zuvo::testing::FakeServer gone;
  std::string url = gone.base_url();
  gone.stop();
  return url;
}

// Which address a row puts into the options: one of the two forms of the same fake service's
// address, or one where nothing listens.
enum class Base { kOllama, kOpenAI, kDead };

// One row of the detection table. A label of "none" also states that no function may come back;
// any other label demands a working one.
struct DetectCase {
  std::string name;
  std::string provider;
  Base base;
  std::string api_key;
  std::string model;
  // The status the fake service gives for its tags route. It has no effect in the kDead rows,
  // whose requests never reach that service.
  int tags_status;
  std::string label;                    // expected
  std::vector<std::string> log_parts;   // one record holds all of them
};

// Carries no state; it gives TEST_P and the table below their parameter type.
class DetectEmbeddingTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectEmbeddingTest, PicksTheServiceAndLogsWhy) {
  const DetectCase& c = GetParam();
  FakeEmbeddingServer service;
  // Has to be set before detection runs, as detection asks for the tags while it decides.
  service.set_tags_status(c.tags_status);
  LogCapture logs;
  EmbeddingOptions options;
  options.provider = c.provider;
  // The conditional evaluates one branch, so dead_url() starts and stops its extra server in the
  // kDead rows alone.
  options.base_url = c.base == Base::kOllama ? service.ollama_url()
                     : c.base == Base::kOpenAI ? service.openai_url()
                                               : dead_url();
  options.api_key = c.api_key;
  options.model = c.model;

  DetectedEmbedding found = detect_embedding_func(Context::background(), options, logs.logger());

  EXPECT_EQ(found.label, c.label);
  // Label and function must agree: a caller may test either one to learn whether vectors are
  // available.
  EXPECT_EQ(static_cast<bool>(found.func), c.label != "none");
  // The views point into c.log_parts, which belongs to the test parameter and outlives this body.
  std::vector<std::string_view> parts(c.log_parts.begin(), c.log_parts.end());
  bool logged = false;
  for (const std::string& line : logs.lines()) {
    // The parts must meet in one record. One detection can log at several levels, so "level=WARN"
    // from one line and the message from another would prove nothing.
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    logged = logged || all;
  }
  EXPECT_TRUE(logged) << "no log record with all of the expected parts";
  EXPECT_FALSE(logs.has("secret-key")) << "the API key must never be logged";
  // Embeds a real text with whatever was chosen. The fake Ollama route answers with three times a
  // unit vector, so a length of 1 in that case also shows that the answer was scaled.
  if (found.func) {
    auto v = found.func(Context::background(), "hello world");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_NEAR(length_of(*v), 1.0, 1e-5);
  }
}

// The name of a row becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores. AutoFindsNothing and AutoOllamaDownIsDebug have the same options and look
// for two different records of the same detection. The auto rows that end in "none" carry no API
// key, while the one that falls back to the OpenAI form has one.
INSTANTIATE_TEST_SUITE_P(
    Providers, DetectEmbeddingTest,
    ::testing::Values(
        DetectCase{"AutoFindsOllama", "auto", Base::kOllama, "", "", 200, "ollama",
                   {"level=INFO", "ollama embedding verified", "model=nomic-embed-text", "api_base="}},
        DetectCase{"EmptyIsAuto", "", Base::kOllama, "", "", 200, "ollama", {"ollama embedding verified"}},
        DetectCase{"AutoFallsBackToOpenAI", "auto", Base::kOpenAI, "secret-key", "", 200, "openai-compat",
                   {"level=INFO", "using OpenAI-compatible embedding", "model=text-embedding-3-small"}},
        DetectCase{"AutoFindsNothing", "auto", Base::kDead, "", "", 200, "none",
                   {"level=INFO", "no embedding provider detected, vector search will be disabled"}},
        DetectCase{"AutoOllamaDownIsDebug", "auto", Base::kDead, "", "", 200, "none",
                   {"level=DEBUG", "ollama not reachable", "url=", "error="}},
        DetectCase{"AutoTagsNot200", "auto", Base::kOllama, "", "", 500, "none",
                   {"level=DEBUG", "ollama returned non-200", "status=500"}},
        DetectCase{"OllamaDown", "ollama", Base::kDead, "", "", 200, "none",
                   {"level=WARN", "ollama specified but not reachable, embedding disabled"}},
        DetectCase{"OllamaModelMissing", "ollama", Base::kOllama, "", "mxbai-embed-large", 200, "none",
                   {"level=WARN", "ollama embedding model not available", "model=mxbai-embed-large", "status=404",
                    "hint=\"run: ollama pull mxbai-embed-large\""}},
        DetectCase{"OpenAIConfigured", "openai", Base::kOpenAI, "secret-key", "text-embedding-3-small", 200,
                   "openai-compat", {"using OpenAI-compatible embedding"}},
        DetectCase{"OpenAIWithoutKey", "openai", Base::kOpenAI, "", "", 200, "none",
                   {"level=WARN", "openai embedding specified but config incomplete, embedding disabled"}},
        DetectCase{"None", "none", Base::kOllama, "", "", 200, "none", {"level=INFO", "embedding explicitly disabled"}},
        DetectCase{"Disabled", "disabled", Base::kOllama, "", "", 200, "none", {"embedding explicitly disabled"}},
        DetectCase{"CapitalisedOllamaIsUnknown", "Ollama", Base::kOllama, "", "", 200, "none",
                   {"level=WARN", "unknown embedding provider", "provider=Ollama"}}),
    [](const ::testing::TestParamInfo<DetectCase>& info) { return info.param.name; });

TEST(DetectEmbedding, OllamaProbeSendsTagsThenATestEmbedding) {
  FakeEmbeddingServer service;
  LogCapture logs;
  EmbeddingOptions options;
  // The model is left empty, so the body checked below also pins the default model name.
  options.provider = "ollama";
  options.base_url = service.ollama_url();
  ASSERT_TRUE(detect_embedding_func(Context::background(), options, logs.logger()).func);
  auto requests = service.server().requests();
  // An assertion that ends the test here, because the indexes below would be out of range with
  // fewer requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/tags");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/embed");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  // Compares the whole body as text, so a changed field order fails here as well as a changed
  // value.
  EXPECT_EQ(requests[1].body, R"({"model":"nomic-embed-text","input":"test"})");
}

// A server that answers 200 to everything (a chat-model server, a web page) is no embedding
// service: detection reads the test answer and enables vectors only when a vector came back.
TEST(DetectEmbedding, A200WithoutAVectorIsNoEmbeddingService) {
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
  };
  // Each body misses a usable vector in its own way. "empty vector" has the right nesting but no
  // numbers, and "flat vector" has numbers one level too high, where a list of vectors is
  // expected.
  const Case cases[] = {
      {"generic ok", R"({"ok":true})", "application/json"},
      {"chat answer", R"({"id":"c1","object":"chat.completion","choices":[{"message":{"content":"hi"}}]})",
       "application/json"},
      {"no vectors", R"({"model":"nomic-embed-text","embeddings":[]})", "application/json"},
      {"empty vector", R"({"model":"nomic-embed-text","embeddings":[[]]})", "application/json"},
      {"texts, not numbers", R"({"model":"nomic-embed-text","embeddings":[["a","b"]]})", "application/json"},
      {"flat vector", R"({"model":"nomic-embed-text","embeddings":[0.1,0.2]})", "application/json"},
      {"html page", "<html><body>It works!</body></html>", "text/html"},
      {"empty body", "", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zuvo::testing::FakeServer server;
    // A proper tags answer takes detection past its first request, so the verdict rests on the
    // answer to the test embedding.
    server.on_json("GET", "/api/tags", R"({"models":[]})");
    // Capturing c by reference works because the server is declared inside the loop body and is
    // gone before c moves to the next case.
    server.on("POST", "/api/embed", [&c](net::Request&) {
      net::Response r;
      r.headers.set("Content-Type", c.content_type);
      r.body = c.body;
      return r;
    });
    LogCapture logs;
    EmbeddingOptions options;
    // With "auto" and no API key there is no OpenAI form to fall back to, so the failed test
    // embedding has to end in "none".
    options.provider = "auto";
    options.base_url = server.base_url();
    DetectedEmbedding found = detect_embedding_func(Context::background(), options, logs.logger());
    EXPECT_EQ(found.label, "none");
    EXPECT_FALSE(found.func);
    EXPECT_TRUE(logs.has("ollama embedding test gave no vector"));
  }
}

TEST(DetectEmbedding, ModelNameIsSentAsJsonTextNotSpliced) {
  FakeEmbeddingServer service;
  // Pasted between quotes, this name would give {"model":"m","input":"x","input":"test"}. That is
  // still readable JSON, so it takes the comparison of the parsed model below to tell the two
  // apart.
  const std::string odd_model = R"(m","input":"x)";
  // The service must know the odd name, or the test embedding would be answered with 404 and
  // detection would fail for another reason.
  service.set_models({odd_model});
  EmbeddingOptions options;
  options.provider = "ollama";
  options.base_url = service.ollama_url();
  options.model = odd_model;
  ASSERT_TRUE(detect_embedding_func(Context::background(), options, discard_logger()).func);
  // Request 0 is the GET for the tags; request 1 carries the model name.
  auto body = json_parse(service.server().requests().at(1).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], odd_model);
  EXPECT_EQ((*body)["input"], "test");
}

// A listener that records request lines exactly as sent and answers every request with 200 and
// a body that fits any of the Ollama routes. (The fake servers clean doubled slashes with a
// redirect, as Go's servers do, so they cannot show what the client sent.)
class RawRecorder {
 public:
  // The port in addr stays 0, which lets the system pick a free one. getsockname then writes the
  // chosen port back into addr, and it is kept in host byte order for url().
  RawRecorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket already listens and port_ is set. A client that connects
    // before the thread reaches accept waits in the listen queue.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The thread is joined before the socket is closed, because serve() polls and accepts on fd_.
  // Closed earlier, the number could be given to another file while the thread still uses it.
  ~RawRecorder() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  // Ends without a slash, so the tests decide themselves what follows the port.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, as the serving thread may append while the caller reads.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Handles one connection at a time and one request per connection: read the head, note its first
  // line, read the body, answer, close.
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit bounds how long an idle thread takes to notice a stop request. A timeout
      // (0) and an error (-1) both lead back to the loop's condition.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      std::size_t head_end = std::string::npos;
      // A request may arrive in pieces, so bytes are gathered until the blank line that ends the
      // head. If the client closes first, head_end stays npos and no line is recorded.
      while (head_end == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        head_end = in.find("\r\n\r\n");
      }
      if (head_end != std::string::npos) {
        {
          // The line is stored before the answer is sent, so a client whose call has returned
          // finds it in lines(). The inner block releases the lock before the next blocking read.
          std::lock_guard lock(mu_);
          lines_.push_back(in.substr(0, in.find("\r\n")));
        }
        // Read the body too: closing with unread bytes would reset the connection.
        std::size_t length = 0;
        // Header names are case-insensitive, hence the search in a lowered copy; the position
        // found there is then used in the original text. The name with its colon is 15 characters
        // long, and stoul skips the space after it. Without the header, as in a GET, the length
        // stays 0.
        if (auto at = to_lower(in.substr(0, head_end)).find("content-length:"); at != std::string::npos) {
          length = std::stoul(in.substr(at + 15));
        }
        // The 4 is the blank line "\r\n\r\n" itself. With head_end at 100 and a length of 20,
        // reading goes on until 124 bytes are there.
        while (in.size() < head_end + 4 + length) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
      }
      // One answer serves three routes: "embeddings" for /api/embed, "embedding" for
      // /api/embeddings and "data" for /v1/embeddings. The vector [1,0] has unit length, so
      // scaling would not change it.
      const std::string body =
          R"({"models":[],"embeddings":[[1,0]],"embedding":[1,0],"data":[{"embedding":[1,0]}]})";
      // "Connection: close" tells the client not to reuse a connection that is closed right after
      // this answer.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Guards lines_, which the serving thread fills and the test thread reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

// A base address written with a trailing "/" makes no "//" in any path.
TEST(DetectEmbedding, TrailingSlashMakesNoDoubleSlashInAnyPath) {
  RawRecorder service;
  LogCapture logs;
  EmbeddingOptions options;
  options.provider = "auto";
  options.base_url = service.url() + "/";
  DetectedEmbedding found = detect_embedding_func(Context::background(), options, logs.logger());
  ASSERT_EQ(found.label, "ollama");
  ASSERT_TRUE(found.func(Context::background(), "hi"));
  // The first two lines come from detection and the third from the call of the returned function,
  // so each place that joins a path to the base is covered. A doubled slash in any of them would
  // show, as the line is compared as it was sent.
  EXPECT_EQ(service.lines(), (std::vector<std::string>{"GET /api/tags HTTP/1.1", "POST /api/embed HTTP/1.1",
                                                       "POST /api/embeddings HTTP/1.1"}));
  EXPECT_TRUE(logs.has({"ollama embedding verified", "api_base=" + service.url() + "/api"}));
}

TEST(DetectEmbedding, TheOpenAIFormJoinsATrailingSlashWithoutDoubling) {
  RawRecorder service;
  EmbeddingOptions options;
  options.provider = "openai";
  // Here the slash follows the version part, so a plain join would ask for /v1//embeddings.
  options.base_url = service.url() + "/v1/";
  options.api_key = "k";
  DetectedEmbedding found = detect_embedding_func(Context::background(), options, discard_logger());
  ASSERT_EQ(found.label, "openai-compat");
  ASSERT_TRUE(found.func(Context::background(), "hi"));
  EXPECT_EQ(service.lines(), std::vector<std::string>{"POST /v1/embeddings HTTP/1.1"});
}

TEST(DetectEmbedding, OpenAITrySendsNothingAndTheFunctionKeepsTheBaseAsGiven) {
  FakeEmbeddingServer service;
  EmbeddingOptions options;
  options.provider = "openai";
  options.base_url = service.openai_url();
  options.api_key = "k-1";
  DetectedEmbedding found = detect_embedding_func(Context::background(), options, discard_logger());
  ASSERT_EQ(found.label, "openai-compat");
  // Counted before the function is first called, since that call sends a request of its own.
  // Without a probe, a wrong address or key shows itself at the first embedding, not at detection.
  EXPECT_EQ(service.server().request_count(), 0u);
  ASSERT_TRUE(found.func(Context::background(), "hi"));
  EXPECT_EQ(service.server().requests().at(0).target, "/v1/embeddings");
}

// ---- the embedding functions -------------------------------------------------------------------

TEST(OllamaEmbedding, SendsModelAndPromptAndScalesNonUnitVectors) {
  FakeEmbeddingServer service;  // answers 3x a unit vector
  // Unlike the options of the detection, which take the server's address, this function expects
  // the base to include /api already.
  auto embed = ollama_embedding_func("nomic-embed-text", service.ollama_url() + "/api");
  // Two texts, because the decision to scale is taken on the first vector and has to hold for the
  // second as well.
  for (const char* text : {"the first text", "a second one"}) {
    auto v = embed(Context::background(), text);
    ASSERT_TRUE(v) << v.error().text();
    // The expected values are the unit vector before the server tripled it. Comparing element by
    // element shows that scaling restored the numbers and kept their order.
    const auto expected = zuvo::testing::bag_of_words_embedding(text, 64);
    ASSERT_EQ(v->size(), expected.size());
    for (std::size_t i = 0; i < v->size(); ++i) EXPECT_NEAR((*v)[i], expected[i], 1e-6);
  }
  auto req = service.server().requests().at(0);
  EXPECT_EQ(req.target, "/api/embeddings");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"model":"nomic-embed-text","prompt":"the first text"})");
}

TEST(OllamaEmbedding, TheFirstVectorDecidesOnceWhetherToScale) {
  FakeEmbeddingServer service;
  service.set_ollama_scale(1);  // the first answer is of unit length: never scale
  auto embed = ollama_embedding_func("nomic-embed-text", service.ollama_url() + "/api");
  auto copy = embed;  // copies share the decision
  ASSERT_TRUE(embed(Context::background(), "one"));
  // From here the server sends vectors of length 2. If the copy decided for itself, this would be
  // its first vector and would be scaled to 1; with the shared decision it arrives with length 2.
  service.set_ollama_scale(2);
  auto v = copy(Context::background(), "two");
  ASSERT_TRUE(v);
  EXPECT_NEAR(length_of(*v), 2.0, 1e-5);
}

TEST(OllamaEmbedding, FailuresAreErrors) {
  FakeEmbeddingServer service;
  auto embed = ollama_embedding_func("nomic-embed-text", service.ollama_url() + "/api");

  service.set_embed_status(500);
  auto failed = embed(Context::background(), "x");
  ASSERT_FALSE(failed);
  // The error is the bare status line, without the answer's body.
  EXPECT_EQ(failed.error().text(), "500 Internal Server Error");

  service.set_embed_status(200);
  // The field is missing, empty or of the wrong type, the body is no JSON, or one element among
  // numbers is a string. The last one must fail as a whole instead of giving a shorter vector.
  for (const char* body : {R"({})", R"({"embedding":[]})", R"({"embedding":"no"})", R"(not json)",
                           R"({"embedding":[1,"x"]})"}) {
    service.server().on_json("POST", "/api/embeddings", body);
    auto r = embed(Context::background(), "x");
    EXPECT_FALSE(r) << body;
  }
  // The exact text is checked for the missing field alone; the loop above asks no more than that
  // an error comes back.
  service.server().on_json("POST", "/api/embeddings", "{}");
  EXPECT_EQ(embed(Context::background(), "x").error().text(), "embedding response holds no vector");
}

TEST(OllamaEmbedding, EveryRequestHasATimeLimit) {
  FakeEmbeddingServer service;
  // The delayed answer is a valid vector, so the call can fail through its 200 ms limit but not
  // through the content.
  service.server().on_slow("POST", "/api/embeddings", std::chrono::seconds(30),
                           zuvo::testing::reply_json(R"({"embedding":[1]})"));
  auto embed = ollama_embedding_func("nomic-embed-text", service.ollama_url() + "/api",
                                     std::chrono::milliseconds(200));
  auto r = embed(Context::background(), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::kTimeout)) << r.error().text();
}

TEST(OpenAIEmbedding, SendsKeyInputAndModelAndNeverScales) {
  FakeEmbeddingServer service;
  // The service answers a wrong key with 401, so success already shows that the key was sent.
  service.require_key("k-1");
  auto embed = openai_embedding_func(service.openai_url(), "k-1", "text-embedding-3-small");
  auto v = embed(Context::background(), "hello");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_NEAR(length_of(*v), 1.0, 1e-5);
  auto req = service.server().requests().at(0);
  EXPECT_EQ(req.target, "/v1/embeddings");
  EXPECT_EQ(req.header("Authorization"), "Bearer k-1");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"input":"hello","model":"text-embedding-3-small"})");

  // This vector has length 5. It must come back as 3 and 4, not as 0.6 and 0.8; both numbers are
  // exact in a float, so plain equality will do.
  service.server().on_json("POST", "/v1/embeddings", R"({"data":[{"embedding":[3,4]}]})");
  auto raw = embed(Context::background(), "hello");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (std::vector<float>{3, 4}));
}

TEST(Embedding, ALongTextIsEmbeddedByItsStart) {
  FakeEmbeddingServer service;
  service.require_key("k-1");
  std::string start;
  // Each character is one rune but three bytes in UTF-8, so a limit counted in bytes would keep
  // about a third of them and fail the comparison below.
  for (std::size_t i = 0; i < kMaxEmbeddingInputRunes; ++i) start += "好";
  const std::string text = start + std::string(600 * 1024, 'x');
  struct Case {
    const char* name;
    EmbeddingFunc embed;
    const char* field;
  };
  const Case cases[] = {
      {"ollama", ollama_embedding_func("nomic-embed-text", service.ollama_url() + "/api"), "prompt"},
      {"openai", openai_embedding_func(service.openai_url(), "k-1", "text-embedding-3-small"), "input"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's request, so that at(0) is the one this case sends.
    service.server().clear_requests();
    ASSERT_TRUE(c.embed(Context::background(), text)) << c.name;
    auto body = json_parse(service.server().requests().at(0).body);
    ASSERT_TRUE(body) << c.name;
    // The sent text must be exactly the permitted runes: none missing, and nothing of the long
    // tail of x.
    EXPECT_EQ((*body)[c.field], start) << c.name;
  }
}

// The embedding service is a model service too: a held secret reaches it only by its name, also in
// a text whose start alone is embedded (named before the cut).
TEST(Embedding, HeldSecretsReachTheServiceOnlyByTheirNames) {
  FakeEmbeddingServer service;
  service.require_key("k-1");
  const std::string key = "sk-embed-Zq71Lx09Pw";
  const SecretsSource secrets = [key] { return KnownSecrets{.values = {{"llm.api_key", key}}, .credentials = {}}; };
  // Leaves room for five runes before the limit, so the cut falls inside the key. If the cut came
  // before the naming, "sk-em" would remain, which no longer matches the whole secret and would be
  // sent as it is.
  const std::string text = std::string(kMaxEmbeddingInputRunes - 5, 'x') + key + " and more";
  auto embed = with_secrets_named(openai_embedding_func(service.openai_url(), "k-1", "text-embedding-3-small"), secrets);
  ASSERT_TRUE(embed(Context::background(), text));
  auto body = json_parse(service.server().requests().at(0).body);
  ASSERT_TRUE(body);
  const std::string sent = (*body)["input"];
  EXPECT_EQ(sent, std::string(kMaxEmbeddingInputRunes - 5, 'x') + "[secr");
  // Looks for each beginning of the key from three characters up. Shorter ones prove nothing: the
  // "s" also occurs in "[secr".
  for (std::size_t n = 3; n <= key.size(); ++n) EXPECT_EQ(sent.find(key.substr(0, n)), std::string::npos) << n;
  // Wrapping an empty function gives an empty one, so a caller can still test whether there is an
  // embedding at all.
  EXPECT_FALSE(with_secrets_named(nullptr, secrets));
}

TEST(OpenAIEmbedding, FailuresAreErrors) {
  FakeEmbeddingServer service;
  service.require_key("right");
  auto embed = openai_embedding_func(service.openai_url(), "wrong", "m");
  auto r = embed(Context::background(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "401 Unauthorized");
  // The error text may end up in logs, so it must not repeat the key that was tried.
  EXPECT_EQ(r.error().text().find("wrong"), std::string::npos);

  auto ok_key = openai_embedding_func(service.openai_url(), "right", "m");
  // The list is missing, empty, holds an entry without a vector, or holds an empty vector. All
  // four must give the same error text.
  for (const char* body : {R"({})", R"({"data":[]})", R"({"data":[{}]})", R"({"data":[{"embedding":[]}]})"}) {
    service.server().on_json("POST", "/v1/embeddings", body);
    auto failed = ok_key(Context::background(), "x");
    ASSERT_FALSE(failed) << body;
    EXPECT_EQ(failed.error().text(), "embedding response holds no vector") << body;
  }
}

TEST(VectorLength, UnitWithinOneMillionthAndZeroStaysZero) {
  EXPECT_TRUE(is_unit_length({1, 0}));
  EXPECT_TRUE(is_unit_length({0.6F, 0.8F}));
  EXPECT_FALSE(is_unit_length({0.6F, 0.9F}));
  std::vector<float> v{3, 4};
  normalize(v);
  EXPECT_NEAR(v[0], 0.6, 1e-7);
  EXPECT_NEAR(v[1], 0.8, 1e-7);
  // Dividing by a length of 0 would give NaN, which is unequal even to itself, so the comparison
  // below would fail.
  std::vector<float> zero{0, 0};
  normalize(zero);
  EXPECT_EQ(zero, (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace zuvo::memory
