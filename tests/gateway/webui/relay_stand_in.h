// The maker's relay as the wizard's registration meets it, on a FakeServer: the account made, the
// login's session cookie (after another cookie) and user id, the access token, and the one key the
// token list gives.
#pragma once

#include <string>
#include <string_view>

#include "support/fake_server.h"

namespace zuvo::gateway::webui::testing {

// Answers a registration through to the key `key` ("sk-..."; the relay lists it without "sk-").
inline void answer_registration(zuvo::testing::FakeServer& relay, std::string_view key) {
  relay.on_json("POST", "/api/user/register", R"({"success":true})");
  relay.on("POST", "/api/user/login", [](net::Request&) {
    auto r = net::Response::json_text(R"({"success":true,"data":{"id":42}})");
    r.headers.add("Set-Cookie", "other=1; Path=/");
    r.headers.add("Set-Cookie", "session=abc123; Path=/; HttpOnly");
    return r;
  });
  relay.on_json("GET", "/api/user/token", R"({"data":"access-token"})");
  relay.on_json("POST", "/api/token/", R"({"success":true})");
  relay.on_json("GET", "/api/token/", R"({"data":{"items":[{"key":")" + std::string(key.substr(3)) + R"("}]}})");
}

}  // namespace zuvo::gateway::webui::testing
