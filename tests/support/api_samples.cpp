/*
 * Filters answers, groups them by the key from sample_key and rewrites the whole file after each
 * addition. The kept set is one Samples object for the process. Its mutex is held from the lookup
 * to the end of the write, so concurrent calls neither lose an answer nor write the file together.
 */
#include "support/api_samples.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "base/files.h"
#include "base/json.h"

namespace zuvo::testing {
namespace {

// Enough answers a key for the union of their shapes; more would only grow the file.
constexpr std::size_t kSamplesPerKey = 12;

// "GET /api/tasks?id&status": the path with the sorted names of its query.
std::string sample_key(std::string_view method, std::string_view target) {
  const auto q = target.find('?');
  std::string key = std::string(method) + " " + std::string(target.substr(0, q));
  if (q == std::string_view::npos) return key;
  // The set sorts the names and drops repeats: "/api/tasks?status=a&id=1&id=2" ends as
  // "/api/tasks?id&status".
  std::set<std::string> names;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Skips the empty piece in "a&&b"; a pair without '=' counts whole as a name.
    if (!pair.empty()) names.emplace(pair.substr(0, pair.find('=')));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  char sep = '?';
  for (const auto& name : names) {
    key += sep + name;
    sep = '&';
  }
  return key;
}

struct Samples {
  std::mutex mu;
  Json kept = Json::object();  // guarded by mu
};

Samples& samples() {
  static Samples s;
  return s;
}

}  // namespace

void record_api_sample(std::string_view method, std::string_view target, int status, std::string_view body) {
  // Read once, at the first call; changing the variable later has no effect in this process.
  static const char* const folder = std::getenv(std::string(kApiSamplesVariable).c_str());
  if (folder == nullptr || *folder == '\0' || method != "GET" || status != 200 || !target.starts_with("/api/")) return;
  auto answer = json_parse(body);
  if (!answer || !(answer->is_object() || answer->is_array())) return;
  Samples& s = samples();
  std::lock_guard lock(s.mu);
  Json& list = s.kept[sample_key(method, target)];
  // A key met for the first time has no array yet, and the size check and search below need one.
  if (!list.is_array()) list = Json::array();
  // A full list or an equal answer ends here, before the file is rewritten.
  if (list.size() >= kSamplesPerKey || std::find(list.begin(), list.end(), *answer) != list.end()) return;
  list.push_back(std::move(*answer));
  // Taking the error in `ec` keeps create_directories from throwing into the code being sampled
  // when the folder cannot be made.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  (void)write_file(std::filesystem::path(folder) / kApiSamplesFile, json_dump(s.kept));
}

}  // namespace zuvo::testing
