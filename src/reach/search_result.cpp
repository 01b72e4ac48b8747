/*
 * Writes search hits, or a failure message, as JSON text, one object per hit in list order.
 */
#include "reach/search_result.h"

#include "base/json.h"
#include "base/text.h"

namespace zuvo::reach {

std::string results_json(const std::vector<SearchResult>& results) {
  if (results.empty()) return "null";
  Json list = Json::array();
  for (const SearchResult& r : results) {
    Json item = Json::object();
    item["title"] = r.title;
    item["url"] = r.url;
    item["snippet"] = r.snippet;
    item["source"] = r.source;
    item["score"] = r.score;
    item["published_at"] = format_time(r.published_at, "2006-01-02T15:04:05.999999999Z07:00", true);
    list.push_back(std::move(item));
  }
  return json_dump(list);
}

std::string error_json(std::string_view message) {
  // The literal supplies the space that a compact dump leaves out; json_dump adds the message's
  // quotes and escapes.
  return "{\"error\": " + json_dump(Json(std::string(message))) + "}";
}

}  // namespace zuvo::reach
