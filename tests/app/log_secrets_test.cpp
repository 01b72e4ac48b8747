// What a log line of the program shows of a secret: nothing, whether it is a password written
// inside an address or a secret the program holds, and the secrets follow every gathering.
#include "app/log_secrets.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/secret_masker.h"
#include "config/config_store.h"

namespace zuvo::app {
namespace {

// The lines a logger wrote through the hiding sink.
struct HiddenLog {
  std::shared_ptr<LogSecrets> secrets = std::make_shared<LogSecrets>();
  std::vector<std::string> lines;
  Logger logger{LogLevel::kDebug, Logger::Shape::kStructured,
                hiding_sink(secrets, [this](std::string_view line) { lines.emplace_back(line); }), log_hider(secrets)};
};

TEST(LogSecrets, LinesHideAddressPasswordsAndKnownSecrets) {
  struct Case {
    std::string message, value;
    std::vector<std::string> hidden;  // never in the line
    std::vector<std::string> shown;   // still in the line
  };
  const Case cases[] = {
      {"qq onebot gateway created", "ws://qq:onebotpw@127.0.0.1:3001/ws", {"onebotpw"}, {"127.0.0.1:3001/ws"}},
      {"wechat gateway created (via WeChatFerry)", "tcp://u:wcf-pass@10.0.0.2:10086", {"wcf-pass"}, {"10.0.0.2:10086"}},
      {"failed to fetch onboarding config", "Get \"http://soft:s0ftpw@upd.example/api/v1/onboarding\": refused",
       {"s0ftpw"}, {"upd.example/api/v1/onboarding", "refused"}},
      {"connecting to http://a:msgpw@h/x", "host=db password=pgpass1 dbname=z", {"msgpw", "pgpass1"}, {"dbname=z"}},
      {"key rotated", "the key is sk-known-Alpha7781 now", {"sk-known-Alpha7781", "[secret:"}, {"key rotated", "***REDACTED***"}},
      {"plain record", "http://127.0.0.1:8080/v1", {}, {"http://127.0.0.1:8080/v1"}},
      // A password holding a "#", "/", "?", a blank or "@@" is hidden up to the address's last "@".
      {"model call failed", "Post \"https://u:pa/ss#x?y z@api.example/v1\": refused", {"pa/ss", "#x", "y z"},
       {"api.example/v1", "refused"}},
      {"database unreachable", "postgres://u:pw@@tail-pw@db.example/z", {"tail-pw"}, {"db.example/z"}},
  };
  HiddenLog log;
  log.secrets->set(KnownSecrets{.values = {{"llm.api_key", "sk-known-Alpha7781"}}, .credentials = {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    log.lines.clear();
    log.logger.info(c.message, {{"endpoint", c.value}});
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string& line = log.lines[0];
    for (const std::string& secret : c.hidden) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const std::string& part : c.shown) EXPECT_NE(line.find(part), std::string::npos) << line;
  }
}

// A value the record shows only the start of is hidden before it is cut: a secret across the cut
// shows none of its bytes, which the sink, seeing only a piece, could not recognise.
TEST(LogSecrets, APreviewIsHiddenBeforeItIsCut) {
  const std::string key = "sk-known-Alpha7781";
  HiddenLog log;
  log.secrets->set(KnownSecrets{.values = {{"llm.api_key", key}}, .credentials = {}});
  for (const std::size_t before_cut : {std::size_t{4}, std::size_t{9}, key.size() - 1}) {
    SCOPED_TRACE(before_cut);
    log.lines.clear();
    const std::string text = std::string(40 - before_cut, 'x') + key + " tail";
    log.logger.info("lazy response detected", {{"content_preview", log.logger.preview(text, 40)}});
    ASSERT_EQ(log.lines.size(), 1u);
    for (std::size_t n = 3; n <= key.size(); ++n) EXPECT_EQ(log.lines[0].find(key.substr(0, n)), std::string::npos) << n;
  }
  const Logger plain;
  EXPECT_EQ(plain.preview("abcdef", 3), "abc...");
}

// Each gathering replaces what the log hides; the first happens when the gatherer is made, before
// any tool runs.
TEST(LogSecrets, EveryGatheringReachesTheLog) {
  HiddenLog log;
  std::vector<NamedSecret> held = {{"a", "first-Secret-0001"}};
  SecretValues values = logged_secret_values([&held] { return KnownSecrets{.values = held, .credentials = {}}; }, log.secrets);
  log.logger.warn("seen", {{"a", "first-Secret-0001"}, {"b", "second-Secret-0002"}});
  held.push_back({"b", "second-Secret-0002"});
  EXPECT_EQ(values().values, held);
  log.logger.warn("seen", {{"a", "first-Secret-0001"}, {"b", "second-Secret-0002"}});
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].find("first-Secret-0001"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find("second-Secret-0002"), std::string::npos) << log.lines[0];
  EXPECT_EQ(log.lines[1].find("Secret-000"), std::string::npos) << log.lines[1];
}

// A ZUVO_ variable holding an address with a credential in any form (a key as the user with an
// empty password, the token-as-user form, a query or fragment parameter naming a credential) is
// held whole: the log and the model's view hide it wherever the address is quoted.
TEST(LogSecrets, EveryCredentialFormOfAVariablesAddressIsHidden) {
  const std::string addresses[] = {
      "http://sk-envuserZq9-0123456789:@127.0.0.1:9/v1",
      "https://ghp_0123456789Zq9abcdef:x-oauth-basic@127.0.0.1:9/v1",
      "http://127.0.0.1:9/v1?appkey=appZq9-0123456789",
      "http://127.0.0.1:9/v1?accesskey=accZq9-0123456789&pwd=pwdZq9",
      "http://127.0.0.1:9/v1?x=1#token=tokZq9-0123456789",
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    config::ConfigStore settings([](const std::string&) { return std::optional<std::string>(); });
    SecretValues values = configured_secret_values(SecretSources{.settings = settings,
                                                                 .environment = {"ZUVO_LLM_BASE_URL=" + address}});
    const KnownSecrets held = values();
    HiddenLog log;
    log.secrets->set(held);
    log.logger.info("model call failed", {{"error", "Post \"" + address + "\": refused"}});
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].find("Zq9"), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("127.0.0.1:9/v1"), std::string::npos) << log.lines[0];
    const std::string model_view = SecretMasker(held, SecretView::kNames).masked("the address is " + address);
    EXPECT_EQ(model_view.find("Zq9"), std::string::npos) << model_view;
  }
}

}  // namespace
}  // namespace zuvo::app
