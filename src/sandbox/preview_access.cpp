/*
 * Makes and checks preview keys, writes the two keyed addresses and splits a request path back
 * into key and remainder. The key is the first segment below the project in both addresses, so the
 * split and the writers must keep the same layout. Redirects and served answers get headers that
 * keep the key out of caches and Referers.
 */
#include "sandbox/preview_access.h"

#include <string>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/secret_equal.h"
#include "base/text.h"
#include "sandbox/page_storage.h"

namespace zuvo::sandbox {

namespace {

// A UUID's 36 characters less its four hyphens; is_preview_key would refuse new keys if the two
// differed.
constexpr std::size_t kPreviewKeySize = 32;

}  // namespace

std::string new_preview_key() {
  // A version-4 UUID has 122 random bits from the system's random source.
  std::string key = new_uuid();
  std::erase(key, '-');
  return key;
}

bool is_preview_key(std::string_view key) { return is_lower_hex(key, kPreviewKeySize); }

std::string console_preview_path(std::string_view project_id, std::string_view key) {
  return fmt::format("/project/{}/{}/", project_id, key);
}

std::string dev_server_preview_url(int64_t port, std::string_view key) {
  return fmt::format("http://localhost:{}/{}/", port, key);
}

// For key K, "K/a/b" gives sub "/a/b", "K/" gives "/", and "K" alone is bare. `sub` points into
// `rest`, which must outlive it.
KeyedPath split_keyed_path(std::string_view rest, std::string_view key) {
  const std::size_t slash = rest.find('/');
  const std::string_view first = rest.substr(0, slash);
  KeyedPath out;
  // An empty key would match the empty first segment of "/x".
  if (key.empty() || !constant_time_equal(first, key)) return out;
  out.keyed = true;
  out.bare = slash == std::string_view::npos;
  if (!out.bare) out.sub = rest.substr(slash);
  return out;
}

net::Response preview_redirect(std::string_view keyed_root, std::string_view raw_rest, const net::Request& req) {
  std::string location(keyed_root);
  location += raw_rest;
  if (!req.query.empty()) location += "?" + req.query;
  net::Response res = net::Response::redirect(302, location);
  res.headers.set("Cache-Control", "no-store");
  res.headers.set("Referrer-Policy", "no-referrer");
  return res;
}

void finish_preview_answer(net::Response& res, const net::Request& req) {
  res.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
  res.headers.set("Content-Security-Policy", kPreviewPolicy);
  res.headers.set("Referrer-Policy", "no-referrer");
  res.headers.set("Vary", "Origin");
  if (trim_space(req.header("Origin")) == "null") res.headers.set("Access-Control-Allow-Origin", "null");
  add_page_storage(res);
}

}  // namespace zuvo::sandbox
