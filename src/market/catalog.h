// Catalog: the local list of skills on the marketplace — six seed entries the program carries,
// the entries merged in from the market registry, and the skills published here — kept in
// `market_catalog.json` in the data folder.
//
// A missing file gives the seeds (in memory until the first save). A file that cannot be read or
// parsed is set aside ("<name>.corrupt-<time>") with a warning and the seeds serve; it is never
// overwritten. Saves replace the file atomically.
//
// Changes are written by save(), and at the latest when the catalog is destroyed.
//
// Thread-safety: one reader-writer lock (mu_) guards the entries; results are copies. save()
// takes the writer's save lock, then mu_ shared (never call it holding mu_).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/state_file_writer.h"
#include "market/catalog_entry.h"

namespace zuvo::market {

inline constexpr std::string_view kCatalogFile = "market_catalog.json";

// The six entries the program carries.
std::vector<CatalogEntry> seed_catalog();

class Catalog {
 public:
  // `data_dir` empty: memory only. Starts empty; call load().
  Catalog(const std::filesystem::path& data_dir, const Env& env);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The file's entries (an empty array gives none), else the seeds.
  void load();
  // Writes the file now; failures are logged (and retried by the next save).
  void save();

  // Entries in catalog order whose category equals `category` (when given), whose price is at most
  // `max_price` (when it is 0 or more), and whose lower-cased name, description, id or one tag
  // contains the lower-cased query (when given).
  std::vector<CatalogEntry> search(std::string_view query, std::string_view category, double max_price) const;
  std::optional<CatalogEntry> get_by_gene_id(std::string_view gene_id) const;
  std::vector<CatalogEntry> entries() const;
  std::size_t count() const;
  // Replaces, in place, the first entry with the same gene id or the same id; else appends.
  void add(CatalogEntry entry);
  // Keeps the local and seed entries in order, then the given ones marked "remote".
  void replace_remote(std::vector<CatalogEntry> entries);
  // Raises the install count of the first entry with this gene id; false when there is none.
  bool count_install(std::string_view gene_id);

 private:
  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::vector<CatalogEntry> entries_;  // guarded by mu_
  Time merged_at_{};                   // guarded by mu_
  StateFileWriter file_;
};

}  // namespace zuvo::market
