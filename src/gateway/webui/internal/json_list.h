// JSON lists and maps of records for the endpoint groups: each record through its own to_json.
// Included by the route files only (it brings in the JSON library).
#pragma once

#include <utility>
#include <vector>

#include "base/json.h"

namespace zuvo::gateway::webui {

template <typename T>
Json json_list(const std::vector<T>& items) {
  Json j = Json::array();
  for (const auto& item : items) {
    Json one;
    to_json(one, item);
    j.push_back(std::move(one));
  }
  return j;
}

// A map of records by key as one JSON object.
template <typename Map>
Json json_record_map(const Map& map) {
  Json j = Json::object();
  for (const auto& [k, v] : map) {
    Json one;
    to_json(one, v);
    j[k] = std::move(one);
  }
  return j;
}

}  // namespace zuvo::gateway::webui
