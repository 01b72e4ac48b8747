/*
 * Builds the user text that asks for a skill and turns the model's reply into a registered one.
 * The reply is narrowed to the span between its outermost braces, read into a private record,
 * copied into a Skill and handed to the registry, which checks the id, stamps the times and saves
 * the file. Nothing is kept here between the two steps; the caller links them.
 */
#include "skills/skill_generator.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace zuvo::skills {
namespace {

constexpr JsonField<SkillGenerateRequest> kGenerateRequestFields[] = {
    json_field<&SkillGenerateRequest::topic>("topic"),
    json_field<&SkillGenerateRequest::category>("category"),
    json_field<&SkillGenerateRequest::description>("description"),
    json_field<&SkillGenerateRequest::style>("style"),
};

// The answer object the model is asked for.
struct GeneratedSkill {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::vector<std::string> tags;
  std::string content;
};

// Keys outside this list, such as enabled or source, are not taken from the answer;
// parse_and_install sets those two itself.
constexpr JsonField<GeneratedSkill> kGeneratedSkillFields[] = {
    json_field<&GeneratedSkill::id>("id"),
    json_field<&GeneratedSkill::name>("name"),
    json_field<&GeneratedSkill::description>("description"),
    json_field<&GeneratedSkill::category>("category"),
    json_field<&GeneratedSkill::tags>("tags"),
    json_field<&GeneratedSkill::content>("content"),
};

constexpr std::string_view kFence = "```";
constexpr std::size_t kQuotedAnswerChars = 200;

}  // namespace

// An empty topic passes here and is refused by generate_from_prompt.
Result<SkillGenerateRequest> decode_generate_request(std::string_view body) {
  auto doc = json_parse(body);
  if (!doc) return fail(doc.error());
  SkillGenerateRequest request;
  if (auto s = read_json_fields(*doc, kGenerateRequestFields, request, {.mode = JsonRead::kStrict, .where = "request"});
      !s) {
    return fail(s.error());
  }
  return request;
}

SkillGenerator::SkillGenerator(std::shared_ptr<Registry> registry, Logger& log)
    : registry_(std::move(registry)), log_(log) {}

Result<std::string> SkillGenerator::generate_from_prompt(const SkillGenerateRequest& request) const {
  if (request.topic.empty()) return fail("topic is required", Errc::kInvalidArgument);
  std::string text = fmt::format("生成一个关于「{}」的技能。", request.topic);
  if (!request.description.empty()) text += fmt::format("\n详细要求: {}", request.description);
  if (!request.category.empty()) text += fmt::format("\n类别: {}", request.category);
  // The style line is added even when no style was given: a request with only a topic yields the
  // topic sentence and a style line naming superpowers.
  text += fmt::format("\n风格: {}", request.style.empty() ? std::string("superpowers") : request.style);
  return text;
}

Result<SkillPtr> SkillGenerator::parse_and_install(std::string_view answer) const {
  std::string text(trim_space(answer));
  if (text.starts_with("```json")) text.erase(0, 7);
  if (text.starts_with(kFence)) text.erase(0, kFence.size());
  // ends_with guarantees at least three bytes, so the subtraction cannot wrap below zero.
  if (text.ends_with(kFence)) text.resize(text.size() - kFence.size());
  text = std::string(trim_space(text));
  // Drops text around the object: in "Here it is: {...} Enjoy" the first brace is at index 12, so
  // twelve bytes go, and the next line cuts what follows the last closing brace. Text without
  // braces stays as it is and fails in the parse below.
  if (const auto open = text.find('{'); open != std::string::npos && open > 0) text.erase(0, open);
  if (const auto close = text.rfind('}'); close != std::string::npos && close + 1 < text.size()) text.resize(close + 1);

  GeneratedSkill generated;
  // Gathers syntax, shape and field errors in one status, so all three get the same message with
  // the start of the answer quoted.
  Status read = [&]() -> Status {
    auto doc = json_parse(text);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail("not a JSON object", Errc::kInvalidArgument);
    return read_json_fields(*doc, kGeneratedSkillFields, generated, {.mode = JsonRead::kStrict, .where = "skill"});
  }();
  if (!read) {
    return failf(Errc::kInvalidArgument, "parse generated skill JSON: {} (content: {})", read.error().text(),
                 cut_runes(text, kQuotedAnswerChars));
  }
  if (generated.id.empty() || generated.name.empty()) {
    return fail("generated skill missing id or name", Errc::kInvalidArgument);
  }
  Skill skill;
  skill.id = generated.id;
  skill.name = generated.name;
  skill.description = generated.description;
  skill.category = generated.category;
  skill.tags = generated.tags;
  skill.content = generated.content;
  skill.source = kSourceGenerated;
  skill.enabled = true;
  if (auto s = registry_->add(skill); !s) return wrap("install generated skill", s.error());
  log_.info("generated and installed skill", {{"id", skill.id}, {"name", skill.name}, {"category", skill.category}});
  // add() stamped its own copy, so the stored record is fetched; the local one still has its times
  // unset.
  return registry_->get(skill.id);
}

}  // namespace zuvo::skills
