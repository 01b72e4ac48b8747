// Pieces every chat gateway shares: answering a message without text once, cutting long answers,
// keeping secrets out of logs, strict reading of platform JSON and the pause between reconnects.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/gateway.h"
#include "base/context.h"
#include "base/error.h"

namespace zuvo::gateway {

// The answer to an owner's message that has no text the agent can read (a picture, a sticker, a
// file, a voice message), on the platforms that pass on text alone.
inline constexpr std::string_view kTextOnlyReply = "⚠️ 这条消息没有文字，我目前只能读文字消息。请用文字再发一次。";
// Whether the message without text that chat `chat_id` of platform `source` sent under the
// platform's id `id` is to get kTextOnlyReply: true at its first delivery, false for a copy the
// platform delivers again (in this run or a later one).
bool first_delivery_without_text(const Context& ctx, agent::InboundQueue& inbound, std::string source,
                                 std::string chat_id, std::string id);

// Blocks until `ctx` ends.
void wait_until_done(const Context& ctx);

// `text` in pieces of at most `max_chars` characters, cut between characters (never inside a
// UTF-8 sequence); one empty piece for an empty text.
std::vector<std::string> split_text(std::string_view text, std::size_t max_chars);

// Sends `text` in the pieces split_text cuts, in order, through `send_piece`, up to the first
// failure. A piece that fails after others went leaves part of the answer in the chat: its error
// never says the send was surely not taken (Errc::kUnavailable), so the answer is sent again marked
// as one the chat may have had. A refusal for good (Errc::kRefused) and a send not confirmed in
// time (Errc::kTimeout) keep their code.
Status send_in_pieces(std::string_view text, std::size_t max_chars,
                      const std::function<Status(const std::string& piece)>& send_piece);

// `text` with every occurrence of each non-empty secret replaced by "***", then key-shaped runs
// redacted: for error texts that may carry a URL or an answer with a token in it.
std::string scrub_secrets(std::string_view text, std::span<const std::string_view> secrets);
inline std::string scrub_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  return scrub_secrets(text, std::span(secrets.begin(), secrets.size()));
}
// The same error text scrubbed, keeping its code.
Error scrub_error(const Error& error, std::span<const std::string_view> secrets);
inline Error scrub_error(const Error& error, std::initializer_list<std::string_view> secrets) {
  return scrub_error(error, std::span(secrets.begin(), secrets.size()));
}

// Standard Base64 (with padding) of HMAC-SHA256(key, message).
std::string hmac_sha256_base64(std::string_view key, std::string_view message);

// Strict typed members of a platform's JSON object, the way a typed decoder reads them: an absent
// or null member leaves `out` alone; a member of another type is an error naming the key.
Status read_strict(const nlohmann::ordered_json& object, std::string_view key, std::string& out);
Status read_strict(const nlohmann::ordered_json& object, std::string_view key, int64_t& out);
Status read_strict(const nlohmann::ordered_json& object, std::string_view key, bool& out);

// How long a rate-limited (429) call waits before its one further attempt: the answer's Retry-After
// (delta seconds, fractions allowed, or an HTTP date against `now`), else `fallback_seconds` (a
// platform's own body member), else one second. nullopt when the platform asks for longer than
// `max`: the caller then gives up instead of trying again before it is allowed to.
inline constexpr std::chrono::seconds kMaxRateLimitPause{60};
std::optional<std::chrono::milliseconds> rate_limit_pause(std::string_view retry_after, std::optional<double> fallback_seconds,
                                                          std::chrono::system_clock::time_point now,
                                                          std::chrono::milliseconds max = kMaxRateLimitPause);

// Doubling pauses between reconnects: first, 2×first, ... up to `max`; reset() after a success.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max) : first_(first), max_(max), next_(first) {}
  std::chrono::milliseconds next();
  void reset() { next_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds next_;
};

}  // namespace zuvo::gateway
