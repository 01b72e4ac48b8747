// How a project's preview is reached. A preview runs in a CSP sandbox (an opaque origin of its
// own, away from the console's data, cookies and API), and a sandboxed page sends neither a
// Referer nor an Origin its server could tell from another site's. So every preview address
// holds the project's preview key, an unguessable path segment made with the project: the
// preview's relative loads carry it, and a load under a valid key is the preview's own. Another
// site, which does not know the key, neither reads nor frames a project's files; the console
// hands the key only to its own page.
//
// Used by the console's /project/ route and by the project's own server. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "net/http_message.h"

namespace zuvo::sandbox {

// The policy of every preview answer (and of instant pages): the page runs in an opaque origin of
// its own, away from the console's cookies, storage and API, and otherwise as in an ordinary tab:
// scripts, forms, dialogs (alert, confirm, prompt) and downloads work, and a link it opens in a new
// tab opens that site outside the sandbox, where its sign-in and storage work. Never
// allow-same-origin: the page would run as the origin that served it.
inline constexpr std::string_view kPreviewPolicy =
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads allow-popups-to-escape-sandbox";
// The refusal of a preview address without its key.
inline constexpr std::string_view kPreviewKeyNeeded = "preview key required";

// A new key: 32 lower-case hexadecimal characters from the system's random source.
std::string new_preview_key();
// True for a key of that shape (a key read from a file that is not one is replaced).
bool is_preview_key(std::string_view key);

// "/project/<id>/<key>/": the preview's address on the console, relative to the console's origin.
std::string console_preview_path(std::string_view project_id, std::string_view key);
// "http://localhost:<port>/<key>/": the preview on the project's own server.
std::string dev_server_preview_url(int64_t port, std::string_view key);

// A preview path below the project ("<key>/<sub-path>"), split.
struct KeyedPath {
  bool keyed = false;     // the first segment is the key (compared in constant time)
  bool bare = false;      // the key with nothing after it, not even "/"
  std::string_view sub;   // after the key: "/..." ("" when bare or not keyed)
};
KeyedPath split_keyed_path(std::string_view rest, std::string_view key);

// The owner's own navigation to an address without the key, sent on to the keyed one:
// `keyed_root` ("/project/<id>/<key>/" or "/<key>/") followed by `raw_rest`, the raw request
// path below the unkeyed root, and the query.
net::Response preview_redirect(std::string_view keyed_root, std::string_view raw_rest, const net::Request& req);

// Completes every served preview answer: no caching, the sandbox policy, no Referer to the hosts a
// preview links to (its address holds the key), for the preview's own CORS loads (module scripts,
// fonts, fetch(): its opaque origin sends "Origin: null") the allowance for them, and in its HTML
// pages the storage that works in the sandbox (page_storage.h).
void finish_preview_answer(net::Response& res, const net::Request& req);

}  // namespace zuvo::sandbox
