// DevServer: a small HTTP server on 127.0.0.1 that shows one folder (a project's, or an instant
// page's) to the owner's browser, with the call-back route of instant pages when it has a
// call-back handler.
//
// Every path goes to the folder: files, folder index pages and listings, and for a path that names
// nothing and has no extension (or ".html") the folder's index.html, so client-side routes of a
// single-page application load the application. Request paths are confined to the folder on
// canonical paths (".." and symbolic links that leave it are refused). Requests whose Host is not
// a loopback name are refused, so a page elsewhere cannot reach the server by rebinding a name.
// A project's server (one with a preview key and no call-back route) serves the folder below
// "/<key>/" only, with a sandbox policy, so the project's pages run in an opaque origin of their
// own and no other site reads or frames them (preview_access.h); the owner's own navigation to
// an address without the key is sent on to the keyed one.
// An instant page's server serves its page from "/" under the same sandbox policy: the page the
// model wrote can neither set nor read the cookies of localhost (the console's included) nor call
// the console, and another site's read gets no answer. No page may frame it (the console opens
// instant pages in a tab of their own), so no other page can lay it under a bait and take the
// owner's click. Its opaque origin's call-back is told from another site's sandboxed page by the
// page key, which only the page's own script holds; the server records answers on its own page
// only, and refuses a body that names another.
//
// Thread-safety: start() and stop() are called by the manager, one at a time; requests are served
// on the server's own threads and call the call-back handler there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"

namespace zuvo::net {
class HttpServer;
}

namespace zuvo::sandbox {

// One answer of an instant page: item name to value.
using CallbackData = std::map<std::string, std::string>;
// Receives an answer posted to the call-back route; its error is reported to the page.
using CallbackHandler = std::function<Status(const std::string& page_id, const CallbackData& data)>;

// The call-back route of instant page servers (and of the console's endpoint with the same body).
inline constexpr std::string_view kEphemeralCallbackPath = "/api/ephemeral/callback";
// The header in which an instant page's script sends its page key with an answer.
inline constexpr std::string_view kPageKeyHeader = "X-Zuvo-Page-Key";
// The longest graceful shutdown of a server.
inline constexpr std::chrono::seconds kDevServerStopTimeout{5};

// Reads an answer body: a JSON object whose values are all strings (a null counts as ""). Any
// other body (not JSON, not an object, a number, flag, list or object as a value) is refused as a
// whole. "page_id", when present, is among the items.
Result<CallbackData> parse_callback_body(std::string_view body);

class DevServer {
 public:
  // A project's server: `on_callback` empty and `key` the project's preview key. An instant page's
  // server: the call-back handler and `key` the page key its script sends with an answer ("" takes
  // answers only from clients that are not browsers, and from the page's own origin).
  DevServer(std::string owner_id, std::filesystem::path dir, int64_t port, CallbackHandler on_callback,
            std::string key, Clock& clock, Logger& log);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Listens on 127.0.0.1 at the port before it returns; a port that cannot be bound is an error
  // ("listen 127.0.0.1:24100: address already in use"). Called once.
  Status start();
  // Shuts down gracefully, waiting at most `timeout` for open requests. Success without a server.
  Status stop(std::chrono::nanoseconds timeout = kDevServerStopTimeout);

  const std::string& owner_id() const { return owner_id_; }
  const std::filesystem::path& dir() const { return dir_; }
  int64_t port() const { return port_; }
  Time started_at() const { return started_at_; }
  // "http://localhost:PORT", and "/<key>/" after it for a project's server.
  std::string url() const;
  // The preview key or the page key. Secret: never logged.
  const std::string& key() const { return key_; }

 private:
  const std::string owner_id_;
  const std::filesystem::path dir_;
  const int64_t port_;
  const CallbackHandler on_callback_;
  const std::string key_;
  Clock& clock_;
  Logger& log_;
  Time started_at_{};
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace zuvo::sandbox
