#include "net/secret_hosts.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/redact.h"
#include "base/secret_forms.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/websocket_client.h"

namespace zuvo::net {

// One secret value with every place it may go to.
struct SecretHosts::Table {
  struct Entry {
    std::string value;
    std::string setting;              // the first binding's with a place, or the first's
    std::vector<std::string> places;  // "host:port", host without brackets
    std::vector<SecretForm> forms;    // the value's raw and base64 forms, each escaped in any way
  };
  std::vector<Entry> entries;
  FormIndex index;  // every entry's forms, owned by the entry's index
};

namespace {

std::string secret_place(std::string_view host, int port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return fmt::format("{}:{}", to_lower(host), port);
}

// "host:port" of an address the clients fetch; "" where it names none.
std::string address_place(std::string_view address) {
  const std::string lower = to_lower(address.substr(0, std::min<std::size_t>(address.size(), 6)));
  const bool websocket = lower.starts_with("ws://") || lower.starts_with("wss://");
  auto target = websocket ? websocket_url_target(address) : url_target(address);
  if (!target || target->host.empty() || target->port <= 0) return {};
  return secret_place(target->host, target->port);
}

std::shared_ptr<const SecretHosts::Table> build_table(
    const std::map<std::string, std::vector<SecretBinding>, std::less<>>& groups) {
  auto table = std::make_shared<SecretHosts::Table>();
  for (const auto& [group, bindings] : groups) {
    for (const SecretBinding& b : bindings) {
      // A plain word or number used as a password is hidden only where it stands as one, so it may
      // stand as anyone's word in a request (the owner's text to the model): it binds nothing.
      if (!is_distinctive_secret(b.value)) continue;
      auto it = std::ranges::find(table->entries, b.value, &SecretHosts::Table::Entry::value);
      if (it == table->entries.end()) {
        it = table->entries.insert(table->entries.end(),
                                   {b.value, b.setting, {}, secret_forms(b.value)});
      }
      std::string place = address_place(b.address);
      if (place.empty() || std::ranges::find(it->places, place) != it->places.end()) continue;
      // A refusal names what gives the secret to a place (a variable), not a record of it that
      // goes nowhere.
      if (it->places.empty()) it->setting = b.setting;
      it->places.push_back(std::move(place));
    }
  }
  if (table->entries.empty()) return nullptr;
  for (std::size_t i = 0; i < table->entries.size(); ++i) {
    for (const SecretForm& form : table->entries[i].forms) table->index.add(form, i);
  }
  return table;
}

}  // namespace

SecretHosts::SecretHosts() = default;
SecretHosts::~SecretHosts() = default;

void SecretHosts::bind(std::string_view group, std::vector<SecretBinding> bindings) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(group);
  if (bindings.empty()) {
    if (it == groups_.end()) return;
    groups_.erase(it);
  } else if (it == groups_.end()) {
    groups_.emplace(std::string(group), std::move(bindings));
  } else {
    it->second = std::move(bindings);
  }
  table_ = build_table(groups_);
}

void SecretHosts::follow(std::string_view group, SecretBindingSource source) {
  std::lock_guard lock(mu_);
  if (auto it = groups_.find(group); it != groups_.end()) groups_.erase(it);
  if (auto it = sources_.find(group); it != sources_.end()) sources_.erase(it);
  if (source) sources_.emplace(std::string(group), std::move(source));
  table_ = build_table(groups_);
}

void SecretHosts::clear() {
  std::lock_guard lock(mu_);
  groups_.clear();
  sources_.clear();
  table_.reset();
}

void SecretHosts::refresh_locked() const {
  bool changed = false;
  for (const auto& [group, source] : sources_) {
    auto bindings = source();
    if (!bindings) continue;
    if (bindings->empty()) {
      groups_.erase(group);
    } else {
      groups_.insert_or_assign(group, std::move(*bindings));
    }
    changed = true;
  }
  if (changed) table_ = build_table(groups_);
}

Status SecretHosts::check(std::string_view host, int port, std::string_view url, const Headers& headers,
                          std::string_view body) const {
  std::shared_ptr<const Table> table;
  {
    std::lock_guard lock(mu_);
    if (!sources_.empty()) refresh_locked();
    table = table_;
  }
  if (!table) return ok();
  const std::string place = secret_place(host, port);
  const auto bound_elsewhere = [&](std::size_t i) {
    return std::ranges::find(table->entries[i].places, place) == table->entries[i].places.end();
  };
  // Each part of the request is read once, whatever the number of secrets.
  std::optional<std::size_t> found = table->index.find(url, bound_elsewhere);
  if (!found) found = table->index.find(body, bound_elsewhere);
  for (const Headers::Entry& h : headers.entries()) {
    if (found) break;
    found = table->index.find(h.second, bound_elsewhere);
    if (!found) found = table->index.find(h.first, bound_elsewhere);
  }
  if (!found) return ok();
  const Table::Entry& e = table->entries[*found];
  if (e.places.empty()) return failf(Errc::kRefused, "the secret of {} is sent to no host, not to {}", e.setting, place);
  return failf(Errc::kRefused, "the secret of {} goes only to {}, not to {}", e.setting, fmt::join(e.places, ", "),
               place);
}

SecretHosts& process_secret_hosts() {
  static SecretHosts hosts;
  return hosts;
}

}  // namespace zuvo::net
