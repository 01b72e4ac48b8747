// Adapters from the components the composition root builds to the narrow interfaces the agent
// runtime declares. Each holds its component by shared_ptr and adds no state of its own beyond
// what its comment names, so its thread-safety is the component's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/ports/memory_service.h"
#include "agent/ports/model_router.h"
#include "agent/ports/sandbox_service.h"
#include "agent/ports/tool_executor.h"
#include "app/secret_values.h"
#include "base/logger.h"
#include "gateway/webui/console_services.h"
#include "gateway/webui/console_system.h"
#include "tools/documents.h"

namespace zuvo::llm {
class Router;
}
namespace zuvo::memory {
class SQLiteStore;
class VectorStore;
}
namespace zuvo::market {
class Marketplace;
}
namespace zuvo::sandbox {
class SandboxManager;
}
namespace zuvo::security {
class SecurityNamespace;
}
namespace zuvo::tools {
class Registry;
}

namespace zuvo::app {

// The model router as the agent sees it: the router as the model entry point, its usage figures
// and the saves of its quotas and statistics.
std::shared_ptr<agent::ModelRouter> model_router(std::shared_ptr<llm::Router> router);
// The tool registry as the agent's tool executor. Every secret value the program holds found in a
// tool's result (a key read from the environment of a process, a file, a command's output) is
// replaced by the placeholder naming it ("[secret:llm.api_key]", inside an address
// "scheme://user:[secret:...]@host") before the result is stored or sent to a model; each call's
// context carries the secrets (base/call_secrets.h), so a tool masks its text whole before it cuts
// it and a tool that stores the model's text puts each named secret back (base/hidden_values.h).
std::shared_ptr<agent::ToolExecutor> tool_executor(std::shared_ptr<tools::Registry> registry,
                                                   SecretValues secrets = {});
std::shared_ptr<agent::SandboxService> sandbox_service(std::shared_ptr<sandbox::SandboxManager> manager);

// The security namespace as the console shows it (status and audit events) and as it edits the
// file guard's folder allow-list and switch.
std::shared_ptr<gateway::webui::SecurityReports> security_reports(std::shared_ptr<security::SecurityNamespace> security);
std::shared_ptr<gateway::webui::FolderAllowList> folder_allow_list(std::shared_ptr<security::SecurityNamespace> security);
// The marketplace's catalog views for the console's market endpoints.
std::shared_ptr<gateway::webui::MarketCatalog> console_market_catalog(std::shared_ptr<market::Marketplace> market);
// The office document readers and writers as the file tools see them.
std::shared_ptr<const tools::Documents> office_documents();


}  // namespace zuvo::app
