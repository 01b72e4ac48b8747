// ProviderConfigStore: the durable list of configured model providers and the role routes, kept in
// `llm_router.json` of the data folder. The router is built from it at start; the console persists
// the providers and routes it changes at run time through it; at start the configuration file's
// providers are merged in (SyncWithConfig).
//
// The file holds API keys: it is readable by the owner only (mode 0600, also when it existed with
// a looser mode) and written atomically; an unreadable file is set aside, never overwritten. Every
// change is written at once; when the write fails the change stays in memory and is written by the
// next successful save. Thread-safe: one reader-writer lock guards the data; changes hold it alone
// (and save after releasing it; two writes never overlap), readers share it and receive copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "base/state_file_writer.h"
#include "llm/router.h"

namespace zuvo::llm {

// One stored provider. JSON keys in declared order; daily_token_limit left out when 0, source when
// empty.
struct ProviderStoreEntry {
  std::string id{};
  std::string name{};
  std::string api_type{};
  std::string base_url{};
  std::string api_key{};
  std::string model{};
  int64_t max_tokens = 0;
  double temperature = 0;
  // Each attempt's time limit, from the configuration's `llm.providers` (zero: the router's
  // default). The store's file does not hold it: a configured entry gets it at every start.
  Duration timeout{0};
  bool enabled = false;
  std::string description{};
  int64_t daily_token_limit = 0;  // carried for display only
  std::string source{};             // "config" or "runtime"

  bool operator==(const ProviderStoreEntry&) const = default;
};

inline constexpr std::string_view kSourceConfig = "config";
inline constexpr std::string_view kSourceRuntime = "runtime";

// What the store holds: its providers in store order and its routes.
struct ProviderStoreData {
  std::vector<ProviderStoreEntry> providers{};
  RouteTable routes{};

  bool operator==(const ProviderStoreData&) const = default;
};

// The store's file at `path` read without changing it (no set-aside, no mode change): for reports.
// A missing file holds nothing; "read provider store: ..." or "parse provider store: ..." when it
// cannot be used (the errors never quote the file, which holds keys).
Result<ProviderStoreData> read_provider_store(const std::filesystem::path& path);

// `stored` with the configuration's providers merged in as sync_with_config merges them: the
// configuration's entries first (source "config"), then the stored runtime entries it does not
// name; stored routes win, and a route to a provider that left is repaired from the configured
// routes or dropped.
ProviderStoreData merge_with_config(const ProviderStoreData& stored, const std::vector<ProviderStoreEntry>& entries,
                                    const RouteTable& routes);

// The router's record of a stored entry, with time-out 0 (the router's default).
RouterConfig to_router_config(const ProviderStoreEntry& e);

// What merging the configuration into the store did.
struct ConfigSync {
  bool changed = false;  // the stored data changed
  Status saved{};        // the save of a change (ok when nothing changed)
};

class ProviderConfigStore {
 public:
  // An empty store on `path`; nothing is read.
  ProviderConfigStore(std::filesystem::path path, const Env& env);

  // Reads the file: a missing file leaves the store unchanged; "read provider store: ..." or "parse
  // provider store: ..." when it is unusable (set aside; the store keeps what it held).
  Status load();

  std::vector<ProviderStoreEntry> providers() const;
  RouteTable routes() const;
  bool has_provider(const std::string& id) const;

  // Each change is kept in memory and saved; the save's error is returned. Each one but
  // set_routes, import_from_config and sync_with_config is made over the file as it is now (as
  // edit_provider is): what the owner wrote in it by hand since the store read it stays; a file
  // that cannot be read now gives "read provider store: ..." or "parse provider store: ..." and
  // nothing changes.
  // Replaces the first entry with the id in its place, or appends.
  Status upsert_provider(const ProviderStoreEntry& entry);
  // Changes the provider `id` over the file as it is now, so that what the owner wrote in it by hand
  // since the store read it stays (in every provider and route): when every change of the store
  // reached the file, the store first takes the file's providers and routes again. `edit` receives
  // the entry that then holds the id (nullopt: none) and gives the entry to keep in its place (or
  // appended), or an error that changes nothing. The entry kept; the edit's error; "read provider
  // store: ..." or "parse provider store: ..." for a file that cannot be read now (never written
  // over); or the save's error (the change then stays in memory).
  using ProviderEdit = std::function<Result<ProviderStoreEntry>(const std::optional<ProviderStoreEntry>&)>;
  Result<ProviderStoreEntry> edit_provider(const std::string& id, const ProviderEdit& edit);
  // Drops every entry with the id and every route to it.
  Status remove_provider(const std::string& id);
  Status set_routes(const RouteTable& routes);
  // Sets the roles of `set` and drops those of `dropped`, over the file as it is now (as
  // edit_provider does): the other roles stay as the owner wrote them. `held` gets the routes then
  // held once the change is made (also when its save then fails); the errors are edit_provider's.
  Status change_routes(const RouteTable& set, const std::vector<std::string>& dropped, std::optional<RouteTable>& held);
  Status set_route(const std::string& role, const std::string& id);
  // Routes `role` to `id` where the file as it is now routes it nowhere; `held` gets the routes
  // then held (also when the save fails); the errors are edit_provider's.
  Status set_route_if_unset(const std::string& role, const std::string& id, std::optional<RouteTable>& held);
  // Only into an empty store: takes the entries (and the routes when given) and saves; a store
  // holding entries is left unchanged without error.
  Status import_from_config(const std::vector<ProviderStoreEntry>& entries, const std::optional<RouteTable>& routes);
  // Merges the configuration into the store: its entries first (source "config"), then the stored
  // runtime entries it does not name; stored routes win over configured ones, and a route to a
  // provider that left is repaired from the configuration or dropped. Saves only when the data
  // changed; tells whether the data changed and, apart, how the save went (a change whose save
  // failed is still a change: it is kept in memory for the next save).
  ConfigSync sync_with_config(const std::vector<ProviderStoreEntry>& entries, const RouteTable& routes);

  // Writes the store now (every change already does): after a failed write, what memory holds goes
  // to the file. The write's error, or an unusable file that could not be set aside.
  Status save();
  // One per entry in store order, with time-out 0 (the router's default).
  std::vector<RouterConfig> to_router_configs() const;

 private:
  // The file's text. Called by the writer with its save lock held; takes mu_ shared.
  std::string snapshot() const;
  // Takes the file's providers and routes as it is now (a missing file holds none) when every
  // change reached it. REQUIRES: mu_ held alone.
  Status reread_unchanged_file();

  Logger& log_;
  mutable std::shared_mutex mu_;
  std::vector<ProviderStoreEntry> providers_;  // guarded by mu_; store order
  RouteTable routes_;                          // guarded by mu_
  StateFileWriter file_;                       // last: it may still save while the members above live
};

}  // namespace zuvo::llm
