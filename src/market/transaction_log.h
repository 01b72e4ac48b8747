// TransactionLog: the marketplace's transactions (installs and publishes with their amounts), the
// newest 1000 kept in `market_transactions.json` in the data folder, with the most recent ones and
// one seller's earnings.
//
// Every record rewrites the file atomically (temporary file, then rename), so a crash mid-write
// leaves the previous file whole: at most the last entry is lost. A file that cannot be read or
// parsed is set aside with a warning and never overwritten.
//
// Thread-safety: one reader-writer lock (mu_) guards the list; results are copies. The file's save
// lock is taken before mu_ (record() releases mu_ before it writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/env.h"
#include "base/state_file_writer.h"

namespace zuvo::market {

inline constexpr std::string_view kTransactionsFile = "market_transactions.json";
inline constexpr std::size_t kMaxTransactions = 1000;

// JSON keys in declared order; buyer and seller left out when empty.
struct Transaction {
  std::string id{};    // "tx-" and the Unix time in milliseconds when it was built
  std::string type{};  // "install", "publish" ("fork" also counts in earnings)
  std::string gene_id{};
  std::string skill_name{};
  std::string buyer{};
  std::string seller{};
  double amount = 0;
  Time timestamp{};

  bool operator==(const Transaction&) const = default;
};

struct SkillEarning {
  std::string gene_id{};
  std::string skill_name{};
  double revenue = 0;
  int64_t installs = 0;
  int64_t forks = 0;
};

struct EarningsSummary {
  double total_revenue = 0;
  double monthly_revenue = 0;  // strictly after now minus one calendar month
  int64_t total_installs = 0;
  int64_t total_published = 0;
  std::vector<SkillEarning> skill_earnings{};
  std::vector<Transaction> recent_transactions{};  // the last ten of the whole log, oldest first
};

void to_json(nlohmann::ordered_json& j, const Transaction& t);
void to_json(nlohmann::ordered_json& j, const EarningsSummary& s);

class TransactionLog {
 public:
  // `data_dir` empty: memory only. Starts empty; call load().
  TransactionLog(const std::filesystem::path& data_dir, const Env& env);
  TransactionLog(const TransactionLog&) = delete;
  TransactionLog& operator=(const TransactionLog&) = delete;

  void load();
  // Appends, keeps the newest 1000, writes the file.
  void record(Transaction t);
  // The newest n, newest first; n of 0 or less (or above the count) gives all.
  std::vector<Transaction> recent(int n) const;
  EarningsSummary earnings(std::string_view seller) const;
  std::size_t count() const;
  void save();

 private:
  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::vector<Transaction> transactions_;  // guarded by mu_; oldest first
  StateFileWriter file_;
};

}  // namespace zuvo::market
