// EphemeralPage: an instant page, a short-lived web page with which the agent asks the owner
// something (a menu, a form, a confirmation) and receives the answer through a call-back.
//
// The page's HTML is one fixed frame (dark style, header, success screen, footer, script) around
// the title and the body the tool gives, both inserted unchanged. Plain value types: not
// synchronised; the manager guards the pages it holds and hands out copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/enum_text.h"
#include "sandbox/dev_server.h"

namespace zuvo::sandbox {

// Active, then completed while the page is being closed.
enum class EphPageStatus { kActive, kCompleted };
inline constexpr EnumText<EphPageStatus> kEphPageStatusTexts[] = {
    {EphPageStatus::kActive, "active"},
    {EphPageStatus::kCompleted, "completed"},
};
constexpr std::span<const EnumText<EphPageStatus>> enum_texts(EphPageStatus) { return kEphPageStatusTexts; }

// The page event names.
inline constexpr std::string_view kPageCreated = "created";
inline constexpr std::string_view kPageCallback = "callback";
inline constexpr std::string_view kPageClosed = "closed";

// A page's time to live when the caller gives none.
inline constexpr std::chrono::seconds kDefaultPageTtl{600};

// JSON keys in declared order; html_body, port, url, dir and callback_data left out when empty or
// zero; ttl in whole nanoseconds.
struct EphemeralPage {
  std::string id;  // "eph-" and 8 hexadecimal digits
  std::string title;
  std::string html_body;
  EphPageStatus status = EphPageStatus::kActive;
  int64_t port = 0;  // 0 once closed
  std::string url;   // "http://localhost:PORT"
  std::string dir;   // <base>/_ephemeral/<id>
  Time created_at{};
  Duration ttl{};
  CallbackData callback_data;  // the last answer received

  bool operator==(const EphemeralPage&) const = default;
};

void to_json(nlohmann::ordered_json& j, const EphemeralPage& page);

// The whole index.html of a page: the fixed frame with the title (twice), the body, the page id
// and the page key (once each, in the script) inserted. The key is the page server's (dev_server.h):
// its script sends it with every answer.
std::string build_ephemeral_html(std::string_view id, std::string_view title, std::string_view body,
                                 std::string_view key);

}  // namespace zuvo::sandbox
