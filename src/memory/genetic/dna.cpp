/*
 * Turns AgentDNA records into JSON and back, and holds the built-in traits and core values.
 * Reading parses the text, requires an object, then hands each key to a small typed reader that
 * writes straight into a field of a fresh record. The first mismatch ends the read with an error,
 * so a caller gets a whole record or none. Keys the reader does not ask for are ignored, and so
 * are gone once the record is written again.
 */
#include "memory/genetic/dna.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::memory::genetic {
namespace {

// Each reader leaves `out` alone when the key is absent or null and fails on another type.
Status dna_read_text(const Json& j, std::string_view key, std::string& out) {
  const Json* v = json_find(j, key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_string()) return failf(Errc::kCorrupt, "{}: expected a string", key);
  out = v->get<std::string>();
  return ok();
}

Status dna_read_texts(const Json& j, std::string_view key, std::vector<std::string>& out) {
  const Json* v = json_find(j, key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_array()) return failf(Errc::kCorrupt, "{}: expected an array", key);
  // Items are appended, so the caller passes an empty list. When an item is no string, the ones
  // before it stay in `out`; agent_dna_from_json then drops the whole record.
  for (const Json& item : *v) {
    if (!item.is_string()) return failf(Errc::kCorrupt, "{}: expected strings", key);
    out.push_back(item.get<std::string>());
  }
  return ok();
}

// `fits` must accept only what get<T> can convert, because nlohmann throws on a type it cannot.
// With is_number a trait written as 1 is read as 1.0.
template <typename T, typename Check>
Status dna_read_map(const Json& j, std::string_view key, std::map<std::string, T>& out, Check fits) {
  const Json* v = json_find(j, key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_object()) return failf(Errc::kCorrupt, "{}: expected an object", key);
  for (const auto& [name, item] : v->items()) {
    if (!fits(item)) return failf(Errc::kCorrupt, "{}.{}: wrong type", key, name);
    out[name] = item.template get<T>();
  }
  return ok();
}

}  // namespace

const std::map<std::string, double>& default_traits() {
  // Built once, on the first call, and never changed, so the returned reference stays good and
  // threads can share it.
  static const std::map<std::string, double> traits = {
      {"curiosity", 0.8},    {"loyalty", 0.9},      {"creativity", 0.7},  {"empathy", 0.6},
      {"precision", 0.7},    {"independence", 0.6}, {"playfulness", 0.7}, {"persistence", 0.8},
  };
  return traits;
}

const std::vector<std::string>& default_core_values() {
  static const std::vector<std::string> values = {"truthfulness", "helpfulness", "continuous_learning",
                                                  "user_safety"};
  return values;
}

// nlohmann finds this function by argument-dependent lookup when DNARegistry::save writes `Json j
// = dna`, so its name, parameters and namespace have to stay as they are.
void to_json(Json& j, const AgentDNA& dna) {
  j = Json::object();
  j["dna_id"] = dna.dna_id;
  j["agent_id"] = dna.agent_id;
  j["species"] = dna.species;
  j["generation"] = dna.generation;
  j["parent_dna"] = dna.parent_dna;
  // Starts as an object because a default Json is null: a record without traits then writes {} and
  // not null.
  Json traits = Json::object();
  for (const auto& [name, value] : dna.traits) traits[name] = value;  // std::map: ascending names
  j["traits"] = std::move(traits);
  j["core_values"] = json_string_list(dna.core_values, false);
  j["default_skills"] = json_string_list(dna.default_skills, false);
  j["created_at"] = json_time(dna.created_at);
  Json metadata = Json::object();
  for (const auto& [key, value] : dna.metadata) metadata[key] = value;
  j["metadata"] = std::move(metadata);
}

Result<AgentDNA> agent_dna_from_json(std::string_view text) {
  auto parsed = json_parse(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return fail("expected a JSON object");
  AgentDNA dna;
  // The first pair spells out its type so that the list's type can be deduced from it; the others
  // follow it.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"dna_id", &dna.dna_id},
                            {"agent_id", &dna.agent_id},
                            {"species", &dna.species},
                            {"parent_dna", &dna.parent_dna}}) {
    if (auto s = dna_read_text(j, key, *field); !s) return fail(s.error());
  }
  if (const Json* g = json_find(j, "generation"); g != nullptr && !g->is_null()) {
    // A number written with a fraction, such as 3.0, is a float to nlohmann and is refused; 3
    // passes.
    if (!g->is_number_integer()) return fail("generation: expected an integer");
    dna.generation = g->get<std::int64_t>();
  }
  if (auto s = dna_read_map(j, "traits", dna.traits, [](const Json& v) { return v.is_number(); }); !s) {
    return fail(s.error());
  }
  if (auto s = dna_read_texts(j, "core_values", dna.core_values); !s) return fail(s.error());
  if (auto s = dna_read_texts(j, "default_skills", dna.default_skills); !s) return fail(s.error());
  // The time goes through a string first: absent, null and empty all leave created_at at its zero
  // value, and anything else must parse as RFC 3339.
  std::string created;
  if (auto s = dna_read_text(j, "created_at", created); !s) return fail(s.error());
  if (!created.empty()) {
    auto t = parse_rfc3339(created);
    if (!t) return wrap("created_at", t.error());
    dna.created_at = *t;
  }
  if (auto s = dna_read_map(j, "metadata", dna.metadata, [](const Json& v) { return v.is_string(); }); !s) {
    return fail(s.error());
  }
  return dna;
}

}  // namespace zuvo::memory::genetic
