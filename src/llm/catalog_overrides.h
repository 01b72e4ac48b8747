// CatalogOverrideStore: price overrides for models of the built-in vendor catalog, kept in
// `catalog_overrides.json`, and the catalog merged with them for the console.
//
// Overrides for vendors or models the catalog does not have are kept in the file and have no
// effect; the built-in catalog itself never changes, and the usage statistics price calls from it
// alone. Thread-safe: one reader-writer lock guards the overrides; readers and save share it,
// load and changes hold it alone. Two saves never overlap.
#pragma once

#include <filesystem>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "base/state_file_writer.h"
#include "llm/vendor_catalog.h"

namespace zuvo::llm {

// JSON: {"cost_input", "cost_output"}, per million tokens. A missing price reads as 0.
struct CatalogModelOverride {
  double cost_input = 0;
  double cost_output = 0;

  bool operator==(const CatalogModelOverride&) const = default;
};

// Model id -> override. JSON: {"models": {...}}.
struct CatalogProviderOverride {
  std::map<std::string, CatalogModelOverride> models;

  bool operator==(const CatalogProviderOverride&) const = default;
};

// The file's content. JSON: {"updated_at": RFC 3339, "providers": {vendor id: ...}}.
struct CatalogOverrides {
  Time updated_at{};
  std::map<std::string, CatalogProviderOverride> providers;
};

void to_json(nlohmann::ordered_json& j, const CatalogModelOverride& o);
// Reads {"cost_input", "cost_output"} (keys matched case-insensitively); false when `j` is not an
// object or a price is not a number.
bool catalog_model_override_from_json(const nlohmann::ordered_json& j, CatalogModelOverride& out);

class CatalogOverrideStore {
 public:
  using Batch = std::map<std::string, std::map<std::string, CatalogModelOverride>>;

  // A store with no overrides on `path` (`catalog_overrides.json` of the data folder).
  CatalogOverrideStore(std::filesystem::path path, const Env& env);

  // Reads the file: a missing file changes nothing; a read failure gives "read catalog overrides:
  // ..." and a parse failure "parse catalog overrides: ...", both leaving the store as it was and
  // setting the unusable file aside (so the next save does not destroy it).
  Status load();
  // Writes the file (two-space indentation, mode 0644, its folder created with 0755 when missing):
  // "write catalog overrides: ..." when that fails.
  Status save();

  // The time of the last change; the zero time when there was none.
  Time updated_at() const;
  // Sets one override in memory and stamps the time; the file is not written.
  void update_model(const std::string& vendor_id, const std::string& model_id, double cost_input,
                    double cost_output);
  // Merges the batch over the file as it is now (a price the owner changed or removed there by
  // hand since stays so, when every change reached the file), stamps the time and saves; the
  // save's error is returned, the merge stays in memory either way. A file that cannot be read
  // now: "read catalog overrides: ..." or "parse catalog overrides: ...", and nothing changes.
  Status update_batch(const Batch& batch);

  // The whole catalog with override prices applied (both prices of a model together; its currency
  // stays), in catalog order.
  std::vector<CatalogEntry> merged_catalog() const;
  // The same for the vendors of one region.
  std::vector<CatalogEntry> get_merged_catalog_by_region(std::string_view region) const;
  // A copy of the overrides.
  CatalogOverrides overrides() const;

 private:
  // REQUIRES: mu_ held (either mode).
  std::vector<CatalogEntry> merge_locked(std::vector<CatalogEntry> entries) const;

  // The file's text. Called by the writer with its save lock held; takes mu_ shared.
  std::string snapshot() const;

  Clock& clock_;
  mutable std::shared_mutex mu_;
  CatalogOverrides overrides_;  // guarded by mu_
  StateFileWriter file_;        // last: it may still save while the members above live
};

}  // namespace zuvo::llm
