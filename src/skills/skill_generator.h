// SkillGenerator: the two ends of having the model write a skill. generate_from_prompt turns the
// owner's request into the user text for the model; parse_and_install checks the model's answer
// and stores it as a skill. It never calls the model itself. Holds only its registry: thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/logger.h"
#include "skills/registry.h"

namespace zuvo::skills {

// The owner's request. JSON keys: topic, category, description, style.
struct SkillGenerateRequest {
  std::string topic{};
  std::string category{};
  std::string description{};
  std::string style{};  // "superpowers" when empty
};
Result<SkillGenerateRequest> decode_generate_request(std::string_view body);

class SkillGenerator {
 public:
  SkillGenerator(std::shared_ptr<Registry> registry, Logger& log);

  // "topic is required" for an empty topic.
  Result<std::string> generate_from_prompt(const SkillGenerateRequest& request) const;
  // Reads one JSON object from the answer (a code fence and text around the braces are dropped),
  // which must carry an id and a name, and stores it as an enabled skill with the source
  // "generated:llm". Nothing is stored on any failure.
  Result<SkillPtr> parse_and_install(std::string_view answer) const;

 private:
  std::shared_ptr<Registry> registry_;
  Logger& log_;
};

}  // namespace zuvo::skills
