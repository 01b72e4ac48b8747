/*
 * Turns a skill gene into its JSON file text and back, scores its fitness and checks whether an id
 * can serve as a file name. Constant field tables pair JSON keys with members; to_json writes
 * through them and decode_gene_file reads through the same ones, so a key changed in a table
 * changes both directions. The supported tiers are the exception: both functions handle them by
 * hand once the tables have done their part. Only constants are shared, so the functions need no
 * order of calls.
 */
#include "genome/skill_gene.h"

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace zuvo::genome {
namespace {

constexpr JsonField<Mutation> kMutationFields[] = {
    json_field<&Mutation::generation>("generation"),
    json_field<&Mutation::change>("change"),
    json_field<&Mutation::timestamp>("timestamp"),
};

constexpr JsonField<Lineage> kLineageFields[] = {
    json_field<&Lineage::creator>("creator"),
    json_field<&Lineage::creation_method>("creation_method"),
    json_field<&Lineage::parent_skills>("parent_skills", JsonOmit::kNullWhenEmpty),
    json_field<&Lineage::generation>("generation"),
    json_nested<&Lineage::mutations, kMutationFields>("mutations", JsonOmit::kNullWhenEmpty),
    json_field<&Lineage::fork_count>("fork_count"),
    json_field<&Lineage::children>("children", JsonOmit::kNullWhenEmpty),
};

constexpr JsonField<Economics> kEconomicsFields[] = {
    json_field<&Economics::license>("license"),
    json_field<&Economics::price_model>("price_model"),
    json_field<&Economics::price_per_use>("price_per_use"),
    json_field<&Economics::creator_royalty>("creator_royalty"),
    json_field<&Economics::ancestor_share>("ancestor_share"),
    json_field<&Economics::platform_fee>("platform_fee"),
    json_field<&Economics::total_revenue>("total_revenue"),
    json_field<&Economics::total_installs>("total_installs"),
    json_field<&Economics::active_users>("active_users"),
};

constexpr JsonField<Fitness> kFitnessFields[] = {
    json_field<&Fitness::success_rate>("success_rate"),
    json_field<&Fitness::user_rating>("user_rating"),
    json_field<&Fitness::speed_score>("speed_score"),
    json_field<&Fitness::resource_efficiency>("resource_efficiency"),
    json_field<&Fitness::adaptability>("adaptability"),
    json_field<&Fitness::overall_fitness>("overall_fitness"),
    json_field<&Fitness::invocation_count>("invocation_count"),
    json_field<&Fitness::last_invoked>("last_invoked"),
};

constexpr JsonField<Payload> kPayloadFields[] = {
    json_field<&Payload::type>("type"), json_field<&Payload::entry>("entry"),
    json_field<&Payload::dependencies>("dependencies", JsonOmit::kNullWhenEmpty),
    json_field<&Payload::min_tier>("min_tier"),
    // supported_tiers, a list of integers, is written and read by hand below (last key).
};

constexpr std::string_view kSupportedTiersKey = "supported_tiers";

// The payload object of a gene document, matched without regard to case; null when absent.
const Json* gene_payload_of(const Json& doc) {
  // The first object under a matching key wins; a "payload" that holds something else is passed
  // over and the search goes on. The pointer aims into `doc`, which must outlive it.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (equal_fold(it.key(), "payload") && it.value().is_object()) return &it.value();
  }
  return nullptr;
}

// Stands below the other tables because json_nested takes them as template arguments, which must
// be declared first. A new member reaches the file only once it has a row in its table, or code of
// its own as supported_tiers has.
constexpr JsonField<SkillGene> kSkillGeneFields[] = {
    json_field<&SkillGene::gene_id>("gene_id"),
    json_field<&SkillGene::skill_id>("skill_id"),
    json_field<&SkillGene::version>("version"),
    json_nested<&SkillGene::lineage, kLineageFields>("lineage"),
    json_nested<&SkillGene::economics, kEconomicsFields>("economics"),
    json_nested<&SkillGene::fitness, kFitnessFields>("fitness"),
    json_nested<&SkillGene::payload, kPayloadFields>("payload"),
    json_field<&SkillGene::created_at>("created_at"),
    json_field<&SkillGene::updated_at>("updated_at"),
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const SkillGene& gene) {
  j = json_object(gene, kSkillGeneFields);
  // Must follow the assignment above, which replaces the whole of `j`. The key is not in the
  // payload yet, so operator[] adds it, and an ordered_json keeps insertion order: it lands last.
  Json& tiers = j["payload"][std::string(kSupportedTiersKey)];
  // An empty list becomes null, not [], in line with the kNullWhenEmpty lists of the tables;
  // decode_gene_file skips that null and so arrives at an empty list again.
  if (gene.payload.supported_tiers.empty()) {
    tiers = nullptr;
  } else {
    tiers = gene.payload.supported_tiers;
  }
}

// The weights add up to 1, and dividing the rating by 5 brings it to the 0 to 1 scale. With
// success 1.0, rating 4 and 0.5 for the other three parts the result is 0.3 + 0.2 + 0.225 = 0.725.
// Nothing is clamped, and the result is only returned: storing it in overall_fitness is up to the
// caller.
double compute_overall_fitness(const Fitness& f) {
  return 0.3 * f.success_rate + 0.25 * (f.user_rating / 5.0) + 0.15 * f.speed_score + 0.15 * f.resource_efficiency +
         0.15 * f.adaptability;
}

std::string encode_gene_file(const SkillGene& gene) { return json_dump_pretty(Json(gene)); }

Result<SkillGene> decode_gene_file(std::string_view text) {
  auto parsed = json_parse(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("gene file is not a JSON object", Errc::kCorrupt);
  SkillGene gene;
  if (auto s = read_json_fields(*parsed, kSkillGeneFields, gene, {.mode = JsonRead::kStrict, .where = "gene"}); !s) {
    return fail(s.error());
  }
  if (const Json* payload = gene_payload_of(*parsed)) {
    for (auto it = payload->begin(); it != payload->end(); ++it) {
      // A null leaves the list as it stands, so the form to_json writes for an empty list is read
      // without an error.
      if (!equal_fold(it.key(), kSupportedTiersKey) || it.value().is_null()) continue;
      if (!it.value().is_array()) return fail("gene: payload.supported_tiers: unexpected value type", Errc::kCorrupt);
      // Keys that differ only in letter case both match; clearing first makes a later list replace
      // an earlier one instead of adding to it.
      gene.payload.supported_tiers.clear();
      for (const Json& t : it.value()) {
        // A fraction such as 1.5 or a string such as "2" fails the whole read; `gene` is local, so
        // no half-read gene gets out.
        if (!t.is_number_integer()) return fail("gene: payload.supported_tiers: unexpected value type", Errc::kCorrupt);
        gene.payload.supported_tiers.push_back(t.get<int64_t>());
      }
    }
  }
  return gene;
}

Status check_gene_id(std::string_view gene_id) {
  // The length 4 is given because a string_view built from the bare literal would end at the NUL
  // and leave that character out of the search.
  if (gene_id.empty() || gene_id == "." || gene_id == ".." ||
      gene_id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return failf(Errc::kInvalidArgument, "gene id {} is not a plain file name", go_quote(gene_id));
  }
  return ok();
}

}  // namespace zuvo::genome
