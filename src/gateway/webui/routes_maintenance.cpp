// The maintenance group: memory decay and consolidation on demand and the memory counts, agent DNA
// records (list, spawn, import), and brain bundles (export into and import from a folder).
#include <filesystem>

#include <fmt/format.h>

#include "base/env.h"
#include "base/file_system.h"
#include "base/json.h"
#include "core/identity/identity.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/routes.h"
#include "memory/consolidation/consolidation.h"
#include "memory/genetic/dna.h"
#include "memory/genetic/dna_registry.h"
#include "memory/memory_manager.h"
#include "memory/store/cognitive_store.h"
#include "portable/brain_bundle.h"

namespace zuvo::gateway::webui {

namespace {

namespace fs = std::filesystem;
namespace genetic = memory::genetic;

constexpr std::string_view kPostRequired = "POST required";
constexpr std::string_view kNoMemory = "memory manager not available";
// A bundle exported while the memory lives in PostgreSQL carries none of the tables the server keeps.
constexpr std::string_view kHistoryNotInBundle =
    "The memory's tables ({}) are not in this bundle: the memory lives in PostgreSQL (back them up with the "
    "database server's own tools).";

// Turns a memory operation's Result into an answer for the decay and consolidate routes. T can be
// any type with a to_json overload. A failure is passed to json_error with 200, as in the rest of
// this group, so a client has to read the body to tell it from success.
template <typename T>
net::Response maintenance_result(const Result<T>& r) {
  if (!r) return json_error(200, r.error().text());
  Json j;
  to_json(j, *r);
  return net::Response::json(j);
}

net::Response maintenance_cognitive_stats(const WebUIServices& s, const Context& ctx) {
  // Without a memory manager the default MemoryStats takes the same path, so the answer keeps its
  // seven keys. The decay and consolidate routes answer an error in that case.
  memory::MemoryStats st = s.memory_manager ? s.memory_manager->stats(ctx) : memory::MemoryStats{};
  Json j;
  j["messages"] = memory::row_count_json(st.message_count);
  j["episodes"] = memory::row_count_json(st.episode_count);
  j["triples"] = memory::row_count_json(st.triple_count);
  j["procedures"] = memory::row_count_json(st.procedure_count);
  j["db_size"] = memory::row_count_json(st.db_size_bytes);
  j["working_len"] = st.working_len;
  j["vector"] = st.vector_enabled;
  return net::Response::json(j);
}

// Agent DNA records live in <data>/genetic/genetic (the registry keeps its own `genetic` folder
// below the one it is given); the brain bundle carries the whole outer folder.
genetic::DNARegistry maintenance_registry(WebUIGateway& console) {
  // Built anew on each call, so the handlers share no registry object between requests; what they
  // share is the folder under data_dir.
  return genetic::DNARegistry(console.options().data_dir / "genetic", console.env());
}

Json maintenance_dna_json(const genetic::AgentDNA& dna) {
  Json j;
  to_json(j, dna);
  return j;
}

net::Response maintenance_dna_list(WebUIGateway& console, const net::Request& req) {
  const auto registry = maintenance_registry(console);
  // A missing agent_id and an empty one (?agent_id=) both fall through to the full list.
  if (auto id = req.query_param("agent_id"); id && !id->empty()) {
    // The id comes from the query string, so it is checked before the registry looks anything up
    // with it.
    if (auto st = genetic::check_agent_id(*id); !st) return json_error(200, st.error().text());
    auto dna = registry.get(*id);
    if (!dna) return json_error(200, dna.error().text());
    // The lookup has three outcomes: a failed read was answered as an error above, an agent
    // without a record gives JSON null, and a found record gives its object.
    return net::Response::json(*dna ? maintenance_dna_json(**dna) : Json(nullptr));
  }
  auto all = registry.list_all();
  if (!all) return json_error(200, all.error().text());
  // Starts as an array so that an empty registry answers [] and the client can always iterate over
  // the result.
  Json out = Json::array();
  for (const auto& dna : *all) out.push_back(maintenance_dna_json(dna));
  return net::Response::json(out);
}

// Makes a new DNA record in one of two ways: as a child of the named parent, or, when
// parent_agent_id is empty, as a genesis record made from this installation's identity. Both ways
// join again at the error check and the save.
net::Response maintenance_spawn(WebUIGateway& console, const net::Request& req) {
  auto body = body_object(req);
  std::string parent_id;
  if (!body || !BodyReader(*body).text("parent_agent_id", parent_id).ok()) {
    return json_error(200, "invalid request body");
  }
  const auto registry = maintenance_registry(console);
  // Starts out failed, so a request with no parent on a console without an identity reaches the
  // check below and is answered "spawn failed: no identity".
  Result<genetic::AgentDNA> made = fail("no identity");
  if (!parent_id.empty()) {
    if (auto st = genetic::check_agent_id(parent_id); !st) return json_error(200, st.error().text());
    auto parent = registry.get(parent_id);
    // The outer Result says whether the read worked, the inner value whether a record exists. Both
    // must be checked before **parent is dereferenced.
    if (!parent) return json_error(200, "parent not found: " + parent.error().text());
    if (!*parent) return json_error(200, "parent not found: no DNA record for " + parent_id);
    made = registry.spawn(**parent);
  } else {
    const auto& identity = console.services().identity;
    if (identity) made = registry.create_genesis(identity->zuvo_id());
  }
  if (!made) return json_error(200, "spawn failed: " + made.error().text());
  // The new record is sent back only after it was saved, so the client never receives one the
  // registry failed to store.
  if (auto st = registry.save(*made); !st) return json_error(200, "save failed: " + st.error().text());
  return net::Response::json(maintenance_dna_json(*made));
}

net::Response maintenance_dna_import(WebUIGateway& console, const net::Request& req) {
  auto dna = genetic::agent_dna_from_json(req.body);
  if (!dna) return json_error(200, "invalid DNA JSON: " + dna.error().text());
  // The id is taken from the posted record itself, so it has to pass the same check as an id in a
  // query before save uses it.
  if (auto st = genetic::check_agent_id(dna->agent_id); !st) return json_error(200, st.error().text());
  if (auto st = maintenance_registry(console).save(*dna); !st) {
    return json_error(200, "import failed: " + st.error().text());
  }
  Json j;
  j["status"] = "imported";
  j["agent_id"] = dna->agent_id;
  return net::Response::json(j);
}

// {"<key>": folder}; nullopt when the body does not decode or the folder is empty.
std::optional<std::string> maintenance_folder(const net::Request& req, std::string_view key) {
  auto body = body_object(req);
  std::string folder;
  // Three failures end in the same nullopt, so the caller's message covers them all: a body of
  // {"dest_dir": ""} and one that is not valid JSON are both answered "dest_dir required".
  if (!body || !BodyReader(*body).text(key, folder).ok() || folder.empty()) return std::nullopt;
  return folder;
}

net::Response maintenance_export(WebUIGateway& console, const net::Request& req) {
  auto dest = maintenance_folder(req, "dest_dir");
  if (!dest) return json_error(200, "dest_dir required");
  const WebUIOptions& o = console.options();
  // The exporter gets the database path only when the memory is kept in a file; otherwise it gets
  // an empty path, and the answer carries a warning about the tables left out.
  auto manifest = portable::Exporter(o.data_dir, o.memory_in_file ? memory_database_of(o) : fs::path(), console.env())
                      .export_brain(req.ctx, *dest);
  if (!manifest) return json_error(200, manifest.error().text());
  if (o.memory_in_file) return net::Response::json_text(portable::manifest_json(*manifest));
  // The manifest comes as JSON text, so it is parsed back into an object to add the "warnings"
  // key. The in-file case above needs no change and sends the text as it is.
  auto answer = json_parse(portable::manifest_json(*manifest));
  if (!answer) return json_error(200, answer.error().text());
  (*answer)["warnings"] = Json::array({fmt::format(kHistoryNotInBundle, memory::memory_tables_list())});
  return net::Response::json(*answer);
}

net::Response maintenance_import(WebUIGateway& console, const net::Request& req) {
  auto bundle = maintenance_folder(req, "bundle_dir");
  if (!bundle) return json_error(200, "bundle_dir required");
  const WebUIOptions& o = console.options();
  // Chooses the database path by the same rule as the export, with an empty path when the memory
  // is not in a file.
  auto result = portable::Importer(o.data_dir, o.memory_in_file ? memory_database_of(o) : fs::path(), console.env())
                    .import_brain(req.ctx, *bundle);
  if (!result) return json_error(200, result.error().text());
  return net::Response::json_text(portable::import_result_json(*result));
}

}  // namespace

// The handlers keep references to the console and its services and run long after this function
// returns, so both must outlive the server's use of these routes.
void register_maintenance_routes(WebUIGateway& console, net::HttpServer& server) {
  const WebUIServices& s = console.services();
  WebUIGateway::RouteSpec post{.methods = {"POST"}, .method_error = std::string(kPostRequired)};
  console.add_api_route(server, "/api/memory/decay", post, [&s](net::Request& req) {
    // Checked on each request and not at registration, so the route exists without a memory
    // manager and explains itself with an error.
    if (!s.memory_manager) return json_error(200, kNoMemory);
    return maintenance_result(s.memory_manager->run_decay(req.ctx));
  });
  console.add_api_route(server, "/api/memory/consolidate", post, [&s](net::Request& req) {
    if (!s.memory_manager) return json_error(200, kNoMemory);
    return maintenance_result(s.memory_manager->run_consolidation(req.ctx));
  });
  // The empty spec sets neither a method list nor a method error, unlike the other routes of this
  // group.
  console.add_api_route(server, "/api/memory/cognitive-stats", {}, [&s](net::Request& req) {
    return maintenance_cognitive_stats(s, req.ctx);
  });
  WebUIGateway::RouteSpec get{.methods = {"GET"}, .method_error = "GET required"};
  console.add_api_route(server, "/api/genetic/dna", get, [&console](net::Request& req) {
    return maintenance_dna_list(console, req);
  });
  console.add_api_route(server, "/api/genetic/spawn", post, [&console](net::Request& req) {
    return maintenance_spawn(console, req);
  });
  console.add_api_route(server, "/api/genetic/import", post, [&console](net::Request& req) {
    return maintenance_dna_import(console, req);
  });
  console.add_api_route(server, "/api/portable/export-brain", post, [&console](net::Request& req) {
    return maintenance_export(console, req);
  });
  console.add_api_route(server, "/api/portable/import-brain", post, [&console](net::Request& req) {
    return maintenance_import(console, req);
  });
}

}  // namespace zuvo::gateway::webui
