/*
 * Gives a test its own PostgreSQL database or its own whole cluster, and takes it away again
 * afterwards. The database fixture opens a short-lived pool on the server's original address for
 * each administrative statement, so creating and dropping run from outside the test's database.
 * The cluster fixture drives a shell script and finds the server's processes through /proc, which
 * ties it to Linux. In both, an empty url_ marks a failed start: the constructor records the
 * failure and returns, so a test must check it before connecting.
 */
#include "memory/store/postgres_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/ids.h"
#include "memory/store/internal/postgres_indexes.h"
#include "memory/store/internal/postgres_pool.h"
#include "support/waits.h"

namespace zuvo::memory::testing {

namespace {

// Making or dropping a database may take longer than a memory call on a machine busy with tests.
const pg::PoolOptions kAdminOptions{.statement_timeout = std::chrono::seconds(60)};

std::string server_address() {
  // The first variable wins; one that is set but empty counts as unset.
  for (const char* name : {"ZUVO_TEST_POSTGRES_URL", "ZUVO_TEST_POSTGRES_CLUSTER"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// The same server with one more parameter: a keyword string gets "key=value", a URI a query parameter.
std::string with_parameter(const std::string& server, const std::string& key, const std::string& value) {
  if (server.starts_with("postgres://") || server.starts_with("postgresql://"))
    return server + (server.find('?') == std::string::npos ? "?" : "&") + key + "=" + value;
  return server + " " + key + "=" + value;
}

}  // namespace

bool indexes_built(const zuvo::testing::LogCapture& log, int builds) {
  return zuvo::testing::eventually([&] { return log.count(pg::kIndexesBuiltLog) >= builds; });
}

PostgresDatabase::PostgresDatabase() : server_(server_address()) {
  if (server_.empty()) {
    ADD_FAILURE() << "no PostgreSQL server for the tests: run them through ctest (it starts one) or set "
                     "ZUVO_TEST_POSTGRES_URL";
    return;
  }
  // The name is used unquoted in SQL but compared as an exact string in end_sessions(), so it must
  // stay a plain lower-case identifier.
  name_ = "zt_" + short_id();
  pg::Pool admin_pool(server_, kAdminOptions, discard_logger());
  auto created = admin_pool.exec(Context::background(), "CREATE DATABASE " + name_);
  if (!created) {
    ADD_FAILURE() << "create test database: " << created.error().text();
    return;
  }
  // Set only once the database exists, because the destructor takes a non-empty url_ to mean there
  // is one to drop.
  url_ = with_parameter(server_, "dbname", name_);
}

PostgresDatabase::~PostgresDatabase() {
  if (url_.empty()) return;
  // FORCE ends sessions that are still connected, which would otherwise make the drop fail.
  admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

std::string PostgresDatabase::url_as(const std::string& role) const { return with_parameter(url_, "user", role); }

void PostgresDatabase::admin(const std::string& sql) const {
  pg::Pool admin_pool(server_, kAdminOptions, discard_logger());
  auto r = admin_pool.exec(Context::background(), sql);
  // A failure is recorded without throwing, so the destructor can call this.
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
}

void PostgresDatabase::end_sessions() const {
  // Terminating only signals the backends, hence the separate wait for them to disappear.
  admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name_ + "'");
  // The server's own wait, bounded by the admin statement limit.
  admin("DO $$ BEGIN WHILE EXISTS (SELECT 1 FROM pg_stat_activity WHERE datname = '" + name_ +
        "') LOOP PERFORM pg_sleep(0.01); END LOOP; END $$");
}

namespace {

int run_cluster_script(const std::string& action, const std::string& dir) {
  // The log sits beside the folder, so it outlives the folder's removal; each run overwrites it.
  const std::string command = std::string("bash '") + ZUVO_PG_CLUSTER_SCRIPT + "' " + action + " '" + dir + "' >'" +
                              dir + ".log' 2>&1";
  return std::system(command.c_str());
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // "pid (name) state ppid ...": the name may hold spaces, so read after its closing parenthesis.
  const auto close = line.rfind(')');
  // A process may exit before its file is read; 0 matches no postmaster.
  if (close == std::string::npos) return 0;
  // For "812 (a b) S 800" this leaves " S 800", giving parent 800.
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

PausableServer::PausableServer() : dir_("/tmp/zuvo-pg-pausable-" + short_id()) {
  if (run_cluster_script("start", dir_) != 0) {
    std::ifstream log(dir_ + ".log");
    ADD_FAILURE() << "start a throw-away PostgreSQL cluster: " << std::string(std::istreambuf_iterator<char>(log), {});
    return;
  }
  url_ = "host=" + dir_ + " port=5433 user=postgres dbname=postgres";
}

void PausableServer::replace() {
  // Stopped processes cannot act on an ordinary shutdown request until they are continued.
  resume();
  // The script's start stops a cluster it finds in the folder and removes it first.
  if (run_cluster_script("start", dir_) != 0) {
    std::ifstream log(dir_ + ".log");
    ADD_FAILURE() << "start another PostgreSQL cluster: " << std::string(std::istreambuf_iterator<char>(log), {});
  }
}

PausableServer::~PausableServer() {
  resume();
  (void)run_cluster_script("stop", dir_);
  std::error_code ec;
  std::filesystem::remove(dir_ + ".log", ec);
}

std::vector<pid_t> PausableServer::server_processes() const {
  std::ifstream pid_file(dir_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  pid_file >> postmaster;
  // A missing or unreadable pid file ends here too, as the value is then 0.
  if (postmaster <= 0) return {};
  std::vector<pid_t> out{postmaster};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Skips entries such as "self", on which std::stol would throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) == postmaster) out.push_back(pid);
  }
  return out;
}

void PausableServer::pause() {
  if (!paused_.empty()) return;
  // The postmaster first, so that it starts no backend the scan below would miss.
  paused_ = server_processes();
  for (pid_t pid : paused_) ::kill(pid, SIGSTOP);
  // A backend forked between the first scan and the postmaster's stop shows up only in this second
  // one.
  for (pid_t pid : server_processes()) {
    if (std::ranges::find(paused_, pid) == paused_.end()) {
      ::kill(pid, SIGSTOP);
      paused_.push_back(pid);
    }
  }
}

void PausableServer::resume() {
  // In reverse, the postmaster, first in the list, wakes last.
  for (auto it = paused_.rbegin(); it != paused_.rend(); ++it) ::kill(*it, SIGCONT);
  paused_.clear();
}

}  // namespace zuvo::memory::testing
