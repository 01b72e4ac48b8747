/*
 * Reads which server cluster and database a connection reaches and compares that with the identity
 * the caller holds from opening the store, so a different one ends in an error.
 */
#include "memory/store/internal/postgres_identity.h"

#include <fmt/format.h>

#include "memory/store/internal/postgres_pool.h"

namespace zuvo::memory::pg {
namespace {

// The oid stands for the database because its name is not enough: one dropped and made again under
// that name gets another oid.
constexpr std::string_view kIdentity =
    "SELECT s.system_identifier::TEXT || '/' || d.oid::TEXT FROM pg_control_system() AS s, pg_database AS d "
    "WHERE d.datname = current_database()";
constexpr std::string_view kAnotherServer =
    "postgres: another server answers at the store's address (server and database {}, not {} the store opened); "
    "nothing is read or written there";
constexpr std::string_view kAnotherDatabase =
    "postgres: another database of the store's name answers on its server (made again or restored: server and "
    "database {}, not {} the store opened); nothing is read or written there";

// The cluster's part of an identity ("<system identifier>/<oid>").
std::string_view cluster_of(std::string_view identity) { return identity.substr(0, identity.find('/')); }

}  // namespace

Result<std::string> server_identity(const std::function<Result<QueryResult>(std::string_view)>& run) {
  auto r = run(kIdentity);
  if (!r) return fail(r.error());
  if (r->rows.empty() || r->rows[0].empty() || !r->rows[0][0]) {
    return fail(Error("postgres: the server did not tell its identity", Errc::kGeneric));
  }
  return *r->rows[0][0];
}

Status same_server(const std::function<Result<QueryResult>(std::string_view)>& run, std::string_view opened) {
  auto identity = server_identity(run);
  // A failed query keeps its own error, so an unreachable server is not reported as a different
  // one.
  if (!identity) return fail(identity.error());
  if (*identity == opened) return ok();
  // With 71/5 opened, 71/9 is another database of the same cluster; 72/5 is another server, though
  // the oids match.
  if (cluster_of(*identity) == cluster_of(opened)) return failf(Errc::kCorrupt, kAnotherDatabase, *identity, opened);
  return failf(Errc::kCorrupt, kAnotherServer, *identity, opened);
}

}  // namespace zuvo::memory::pg
