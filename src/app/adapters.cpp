/*
 * Wraps the program's components in the small interfaces that the agent, the console and the file
 * tools call. The sandbox, security and market adapters forward to the component they share; the
 * router adapter also answers when quotas or statistics are absent, and the document adapter picks
 * a reader or writer by format name. On the tool path, the executor looks a tool up by name and
 * hands back a runner, which passes the secrets into the call and masks them in what comes out.
 * The classes are local to this file, so the factory functions at its end are the way to get one.
 */
#include "app/adapters.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/json.h"
#include "base/redact.h"
#include "documents/office_writers.h"
#include "llm/quota_manager.h"
#include "llm/router.h"
#include "llm/stats_tracker.h"
#include "market/marketplace.h"
#include "documents/tool_text.h"
#include "sandbox/sandbox_manager.h"
#include "security/security_namespace.h"
#include "tools/registry.h"

namespace zuvo::app {

namespace {

// The router's quota manager and statistics may each be null, so the methods that use them check
// first and fall back to a default Status, 0 or an empty list.
class RouterModel final : public agent::ModelRouter {
 public:
  explicit RouterModel(std::shared_ptr<llm::Router> router) : router_(std::move(router)) {}
  // The router is itself a provider, so the agent gets the same object and its calls go through
  // the routing.
  std::shared_ptr<llm::Provider> as_provider() override { return router_; }
  bool has_any_provider() override { return router_->has_any_provider(); }
  agent::ActiveModelInfo active_model_info() override {
    auto [model, name, description] = router_->active_model_info();
    return {model, name, description};
  }
  bool has_quota_manager() override { return router_->quota_manager() != nullptr; }
  Status save_quotas() override {
    // Fetched once, so the check and the save use the same manager.
    auto quotas = router_->quota_manager();
    return quotas ? quotas->save() : Status{};
  }
  bool has_stats() override { return router_->stats() != nullptr; }
  Status save_stats(const std::filesystem::path& path) override {
    return router_->stats() ? router_->stats()->save_to(path) : Status{};
  }
  int64_t total_tokens() override { return router_->stats() ? router_->stats()->total_tokens() : 0; }
  std::vector<agent::ProviderUsage> provider_usage() override {
    std::vector<agent::ProviderUsage> out;
    if (!router_->stats()) return out;
    for (const auto& [id, s] : router_->stats()->all_stats()) {
      // The values are matched to ProviderUsage by position: two neighbours of the same type
      // swapped here would still compile and report wrong figures.
      out.push_back({s.provider_id, s.total_requests, s.success_count, s.error_count, s.total_input_tokens,
                     s.total_output_tokens, s.total_cost, s.cost_currency, s.avg_latency_ms});
    }
    return out;
  }

 private:
  std::shared_ptr<llm::Router> router_;
};

// The agent tells a failed call by the tools' own failure texts.
static_assert(agent::kToolFailurePrefix == tools::kErrorPrefix);

class RegistryToolRunner final : public agent::ToolRunner {
 public:
  RegistryToolRunner(tools::ToolPtr tool, SecretValues secrets) : tool_(std::move(tool)), secrets_(std::move(secrets)) {}
  Result<std::string> execute(const Context& ctx, const std::string& arguments) override {
    // Without a source of secrets the call runs with its context unchanged and its result is
    // passed on unmasked.
    if (!secrets_) return tool_->execute(ctx, arguments);
    // The tool masks what it cuts with the call's secrets; the whole result is masked again with
    // the secrets as they are once it ran (a hub it added included). Only what the program holds
    // is hidden, each by its name: a password that merely stands in the owner's own file stays,
    // and a file read and written back gets the named ones put back.
    auto out = tool_->execute(with_call_secrets(ctx, secrets_), arguments);
    const SecretMasker masker(secrets_(), SecretView::kNames);
    // A failure's text can quote what the tool read, so it is masked like a result. The error code
    // is carried over, so a caller that tells errors apart by code still can.
    if (!out) return fail(Error(masker.masked(out.error().text()), out.error().code()));
    return masker.masked(*out);
  }

 private:
  tools::ToolPtr tool_;
  SecretValues secrets_;
};

// Lookups and lists go to the shared registry each time, so no copy of the tool list is kept here
// that could fall behind it.
class RegistryToolExecutor final : public agent::ToolExecutor {
 public:
  RegistryToolExecutor(std::shared_ptr<tools::Registry> registry, SecretValues secrets)
      : registry_(std::move(registry)), secrets_(std::move(secrets)) {}
  std::vector<llm::ToolDef> definitions() const override { return registry_->definitions(); }
  std::shared_ptr<agent::ToolRunner> get(const std::string& name) const override {
    auto tool = registry_->get(name);
    // An unknown name gives null, which the caller must check before it runs anything.
    if (!tool) return nullptr;
    // Each lookup makes a new runner with its own tool pointer and its own copy of the secrets
    // source, so the runner does not refer back to this executor.
    return std::make_shared<RegistryToolRunner>(std::move(tool), secrets_);
  }
  std::vector<std::string> names() const override { return registry_->names(); }

 private:
  std::shared_ptr<tools::Registry> registry_;
  SecretValues secrets_;
};

class ManagerSandboxService final : public agent::SandboxService {
 public:
  explicit ManagerSandboxService(std::shared_ptr<sandbox::SandboxManager> manager) : manager_(std::move(manager)) {}
  void stop_all_servers() override { manager_->stop_all_servers(); }
  std::string summary() override { return manager_->summary(); }

 private:
  std::shared_ptr<sandbox::SandboxManager> manager_;
};

// The namespace gives its status and events as values that are turned into JSON text here; the
// market adapter below passes on text that is JSON already.
class NamespaceSecurityReports final : public gateway::webui::SecurityReports {
 public:
  explicit NamespaceSecurityReports(std::shared_ptr<security::SecurityNamespace> security)
      : security_(std::move(security)) {}
  std::string status_json() override { return json_dump(security_->status()); }
  std::string audit_events_json(int count) override { return json_dump(security_->audit_events(count)); }

 private:
  std::shared_ptr<security::SecurityNamespace> security_;
};

// Keeps no copy of the list or the switch: reads ask the namespace again and edits go straight to
// it.
class NamespaceFolderAllowList final : public gateway::webui::FolderAllowList {
 public:
  explicit NamespaceFolderAllowList(std::shared_ptr<security::SecurityNamespace> security)
      : security_(std::move(security)) {}
  std::vector<std::string> allowed_dirs() override { return security_->allowed_dirs(); }
  bool is_enabled() override { return security_->is_enabled(); }
  void add_allowed_dir(const std::string& dir) override { security_->add_allowed_dir(dir); }
  void remove_allowed_dir(const std::string& dir) override { security_->remove_allowed_dir(dir); }
  void set_allowed_dirs(const std::vector<std::string>& dirs) override { security_->set_allowed_dirs(dirs); }
  void set_enabled(bool enabled) override { security_->set_enabled(enabled); }

 private:
  std::shared_ptr<security::SecurityNamespace> security_;
};

class MarketplaceViews final : public gateway::webui::MarketCatalog {
 public:
  explicit MarketplaceViews(std::shared_ptr<market::Marketplace> market) : market_(std::move(market)) {}
  std::string catalog_json() override { return market_->catalog_json(); }
  std::string search_json(const std::string& query) override { return market_->search_json(query); }

 private:
  std::shared_ptr<market::Marketplace> market_;
};

// Holds no state; the format alone decides what runs. Names are compared exactly, so "pdf" is read
// while "PDF" and ".pdf" end in the unsupported-format error.
class OfficeDocuments final : public tools::Documents {
 public:
  Result<std::string> extract_text(std::string_view format, const std::filesystem::path& path) const override {
    namespace text = documents::tool_text;
    if (format == "pdf") return text::extract_pdf_text(path);
    if (format == "docx") return text::extract_docx_text(path);
    if (format == "doc") return text::extract_doc_text(path);
    if (format == "xlsx") return text::extract_xlsx_text(path);
    if (format == "xls") return text::extract_xls_text(path);
    if (format == "pptx") return text::extract_pptx_text(path);
    return fail(fmt::format("unsupported document format {}", go_quote(format)), Errc::kInvalidArgument);
  }
  // The formats differ from those extract_text() takes: "pdf", "doc" and "xls" can be read but not
  // written, and "csv" can be written here but not extracted.
  Status write(std::string_view format, const std::filesystem::path& path, std::string_view content) const override {
    if (format == "docx") return documents::write_docx_file(path, content);
    if (format == "pptx") return documents::write_pptx_file(path, content);
    if (format == "xlsx") return documents::write_xlsx_file(path, content);
    if (format == "csv") return documents::write_csv_file(path, content);
    return fail(fmt::format("unsupported document format {}", go_quote(format)), Errc::kInvalidArgument);
  }
};


}  // namespace

// `router` must not be null, since the adapter uses it unchecked. build_agent() leaves the agent's
// router null instead of wrapping a null one.
std::shared_ptr<agent::ModelRouter> model_router(std::shared_ptr<llm::Router> router) {
  return std::make_shared<RouterModel>(std::move(router));
}
// `secrets` is kept as a source to be called, not as a list of values, so each run masks with what
// it gives at that time.
std::shared_ptr<agent::ToolExecutor> tool_executor(std::shared_ptr<tools::Registry> registry, SecretValues secrets) {
  return std::make_shared<RegistryToolExecutor>(std::move(registry), std::move(secrets));
}
std::shared_ptr<gateway::webui::SecurityReports> security_reports(std::shared_ptr<security::SecurityNamespace> security) {
  return std::make_shared<NamespaceSecurityReports>(std::move(security));
}

// Given the same namespace as security_reports(), the two adapters act on one object: one shows
// its state and the other edits it.
std::shared_ptr<gateway::webui::FolderAllowList> folder_allow_list(std::shared_ptr<security::SecurityNamespace> security) {
  return std::make_shared<NamespaceFolderAllowList>(std::move(security));
}

std::shared_ptr<agent::SandboxService> sandbox_service(std::shared_ptr<sandbox::SandboxManager> manager) {
  return std::make_shared<ManagerSandboxService>(std::move(manager));
}
std::shared_ptr<gateway::webui::MarketCatalog> console_market_catalog(std::shared_ptr<market::Marketplace> market) {
  return std::make_shared<MarketplaceViews>(std::move(market));
}
// The object has no state, so one may be shared or a new one made for each user with the same
// effect.
std::shared_ptr<const tools::Documents> office_documents() { return std::make_shared<OfficeDocuments>(); }

}  // namespace zuvo::app
