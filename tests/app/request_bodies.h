// Reading the model requests a fake service recorded: the tool results they carry back.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace zuvo::app::testing {

// The tool results of one chat-completions request body, by tool call id.
inline std::map<std::string, std::string> tool_results(const std::string& body) {
  std::map<std::string, std::string> out;
  const auto j = nlohmann::json::parse(body);
  for (const auto& m : j.at("messages")) {
    if (m.value("role", "") == "tool")
      out[m.at("tool_call_id").get<std::string>()] = m.at("content").get<std::string>();
  }
  return out;
}

}  // namespace zuvo::app::testing
