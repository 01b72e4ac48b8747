// A database of its own for one test on the test PostgreSQL server: the server ZUVO_TEST_POSTGRES_URL
// names, else the throw-away cluster ctest starts (ZUVO_TEST_POSTGRES_CLUSTER). Created when the
// fixture is made and dropped when it goes; without a server the test fails (it never skips).
#pragma once

#include <string>

namespace zuvo::memory::testing {

class PostgresDatabase {
 public:
  PostgresDatabase();
  ~PostgresDatabase();
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  // The connection string of the test's database; empty when no server could be reached.
  const std::string& url() const { return url_; }
  // The database's name on the server (for admin()).
  const std::string& name() const { return name_; }
  // Runs one statement on the server's maintenance database (terminating connections, say).
  void admin(const std::string& sql) const;

 private:
  std::string server_;
  std::string name_;
  std::string url_;
};

}  // namespace zuvo::memory::testing
