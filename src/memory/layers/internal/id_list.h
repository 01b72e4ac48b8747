// The lists of ids the memory keeps in its key-value records: a JSON list of texts.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zuvo::memory::layers::internal {

// The ids a record holds; none for an empty or unreadable record.
inline std::vector<std::string> id_list(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto list = json_parse(text);
  if (!list || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

inline void add_once(std::vector<std::string>& list, const std::string& id) {
  if (std::ranges::find(list, id) == list.end()) list.push_back(id);
}

}  // namespace zuvo::memory::layers::internal
