/*
 * Exercises a transaction log that persists to market_transactions.json in a temporary folder. The
 * fixture's open() builds a log over that folder and loads it, so opening a second one acts as a
 * restart and shows what reached the disk. Entries go in through record(), and the tests read them
 * back from the same log, from a reopened one or from the raw file. The closing part wraps the log
 * in an adapter and registers it, with its file name and expected log texts, for the store
 * contract from the support code.
 */
#include "market/transaction_log.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support/fake_clock.h"
#include "support/faulty_file_system.h"
#include "support/log_capture.h"
#include "support/store_contract.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/time_zone.h"

namespace zuvo::market {
namespace {

namespace fs = std::filesystem;

class TransactionLogTest : public zuvo::testing::TempDirTest {
 protected:
  std::unique_ptr<TransactionLog> open(FileSystem* files = nullptr) {
    auto log = std::make_unique<TransactionLog>(
        dir_.path(), Env{.clock = clock_, .log = log_.logger(), .fs = files ? *files : real_file_system()});
    log->load();
    return log;
  }
  // The clock stands still in these tests, so entries share one timestamp unless a test sets
  // another; "newest" therefore means recorded last.
  Transaction tx(std::string id, std::string type = "install", std::string seller = "me", double amount = 1,
                 std::string gene = "zuvo-gene-a") {
    return Transaction{.id = std::move(id),
                       .type = std::move(type),
                       .gene_id = std::move(gene),
                       .skill_name = "A",
                       .buyer = "",
                       .seller = std::move(seller),
                       .amount = amount,
                       .timestamp = clock_.now()};
  }
  static std::vector<std::string> ids(const std::vector<Transaction>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.id);
    return out;
  }

  // Pins the local zone, so a cut-off based on the calendar does not move with the machine's
  // settings.
  zuvo::testing::ScopedTimeZone tz_{"UTC"};
  FakeClock clock_;  // 2026-01-15T10:00:00Z
  zuvo::testing::LogCapture log_;
};

TEST_F(TransactionLogTest, KeepsTheNewestThousandAndListsRecentNewestFirst) {
  // A full log on disk (one write instead of a thousand), then one more.
  Json full = Json::array();
  for (int i = 1; i <= 1000; ++i) full.push_back(tx("tx-" + std::to_string(i)));
  ASSERT_TRUE(write_file(dir_.path() / "market_transactions.json", json_dump(full)));
  auto log = open();
  ASSERT_EQ(log->count(), 1000u);
  // Entry 1001 goes over the limit, so tx-1 drops out: the count stays at 1000 and the
  // newest-first list then ends with tx-2.
  log->record(tx("tx-1001"));
  EXPECT_EQ(log->count(), 1000u);
  EXPECT_EQ(log->recent(1)[0].id, "tx-1001");
  EXPECT_EQ(open()->recent(0).back().id, "tx-2");  // the first one recorded is gone, on disk too
  // Zero and negative counts mean no limit, which other tests rely on when they call recent(0).
  for (int n : {0, -1}) EXPECT_EQ(log->recent(n).size(), 1000u);
  EXPECT_EQ(ids(log->recent(3)), (std::vector<std::string>{"tx-1001", "tx-1000", "tx-999"}));
  const std::string text = *read_file(dir_.path() / "market_transactions.json");
  EXPECT_EQ(text.find("\"buyer\""), std::string::npos);  // an empty buyer is left out
}

TEST_F(TransactionLogTest, EarningsOfOneSeller) {
  auto log = open();
  EarningsSummary none = log->earnings("me");
  EXPECT_EQ(none.total_revenue, 0);
  EXPECT_TRUE(none.skill_earnings.empty());

  Transaction old = tx("tx-old", "install", "me", 10);
  old.timestamp = clock_.now() - std::chrono::hours(24 * 31);  // exactly one calendar month before 2026-01-15
  log->record(old);
  log->record(tx("tx-1", "install", "me", 2));
  log->record(tx("tx-2", "install", "me", 3));
  log->record(tx("tx-3", "fork", "me", 0));
  log->record(tx("tx-4", "publish", "me", 0, "zuvo-gene-b"));
  log->record(tx("tx-5", "install", "Me", 100));  // another seller: letter case counts
  const EarningsSummary s = log->earnings("me");
  // 10 + 2 + 3 from the three installs; the fork and the publish carry 0, and the 100 belongs to
  // another seller.
  EXPECT_DOUBLE_EQ(s.total_revenue, 15);
  EXPECT_DOUBLE_EQ(s.monthly_revenue, 5);  // the month-old one is not after the cut-off
  EXPECT_EQ(s.total_installs, 3);
  EXPECT_EQ(s.total_published, 1);
  ASSERT_EQ(s.skill_earnings.size(), 2u);
  EXPECT_EQ(s.skill_earnings[0].gene_id, "zuvo-gene-a");
  EXPECT_EQ(s.skill_earnings[0].installs, 3);
  EXPECT_EQ(s.skill_earnings[0].forks, 1);
  EXPECT_DOUBLE_EQ(s.skill_earnings[0].revenue, 15);
  // Unlike the totals, this list is not filtered by seller, as tx-5 shows, and it runs oldest
  // first, the reverse of recent().
  EXPECT_EQ(ids(s.recent_transactions), (std::vector<std::string>{"tx-old", "tx-1", "tx-2", "tx-3", "tx-4", "tx-5"}));
}

TEST_F(TransactionLogTest, ACrashMidWriteLosesAtMostTheLastEntry) {
  zuvo::testing::FaultyFileSystem files;
  {
    auto log = open(&files);
    log->record(tx("tx-1"));
    log->record(tx("tx-2"));
    files.stop_before_rename = true;  // the process dies between writing the temporary file and renaming it
    log->record(tx("tx-3"));
  }
  // The log is destroyed while the fault is still on, so nothing done at its end can bring tx-3 to
  // disk.
  files.stop_before_rename = false;
  auto reopened = open();
  EXPECT_EQ(ids(reopened->recent(0)), (std::vector<std::string>{"tx-2", "tx-1"}));
  // The interrupted write touched only the temporary file, so the reload finds whole JSON and has
  // no reason to set it aside.
  EXPECT_FALSE(log_.has("is unreadable; set aside"));
}

TEST_F(TransactionLogTest, AnUnreadableEntryIsNamedAndTheFileSetAside) {
  std::ofstream(dir_.path() / "market_transactions.json")
      << R"([{"id":"tx-1","type":"install","gene_id":"g","skill_name":"A","amount":1,"timestamp":"2026-01-01T00:00:00Z"},)"
      << R"({"id":"tx-2","amount":"lots"}])";
  auto log = open();
  // One bad entry does not cost its readable neighbour, and the missing buyer and seller of tx-1
  // are accepted.
  EXPECT_EQ(ids(log->recent(0)), std::vector<std::string>{"tx-1"});
  // Positions count from zero, so this names the second entry, tx-2.
  EXPECT_TRUE(log_.has("transaction 1"));
  EXPECT_FALSE(fs::exists(dir_.path() / "market_transactions.json"));
}

class TransactionLogUnderTest final : public zuvo::testing::StoreUnderTest {
 public:
  TransactionLogUnderTest(const fs::path& folder, const Env& env) : clock_(env.clock), log_(folder, env) {
    log_.load();
  }
  // The returned id is the marker that holds() later looks for. Numbering restarts at tx-1 in each
  // new adapter, even over a folder that already has entries.
  std::string change() override {
    const std::string id = "tx-" + std::to_string(++n_);
    log_.record(Transaction{.id = id, .type = "install", .timestamp = clock_.now()});
    return id;
  }
  void flush() override { log_.save(); }
  bool holds(const std::string& marker) const override {
    for (const auto& t : log_.recent(0)) {
      if (t.id == marker) return true;
    }
    return false;
  }

 private:
  Clock& clock_;
  TransactionLog log_;
  int n_ = 0;
};

zuvo::testing::StoreContractSpec transaction_log_contract() {
  return {.file_name = "market_transactions.json",
          .unparsable_text = "[{\"id\": ",
          .unparsable_log = "market transaction log",
          .write_failed_log = "failed to write market transaction log",
          .rename_failed_log = "failed to rename market transaction log",
          .open = [](const fs::path& folder, const Env& env) {
            return std::make_unique<TransactionLogUnderTest>(folder, env);
          }};
}

ZUVO_STATE_STORE_CONTRACT(MarketTransactionLog, transaction_log_contract)

}  // namespace
}  // namespace zuvo::market
