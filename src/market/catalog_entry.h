// One skill offered on the skill marketplace, and its JSON form. Plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::market {

inline constexpr std::string_view kSourceSeed = "seed";
inline constexpr std::string_view kSourceRemote = "remote";
inline constexpr std::string_view kSourceLocal = "local";

// JSON keys in declared order; tags null when empty; download_url and content left out when empty.
struct CatalogEntry {
  std::string gene_id{};  // "zuvo-gene-<name>": the key an install finds the entry by
  std::string id{};       // the skill id an install gives the skill
  std::string name{};
  std::string description{};
  std::string author{};
  std::string version{};
  std::string category{};
  std::vector<std::string> tags{};
  int64_t min_tier = 0;
  std::string price_model{};
  double price = 0;
  double rating = 0;
  int64_t installs = 0;
  Time updated_at{};
  std::string download_url{};
  std::string content{};
  std::string source{};  // "seed", "remote" or "local"

  bool operator==(const CatalogEntry&) const = default;
};

void to_json(nlohmann::ordered_json& j, const CatalogEntry& e);
// Reads a JSON array of entries (strictly: a member of the wrong type is an error). null and []
// give no entries.
Result<std::vector<CatalogEntry>> decode_catalog_entries(const nlohmann::ordered_json& doc);
// The entries as a JSON array with two-space indentation.
std::string encode_catalog_entries(const std::vector<CatalogEntry>& entries);

}  // namespace zuvo::market
