#include "config/secret_host.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode_text.h"
#include "config/config_store.h"
#include "config/sent_settings.h"
#include "net/http_client.h"
#include "net/websocket_client.h"

namespace zuvo::config {

namespace {

constexpr std::string_view kSecretFollowsHost =
    "the stored {} is sent only to the address it was given for (scheme, host and port): enter it again for a "
    "new or changed address";
// A secret the environment gives at every start follows no address the console or `config set`
// moves: a key typed with the move would be replaced by the variable's at the next start.
constexpr std::string_view kVariableSecretStays =
    "{0} comes from the environment variable {1}, which is sent only to the address it came with: move {2} "
    "where {1} is set, or unset {1} first";
// An address the environment gives at every start is moved there: a move made here would be undone
// at the next start, and a key typed with it sent to the variable's address.
constexpr std::string_view kVariableAddressStays =
    "{0} comes from the environment variable {1}, which gives it again at every start: move it where {1} is "
    "set, or unset {1} first";

// The port a scheme implies where an address writes none.
struct DefaultPort {
  std::string_view scheme;
  std::string_view port;
};
constexpr DefaultPort kDefaultPorts[] = {{"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}};

// One address setting, the secret settings sent to its host, and the address its client uses when
// the settings name none: a built-in one, or the address another setting names with a path after
// it (empty: none, nothing is sent then). A secret sent to several hosts stands in a row for each.
struct AddressSecrets {
  std::string_view address;
  std::array<std::string_view, 2> secrets;  // unused places empty
  std::string_view builtin = {};
  std::string_view unwritten_base = {};  // a setting whose address, with unwritten_path, is used
  std::string_view unwritten_path = {};
};

constexpr AddressSecrets kAddressSecrets[] = {
    // Where the settings name no model address, the wizard's connection test asks the relay's.
    {"llm.base_url", {"llm.api_key"}, {}, "onboarding.api_base", "/v1"},
    // The member account's key goes to the relay's account calls and to the model address the
    // relay gave with it.
    {"onboarding.api_base", {"member.api_key"}},
    {"member.base_url", {"member.api_key"}},
    {"memory.embedding_base_url", {"memory.embedding_api_key"}},
    {"gateway.telegram.api_base", {"gateway.telegram.token"}, "https://api.telegram.org"},
    {"gateway.discord.api_base", {"gateway.discord.token"}, "https://discord.com/api/v10"},
    {"gateway.feishu.api_base", {"gateway.feishu.app_secret"}, "https://open.feishu.cn"},
    {"gateway.dingtalk.api_base", {"gateway.dingtalk.app_key", "gateway.dingtalk.app_secret"},
     "https://api.dingtalk.com"},
    {"gateway.slack.api_base", {"gateway.slack.bot_token", "gateway.slack.app_token"}, "https://slack.com/api"},
    {"gateway.qq.endpoint", {"gateway.qq.token"}},
};

const AddressSecrets* address_row(std::string_view address_key) {
  const std::string key = to_lower(address_key);
  for (const AddressSecrets& row : kAddressSecrets) {
    if (row.address == key) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> address_host(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view authority = address.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto unclear = [](char c) { return c == '\\' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  if (std::any_of(authority.begin(), authority.end(), unclear)) return std::nullopt;
  if (std::count(authority.begin(), authority.end(), '@') > 1) return std::nullopt;
  std::string_view host = authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
  // A "%" escape before the "@" is part of the user or password (clients decode it there); in the
  // host it could spell another one.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return to_lower(host);
}

namespace {

// The origin as the address is written: address_host's host, the port after it or the scheme's.
std::optional<std::string> written_origin(std::string_view address) {
  const auto host = address_host(address);
  if (!host) return std::nullopt;
  const std::size_t scheme_end = address.find("://");
  const std::string scheme = to_lower(address.substr(0, scheme_end));
  std::string_view authority = address.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  authority.remove_prefix(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
  // The port stands after the host (after the "]" of an IPv6 literal).
  const std::size_t host_end = authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
  std::string_view port = host_end < authority.size() && authority[host_end] == ':' ? authority.substr(host_end + 1)
                                                                                      : std::string_view();
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (port.empty()) {
    for (const DefaultPort& d : kDefaultPorts) {
      if (d.scheme == scheme) port = d.port;
    }
  }
  return scheme + "://" + *host + ":" + std::string(port);
}

// Where the client that will use the address connects, as that client reads it: libcurl's reader
// for http and https, the WebSocket client's for ws and wss; nullopt where it refuses the address.
// Any other scheme has no client reading of ours: the written origin stands.
std::optional<std::string> client_origin(std::string_view address, std::string_view written) {
  const std::string scheme(written.substr(0, written.find("://")));
  const bool http = scheme == "http" || scheme == "https";
  if (!http && scheme != "ws" && scheme != "wss") return std::string(written);
  const auto target = http ? net::url_target(address) : net::websocket_url_target(address);
  if (!target) return std::nullopt;
  return fmt::format("{}://{}:{}", scheme, to_lower(target->host), target->port);
}

}  // namespace

std::optional<std::string> address_origin(std::string_view address) {
  // Two readers of one address must agree on where it leads: the written reading, which the rule
  // compares, and the reading of the client that will connect. Where they differ (a "#" a
  // WebSocket client does not end the host at, a host libcurl spells otherwise), nobody can tell
  // for certain where a kept secret would go.
  auto written = written_origin(address);
  if (!written) return std::nullopt;
  auto client = client_origin(address, *written);
  if (!client || *client != *written) return std::nullopt;
  return written;
}

bool same_origin(std::string_view stored, std::string_view sent) {
  if (stored == sent) return true;
  const auto a = address_origin(stored);
  const auto b = address_origin(sent);
  return a && b && *a == *b;
}

Status check_secret_stays_with_host(std::string_view what, std::string_view stored_secret,
                                    std::string_view stored, std::string_view sent) {
  if (stored_secret.empty() || same_origin(stored, sent)) return ok();
  return failf(Errc::kInvalidArgument, kSecretFollowsHost, what);
}

std::span<const std::string_view> secrets_sent_to(std::string_view address_key) {
  const AddressSecrets* row = address_row(address_key);
  if (row == nullptr) return {};
  const auto used = std::find(row->secrets.begin(), row->secrets.end(), std::string_view());
  return {row->secrets.begin(), used};
}

std::vector<std::string_view> secret_settings_sent() {
  std::vector<std::string_view> out;
  for (const AddressSecrets& row : kAddressSecrets) {
    for (std::string_view secret : secrets_sent_to(row.address)) {
      if (std::find(out.begin(), out.end(), secret) == out.end()) out.push_back(secret);
    }
  }
  return out;
}

std::string address_in_use(std::string_view address_key, std::string_view written) {
  if (!trim_space(written).empty()) return std::string(written);
  const AddressSecrets* row = address_row(address_key);
  return row != nullptr ? std::string(row->builtin) : std::string();
}

std::vector<std::string_view> secret_address_settings() {
  std::vector<std::string_view> out;
  for (const AddressSecrets& row : kAddressSecrets) out.push_back(row.address);
  return out;
}

std::optional<std::string> variable_secret_of(const ConfigStore& store, std::string_view address_key) {
  for (std::string_view secret : secrets_sent_to(address_key)) {
    if (auto variable = store.env_variable_once_known(secret)) return variable;
  }
  return std::nullopt;
}

namespace {

// The address the secrets of `row` go to when its setting is written as `written` and the setting
// it falls back on as `base`: address_in_use, or where that names none, `base` (without a trailing
// "/") with the row's path.
std::string row_address(const AddressSecrets& row, std::string_view written, std::string_view base) {
  std::string address = address_in_use(row.address, written);
  if (!address.empty() || row.unwritten_base.empty()) return address;
  std::string trimmed(trim_space(base));
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed.empty() ? std::string() : trimmed + std::string(row.unwritten_path);
}

// The text of the setting `row` falls back on in `store` ("" for none).
std::string row_base(const ConfigStore& store, const AddressSecrets& row) {
  return row.unwritten_base.empty() ? std::string() : stored_setting_text(store, row.unwritten_base);
}

std::string row_address_in(const ConfigStore& store, const AddressSecrets& row) {
  return row_address(row, stored_setting_text(store, row.address), row_base(store, row));
}

// A secret setting whose address in use follows the address setting being set, with that
// address before and after.
struct SecretMove {
  std::string_view secret;
  std::string from;
  std::string to;
};

// What setting `address_key` of `store` to `sent` does to the addresses secrets go to: its own
// secrets', and those of a setting that names no address and falls back on it.
std::vector<SecretMove> secret_moves(const ConfigStore& store, std::string_view address_key, std::string_view sent) {
  const std::string key = to_lower(address_key);
  std::vector<SecretMove> out;
  for (const AddressSecrets& row : kAddressSecrets) {
    std::string from;
    std::string to;
    if (row.address == key) {
      from = row_address_in(store, row);
      to = row_address(row, sent, row_base(store, row));
    } else if (row.unwritten_base == key && address_in_use(row.address, stored_setting_text(store, row.address)).empty()) {
      from = row_address_in(store, row);
      to = row_address(row, "", sent);
    } else {
      continue;
    }
    for (std::string_view secret : row.secrets) {
      if (!secret.empty()) out.push_back({secret, from, to});
    }
  }
  return out;
}

bool moves_away(const SecretMove& m) { return m.from != m.to && !same_origin(m.from, m.to); }

}  // namespace

std::string address_in_use(const ConfigStore& store, std::string_view address_key) {
  const AddressSecrets* row = address_row(address_key);
  return row != nullptr ? row_address_in(store, *row) : stored_setting_text(store, address_key);
}

std::vector<std::string> secret_addresses_in_use(const ConfigStore& store, std::string_view secret_key) {
  const std::string key = to_lower(secret_key);
  std::vector<std::string> out;
  for (const AddressSecrets& row : kAddressSecrets) {
    if (std::find(row.secrets.begin(), row.secrets.end(), key) == row.secrets.end()) continue;
    std::string address = row_address_in(store, row);
    if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
  return out;
}

std::vector<std::string_view> secrets_left_behind(const ConfigStore& store, std::string_view address_key,
                                                  const ConfigValue& value) {
  std::vector<std::string_view> out;
  const std::string* sent = value.text_if();
  if (sent == nullptr) return out;
  for (const SecretMove& m : secret_moves(store, address_key, *sent)) {
    if (check_secret_stays_with_host(m.secret, stored_setting_text(store, m.secret), m.from, m.to)) continue;
    if (std::find(out.begin(), out.end(), m.secret) == out.end()) out.push_back(m.secret);
  }
  return out;
}

Status check_variable_secrets_stay(const ConfigStore& store, std::string_view address_key, const ConfigValue& value) {
  const std::string* sent = value.text_if();
  if (sent == nullptr) return ok();
  // A variable's secret is bound to the address in use when it was read (the built-in one where
  // the file names none, none at all where there is no built-in one): any other place, a first
  // address included, would get it from the next start whatever key came with the change.
  std::vector<SecretMove> moves = secret_moves(store, address_key, *sent);
  std::erase_if(moves, [](const SecretMove& m) { return !moves_away(m); });
  if (moves.empty()) return ok();
  if (auto variable = store.env_variable(address_key)) {
    return failf(Errc::kInvalidArgument, kVariableAddressStays, to_lower(address_key), *variable);
  }
  for (const SecretMove& m : moves) {
    if (auto variable = store.env_variable_once_known(m.secret)) {
      return failf(Errc::kInvalidArgument, kVariableSecretStays, m.secret, *variable, to_lower(address_key));
    }
  }
  return ok();
}

Status check_secrets_stay_with_host(const ConfigStore& store, std::string_view address_key, const ConfigValue& value,
                                    const std::function<bool(std::string_view)>& given_again) {
  if (auto st = check_variable_secrets_stay(store, address_key, value); !st) return st;
  for (std::string_view secret : secrets_left_behind(store, address_key, value)) {
    if (!given_again(secret)) return failf(Errc::kInvalidArgument, kSecretFollowsHost, secret);
  }
  return ok();
}

}  // namespace zuvo::config
