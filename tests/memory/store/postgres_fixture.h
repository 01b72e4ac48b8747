// A database of its own for one test on the test PostgreSQL server: the server ZUVO_TEST_POSTGRES_URL
// names, else the throw-away cluster ctest starts (ZUVO_TEST_POSTGRES_CLUSTER). Created when the
// fixture is made and dropped when it goes; without a server the test fails (it never skips).
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "support/log_capture.h"

namespace zuvo::memory::testing {

// Waits until the stores opened with `log` have finished building their indexes `builds` times in
// all (the store builds them in the background after its open); false when the wait's bound passed.
bool indexes_built(const zuvo::testing::LogCapture& log, int builds = 1);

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
  // Ends every session on the test's database (pg_terminate_backend: each is told FATAL
  // "terminating connection due to administrator command") and returns once the server lists none.
  void end_sessions() const;
  // The connection string of the test's database as another role (one the test made).
  std::string url_as(const std::string& role) const;

 private:
  std::string server_;
  std::string name_;
  std::string url_;
};

// A throw-away PostgreSQL cluster of one test's own (tests/postgres_cluster.sh in a folder of its
// own), which the test can pause as a hung server would be (SIGSTOP to the postmaster and every
// backend) and resume. Started when made, stopped and removed when it goes; a failure to start
// fails the test (url() is then empty).
class PausableServer {
 public:
  PausableServer();
  ~PausableServer();
  PausableServer(const PausableServer&) = delete;
  PausableServer& operator=(const PausableServer&) = delete;

  // The connection string of its "postgres" database.
  const std::string& url() const { return url_; }
  // The Unix socket it listens on (it takes no TCP connections).
  std::string socket_path() const { return dir_ + "/.s.PGSQL.5433"; }
  // Stops the postmaster and its backends in their tracks: connections are taken by the kernel and
  // never answered. Idempotent until resume().
  void pause();
  void resume();
  // Stops the cluster and starts a new one (made afresh, nothing of the old one kept) in the same
  // folder on the same port: another server at the same address. A failure fails the test.
  void replace();

 private:
  std::vector<pid_t> server_processes() const;

  std::string dir_;
  std::string url_;
  std::vector<pid_t> paused_;
};

}  // namespace zuvo::memory::testing
