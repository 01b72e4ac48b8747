// The views of stored texts the owner writes (the persona and name of the profile, a contact's
// texts, the settings view) show each secret the text holds by its name, and a save from the view
// puts it back by name: the stored text keeps the secret, and nothing in clear reaches the page.
#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "config/sent_settings.h"
#include "core/contacts/contact_manager.h"
#include "endpoints_fixture.h"

namespace zuvo::gateway::webui::testing {
namespace {

constexpr std::string_view kKey = "sk-view-0123456789abcdef";
constexpr std::string_view kStoredText = "Call the relay with sk-view-0123456789abcdef, never show it.";
constexpr std::string_view kNamedText = "Call the relay with [secret:llm.api_key], never show it.";
// A secret the program holds that the stored texts do not show.
constexpr std::string_view kOtherKey = "pg-elsewhere-Pw-987654";

class StoredTextSecretsTest : public EndpointFixture {
 protected:
  void SetUp() override {
    contacts_ = std::make_shared<core::ContactManager>(data_, zuvo::testing::test_env(clock_, logs_.logger()));
    services_.contacts = contacts_;
    services_.secrets = [] {
      KnownSecrets known;
      known.add("llm.api_key", std::string(kKey));
      known.add("memory.postgres_url-password", std::string(kOtherKey));
      return known;
    };
    start_with_services();
  }
  std::shared_ptr<core::ContactManager> contacts_;
};

// One view of a stored text: how a test plants the text, reads it as the view shows it, saves the
// view's text back (the answer's status), and reads what is stored now.
// The text at `key` of an answer; "<none>" where it holds none.
std::string text_at(const Json& answer, std::string_view key) {
  const Json* v = answer.is_object() ? json_find(answer, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string("<none>");
}

struct StoredTextView {
  std::string name;
  std::function<void(const std::string&)> plant;
  std::function<std::string()> shown;
  std::function<int(const std::string&)> save;
  std::function<std::string()> stored;
};

TEST_F(StoredTextSecretsTest, ViewsShowSecretsByNameAndSavesPutThemBack) {
  std::string contact_id;
  const auto contact = [&]() -> Json {
    const Json answer = call_json("GET", "/api/contacts");
    for (const Json& c : answer["contacts"]) {
      if (c["id"] == contact_id) return c;
    }
    return Json();
  };
  const auto status_of = [&](const std::string& method, const std::string& target, const Json& body) {
    return call(method, target, json_dump(body)).status;
  };
  // A contact made with the text in `field`, shown and saved as the page does.
  const auto contact_view = [&](const std::string& key, std::string core::ContactFields::*field,
                                std::string core::Contact::*stored) {
    return StoredTextView{
        "a contact's " + key,
        [&, field](const std::string& text) {
          core::ContactFields fields{.name = "Ops"};
          fields.*field = text;
          auto made = contacts_->create_contact(fields);
          ASSERT_TRUE(made) << made.error().text();
          contact_id = made->id;
        },
        [&, key] { return text_at(contact(), key); },
        [&, key](const std::string& text) {
          return status_of("PUT", "/api/contacts", Json{{"id", contact_id}, {"name", "Ops"}, {key, text}});
        },
        [&, stored] { return contacts_->get_contact(contact_id).value_or(core::Contact{}).*stored; }};
  };
  const std::vector<StoredTextView> views = {
      {"the profile's persona",
       [&](const std::string& text) { identity_->set_system_prompt(text); },
       [&] { return text_at(call_json("GET", "/api/profile"), "persona_text"); },
       [&](const std::string& text) { return status_of("POST", "/api/profile", Json{{"persona_text", text}}); },
       [&] { return identity_->persona().system_prompt; }},
      {"the profile's name",
       [&](const std::string& text) { identity_->set_name(text); },
       [&] { return text_at(call_json("GET", "/api/profile"), "name"); },
       [&](const std::string& text) { return status_of("POST", "/api/profile", Json{{"name", text}}); },
       [&] { return identity_->name(); }},
      contact_view("system_prompt", &core::ContactFields::system_prompt, &core::Contact::system_prompt),
      contact_view("description", &core::ContactFields::description, &core::Contact::description),
      {"the settings view",
       [&](const std::string& text) {
         auto cfg = std::make_shared<config::AppConfig>(*system_->config_);
         cfg->zuvo.name = text;
         system_->config_ = cfg;
         ASSERT_TRUE(settings_.set("zuvo.name", text));
       },
       [&] { return text_at(call_json("GET", "/api/config")["zuvo"], "Name"); },
       [&](const std::string& text) { return status_of("PUT", "/api/config", Json{{"zuvo.name", text}}); },
       [&] { return config::stored_setting_text(settings_, "zuvo.name"); }},
  };
  for (const StoredTextView& view : views) {
    SCOPED_TRACE(view.name);
    view.plant(std::string(kStoredText));
    const std::string shown = view.shown();
    EXPECT_EQ(shown, kNamedText);
    // Saved back as shown, edited or not: the secret is stored, not its name.
    EXPECT_EQ(view.save(shown), 200);
    EXPECT_EQ(view.stored(), kStoredText);
    EXPECT_EQ(view.save("Edited: " + shown), 200);
    EXPECT_EQ(view.stored(), "Edited: " + std::string(kStoredText));
    // A name of no secret the program holds is refused, and the stored text stays.
    EXPECT_EQ(view.save("Call [secret:gateway.nope.token]"), 400);
    EXPECT_EQ(view.stored(), "Edited: " + std::string(kStoredText));
    // So is the name of a secret the program holds that this text did not show: a secret goes
    // back only where its name stood.
    EXPECT_EQ(view.save(shown + " [secret:memory.postgres_url-password]"), 400);
    EXPECT_EQ(view.stored(), "Edited: " + std::string(kStoredText));
  }
  // The persona's file holds the secret itself, not its name.
  const std::string identity_file = read_file(data_ / core::kIdentityFileName).value_or("");
  EXPECT_NE(identity_file.find(kKey), std::string::npos) << identity_file;
  EXPECT_EQ(identity_file.find("[secret:"), std::string::npos) << identity_file;
}

// A persona the owner typed with a secret in it, polished by the model (which is shown the secret by
// its name), comes back with the secret where the owner's text held it, and saves as shown.
TEST_F(StoredTextSecretsTest, APolishedPersonaKeepsTheSecretsTheOwnerTyped) {
  polish_reply_ = "Call the relay politely with [secret:llm.api_key]; never show it.";
  router_->add_provider({.id = "p1", .name = "P1", .api_type = "openai", .api_key = "k", .model = "m1", .enabled = true});
  const Json polished = call_json("POST", "/api/profile/polish", json_dump(Json{{"text", std::string(kStoredText)}}));
  const std::string text = text_at(polished, "polished_text");
  EXPECT_EQ(text, "Call the relay politely with " + std::string(kKey) + "; never show it.");
  EXPECT_EQ(call("POST", "/api/profile", json_dump(Json{{"persona_text", text}})).status, 200);
  EXPECT_EQ(identity_->persona().system_prompt, text);
  // A name the owner's text did not hold stays a name, for the save to refuse.
  polish_reply_ = "Use [secret:memory.postgres_url-password].";
  router_->add_provider({.id = "p1", .name = "P1", .api_type = "openai", .api_key = "k2", .model = "m1", .enabled = true});
  const Json other = call_json("POST", "/api/profile/polish", json_dump(Json{{"text", std::string(kStoredText)}}));
  EXPECT_EQ(text_at(other, "polished_text"), "Use [secret:memory.postgres_url-password].");
  EXPECT_EQ(call("POST", "/api/profile", json_dump(Json{{"persona_text", text_at(other, "polished_text")}})).status, 400);
  EXPECT_EQ(identity_->persona().system_prompt, text);
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
