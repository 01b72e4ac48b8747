/*
 * Helpers for the way from an agent's answer to a platform and back: long text is cut into pieces
 * and sent in order, error text is scrubbed before it can be logged, and platform JSON and
 * rate-limit answers are read strictly. The functions keep no state between calls; Backoff alone
 * remembers something, the next pause, so each reconnect loop needs its own. Parsing falls back or
 * reports an error value instead of guessing.
 */
#include "gateway/common/gateway_support.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "net/http_message.h"

namespace zuvo::gateway {

bool first_delivery_without_text(const Context& ctx, agent::InboundQueue& inbound, std::string source,
                                 std::string chat_id, std::string id) {
  // The text stays empty; the inbound queue judges a copy by source, chat and id.
  agent::Message m;
  m.source = std::move(source);
  m.chat_id = std::move(chat_id);
  m.id = std::move(id);
  return inbound.answer_once(ctx, std::move(m));
}

void wait_until_done(const Context& ctx) {
  // Nothing notifies this local condition variable and its predicate is never true, so the stop
  // token alone ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx.stop_token(), [] { return false; });
}

std::vector<std::string> split_text(std::string_view text, std::size_t max_chars) {
  std::vector<std::string> pieces;
  if (max_chars == 0) max_chars = 1;
  while (!text.empty()) {
    std::string piece = cut_runes(text, max_chars);
    // An empty piece would take nothing off `text`, and the loop would never end.
    if (piece.empty()) piece = std::string(text);  // not valid UTF-8 at all: keep it whole
    // remove_prefix beyond the end is undefined, hence the cap at what is left.
    text.remove_prefix(std::min(piece.size(), text.size()));
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

Status send_in_pieces(std::string_view text, std::size_t max_chars,
                      const std::function<Status(const std::string& piece)>& send_piece) {
  const std::vector<std::string> pieces = split_text(text, max_chars);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Status sent = send_piece(pieces[i]);
    if (sent) continue;
    // When the first piece fails nothing came before it, so its error goes out unchanged. If piece
    // 2 of 3 is unavailable, the code is dropped, since piece 1 is already in the chat.
    if (i == 0 || !sent.error().is(Errc::kUnavailable)) return sent;
    return fail(fmt::format("piece {} of {}, after the ones before it reached the chat: {}", i + 1, pieces.size(),
                            sent.error().text()));
  }
  return ok();
}

std::string scrub_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (!secret.empty()) out = replace_all(out, secret, "***");
  }
  // Runs last, for keys the platform echoes that are not among the caller's secrets.
  return redact_secrets(out);
}

Error scrub_error(const Error& error, std::span<const std::string_view> secrets) {
  return Error(scrub_secrets(error.text(), secrets), error.code());
}

std::string hmac_sha256_base64(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &len);
  // The 32-byte digest gives 4 * (34 / 3) = 44 characters. EVP_EncodeBlock also writes a closing
  // NUL, which lands on the string's own terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::chrono::milliseconds> rate_limit_pause(std::string_view retry_after, std::optional<double> fallback_seconds,
                                                          std::chrono::system_clock::time_point now,
                                                          std::chrono::milliseconds max) {
  using std::chrono::milliseconds;
  const std::string_view header = trim_space(retry_after);
  std::optional<double> seconds;
  if (!header.empty()) {
    double value = 0;
    const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), value);
    // The number must fill the whole header: "1.5" is taken, while "12abc" is tried as a date and
    // then left to the fallback.
    if (ec == std::errc() && end == header.data() + header.size()) {
      seconds = value;
    } else if (auto at = net::parse_http_date(header)) {
      seconds = std::chrono::duration<double>(*at - now).count();
    }
  }
  if (!seconds) seconds = fallback_seconds;
  // from_chars also reads "inf" and "nan"; these become one second like a missing value.
  if (!seconds || !std::isfinite(*seconds)) seconds = 1.0;
  // An HTTP date already past gives a negative wait, which means no wait.
  const double wait = std::max(*seconds, 0.0);
  // Compared as a double before the cast, so a huge value cannot overflow the integer.
  if (wait * 1000 > static_cast<double>(max.count())) return std::nullopt;
  // Rounded up so that the call is never early: 0.0004 s becomes 1 ms.
  return milliseconds(static_cast<int64_t>(std::ceil(wait * 1000)));
}

namespace {

Status type_error(std::string_view key, std::string_view want, const Json& got) {
  return failf(Errc::kCorrupt, "json: cannot unmarshal {} into field {} of type {}", got.type_name(), key, want);
}

}  // namespace

Status read_strict(const Json& object, std::string_view key, std::string& out) {
  const Json* v = json_find(object, key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_string()) return type_error(key, "string", *v);
  out = v->get<std::string>();
  return ok();
}

Status read_strict(const Json& object, std::string_view key, int64_t& out) {
  const Json* v = json_find(object, key);
  if (v == nullptr || v->is_null()) return ok();
  // Tested first because is_number_integer() is true for unsigned values too; 9223372036854775808
  // would turn negative in the cast. A float such as 3.0 matches neither test and is a type error.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return type_error(key, "int64", *v);
    out = static_cast<int64_t>(v->get<uint64_t>());
    return ok();
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return ok();
  }
  return type_error(key, "int64", *v);
}

Status read_strict(const Json& object, std::string_view key, bool& out) {
  const Json* v = json_find(object, key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_boolean()) return type_error(key, "bool", *v);
  out = v->get<bool>();
  return ok();
}

std::chrono::milliseconds Backoff::next() {
  // Gives the current pause and stores the doubled one: from 1 s with a maximum of 5 s the calls
  // give 1, 2, 4, 5, 5.
  const auto now = next_;
  next_ = std::min(max_, next_ * 2);
  return now;
}

}  // namespace zuvo::gateway
