// Which hosts each of the program's secrets may be sent to, and the check every outgoing HTTP
// request (each redirect hop included), WebSocket handshake and WebSocket frame passes before any
// byte of it leaves.
//
// Whoever knows a secret and the address it was given for binds the two here (the composition
// root binds every secret the program gathers, app/setting_secret_hosts.h). A request whose address, headers or body hold a known secret
// goes only to a host and port that secret is bound to; elsewhere it is refused, naming what gives
// the secret, and nothing is sent. A secret is found raw, percent-, form- or JSON-escaped and inside
// base64 (base/secret_forms.h). A secret bound to several places may go to any of them. Only
// distinctive values take part (is_distinctive_secret: a plain word or number may be anyone's
// text, and is hidden only where it stands as a password), and no base64 form shorter than
// kMinSecretForm. Each part of a request is read once, however many secrets are bound (the forms
// are built and indexed when the secrets are bound, base/secret_forms.h); with nothing bound,
// nothing is read.
// Thread-safe: a check reads a snapshot that a binding (or a followed source that changed) replaces
// whole.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_message.h"

namespace zuvo::net {

// One secret and an address it is given for.
struct SecretBinding {
  std::string setting;  // what gives the secret ("llm.api_key", "ZUVO_LLM_API_KEY"), named in a refusal
  std::string value;
  // "https://api.example.com/v1", "wss://host/ws": its host and port count. Empty, or naming no
  // host and port of http, https, ws or wss: the secret is known, and goes to no place by this one.
  std::string address;
  bool operator==(const SecretBinding&) const = default;
};

// A group's bindings anew when what they come from changed since the last call; nullopt when
// nothing did. Asked often: it should answer an unchanged source cheaply.
using SecretBindingSource = std::function<std::optional<std::vector<SecretBinding>>()>;

class SecretHosts {
 public:
  SecretHosts();
  ~SecretHosts();
  SecretHosts(const SecretHosts&) = delete;
  SecretHosts& operator=(const SecretHosts&) = delete;

  // Replaces what `group` bound before with `bindings` (an empty list removes the group). A binding
  // whose value is not distinctive (is_distinctive_secret) is left out. A value bound only to
  // addresses that name no place is refused everywhere.
  void bind(std::string_view group, std::vector<SecretBinding> bindings);
  // Asks `source` before every check and binds what it gives under `group` (a null source removes
  // the group and its source). It runs under the registry's lock: it must not send a request.
  void follow(std::string_view group, SecretBindingSource source);
  // Removes every group.
  void clear();

  // The refusal of sending `url`, `headers` and `body` to `host` (lower case, an IPv6 literal with
  // or without brackets) at `port`: Errc::kRefused naming the setting whose secret one of them holds
  // where that secret is not bound to this host and port (or to none). ok() otherwise.
  Status check(std::string_view host, int port, std::string_view url, const Headers& headers,
               std::string_view body) const;

  struct Table;

 private:
  mutable std::mutex mu_;
  // What each group bound, and the table of them all; a check brings the followed groups up to date.
  mutable std::map<std::string, std::vector<SecretBinding>, std::less<>> groups_;  // guarded by mu_
  std::map<std::string, SecretBindingSource, std::less<>> sources_;                 // guarded by mu_
  mutable std::shared_ptr<const Table> table_;                                    // guarded by mu_

  void refresh_locked() const;
};

// The process's registry: filled by the composition root, read by every HttpClient and
// WebSocketClient.
SecretHosts& process_secret_hosts();

}  // namespace zuvo::net
