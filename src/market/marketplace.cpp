/*
 * Carries out the marketplace operations by joining the catalog, the transaction record, the HTTP
 * client and a pluggable installer. An install goes from catalog lookup through download to the
 * installer, and only then into the record and the install count. Publishing offers the skill to
 * the registry but stores it locally either way, and a refresh swaps the remote part of the
 * catalog for the registry's answer. The installer and the attacher are set after construction and
 * guarded by mu_, while the catalog does its own locking.
 */
#include "market/marketplace.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/redirect_guard.h"

namespace zuvo::market {
namespace {

constexpr std::string_view kNotConfigured = "market registry not configured";
constexpr std::string_view kIdHeader = "X-Zuvo-ID";

// Lets the request code append "/publish" or "/catalog" without doubling the slash: an address
// ending in "/api//" is kept as ending in "/api".
std::string market_trim_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool market_web_address(std::string_view url) {
  const std::string lower = to_lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// The body limit is one byte above the allowed skill size, so that download_skill() can tell an
// answer of exactly the allowed size from one that is too large.
net::HttpOptions market_client_options(net::RedirectRules rules) {
  net::HttpOptions options{.timeout = kMarketRequestTimeout,
                           .connect_timeout = std::chrono::seconds(10),
                           .idle_timeout = kMarketRequestTimeout,
                           .max_redirects = 5,
                           .max_body = kMaxSkillDownload + 1};
  net::guard_client_keeping_limit(options, std::move(rules));
  return options;
}

}  // namespace

// The moves each take a different field of options, so data_dir is still intact for the two
// stores. Both stores are loaded here, so the object is usable at once, except that install()
// fails until an installer is set.
Marketplace::Marketplace(MarketplaceOptions options, const Env& env)
    : clock_(env.clock),
      log_(env.log),
      registry_url_(market_trim_slash(std::move(options.registry_url))),
      zuvo_id_(std::move(options.zuvo_id)),
      http_(std::make_unique<net::HttpClient>(market_client_options(std::move(options.redirects)))),
      catalog_(options.data_dir, env),
      transactions_(options.data_dir, env) {
  transactions_.load();
  catalog_.load();
}

// Defined here because destroying the unique_ptr needs the complete HttpClient type, which this
// file includes.
Marketplace::~Marketplace() = default;

// An install already under way keeps the installer it copied; the new one serves later installs.
// Passing null makes later installs fail.
void Marketplace::set_installer(std::shared_ptr<SkillInstaller> installer) {
  std::unique_lock lock(mu_);
  installer_ = std::move(installer);
}

void Marketplace::set_gene_attacher(std::shared_ptr<GeneAttacher> attacher) {
  std::unique_lock lock(mu_);
  attacher_ = std::move(attacher);
}

// The total counts all matches before paging, so a caller can work out the number of pages. With 6
// matches and a page size of 4, page 2 starts at 4 and ends at 6, giving two entries; page 3 would
// start at 8 and comes back empty with total 6.
std::pair<std::vector<CatalogEntry>, std::size_t> Marketplace::browse(std::string_view query, std::string_view category,
                                                                      int page, int page_size) const {
  std::shared_lock lock(mu_);
  std::vector<CatalogEntry> matches = catalog_.search(query, category, -1);
  const std::size_t total = matches.size();
  // A page or size below 1 means no paging. The test must come before the casts, which would turn
  // a negative number into a huge unsigned one.
  if (page < 1 || page_size < 1) return {std::move(matches), total};
  const auto start = static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(page_size);
  if (start >= total) return {{}, total};
  const std::size_t end = std::min(total, start + static_cast<std::size_t>(page_size));
  return {std::vector<CatalogEntry>(matches.begin() + static_cast<std::ptrdiff_t>(start),
                                    matches.begin() + static_cast<std::ptrdiff_t>(end)),
          total};
}

// Takes the number from the injected clock, in milliseconds: five seconds after the clock's epoch
// gives "tx-5000".
std::string Marketplace::transaction_id() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
  return fmt::format("tx-{}", ms);
}

// The order keeps failures free of traces: nothing is downloaded without an installer, and nothing
// is recorded or counted unless the installer succeeded.
Status Marketplace::install(const Context& ctx, const std::string& gene_id) {
  const auto entry = catalog_.get_by_gene_id(gene_id);
  if (!entry) return failf(Errc::kNotFound, "skill not found in catalog: {}", gene_id);
  std::shared_ptr<SkillInstaller> installer;
  std::shared_ptr<GeneAttacher> attacher;
  {
    // Copies the pointers and releases the lock before the download, so a slow server does not
    // block the setters. The copies keep both objects alive until the install ends.
    std::shared_lock lock(mu_);
    installer = installer_;
    attacher = attacher_;
  }
  if (!installer) return fail("no skill installer configured");
  auto text = download_skill(ctx, *entry);
  if (!text) return wrap("download skill", text.error());
  if (auto s = installer->install_skill(entry->id, entry->name, entry->description, entry->category,
                                        "market:" + entry->gene_id, entry->tags, *text);
      !s) {
    return wrap("install skill", s.error());
  }
  // The result is dropped on purpose of order: the skill is already installed, so a failed
  // attachment neither undoes it nor fails the call.
  if (attacher) (void)attacher->attach_gene_from_market(entry->id, *entry);
  transactions_.record(Transaction{.id = transaction_id(),
                                   .type = "install",
                                   .gene_id = entry->gene_id,
                                   .skill_name = entry->name,
                                   .buyer = zuvo_id_,
                                   .seller = entry->author,
                                   .amount = entry->price,
                                   .timestamp = clock_.now()});
  // Looks the entry up again by gene id, since a refresh may have changed the list during the
  // download; if the entry is gone, nothing is counted.
  catalog_.count_install(gene_id);
  catalog_.save();
  log_.info("skill installed from marketplace", {{"gene_id", gene_id}, {"name", entry->name}});
  return ok();
}

// Takes the first source that exists: the text carried in the entry, then the description when
// there is no download address, and only then the network.
Result<std::string> Marketplace::download_skill(const Context& ctx, const CatalogEntry& entry) const {
  if (!entry.content.empty()) return entry.content;
  if (entry.download_url.empty()) return entry.description;
  // The address can come from the registry's answer, so its scheme is checked before any request
  // is made.
  if (!market_web_address(entry.download_url)) {
    return failf(Errc::kInvalidArgument, "refused address {}: only http and https", go_quote(entry.download_url));
  }
  auto answer = http_->send(ctx, net::HttpRequest{.method = "GET", .url = entry.download_url});
  if (!answer) return fail(answer.error());
  // Only a successful answer is a skill: an error page must never be installed as one.
  if (answer->status < 200 || answer->status > 299) {
    return failf(Errc::kGeneric, "HTTP {}: {}", answer->status, quote_outside_body(answer->body));
  }
  // The two tests cover different sizes. An answer one byte over the limit still fits the client's
  // buffer and is caught by its size; a larger one is cut off and caught by the flag.
  if (answer->body_truncated || answer->body.size() > kMaxSkillDownload) {
    return failf(Errc::kInvalidArgument, "answer larger than {} bytes", kMaxSkillDownload);
  }
  return std::move(answer->body);
}

// Succeeds even when the registry refuses, is unreachable or is not configured; those cases only
// leave a warning in the log.
Status Marketplace::publish(const Context& ctx, const std::string& skill_id, const std::string& name,
                            const std::string& description, const std::string& category, const std::string& content,
                            const PricingConfig& pricing) {
  CatalogEntry entry;
  // Skill id "web-research" gives "zuvo-gene-web-research", the key of a seed, so publishing under
  // that id replaces the seed in the catalog.
  entry.gene_id = "zuvo-gene-" + skill_id;
  entry.id = skill_id;
  entry.name = name;
  entry.description = description;
  entry.category = category;
  entry.author = zuvo_id_;
  entry.version = "1.0.0";
  entry.price_model = pricing.model;
  entry.price = pricing.price;
  entry.updated_at = clock_.now();
  entry.source = kSourceLocal;
  if (auto s = publish_to_registry(ctx, content, entry); !s) {
    log_.warn("failed to publish to remote registry, saving locally", {{"error", s.error()}});
  }
  // Copied out because the entry is moved into the catalog next, and the transaction still needs
  // the id.
  const std::string gene_id = entry.gene_id;
  catalog_.add(std::move(entry));
  catalog_.save();
  // The amount is 0 because no sale takes place; the asking price stays in the catalog entry. The
  // buyer is left unset.
  transactions_.record(Transaction{.id = transaction_id(),
                                   .type = "publish",
                                   .gene_id = gene_id,
                                   .skill_name = name,
                                   .seller = zuvo_id_,
                                   .amount = 0,
                                   .timestamp = clock_.now()});
  log_.info("skill published", {{"skill_id", skill_id}, {"name", name}});
  return ok();
}

// Sends the skill text beside the entry, not inside it. Only 200 and 201 count as accepted; other
// statuses, including 204, are errors.
Status Marketplace::publish_to_registry(const Context& ctx, const std::string& content,
                                        const CatalogEntry& entry) const {
  if (!registry_configured()) return fail(std::string(kNotConfigured), Errc::kGeneric);
  Json body = Json::object();
  body["entry"] = entry;
  body["content"] = content;
  net::HttpRequest req{.method = "POST", .url = registry_url_ + "/publish", .body = json_dump(body)};
  req.headers.set("Content-Type", "application/json");
  req.headers.set(kIdHeader, zuvo_id_);
  auto answer = http_->send(ctx, req);
  if (!answer) return fail(answer.error());
  if (answer->status != 200 && answer->status != 201)
    return failf(Errc::kGeneric, "publish failed: HTTP {}", answer->status);
  return ok();
}

// An unreachable registry is not an error, and the local catalog goes on serving. A registry that
// answers with a wrong status or unreadable data is one. In both cases the catalog stays as it
// was, because it is replaced only after the whole answer has decoded.
Status Marketplace::refresh_catalog(const Context& ctx) {
  if (!registry_configured()) return fail(std::string(kNotConfigured), Errc::kGeneric);
  net::HttpRequest req{.method = "GET", .url = registry_url_ + "/catalog"};
  req.headers.set(kIdHeader, zuvo_id_);
  auto answer = http_->send(ctx, req);
  if (!answer) {
    // When the caller's context has ended, the failure is passed on and not mistaken for an
    // unreachable registry.
    if (ctx.done()) return fail(answer.error());
    log_.warn("registry unreachable, using local catalog", {{"error", answer.error()}});
    return ok();
  }
  if (answer->status != 200) return failf(Errc::kGeneric, "registry returned {}", answer->status);
  // Checked before parsing, so an answer that was cut off is reported by its size and not as
  // malformed JSON.
  if (answer->body_truncated)
    return failf(Errc::kInvalidArgument, "decode catalog: answer larger than {} bytes", kMaxSkillDownload);
  auto doc = json_parse(answer->body);
  if (!doc) return wrap("decode catalog", doc.error());
  auto entries = decode_catalog_entries(*doc);
  if (!entries) return wrap("decode catalog", entries.error());
  // Read before the move below empties the vector. An answer of null or [] is valid, counts 0 and
  // removes all remote entries.
  const std::size_t received = entries->size();
  catalog_.replace_remote(std::move(*entries));
  catalog_.save();
  log_.info("catalog refreshed", {{"entries", received}});
  return ok();
}

// Passes this installation's own id, the same value that publish() records as seller and install()
// as buyer.
EarningsSummary Marketplace::earnings() const { return transactions_.earnings(zuvo_id_); }
std::vector<CatalogEntry> Marketplace::catalog() const { return catalog_.entries(); }
std::size_t Marketplace::catalog_count() const { return catalog_.count(); }
std::vector<Transaction> Marketplace::transaction_history(int n) const { return transactions_.recent(n); }

void Marketplace::save_state() {
  catalog_.save();
  transactions_.save();
}

std::string Marketplace::catalog_json() const { return encode_catalog_entries(catalog_.entries()); }

std::string Marketplace::search_json(std::string_view query) const {
  const auto found = catalog_.search(query, "", -1);
  // No match gives the JSON text null, whereas catalog_json() gives [] for an empty catalog;
  // readers of this text must accept both null and an array.
  if (found.empty()) return "null";
  return encode_catalog_entries(found);
}

}  // namespace zuvo::market
