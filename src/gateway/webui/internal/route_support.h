// Helpers the console's endpoint groups share: reading request bodies the way the console's
// decoder does (a member of the wrong type fails the whole body), numbers from the query, and the
// small answers every group gives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/secret_masker.h"
#include "net/http_message.h"

namespace zuvo::config {
class ConfigStore;
}

namespace zuvo::gateway::webui {

struct WebUIServices;

// The body as a JSON object; nullopt when it is not JSON or not an object.
std::optional<nlohmann::ordered_json> body_object(const net::Request& req);

// The body as an object of texts (null counts as ""); nullopt when it is not JSON, not an object,
// or a member holds anything but text.
std::optional<std::map<std::string, std::string>> body_text_map(const net::Request& req);

// Reads members of a decoded body into typed fields. An absent or null member leaves its field
// alone; a member of another type marks the reader failed (the body counts as bad JSON). Integers
// must be whole numbers; numbers accept integers too.
class BodyReader {
 public:
  explicit BodyReader(const nlohmann::ordered_json& object) : object_(object) {}
  BodyReader& text(std::string_view key, std::string& out, bool* present = nullptr);
  BodyReader& integer(std::string_view key, int64_t& out, bool* present = nullptr);
  BodyReader& number(std::string_view key, double& out);
  BodyReader& boolean(std::string_view key, bool& out);
  bool ok() const { return ok_; }

 private:
  const nlohmann::ordered_json* member(std::string_view key) const;
  const nlohmann::ordered_json& object_;
  bool ok_ = true;
};

// The query value read as a decimal integer (an optional sign and digits only); nullopt when
// absent or not such a number.
std::optional<int64_t> query_int(const net::Request& req, std::string_view name);

// The settings store the console reads and changes (the process-wide one unless tests give theirs).
config::ConfigStore& console_settings(const WebUIServices& s);
// The program's version: the settings key `version` the start command sets.
std::string program_version(const WebUIServices& s);

// The program's secrets as the views of stored texts show them (skills, the persona, the profile,
// contacts' prompts, the settings): each by its name, so that a text saved from such a view gets
// each named one back (put_back_secrets_in, with the services' `secrets`). Empty when none are known.
SecretMasker secret_names(const WebUIServices& s);
// `view` with every text in it showing the secrets `names` knows by their names.
nlohmann::ordered_json with_secret_names(nlohmann::ordered_json view, const SecretMasker& names);

// {"status": status} with 200.
net::Response status_answer(std::string_view status);
// {"error": text} with the given status code.
net::Response json_error(int status, std::string_view text);
// {"status": "error", "error": text} with 200: a service refused, in its own words.
net::Response service_error(std::string_view text);

}  // namespace zuvo::gateway::webui
