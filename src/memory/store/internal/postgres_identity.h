// Private to the memory area: which PostgreSQL server and database the store opened. Whatever
// answers at the store's address later may be another server holding tables of this program's shape
// (a restored copy, another store of this program, a container made again): the tables alone do not
// tell it from the one opened, its identity does.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zuvo::memory::pg {

struct QueryResult;

// The server's identity on one connection: its cluster's system identifier (made when the cluster
// was made, kept across restarts, another for every other cluster) and the oid of the connection's
// database in it, as "<system identifier>/<oid>". A server error is returned as it came.
Result<std::string> server_identity(const std::function<Result<QueryResult>(std::string_view)>& run);

// The check of a new connection against the identity read at the open: ok when it is the same
// server and database; otherwise "postgres: another server answers at the store's address (...)", or
// "postgres: another database of the store's name answers on its server (...)" when only the database
// differs (Errc::kCorrupt: the tables there are not the store's). A physical copy of the cluster
// (a base backup, a replica promoted) keeps both and is not told apart.
Status same_server(const std::function<Result<QueryResult>(std::string_view)>& run, std::string_view opened);

}  // namespace zuvo::memory::pg
