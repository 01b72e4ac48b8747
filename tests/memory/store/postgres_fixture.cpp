#include "memory/store/postgres_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/context.h"
#include "base/ids.h"
#include "memory/store/internal/postgres_pool.h"

namespace zuvo::memory::testing {

namespace {

std::string server_address() {
  for (const char* name : {"ZUVO_TEST_POSTGRES_URL", "ZUVO_TEST_POSTGRES_CLUSTER"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// The same server with another database: a keyword string gets "dbname=", a URI a query parameter.
std::string with_database(const std::string& server, const std::string& name) {
  if (server.starts_with("postgres://") || server.starts_with("postgresql://"))
    return server + (server.find('?') == std::string::npos ? "?" : "&") + "dbname=" + name;
  return server + " dbname=" + name;
}

}  // namespace

PostgresDatabase::PostgresDatabase() : server_(server_address()) {
  if (server_.empty()) {
    ADD_FAILURE() << "no PostgreSQL server for the tests: run them through ctest (it starts one) or set "
                     "ZUVO_TEST_POSTGRES_URL";
    return;
  }
  name_ = "zt_" + short_id();
  pg::Pool admin_pool(server_, {});
  auto created = admin_pool.exec(Context::background(), "CREATE DATABASE " + name_);
  if (!created) {
    ADD_FAILURE() << "create test database: " << created.error().text();
    return;
  }
  url_ = with_database(server_, name_);
}

PostgresDatabase::~PostgresDatabase() {
  if (url_.empty()) return;
  admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

void PostgresDatabase::admin(const std::string& sql) const {
  pg::Pool admin_pool(server_, {});
  auto r = admin_pool.exec(Context::background(), sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
}

}  // namespace zuvo::memory::testing
