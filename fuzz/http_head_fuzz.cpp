// The HTTP request head as the server reads it: the same parser settings (header limit, body read
// separately), then the steps the server applies to the target and the headers. Invariants: a
// target splits back into itself, decoding never grows text, and a cleaned path is absolute, has
// no "." or ".." segments and no empty ones, and is its own clean form.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_support.h"
#include "net/http_message.h"
#include "net/route_table.h"

namespace {

void fuzz_check_clean(std::string_view path) {
  const std::string cleaned = zuvo::net::clean_path(path);
  FUZZ_CHECK(cleaned.starts_with('/'));
  FUZZ_CHECK(cleaned.find("//") == std::string::npos);
  FUZZ_CHECK(cleaned.find("/../") == std::string::npos && !cleaned.ends_with("/.."));
  FUZZ_CHECK(cleaned.find("/./") == std::string::npos && !cleaned.ends_with("/."));
  FUZZ_CHECK(zuvo::net::clean_path(cleaned) == cleaned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bhttp = boost::beast::http;
  const std::string_view head(reinterpret_cast<const char*>(data), size);

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64u << 10);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  // Fed in two pieces, as a head arriving in two reads.
  std::size_t used = parser.put(boost::asio::buffer(head.data(), size / 2), ec);
  if (ec == bhttp::error::need_more) ec = {};
  if (!ec && !parser.is_header_done()) used += parser.put(boost::asio::buffer(head.data() + used, size - used), ec);
  if (ec || !parser.is_header_done()) return 0;
  FUZZ_CHECK(used <= size);

  const auto& req = parser.get();
  zuvo::net::Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  FUZZ_CHECK(zuvo::net::is_http_token(r.method));
  for (const auto& field : req) r.headers.add(field.name_string(), field.value());
  for (const auto& [name, value] : r.headers.entries()) {
    FUZZ_CHECK(r.headers.has(name));
    FUZZ_CHECK(r.headers.get(name).has_value());
  }

  const auto [raw_path, raw_query] = zuvo::net::split_target(r.target);
  const bool has_query = r.target.find('?') != std::string::npos;
  FUZZ_CHECK((has_query ? std::string(raw_path) + "?" + std::string(raw_query) : std::string(raw_path)) == r.target);
  r.path = zuvo::net::percent_decode_path(raw_path);
  r.query = std::string(raw_query);
  FUZZ_CHECK(r.path.size() <= raw_path.size());
  FUZZ_CHECK(zuvo::net::form_decode(r.query).size() <= r.query.size());
  if (r.path.starts_with('/')) {
    fuzz_check_clean(r.path);
    fuzz_check_clean(raw_path);
  }
  for (std::string_view name : {"q", "a", "x", ""}) (void)r.query_param(name);
  (void)zuvo::net::parse_http_date(r.header("If-Modified-Since"));
  return 0;
}
