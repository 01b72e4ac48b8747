/*
 * Holds price overrides in memory, converts them to and from JSON, and lays them over catalog
 * entries when a caller asks. File text is decoded into a separate value, which replaces the held
 * overrides after decoding succeeds. Price changes are made under the exclusive lock, stamped with
 * the clock's time and marked on the file writer. The writer gets its text by calling back into
 * the store, and that callback takes the same lock, so a save must start after the exclusive lock
 * is released.
 */
#include "llm/catalog_overrides.h"

#include "base/json_fields.h"
#include "llm/internal/store_file.h"

namespace zuvo::llm {

namespace {

// Both directions use this one table, so the keys written and the keys read cannot drift apart.
constexpr JsonField<CatalogModelOverride> kModelOverrideFields[] = {
    json_field<&CatalogModelOverride::cost_input>("cost_input"),
    json_field<&CatalogModelOverride::cost_output>("cost_output"),
};

Json catalog_overrides_to_json(const CatalogOverrides& o) {
  Json providers = Json::object();
  // The maps iterate in key order and the ordered JSON keeps insertion order, so equal overrides
  // give the same text.
  for (const auto& [vendor, p] : o.providers) {
    Json models = Json::object();
    for (const auto& [model, m] : p.models) models[model] = m;
    providers[vendor] = Json{{"models", std::move(models)}};
  }
  Json j = Json::object();
  j["updated_at"] = json_time(o.updated_at);
  j["providers"] = std::move(providers);
  return j;
}

Status catalog_overrides_from_json(const Json& j, CatalogOverrides& out) {
  // A bare null is accepted and leaves `out` untouched; both callers start from an empty value, so
  // it reads as no overrides.
  if (j.is_null()) return ok();
  if (!j.is_object()) return fail("expected a JSON object");
  // Decoding fills a local value, so an error halfway through leaves `out` as it was.
  CatalogOverrides parsed;
  if (Status st = json_read_field(j, "updated_at", parsed.updated_at, {.mode = JsonRead::kStrict, .where = "overrides"});
      !st) {
    return st;
  }
  const Json* providers = json_find(j, "providers");
  if (providers && !providers->is_null()) {
    if (!providers->is_object()) return fail("providers: expected an object");
    for (const auto& [vendor, pj] : providers->items()) {
      if (pj.is_null()) continue;
      if (!pj.is_object()) return failf(Errc::kCorrupt, "providers.{}: expected an object", vendor);
      // The vendor entry is created before its models are looked at: {"a": null, "b": {}} gives no
      // entry for a and an empty one for b.
      CatalogProviderOverride& p = parsed.providers[vendor];
      const Json* models = json_find(pj, "models");
      if (!models || models->is_null()) continue;
      if (!models->is_object()) return failf(Errc::kCorrupt, "providers.{}.models: expected an object", vendor);
      for (const auto& [model, mj] : models->items()) {
        if (mj.is_null()) continue;
        if (!catalog_model_override_from_json(mj, p.models[model])) {
          return failf(Errc::kCorrupt, "providers.{}.models.{}: expected an object of prices", vendor, model);
        }
      }
    }
  }
  out = std::move(parsed);
  return ok();
}

Status catalog_overrides_decode(std::string_view text, CatalogOverrides& out) {
  auto parsed = json_parse(text);
  if (!parsed) return fail(parsed.error());
  return catalog_overrides_from_json(*parsed, out);
}

}  // namespace

void to_json(Json& j, const CatalogModelOverride& o) { j = json_object(o, kModelOverrideFields); }

bool catalog_model_override_from_json(const Json& j, CatalogModelOverride& out) {
  if (!j.is_object()) return false;
  CatalogModelOverride o;
  if (!read_json_fields(j, kModelOverrideFields, o, {.mode = JsonRead::kStrict, .where = "model override"})) return false;
  out = o;
  return true;
}

CatalogOverrideStore::CatalogOverrideStore(std::filesystem::path path, const Env& env)
    : clock_(env.clock),
      file_(StateFileOptions{.path = std::move(path), .what = "catalog overrides file", .mode = 0644, .dir_mode = 0755},
            [this] { return snapshot(); }, env) {}

std::string CatalogOverrideStore::snapshot() const {
  std::shared_lock lock(mu_);
  return json_dump_pretty(catalog_overrides_to_json(overrides_));
}

Status CatalogOverrideStore::load() {
  std::unique_lock lock(mu_);
  CatalogOverrides loaded;
  bool present = false;
  Status status = internal::load_store_file(file_, "read catalog overrides", "parse catalog overrides",
                                            [&](std::string_view text) {
                                              Status decoded = catalog_overrides_decode(text, loaded);
                                              // Set from inside the decoder, because an ok status
                                              // alone does not prove that a file was read: a
                                              // missing file is no error either.
                                              present = decoded.has_value();
                                              return decoded;
                                            });
  // Without this check, a missing or unreadable file would replace the held overrides with an
  // empty set.
  if (present) overrides_ = std::move(loaded);
  return status;
}

Status CatalogOverrideStore::save() { return internal::save_store_file(file_, "write catalog overrides"); }

Time CatalogOverrideStore::updated_at() const {
  std::shared_lock lock(mu_);
  return overrides_.updated_at;
}

void CatalogOverrideStore::update_model(const std::string& vendor_id, const std::string& model_id, double cost_input,
                                        double cost_output) {
  std::unique_lock lock(mu_);
  overrides_.providers[vendor_id].models[model_id] = CatalogModelOverride{cost_input, cost_output};
  overrides_.updated_at = clock_.now();
  file_.mark_changed();  // written by the next save
}

Status CatalogOverrideStore::update_batch(const Batch& batch) {
  {
    std::unique_lock lock(mu_);
    CatalogOverrides on_disk;
    if (Status st = internal::reread_store_file(
            file_, "read catalog overrides", "parse catalog overrides",
            [&](std::string_view text) { return catalog_overrides_decode(text, on_disk); },
            [&] { overrides_ = std::move(on_disk); });
        !st) {
      return st;
    }
    for (const auto& [vendor, models] : batch) {
      auto& existing = overrides_.providers[vendor].models;
      for (const auto& [model, o] : models) existing[model] = o;
    }
    overrides_.updated_at = clock_.now();
    file_.mark_changed();
  }
  return save();
}

std::vector<CatalogEntry> CatalogOverrideStore::merge_locked(std::vector<CatalogEntry> entries) const {
  if (overrides_.providers.empty()) return entries;
  for (auto& entry : entries) {
    auto vendor = overrides_.providers.find(entry.id);
    if (vendor == overrides_.providers.end()) continue;
    for (auto& model : entry.models) {
      auto o = vendor->second.models.find(model.id);
      if (o == vendor->second.models.end()) continue;
      // Both prices are replaced even if the file gave one: {"cost_input": 3} sets the output
      // price to 0, not the catalog's.
      model.cost_input = o->second.cost_input;
      model.cost_output = o->second.cost_output;
    }
  }
  return entries;
}

std::vector<CatalogEntry> CatalogOverrideStore::merged_catalog() const {
  std::shared_lock lock(mu_);
  return merge_locked(builtin_catalog());
}

std::vector<CatalogEntry> CatalogOverrideStore::get_merged_catalog_by_region(std::string_view region) const {
  std::shared_lock lock(mu_);
  return merge_locked(get_catalog_by_region(region));
}

CatalogOverrides CatalogOverrideStore::overrides() const {
  std::shared_lock lock(mu_);
  // The copy is complete before the lock is released, so the caller can read it without locking.
  return overrides_;
}

}  // namespace zuvo::llm
