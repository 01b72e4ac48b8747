#include "gateway/common/gateway_support.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"

namespace zuvo::gateway {

bool hand_over(const Context& ctx, agent::InboundQueue& inbound, agent::Message message) {
  return inbound.push(ctx, std::move(message));
}

std::vector<std::string> split_text(std::string_view text, std::size_t max_chars) {
  std::vector<std::string> pieces;
  if (max_chars == 0) max_chars = 1;
  while (!text.empty()) {
    std::string piece = cut_runes(text, max_chars);
    if (piece.empty()) piece = std::string(text);  // not valid UTF-8 at all: keep it whole
    text.remove_prefix(std::min(piece.size(), text.size()));
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

std::string scrub_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (!secret.empty()) out = replace_all(out, secret, "***");
  }
  return redact_secrets(out);
}

Error scrub_error(const Error& error, std::initializer_list<std::string_view> secrets) {
  return Error(scrub_secrets(error.text(), secrets), error.code());
}

namespace {

Status type_error(std::string_view key, std::string_view want, const Json& got) {
  return failf(Errc::kCorrupt, "json: cannot unmarshal {} into field {} of type {}", got.type_name(), key, want);
}

}  // namespace

Status read_strict(const Json& object, std::string_view key, std::string& out) {
  const Json* v = json_find(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return type_error(key, "string", *v);
  out = v->get<std::string>();
  return {};
}

Status read_strict(const Json& object, std::string_view key, int64_t& out) {
  const Json* v = json_find(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return type_error(key, "int64", *v);
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  return type_error(key, "int64", *v);
}

Status read_strict(const Json& object, std::string_view key, bool& out) {
  const Json* v = json_find(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return type_error(key, "bool", *v);
  out = v->get<bool>();
  return {};
}

std::chrono::milliseconds Backoff::next() {
  const auto now = next_;
  next_ = std::min(max_, next_ * 2);
  return now;
}

}  // namespace zuvo::gateway
