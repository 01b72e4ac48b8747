/*
 * Converts catalog entries to and from JSON. One field table drives both directions, so the names
 * written to the file are the names read back, and the registry exchange uses the same form.
 */
#include "market/catalog_entry.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fields.h"

namespace zuvo::market {
namespace {

// A new member of CatalogEntry needs a row here; without one it is lost on every save and load.
// The order of the rows is the order of the keys written.
constexpr JsonField<CatalogEntry> kCatalogEntryFields[] = {
    json_field<&CatalogEntry::gene_id>("gene_id"),
    json_field<&CatalogEntry::id>("id"),
    json_field<&CatalogEntry::name>("name"),
    json_field<&CatalogEntry::description>("description"),
    json_field<&CatalogEntry::author>("author"),
    json_field<&CatalogEntry::version>("version"),
    json_field<&CatalogEntry::category>("category"),
    json_field<&CatalogEntry::tags>("tags", JsonOmit::kNullWhenEmpty),
    json_field<&CatalogEntry::min_tier>("min_tier"),
    json_field<&CatalogEntry::price_model>("price_model"),
    json_field<&CatalogEntry::price>("price"),
    json_field<&CatalogEntry::rating>("rating"),
    json_field<&CatalogEntry::installs>("installs"),
    json_field<&CatalogEntry::updated_at>("updated_at"),
    json_field<&CatalogEntry::download_url>("download_url", JsonOmit::kWhenEmpty),
    json_field<&CatalogEntry::content>("content", JsonOmit::kWhenEmpty),
    json_field<&CatalogEntry::source>("source"),
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const CatalogEntry& e) { j = json_object(e, kCatalogEntryFields); }

// All or nothing: the first bad entry fails the whole document and no partial list is returned. A
// null document counts as an empty list.
Result<std::vector<CatalogEntry>> decode_catalog_entries(const nlohmann::ordered_json& doc) {
  std::vector<CatalogEntry> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return fail("catalog is not a JSON array", Errc::kCorrupt);
  for (std::size_t i = 0; i < doc.size(); ++i) {
    // The index counts from zero, so "catalog entry 2" is the third element.
    if (!doc[i].is_object()) return failf(Errc::kCorrupt, "catalog entry {}: not an object", i);
    CatalogEntry e;
    if (auto s =
            read_json_fields(doc[i], kCatalogEntryFields, e, {.mode = JsonRead::kStrict, .where = "catalog entry"});
        !s) {
      return fail(s.error());
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string encode_catalog_entries(const std::vector<CatalogEntry>& entries) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json arr = Json::array();
  for (const CatalogEntry& e : entries) arr.push_back(e);
  return json_dump_pretty(arr);
}

}  // namespace zuvo::market
