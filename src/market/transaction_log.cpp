/*
 * Keeps the transactions as one list in memory, oldest first, and mirrors that list to a JSON
 * file. load() fills the list from the file; record() appends, drops the oldest above the cap and
 * flushes, and the file writer calls back into the lambda built in the constructor to serialise
 * the whole list. That callback takes mu_ itself, so a flush must run with mu_ released. Earnings
 * and recent entries are worked out from the list on each call and returned as copies, so no
 * totals have to be kept in step.
 */
#include "market/transaction_log.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace zuvo::market {
namespace {

// One table serves both directions: to_json writes the keys in this order and load() reads records
// by the same names, so renaming a key here also changes how existing files are read.
constexpr JsonField<Transaction> kTransactionFields[] = {
    json_field<&Transaction::id>("id"),
    json_field<&Transaction::type>("type"),
    json_field<&Transaction::gene_id>("gene_id"),
    json_field<&Transaction::skill_name>("skill_name"),
    json_field<&Transaction::buyer>("buyer", JsonOmit::kWhenEmpty),
    json_field<&Transaction::seller>("seller", JsonOmit::kWhenEmpty),
    json_field<&Transaction::amount>("amount"),
    json_field<&Transaction::timestamp>("timestamp"),
};

constexpr JsonField<SkillEarning> kSkillEarningFields[] = {
    json_field<&SkillEarning::gene_id>("gene_id"), json_field<&SkillEarning::skill_name>("skill_name"),
    json_field<&SkillEarning::revenue>("revenue"), json_field<&SkillEarning::installs>("installs"),
    json_field<&SkillEarning::forks>("forks"),
};

constexpr JsonField<EarningsSummary> kEarningsFields[] = {
    json_field<&EarningsSummary::total_revenue>("total_revenue"),
    json_field<&EarningsSummary::monthly_revenue>("monthly_revenue"),
    json_field<&EarningsSummary::total_installs>("total_installs"),
    json_field<&EarningsSummary::total_published>("total_published"),
    json_nested<&EarningsSummary::skill_earnings, kSkillEarningFields>("skill_earnings", JsonOmit::kNullWhenEmpty),
    json_nested<&EarningsSummary::recent_transactions, kTransactionFields>("recent_transactions",
                                                                           JsonOmit::kNullWhenEmpty),
};

constexpr std::size_t kEarningsRecent = 10;

// Now minus one calendar month, same day and time of day (a day the earlier month lacks runs
// over into the following month, as mktime normalises it).
Time one_month_before(Time now) {
  // January needs no special case: month 0 normalises to December of the year before. On 31 March
  // of a common year the target is 31 February, which becomes 3 March.
  const LocalDate d = local_date(now);
  const LocalClock c = local_clock(now);
  // The calendar fields stop at whole seconds, so the remainder is taken out here and added back
  // at the end; 12:00:00.250 keeps its 250 ms.
  const auto sub_second =
      now - make_local_time(d.year, static_cast<int>(d.month), static_cast<int>(d.day), c.hour, c.minute, c.second);
  return make_local_time(d.year, static_cast<int>(d.month) - 1, static_cast<int>(d.day), c.hour, c.minute, c.second) +
         sub_second;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Transaction& t) { j = json_object(t, kTransactionFields); }
void to_json(nlohmann::ordered_json& j, const EarningsSummary& s) { j = json_object(s, kEarningsFields); }

TransactionLog::TransactionLog(const std::filesystem::path& data_dir, const Env& env)
    : clock_(env.clock),
      file_(
          StateFileOptions{.path = data_dir.empty() ? std::filesystem::path() : data_dir / kTransactionsFile,
                           .what = "market transaction log",
                           .mode = 0644,
                           .write_failed_log = "failed to write market transaction log",
                           .rename_failed_log = "failed to rename market transaction log"},
          [this] {
            // The writer calls this during a flush, so a caller still holding mu_ exclusively
            // would block itself here.
            std::shared_lock read(mu_);
            Json arr = Json::array();
            for (const Transaction& t : transactions_) arr.push_back(t);
            return json_dump_pretty(arr);
          },
          env) {}

void TransactionLog::load() {
  // Records collect in a local list first, so mu_ is not held while the file is read and parsed.
  std::vector<Transaction> loaded;
  const StateFileLoad result = file_.load([&](std::string_view text) -> Status {
    auto doc = json_parse(text);
    if (!doc) return fail(doc.error());
    // A file holding just null counts as an empty log, not as a damaged one.
    if (doc->is_null()) return ok();
    if (!doc->is_array()) return fail("transaction log is not a JSON array", Errc::kCorrupt);
    for (std::size_t i = 0; i < doc->size(); ++i) {
      const Json& item = (*doc)[i];
      Transaction t;
      Status s = item.is_object() ? read_json_fields(item, kTransactionFields, t,
                                                     {.mode = JsonRead::kStrict, .where = "transaction"})
                                  : Status(fail("not an object", Errc::kCorrupt));
      if (!s) {
        // The others load; the file is set aside so that the next save cannot lose this one quietly.
        note_unreadable_record("transaction " + std::to_string(i), s.error().text());
        continue;
      }
      loaded.push_back(std::move(t));
    }
    return ok();
  });
  // Without a present file the list stays untouched; otherwise the loaded records replace it whole
  // and are not appended.
  if (!result.present) return;
  std::unique_lock lock(mu_);
  transactions_ = std::move(loaded);
}

void TransactionLog::record(Transaction t) {
  {
    std::unique_lock lock(mu_);
    transactions_.push_back(std::move(t));
    // The excess can be more than one because load() does not trim: 1200 loaded entries plus this
    // one make 1201, and the oldest 201 go.
    if (transactions_.size() > kMaxTransactions) {
      transactions_.erase(transactions_.begin(),
                          transactions_.begin() + static_cast<std::ptrdiff_t>(transactions_.size() - kMaxTransactions));
    }
    // Marked under the same lock as the append, so no snapshot can fall between the two. record()
    // reports no write failure; the entry stays in memory either way.
    file_.mark_changed();
  }
  (void)file_.flush();
}

std::vector<Transaction> TransactionLog::recent(int n) const {
  std::shared_lock lock(mu_);
  std::size_t keep = transactions_.size();
  if (n > 0 && static_cast<std::size_t>(n) < keep) keep = static_cast<std::size_t>(n);
  return {transactions_.rbegin(), transactions_.rbegin() + static_cast<std::ptrdiff_t>(keep)};
}

// Walks the log once, adding each of the seller's entries to the overall totals and to its gene's
// row. An entry of a type not named here still adds its amount to the revenue, but to no count.
EarningsSummary TransactionLog::earnings(std::string_view seller) const {
  const Time cutoff = one_month_before(clock_.now());
  std::shared_lock lock(mu_);
  EarningsSummary s;
  std::map<std::string, SkillEarning> by_gene;
  std::vector<std::string> gene_order;
  for (const Transaction& t : transactions_) {
    if (t.seller != seller) continue;
    s.total_revenue += t.amount;
    if (t.timestamp > cutoff) s.monthly_revenue += t.amount;
    if (t.type == "install") s.total_installs += 1;
    if (t.type == "publish") s.total_published += 1;
    // The first entry of a gene fixes its row's skill name and position; later entries only add
    // figures. gene_order is needed because the map alone would sort the rows by id.
    auto [it, fresh] = by_gene.try_emplace(t.gene_id, SkillEarning{.gene_id = t.gene_id, .skill_name = t.skill_name});
    if (fresh) gene_order.push_back(t.gene_id);
    it->second.revenue += t.amount;
    if (t.type == "install") it->second.installs += 1;
    if (t.type == "fork") it->second.forks += 1;
  }
  for (const std::string& id : gene_order) s.skill_earnings.push_back(by_gene[id]);
  // With 25 entries this starts at index 15; with 10 or fewer it starts at 0.
  const std::size_t from = transactions_.size() > kEarningsRecent ? transactions_.size() - kEarningsRecent : 0;
  s.recent_transactions.assign(transactions_.begin() + static_cast<std::ptrdiff_t>(from), transactions_.end());
  return s;
}

std::size_t TransactionLog::count() const {
  std::shared_lock lock(mu_);
  return transactions_.size();
}

void TransactionLog::save() {
  // Marking first makes the flush write the list even when nothing was recorded since the last
  // one.
  file_.mark_changed();
  (void)file_.flush();
}

}  // namespace zuvo::market
