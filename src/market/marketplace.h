// Marketplace: the agent's side of the skill market. It owns the catalog and the transaction log,
// gives the catalog as JSON text, installs catalog skills through an installer hook, publishes the
// agent's own skills and refreshes the catalog from the market registry over HTTP.
//
// The registry's address is a setting that is empty by default: then the registry is "not
// configured", refreshing says so plainly and publishing keeps the entry locally; nothing is
// contacted. Downloads of a skill's text are http/https only, must answer 2xx and are capped.
//
// Thread-safety: the catalog and the log lock themselves; mu_ guards the hooks and serialises
// browsing. No lock is held while an HTTP request runs or a hook is called.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "market/catalog.h"
#include "market/transaction_log.h"
#include "net/redirect_guard.h"

namespace zuvo::market {

inline constexpr std::size_t kMaxSkillDownload = 1024 * 1024;
inline constexpr std::chrono::seconds kMarketRequestTimeout{30};

// Creates the skill a catalog entry offers (the skill registry, adapted by the composition root).
class SkillInstaller {
 public:
  virtual ~SkillInstaller() = default;
  virtual Status install_skill(const std::string& id, const std::string& name, const std::string& description,
                               const std::string& category, const std::string& source,
                               const std::vector<std::string>& tags, const std::string& content) = 0;
};

// Gives an installed skill its gene (the gene registry, adapted by the composition root).
class GeneAttacher {
 public:
  virtual ~GeneAttacher() = default;
  virtual Status attach_gene_from_market(const std::string& skill_id, const CatalogEntry& entry) = 0;
};

struct PricingConfig {
  std::string model{};
  double price = 0;
};

struct MarketplaceOptions {
  std::string registry_url{};  // the registry's base address; empty: not configured
  std::string zuvo_id{};       // the agent's own id: buyer, author and seller
  std::filesystem::path data_dir{};
  // The console guard for skill downloads (a catalog entry names any address).
  net::RedirectRules redirects{};
};

class Marketplace {
 public:
  // Loads the catalog and the log; contacts nothing and writes nothing.
  Marketplace(MarketplaceOptions options, const Env& env);
  ~Marketplace();
  Marketplace(const Marketplace&) = delete;
  Marketplace& operator=(const Marketplace&) = delete;

  bool registry_configured() const { return !registry_url_.empty(); }
  void set_installer(std::shared_ptr<SkillInstaller> installer);
  void set_gene_attacher(std::shared_ptr<GeneAttacher> attacher);

  // The matches of `query` and `category`, one page of them (page from 1; a page or size below 1
  // gives all), and the number of matches.
  std::pair<std::vector<CatalogEntry>, std::size_t> browse(std::string_view query, std::string_view category, int page,
                                                           int page_size) const;
  // Installs the catalog entry with this gene id through the installer, records the transaction
  // and counts the install.
  Status install(const Context& ctx, const std::string& gene_id);
  // Adds the skill to the catalog as a local entry and records the transaction; the registry gets
  // it too when configured (a refusal there is logged). Always succeeds.
  Status publish(const Context& ctx, const std::string& skill_id, const std::string& name,
                 const std::string& description, const std::string& category, const std::string& content,
                 const PricingConfig& pricing);
  // Merges the registry's catalog in. "market registry not configured" without an address; an
  // unreachable registry is logged and leaves the catalog as it was.
  Status refresh_catalog(const Context& ctx);

  EarningsSummary earnings() const;
  std::vector<CatalogEntry> catalog() const;
  std::size_t catalog_count() const;
  std::vector<Transaction> transaction_history(int n) const;
  void save_state();
  // All entries as a JSON array with two-space indentation ("[]" when empty).
  std::string catalog_json() const;
  // The matches as a JSON array with two-space indentation; "null" when none.
  std::string search_json(std::string_view query) const;

 private:
  Result<std::string> download_skill(const Context& ctx, const CatalogEntry& entry) const;
  Status publish_to_registry(const Context& ctx, const std::string& content, const CatalogEntry& entry) const;
  std::string transaction_id() const;

  Clock& clock_;
  Logger& log_;
  const std::string registry_url_;
  const std::string zuvo_id_;
  std::unique_ptr<net::HttpClient> http_;
  Catalog catalog_;
  TransactionLog transactions_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<SkillInstaller> installer_;  // guarded by mu_
  std::shared_ptr<GeneAttacher> attacher_;     // guarded by mu_
};

}  // namespace zuvo::market
