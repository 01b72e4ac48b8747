#include "config/secret_host.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "config/config_store.h"

namespace zuvo::config {

namespace {

constexpr std::string_view kSecretFollowsHost =
    "the stored {} is sent only to the address it was given for (scheme, host and port): enter it again for a "
    "new or changed address";

// The port a scheme implies where an address writes none.
struct DefaultPort {
  std::string_view scheme;
  std::string_view port;
};
constexpr DefaultPort kDefaultPorts[] = {{"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}};

// One address setting and the secret settings sent to its host.
struct AddressSecrets {
  std::string_view address;
  std::array<std::string_view, 2> secrets;  // unused places empty
};

constexpr AddressSecrets kAddressSecrets[] = {
    {"llm.base_url", {"llm.api_key"}},
    {"memory.embedding_base_url", {"memory.embedding_api_key"}},
    {"gateway.telegram.api_base", {"gateway.telegram.token"}},
    {"gateway.discord.api_base", {"gateway.discord.token"}},
    {"gateway.feishu.api_base", {"gateway.feishu.app_secret"}},
    {"gateway.dingtalk.api_base", {"gateway.dingtalk.app_key", "gateway.dingtalk.app_secret"}},
    {"gateway.slack.api_base", {"gateway.slack.bot_token", "gateway.slack.app_token"}},
    {"gateway.qq.endpoint", {"gateway.qq.token"}},
};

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

std::optional<std::string> address_origin(std::string_view address) {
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
  const std::string key = to_lower(address_key);
  for (const AddressSecrets& row : kAddressSecrets) {
    if (row.address != key) continue;
    const auto used = std::find(row.secrets.begin(), row.secrets.end(), std::string_view());
    return {row.secrets.begin(), used};
  }
  return {};
}

Status check_secrets_stay_with_host(const ConfigStore& store, std::string_view address_key, const ConfigValue& value,
                                    const std::function<bool(std::string_view)>& given_again) {
  const std::string* sent = value.text_if();
  if (sent == nullptr) return ok();
  const auto stored_text = [&store](std::string_view key) {
    auto v = store.get(key);
    const std::string* t = v ? v->text_if() : nullptr;
    return t != nullptr ? *t : std::string();
  };
  for (std::string_view secret : secrets_sent_to(address_key)) {
    if (given_again(secret)) continue;
    if (auto st = check_secret_stays_with_host(secret, stored_text(secret), stored_text(address_key), *sent); !st) {
      return st;
    }
  }
  return ok();
}

}  // namespace zuvo::config
