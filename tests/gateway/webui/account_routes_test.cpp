// The wizard and member endpoints over real sockets: with the maker's services not configured (the
// default) they answer so plainly; with fakes on 127.0.0.1 the flows run as written.
#include <gtest/gtest.h>

#include "llm/model_findings.h"

#include "config/config.h"
#include "endpoints_fixture.h"
#include "relay_stand_in.h"
#include "support/fake_server.h"
#include "support/model_stand_ins.h"
#include "support/stand_in_question.h"

namespace zuvo::gateway::webui::testing {
namespace {

using zuvo::testing::FakeServer;

// Expected in both answer shapes, the wizard's "ok" and the member routes' "success". It is copied
// into a std::string before use, since the table builds its answers with operator+.
constexpr std::string_view kNotConfigured = "服务未配置：请先设置 onboarding.api_base";

// Fixture for tests that choose their own setup. start_with_services() gives the defaults;
// otherwise build_services() comes first, then settings, config and fake routes are changed, and
// start() runs the server. The fakes are members, so they outlive the requests of a test.
class AccountRoutesTest : public EndpointFixture {
 protected:
  // Gives "" for a missing setting and for one that is not text, so a comparison with a non-empty
  // value fails in both cases.
  std::string text(std::string_view key) {
    auto v = settings_.get(key);
    return v && v->text_if() ? *v->text_if() : std::string();
  }
  // The slash at the end is deliberate: later checks expect base_url() without it and base_url() +
  // "/v1" with a single slash, so the code under test has to trim it. A failed ASSERT here leaves
  // this helper, not the calling test.
  void use_relay() { ASSERT_TRUE(settings_.set("onboarding.api_base", relay_.base_url() + "/")); }
  // Plays the service behind onboarding.api_base. Since registration and login derive the model
  // address from it, it also gets the requests under /v1.
  FakeServer relay_;
  // Plays the update service; it is reached once a test puts its address into update.soft_url.
  FakeServer soft_;
};

TEST_F(AccountRoutesTest, NotConfiguredServicesAnswerPlainly) {
  start_with_services();
  Json wizard = call_json("GET", "/api/onboarding");
  EXPECT_EQ(wizard["is_first_run"], false);
  EXPECT_EQ(wizard["onboarding_done"], true);
  EXPECT_EQ(wizard["api_base_url"], "");
  EXPECT_EQ(wizard["soft_url"], "");
  EXPECT_FALSE(wizard.contains("force_kill"));
  // An ASSERT, because the next line indexes the sixth step and must not run on a shorter list.
  ASSERT_EQ(wizard["config"]["onboarding"]["steps"].size(), 6u);
  EXPECT_EQ(wizard["config"]["onboarding"]["steps"][5]["shortcuts"][2]["page"], "projects");

  // `answer` is the whole body without its final newline, which the loop adds. An exact comparison
  // also pins the order of the JSON fields.
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string answer;
  };
  const std::string nc(kNotConfigured);
  const Case cases[] = {
      {"POST", "/api/onboarding", R"({"action":"send_code","email":"a@b.c"})", R"({"ok":false,"message":")" + nc + "\"}"},
      {"POST", "/api/onboarding", R"({"action":"send_code","email":"nobody"})", R"({"ok":false,"message":"请输入有效邮箱"})"},
      {"POST", "/api/onboarding", R"({"action":"register","email":"a@b.c","password":"p"})",
       R"({"ok":false,"message":")" + nc + "\"}"},
      {"POST", "/api/onboarding", R"({"action":"register","email":"a@b.c"})", R"({"ok":false,"message":"请填写所有字段"})"},
      {"POST", "/api/onboarding", R"({"action":"save_api_key","api_key":"k"})", R"({"ok":false,"message":")" + nc + "\"}"},
      {"POST", "/api/onboarding", R"({"action":"save_api_key"})", R"({"ok":false,"message":"API Key 不能为空"})"},
      {"POST", "/api/onboarding", R"({"action":"test_connection"})", R"({"ok":false,"message":"未配置 API Key"})"},
      {"POST", "/api/onboarding", R"({"action":"dance"})", R"({"ok":false,"message":"unknown action"})"},
      {"POST", "/api/onboarding", "{", R"({"ok":false,"message":"invalid request"})"},
      {"POST", "/api/member/login", R"({"email":"a@b.c","password":"p"})", R"({"success":false,"message":")" + nc + "\"}"},
      {"POST", "/api/member/send-code", R"({"email":"a@b.c"})", R"({"success":false,"message":")" + nc + "\"}"},
      {"GET", "/api/member/plans", "", R"({"success":false,"message":")" + nc + "\"}"},
      {"GET", "/api/member/quota", "", R"({"success":false,"message":"未登录"})"},
      {"POST", "/api/member/checkin", "{}", R"({"success":false,"message":"未登录"})"},
      {"GET", "/api/member/status", "",
       R"({"logged_in":false,"email":"","tier":"","username":"","display_name":"","user_id":0})"},
      {"POST", "/api/member/logout", "{}", R"({"success":true,"message":"已退出"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = call(c.method, c.target, c.body);
    // These failures are told in the JSON body; the HTTP status stays 200 even for a body that
    // does not parse.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer + "\n");
  }
  EXPECT_EQ(call("PUT", "/api/onboarding", "{}").status, 405);
  EXPECT_EQ(call("GET", "/api/member/login").status, 405);
  // An image on another site sends a GET: it must neither sign out nor check in.
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // GET and HEAD go out without a body, the other methods with an empty object, so the refusal
    // rests on the method and not on an unusual request.
    EXPECT_EQ(call(method, "/api/member/logout", std::string(method) == "GET" || std::string(method) == "HEAD" ? "" : "{}")
                  .status,
              405);
  }
  // GET is missing from this list because /api/member/checkin has a GET route of its own that asks
  // for the check-in state.
  for (const char* method : {"PUT", "DELETE", "PATCH"}) EXPECT_EQ(call(method, "/api/member/checkin", "{}").status, 405);
  // The wizard's "complete" works without any service.
  EXPECT_EQ(call("POST", "/api/onboarding", R"({"action":"complete"})").body, "{\"ok\":true}\n");
}

TEST_F(AccountRoutesTest, WizardWithTheUpdateServiceAndTheRelay) {
  build_services();
  // The config is held through a shared pointer, so the test changes a copy and swaps it in before
  // start() instead of editing an object others may hold.
  auto cfg = std::make_shared<config::AppConfig>(*system_->config_);
  cfg->update.soft_url = soft_.base_url();
  // Without a key in the config, the kSentinel used further down has to come from the
  // registration.
  cfg->llm.api_key = "";
  system_->config_ = cfg;
  // Turns the wizard into a first run: is_first_run is the opposite of this flag, as the test of
  // the defaults shows with true and false.
  ASSERT_TRUE(settings_.set("onboarding_done", false));
  use_relay();
  // The wizard passes on what is inside "data": the check below expects the onboarding object
  // without the success wrapper.
  soft_.on_json("GET", "/api/v1/onboarding", R"({"success":true,"data":{"onboarding":{"enabled":false}}})");
  // Names neither an action nor an update address, so the wizard's two matching fields are
  // expected to be null.
  soft_.on_json("GET", "/api/v1/force-check", R"({"force_kill":true})");
  relay_.on_json("POST", "/api/user/verification", R"({"success":true})");
  answer_registration(relay_, kSentinel);
  // Lists models just for the key the registration handed out, so getting m1 and m2 back proves
  // that the stored key was sent.
  relay_.on("GET", "/v1/models", [](net::Request& req) {
    if (req.header("Authorization") != "Bearer " + std::string(kSentinel)) return net::Response::error(401, "bad key");
    return net::Response::json_text(R"({"data":[{"id":"m1"},{"id":"m2"}]})");
  });
  // The answer is one letter cut off by the length limit. That is enough for the connection test,
  // which asks whether the model answers and not how well.
  relay_.on("POST", "/v1/chat/completions", [](net::Request& req) {
    if (req.header("Authorization") != "Bearer " + std::string(kSentinel)) return net::Response::error(401, "bad key");
    return net::Response::json_text(R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"h"},)"
                                    R"("finish_reason":"length"}]})");
  });
  start();

  Json wizard = call_json("GET", "/api/onboarding");
  EXPECT_EQ(wizard["is_first_run"], true);
  // The page reads the maker's addresses from this answer, and its policy lets it reach and frame
  // the update service (release notes, blog).
  EXPECT_EQ(wizard["api_base_url"], relay_.base_url());
  EXPECT_EQ(wizard["soft_url"], soft_.base_url());
  const std::string policy = call("GET", "/").headers.value("Content-Security-Policy");
  // The closing semicolon is part of the searched text: it shows that the update service is the
  // last source of connect-src, with nothing else behind 'self' and it.
  EXPECT_NE(policy.find("connect-src 'self' " + soft_.base_url() + ";"), std::string::npos) << policy;
  EXPECT_NE(policy.find("; frame-src " + soft_.base_url()), std::string::npos) << policy;
  EXPECT_EQ(wizard["config"], Json::parse(R"({"onboarding":{"enabled":false}})"));
  EXPECT_EQ(wizard["force_kill"], true);
  EXPECT_EQ(wizard["force_kill_action"], nullptr);
  EXPECT_EQ(wizard["force_kill_update_url"], nullptr);
  // back() is the latest request, so this also shows that the force check followed the fetch of
  // the onboarding content. The version travels in the query.
  EXPECT_EQ(soft_.requests().back().target, "/api/v1/force-check?version=1.2.3");

  EXPECT_EQ(call("POST", "/api/onboarding", R"({"action":"send_code","email":"me@x.org"})").body,
            "{\"ok\":true,\"message\":\"验证码已发送\"}\n");
  Json reg = call_json("POST", "/api/onboarding",
                       R"({"action":"register","email":"me@x.org","code":"1234","password":"pw"})");
  // The answer masks the key while the settings hold it in full, which the next check reads
  // directly.
  EXPECT_EQ(reg, Json::parse(R"({"ok":true,"api_key":"***REDACTED***","message":"注册成功！已获得免费 Token"})"));
  EXPECT_EQ(text("llm.api_key"), kSentinel);
  EXPECT_EQ(text("llm.base_url"), relay_.base_url() + "/v1");
  auto registered = relay_.requests();
  // Starts false, so the check after the loop also fails when no token request was made at all.
  bool saw_user_header = false;
  for (const auto& r : registered) {
    if (r.path == "/api/user/register") {
      Json body = *json_parse(r.body);
      const std::string name = body["username"];
      EXPECT_TRUE(name.starts_with("me_") && name.size() == 7) << name;
    }
    if (r.path == "/api/user/token") {
      // The token request has to carry both the user's id and the session cookie. The result is
      // assigned, not collected, so with several token requests the last one decides.
      saw_user_header = r.header("New-Api-User") == "42" && r.header("Cookie") == "session=abc123";
    }
  }
  EXPECT_TRUE(saw_user_header);
  EXPECT_EQ(call("POST", "/api/onboarding", R"({"action":"test_connection"})").body,
            "{\"ok\":true,\"models\":[\"m1\",\"m2\"]}\n");
  // Saving does not try the key: "wrong" is accepted here, and the connection test after it is
  // what meets the relay's 401.
  EXPECT_EQ(call("POST", "/api/onboarding", R"({"action":"save_api_key","api_key":"wrong"})").body, "{\"ok\":true}\n");
  Json refused = call_json("POST", "/api/onboarding", R"({"action":"test_connection"})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with(
      "连接失败: connection test: the service refused the key: stream api error (status 401): bad key"))
      << refused["message"];
  expect_logs_clean();
}

// The wizard's test says the model works only when the address the questions go to answered one,
// through the client the next start builds (either wire, asking the configured model); otherwise
// it names what the service said. The models list it offers next is read only after an answer.
TEST_F(AccountRoutesTest, TheWizardsTestPassesOnlyWhenAQuestionWasAnswered) {
  build_services();
  // A server of its own, with onboarding.api_base left unset: the connection test follows the
  // llm.* settings and needs no relay.
  FakeServer service;
  service.on_json("GET", "/v1/models", R"({"object":"list","data":[{"id":"m1"},{"id":"m2"}]})");
  ASSERT_TRUE(settings_.set("llm.api_key", "sk-wizard-key-1"));
  ASSERT_TRUE(settings_.set("llm.base_url", service.base_url() + "/v1"));
  ASSERT_TRUE(settings_.set("llm.model", "m1"));
  start();
  // One minimal answer for each wire, both cut off at the token limit ("length" here, "max_tokens"
  // below), which must still count as an answer.
  const std::string openai_answer =
      R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"h"},"finish_reason":"length"}]})";
  const std::string anthropic_answer = R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text",)"
                                       R"("text":"h"}],"model":"m1","stop_reason":"max_tokens"})";
  // Each row is what the service sends back to the question. Three rows have status 200 and must
  // fail all the same, because a web page or unrelated JSON is not an answer; the status alone
  // does not decide.
  const struct {
    const char* name;
    const char* provider;
    int status;
    const char* content_type;
    std::string body;
    const char* message;  // "" = passes; else the start of the message after "连接失败: connection test: "
  } cases[] = {
      {"an answer", "openai_compat", 200, "application/json", openai_answer, ""},
      {"an answer on the Anthropic wire", "anthropic", 200, "application/json", anthropic_answer, ""},
      {"401", "openai_compat", 401, "application/json", R"({"error":{"message":"Incorrect API key provided"}})",
       "the service refused the key: "},
      {"402", "openai_compat", 402, "application/json", R"({"error":{"message":"Payment Required"}})",
       "the account needs payment or credit: "},
      {"429 quota", "openai_compat", 429, "application/json",
       R"({"error":{"message":"You exceeded your current quota","code":"insufficient_quota"}})",
       "rate limit or quota reached: "},
      {"a web page", "openai_compat", 200, "text/html", "<html><body>Welcome to nginx!</body></html>",
       "no answer came: temporary failure, the service answered with a web page"},
      {"JSON that is no answer", "openai_compat", 200, "application/json", R"({"status":"ok"})",
       "no answer came: temporary failure, the service's answer could not be read"},
      {"JSON that is no answer on the Anthropic wire", "anthropic", 200, "application/json", R"({"status":"ok"})",
       "no answer came: temporary failure, the service's answer could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed while the server runs, so the test has to read the provider from the settings at
    // each request. The provider also decides the path the question goes to.
    ASSERT_TRUE(settings_.set("llm.provider", c.provider));
    const std::string path = std::string(c.provider) == "anthropic" ? "/v1/messages" : "/v1/chat/completions";
    service.on("POST", path, zuvo::testing::reply_body(c.content_type, c.body, c.status));
    // Drops the requests of the previous row; otherwise front() and the count below would look at
    // an older question.
    service.clear_requests();
    Json got = call_json("POST", "/api/onboarding", R"({"action":"test_connection"})");
    const auto asked = service.requests();
    ASSERT_FALSE(asked.empty());
    // The question has to come first. A models list fetched before it would show up here as a GET.
    EXPECT_EQ(asked.front().method + " " + asked.front().path, "POST " + path);
    EXPECT_EQ((*json_parse(asked.front().body))["model"], "m1");
    if (*c.message == '\0') {
      EXPECT_EQ(got, Json::parse(R"({"ok":true,"models":["m1","m2"]})"));
    } else {
      EXPECT_EQ(got["ok"], false);
      EXPECT_TRUE(got["message"].get<std::string>().starts_with(std::string("连接失败: connection test: ") + c.message))
          << got["message"];
      // One request also means that the question was not tried again, even where the failure is
      // called temporary.
      EXPECT_EQ(asked.size(), 1u) << "the models list was read after a failed question";
    }
  }
}

// The wizard's test says the model works exactly when a console question to the same service
// gets an answer: against every stand-in service, on both wires (`llm.provider` in any letter
// case), streamed, within the question's limits (a held first answer is waited for).
TEST_F(AccountRoutesTest, TheWizardsTestGivesTheVerdictAConsoleQuestionGets) {
  build_services();
  ASSERT_TRUE(settings_.set("llm.api_key", "sk-wizard-key-1"));
  ASSERT_TRUE(settings_.set("llm.model", "m1"));
  start();
  for (const auto wire : {zuvo::testing::StandInWire::kOpenAI, zuvo::testing::StandInWire::kAnthropic}) {
    const std::string provider(zuvo::testing::stand_in_provider(wire));
    ASSERT_TRUE(settings_.set("llm.provider", provider));
    for (const auto& row : zuvo::testing::stand_in_kinds()) {
      SCOPED_TRACE(provider + ", " + std::string(row.name));
      // The verdict of a real question, found by kind and provider and without the `service` made
      // below, whose request count therefore stays that of the wizard's test.
      const bool question = zuvo::testing::stand_in_question_answered(row.kind, provider);
      // Made anew for each row, so its list of requests starts empty and the count of one below
      // holds.
      zuvo::testing::ModelStandIn service(row.kind);
      ASSERT_TRUE(settings_.set("llm.base_url", service.base_url()));
      const Json got = zuvo::testing::through_stand_in(
          service, row.kind, [&] { return call_json("POST", "/api/onboarding", R"({"action":"test_connection"})"); });
      EXPECT_EQ(got["ok"], question) << got;
      // Compares the question's verdict with what the kind is declared to do. Without it the two
      // paths could agree on the same wrong result.
      EXPECT_EQ(question, zuvo::testing::stand_in_answers_questions(row.kind));
      const auto asked = service.server().requests_to(wire == zuvo::testing::StandInWire::kOpenAI
                                                          ? "/v1/chat/completions"
                                                          : "/v1/messages");
      // Exactly one question on the path of this wire: the test neither repeats it nor tries the
      // other wire's path.
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ((*json_parse(asked[0].body))["stream"], true);
    }
  }
}

// While the model router holds providers, questions go to them: the wizard's test of its own
// settings says so, and what it finds is not recorded as what the questions meet.
TEST_F(AccountRoutesTest, TheWizardsTestSaysSoWhenTheRoutersProvidersAnswerTheQuestions) {
  build_services();
  // Shared with the services before start(), so that the test can read what the routes record.
  auto findings = std::make_shared<llm::ModelFindings>();
  services_.model_findings = findings;
  zuvo::testing::ModelStandIn service(zuvo::testing::StandInKind::kAnswers);
  ASSERT_TRUE(settings_.set("llm.api_key", "sk-wizard-key-1"));
  ASSERT_TRUE(settings_.set("llm.model", "m1"));
  ASSERT_TRUE(settings_.set("llm.base_url", service.base_url()));
  start();
  Json got = call_json("POST", "/api/onboarding", R"({"action":"test_connection"})");
  EXPECT_EQ(got["ok"], true) << got;
  EXPECT_FALSE(got.contains("message")) << got;
  // With no provider in the router, the result is recorded. This "ok" is also the value that the
  // failing test at the end must leave in place.
  EXPECT_EQ(findings->report(), "ok");

  const std::string unused = "（注意：模型路由中已有模型提供方，提问由它们回答，这里的模型设置不会被使用）";
  // Its address differs from the one in the settings. The test below still passes, which shows
  // that it tries the settings' own service and not this provider.
  ASSERT_TRUE(router_->add_provider({.id = "p1", .name = "Mine", .api_type = "openai",
                                     .base_url = "http://127.0.0.1:1/v1", .api_key = "sk-p", .model = "m9",
                                     .enabled = true}));
  got = call_json("POST", "/api/onboarding", R"({"action":"test_connection"})");
  EXPECT_EQ(got["ok"], true) << got;
  EXPECT_EQ(got["message"], unused) << got;
  // Now the settings point to a service that fails the test while the router still holds p1, the
  // case in which a failure must not become a finding.
  zuvo::testing::ModelStandIn refusing(zuvo::testing::StandInKind::kRefusesStreams);
  ASSERT_TRUE(settings_.set("llm.base_url", refusing.base_url()));
  got = call_json("POST", "/api/onboarding", R"({"action":"test_connection"})");
  EXPECT_EQ(got["ok"], false) << got;
  // The note is added behind the reason for the failure, so the user sees both.
  EXPECT_TRUE(got["message"].get<std::string>().ends_with(unused)) << got;
  EXPECT_EQ(findings->report(), "ok") << "a test of settings no question uses is no finding";
}

// The wizard's test sends the stored model key only to the host it was stored for: a settings edit
// that points the model address at another host without giving the key again is refused, so the
// test still goes where the key belongs; given with a key of its own, the new host gets that key.
TEST_F(AccountRoutesTest, TheModelKeyStaysWithTheHostItWasStoredFor) {
  build_services();
  FakeServer other;
  // Neither server has a route for the question itself. That does not matter here: the checks look
  // at the key a request carried, not at the outcome of the test.
  for (FakeServer* server : {&relay_, &other}) server->on_json("GET", "/v1/models", R"({"data":[{"id":"m1"}]})");
  // The key the last test sent to `server`.
  const auto sent_key = [this](const FakeServer& server) {
    // Each use of sent_key runs one more connection test, which is why the request counts below
    // grow with it. The answer is ignored.
    call_json("POST", "/api/onboarding", R"({"action":"test_connection"})");
    const auto requests = server.requests();
    // Returns "" when the server was not asked. A request from an earlier test would still be
    // found here, so the checks on `other` being untouched are needed beside it.
    return requests.empty() ? std::string() : requests.back().header("Authorization");
  };
  ASSERT_TRUE(settings_.set("llm.api_key", std::string(kSentinel)));
  ASSERT_TRUE(settings_.set("llm.base_url", relay_.base_url() + "/v1"));
  start();
  // The other service is on another host name for the same machine.
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/v1";
  const std::string refusal =
      "invalid value for llm.base_url: the stored llm.api_key is sent only to the address it was given for (scheme, "
      "host and port): enter it again for a new or changed address\n";
  // The other service on the same host name, at its own port.
  const std::string other_port = "http://127.0.0.1:" + std::to_string(other.port()) + "/v1";
  // `base_after` is the stored address once the edit was handled; for a refused edit it is the old
  // one.
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::string base_after;
  };
  // A changed host, a changed port and an empty address are refused, and the mask does not count
  // as giving the key again. The last row changes just the path, from /v1 to /v1/, and keeps
  // scheme, host and port, so it passes. It stands last because it changes the address that the
  // refused rows expect to find.
  const Case cases[] = {
      {R"({"llm.base_url":")" + elsewhere + R"("})", 400, refusal, relay_.base_url() + "/v1"},
      {R"({"llm.base_url":")" + elsewhere + R"(","llm.api_key":"***REDACTED***"})", 400, refusal,
       relay_.base_url() + "/v1"},
      {R"({"llm.base_url":""})", 400, refusal, relay_.base_url() + "/v1"},
      {R"({"llm.base_url":")" + other_port + R"("})", 400, refusal, relay_.base_url() + "/v1"},
      {R"({"llm.base_url":")" + relay_.base_url() + R"(/v1/"})", 200, "{\"status\":\"updated\"}\n",
       relay_.base_url() + "/v1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call("PUT", "/api/config", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(text("llm.base_url"), c.base_after);
    EXPECT_EQ(text("llm.api_key"), kSentinel);
    // Runs a real test after each edit: beyond the stored values, it shows where the key is sent.
    EXPECT_EQ(sent_key(relay_), "Bearer " + std::string(kSentinel));
  }
  EXPECT_TRUE(other.requests().empty());

  // The same new host as in the refused rows, this time with a key for it in the same edit.
  ASSERT_EQ(call("PUT", "/api/config", R"({"llm.base_url":")" + elsewhere + R"(","llm.api_key":"sk-for-elsewhere-1"})")
                .status,
            200);
  EXPECT_EQ(sent_key(other), "Bearer sk-for-elsewhere-1");
  ASSERT_EQ(other.requests().size(), 1u);
  // The wizard's save takes the key typed with the address it is typed for.
  EXPECT_EQ(call("POST", "/api/onboarding",
                 R"({"action":"save_api_key","api_key":"sk-typed-for-relay","base_url":")" + relay_.base_url() +
                     R"(/v1"})")
                .body,
            "{\"ok\":true}\n");
  EXPECT_EQ(sent_key(relay_), "Bearer sk-typed-for-relay");
  EXPECT_EQ(other.requests().size(), 1u);
  // A mask of the stored key sent with another address is refused there too: the key stays, with
  // the address it was given for, and goes nowhere else.
  for (const std::string& base : {elsewhere, other_port}) {
    SCOPED_TRACE(base);
    // The wizard's save has to follow the same rule as the settings edit, though it reports the
    // refusal in its JSON answer.
    const auto r = call("POST", "/api/onboarding",
                        R"({"action":"save_api_key","api_key":"***REDACTED***","base_url":")" + base + R"("})");
    EXPECT_NE(r.body.find(R"("ok":false)"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("enter it again for a new or changed address"), std::string::npos) << r.body;
    EXPECT_EQ(text("llm.base_url"), relay_.base_url() + "/v1");
    EXPECT_EQ(text("llm.api_key"), "sk-typed-for-relay");
  }
  EXPECT_EQ(sent_key(relay_), "Bearer sk-typed-for-relay");
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(AccountRoutesTest, RelayFailuresAreReportedAsFailures) {
  build_services();
  use_relay();
  // The service's own message is passed on even with status 500: the wizard answers "quota".
  relay_.on_status("POST", "/api/user/verification", 500, R"({"message":"quota"})");
  // A refusal without a message gets the wizard's general text.
  relay_.on_json("POST", "/api/user/register", R"({"success":false})");
  // Member registration goes to another path than the wizard's. For 409 its own hint to log in
  // replaces the service's "dup".
  relay_.on_status("POST", "/api/zuvo/register", 409, R"({"success":false,"message":"dup"})");
  start();
  EXPECT_EQ(call("POST", "/api/onboarding", R"({"action":"send_code","email":"a@b.c"})").body,
            "{\"ok\":false,\"message\":\"quota\"}\n");
  EXPECT_EQ(call("POST", "/api/onboarding", R"({"action":"register","email":"a@b.c","password":"p"})").body,
            "{\"ok\":false,\"message\":\"注册失败\"}\n");
  EXPECT_EQ(call("POST", "/api/member/register", R"({"email":"a@b.c","password":"p","verification_code":"1"})").body,
            "{\"success\":false,\"message\":\"账号已存在，请使用登录\"}\n");
  // From here on the address is still configured but nobody answers, which must read differently
  // from a service that is not configured.
  relay_.stop();
  auto unreachable = call_json("POST", "/api/onboarding", R"({"action":"send_code","email":"a@b.c"})");
  EXPECT_EQ(unreachable["ok"], false);
  EXPECT_TRUE(unreachable["message"].get<std::string>().starts_with("验证码发送失败: ")) << unreachable.dump();
  struct Case {
    std::string method;
    std::string target;
    std::string start;
  };
  // Stands in the settings directly, without a login, so that quota and check-in get past the "not
  // logged in" answer and try to connect.
  ASSERT_TRUE(settings_.set("member.api_key", "member-key"));
  // The check-in row ends inside the message because the connection error follows it; the other
  // rows give the complete object.
  const Case cases[] = {
      {"GET", "/api/member/quota", R"({"success":false,"message":"无法连接"})"},
      {"POST", "/api/member/checkin", R"({"success":false,"message":"打卡失败: )"},
      {"GET", "/api/member/checkin", R"({"success":false,"message":"查询失败"})"},
      {"GET", "/api/member/plans", R"({"success":false,"message":"无法获取方案"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = call(c.method, c.target, c.method == "POST" ? "{}" : "");
    EXPECT_TRUE(r.body.starts_with(c.start)) << r.body;
  }
}

TEST_F(AccountRoutesTest, MemberLoginAddsTheOfficialProviderAndLogoutRemovesIt) {
  build_services();
  use_relay();
  // The id is 7.9 on purpose: the login answer and the status both show 7, so the fraction is
  // dropped.
  relay_.on_json("POST", "/api/zuvo/login",
                 R"({"success":true,"api_key":")" + std::string(kSentinel) +
                     R"(","tier":"pro","user":{"username":"me","display_name":"Me","id":7.9}})");
  // "Bearer " has 7 characters, so a longer header means that a key follows. The answer says yes
  // or no and does not repeat the key.
  relay_.on("GET", "/api/zuvo/quota", [](net::Request& req) {
    return net::Response::json_text(R"({"success":true,"auth":")" + std::string(req.header("Authorization").size() > 7 ? "yes" : "no") + "\"}");
  });
  relay_.on_json("GET", "/api/zuvo/pricing/plans", R"({"plans":[1,2]})");
  start();
  // The relay's answer has no e-mail; the one returned is taken from the login request.
  Json login = call_json("POST", "/api/member/login", R"({"email":"me@x.org","password":"pw"})");
  EXPECT_EQ(login, Json::parse(R"({"success":true,"email":"me@x.org","username":"me","display_name":"Me","tier":"pro",
                                   "api_key":"***REDACTED***","user_id":7})"));
  // A login also makes a model provider out of the relay's address and the member's key. It has to
  // be in the router, which answers questions, and in the provider store; logout must remove it
  // from both.
  auto official = router_->get_provider_config("zuvolant-official");
  ASSERT_TRUE(official);
  EXPECT_EQ(official->base_url, relay_.base_url() + "/v1");
  EXPECT_EQ(official->api_key, kSentinel);
  EXPECT_TRUE(provider_store_->has_provider("zuvolant-official"));
  EXPECT_EQ(call("GET", "/api/member/quota").body, "{\"success\":true,\"auth\":\"yes\"}\n");
  // The relay's plans carry no "success" field and are handed on unchanged, followed by a newline.
  EXPECT_EQ(call("GET", "/api/member/plans").body, "{\"plans\":[1,2]}\n");
  EXPECT_EQ(call_json("GET", "/api/member/status"),
            Json::parse(R"({"logged_in":true,"email":"me@x.org","tier":"pro","username":"me","display_name":"Me","user_id":7})"));
  EXPECT_EQ(call("POST", "/api/member/logout", "{}").body, "{\"success\":true,\"message\":\"已退出\"}\n");
  EXPECT_FALSE(router_->get_provider_config("zuvolant-official"));
  EXPECT_FALSE(provider_store_->has_provider("zuvolant-official"));
  EXPECT_EQ(call_json("GET", "/api/member/status")["logged_in"], false);
  // The relay address and the member keys cannot be set through the settings edit.
  EXPECT_EQ(call("PUT", "/api/config", R"({"onboarding.api_base":"http://127.0.0.1:1"})").status, 400);
  EXPECT_EQ(call("PUT", "/api/config", R"({"member.api_key":"x"})").status, 400);
  expect_logs_clean();
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
