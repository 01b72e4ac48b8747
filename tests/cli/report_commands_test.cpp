// status, doctor and onboard run as the real program with a temporary HOME; the model service,
// the connectivity check and nothing else are fakes on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/time_text.h"
#include "cli/doctor_command.h"
#include "cli/onboard_command.h"
#include "config/app_config.h"
#include "config/config_store.h"
#include "core/identity/identity.h"
#include "memory/store/database_file.h"
#include "memory/store/internal/postgres_pool.h"
#include "memory/store/postgres_fixture.h"
#include "memory/store/postgres_store.h"
#include "memory/store/sqlite_store.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/memory_database.h"
#include "support/model_stand_ins.h"
#include "support/program_runner.h"
#include "support/secret_pieces.h"
#include "support/stand_in_question.h"
#include "support/temp_dir.h"

namespace zuvo::cli {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::FakeServer;
using zuvo::testing::TempDirTest;

// A model's whole answer on the OpenAI wire.
constexpr const char* kOpenAIAnswer =
    R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"h"},"finish_reason":"length"}]})";

class ReportCommands : public TempDirTest {
 protected:
  ReportCommands() {
    fs::create_directories(data());
    fs::create_directories(dir_ / "work");
    // The connectivity check answers 204: the machine is online.
    online_.on_status("HEAD", "/generate_204", 204);
    online_.on_status("GET", "/generate_204", 204);
  }
  fs::path data() const { return dir_ / "home" / ".zuvolant"; }

  zuvo::testing::ProgramRun run(std::vector<std::string> args, std::string input = {}, bool online = true) {
    return run_at(dir_ / "home", std::move(args), std::move(input), online);
  }
  // As run(), with HOME at `home`.
  zuvo::testing::ProgramRun run_at(const fs::path& home, std::vector<std::string> args, std::string input = {},
                                   bool online = true) const {
    std::map<std::string, std::string> env = {
        {"HOME", home.string()},
        {"PATH", "/usr/bin:/bin"},
        // A closed port when offline: the check fails at once.
        {"ZUVO_PROBE_CONNECTIVITY_URL", online ? online_.base_url() + "/generate_204" : "http://127.0.0.1:1/x"},
    };
    return zuvo::testing::run_program(ZUVO_BINARY, {.args = std::move(args), .env = env, .cwd = dir_ / "work", .input = std::move(input)});
  }
  void write_config(const std::string& yaml) { ASSERT_TRUE(write_file(data() / "config.yaml", yaml)); }
  // The copies onboard kept of the settings it replaced ("config.yaml.bak-<time>"), by name.
  std::vector<fs::path> kept_copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data())) {
      if (e.path().filename().string().starts_with("config.yaml.bak")) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  FakeServer online_;
};

TEST(PrintCheck, LinesAsTheReportShowsThem) {
  const Error e("no internet");
  struct Case {
    std::string label, detail;
    const Error* error;
    std::string want;
  };
  const Case cases[] = {
      {"Internet connectivity", "", &e, "  [FAIL] Internet connectivity   (no internet)\n"},
      {"OS", "debian 12", nullptr, "  [OK]   OS                     debian 12\n"},
      {"Telegram gateway", "", nullptr, "  [OK]   Telegram gateway\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    print_check(out, c.label, c.detail, c.error);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(Prompt, TrimsAnswersAndFallsBackOnEmptyOrEndOfInput) {
  std::istringstream in("  sk-1  \n\n");
  std::ostringstream out;
  EXPECT_EQ(prompt(in, out, "API Key", ""), "sk-1");
  EXPECT_EQ(prompt(in, out, "API Base URL", "http://x/v1"), "http://x/v1");
  EXPECT_EQ(prompt(in, out, "Model", "m"), "m");  // end of input
  EXPECT_EQ(out.str(), "  API Key:   API Base URL [http://x/v1]:   Model [m]: ");
}

// The reports only read: in a fresh data folder they make no database and report it as not made
// yet with zero counts (the first start makes it); once the program has started, a missing one is a
// failure. They show one that is there.
TEST_F(ReportCommands, StatusOnAFreshDataFolder) {
  auto r = run({"status", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "🐱 ZUVOLANT Status\n══════════════════════════════\nEvolution:  Tier ")) << r.out;
  EXPECT_TRUE(has(r.out, "\nMessages:   0\nEpisodes:   0\nDB Size:    0.00 MB\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Bottleneck: ")) << r.out;
  EXPECT_TRUE(has(r.out, "\n\nHardware:\nOS: linux/")) << r.out;
  EXPECT_FALSE(has(r.out, "Agent:")) << "the agent never ran";
  EXPECT_TRUE(r.out.find("[config] loading configuration") < r.out.find("ZUVOLANT Status")) << r.out;
  EXPECT_FALSE(has(r.out, "version 0.3.0")) << "-v is verbose, never version";
  EXPECT_FALSE(fs::exists(data() / "memory.db"));
  r = run({"doctor"});
  EXPECT_TRUE(has(r.out, "  [OK]   SQLite database        " + (data() / "memory.db").string() +
                             " (not made yet: the first start makes it; 0 messages, 0 episodes)\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "[FAIL] SQLite")) << r.out;
  EXPECT_FALSE(fs::exists(data() / "memory.db"));

  // After a start the database is expected: its absence is a failure, and status leaves its lines out.
  ASSERT_TRUE(write_file(data() / ".initialized", "2026-01-15T10:00:00Z"));
  r = run({"doctor"});
  EXPECT_TRUE(has(r.out, "  [FAIL] SQLite database         (open db: " + (data() / "memory.db").string() +
                             ": no such file or directory)\n"))
      << r.out;
  r = run({"status"});
  EXPECT_FALSE(has(r.out, "Messages:")) << r.out;
  EXPECT_FALSE(fs::exists(data() / "memory.db"));

  // The record a running agent keeps, shown as stored.
  {
    Logger log(LogLevel::kError);
    auto store = memory::SQLiteStore::open(data() / "memory.db", log, zuvo::real_clock());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set_kv(Context::background(), "agent_status", R"({"state":"idle"})"));
    (void)(*store)->close();
  }
  r = run({"status"});
  EXPECT_TRUE(has(r.out, "\nAgent:      {\"state\":\"idle\"}\nMessages:   0\nEpisodes:   0\nDB Size:    ")) << r.out;
  r = run({"doctor"});
  EXPECT_TRUE(has(r.out, "  [OK]   SQLite database        " + (data() / "memory.db").string() + " (0 messages, 0 episodes, "))
      << r.out;
}

// A start killed while it put the owner's database back (after a refused restore) leaves it kept
// aside with nothing at its name; a report run then must not make an empty one there, which the
// next start would take for the restored database and keep in place of the owner's.
TEST_F(ReportCommands, ReportsBetweenAnInterruptedApplyAndTheNextStartLeaveTheOwnersDatabase) {
  const fs::path db = data() / "memory.db";
  {
    Logger log(LogLevel::kError);
    zuvo::testing::make_memory_database(memory::replaced_database_path(db), 6, log);
  }
  ASSERT_TRUE(run({"status"}).status == 0);
  (void)run({"doctor"});
  EXPECT_FALSE(fs::exists(db));
  // What the next start does first.
  ASSERT_TRUE(memory::apply_staged_database(db, zuvo::real_clock()));
  Logger log(LogLevel::kError);
  auto store = memory::SQLiteStore::open(db, log, zuvo::real_clock());
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->stats(Context::background()).value().message_count, 6);
  EXPECT_FALSE(fs::exists(memory::replaced_database_path(db)));
}

// The reports change nothing on disk: a log beside the database (as a crash leaves it with its
// shared index, stray without it, or damaged) is neither applied to the file nor removed, and no
// file is made. With its index the log is read as a running program's would be; without it only
// the file counts.
TEST_F(ReportCommands, ReportsLeaveTheDatabaseAndItsLogAsTheyAre) {
  const fs::path db = data() / "memory.db";
  const fs::path wal = db.string() + "-wal";
  const fs::path shm = db.string() + "-shm";
  struct Case {
    const char* name;
    std::function<void()> leave;
    int messages;
  };
  const Case cases[] = {
      {"a log with its shared index, as a crash leaves them", [] {}, 7},
      {"a stray log without its index", [&] { fs::remove(shm); }, 4},
      {"a damaged log without its index",
       [&] {
         fs::remove(shm);
         std::string log = read_file(wal).value_or("");
         ASSERT_GT(log.size(), 100u);
         log.replace(40, 60, std::string(60, '\x5a'));
         ASSERT_TRUE(write_file(wal, log));
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    {
      Logger log(LogLevel::kError);
      zuvo::testing::make_memory_database_with_log(db, 4, 3, log);
    }
    ASSERT_TRUE(fs::exists(wal));
    ASSERT_TRUE(fs::exists(shm));
    c.leave();
    const std::string file_before = read_file(db).value_or("");
    const std::string log_before = read_file(wal).value_or("");
    const bool index_before = fs::exists(shm);
    const auto entries = [&] {
      std::set<std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(data())) names.insert(fs::relative(e.path(), data()).string());
      return names;
    };
    const std::set<std::string> entries_before = entries();

    auto r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\nMessages:   " + std::to_string(c.messages) + "\nEpisodes:   0\n")) << r.out;
    r = run({"doctor"});
    EXPECT_TRUE(has(r.out, "  [OK]   SQLite database        " + db.string() + " (" + std::to_string(c.messages) +
                               " messages, 0 episodes, "))
        << r.out;

    EXPECT_EQ(read_file(db).value_or(""), file_before) << "the database file is byte for byte as it was";
    EXPECT_EQ(read_file(wal).value_or(""), log_before) << "the log is neither applied nor removed";
    EXPECT_EQ(fs::exists(shm), index_before) << "no shared index is made";
    EXPECT_EQ(entries(), entries_before) << "no folder or file is made in the data folder";
  }
}

// A damaged memory database is a FAIL line of doctor naming the file and the reason, and stops
// status with an error naming it (exit status 1), never an abort.
TEST_F(ReportCommands, ADamagedDatabaseIsNamedByDoctorAndStopsStatus) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"a damaged episodes table",
       [](const fs::path& db) {
         Logger log(LogLevel::kError);
         zuvo::testing::make_memory_database(db, 4, log);
         zuvo::testing::damage_table(db, "episodes");
       },
       "database disk image is malformed"},
      {"not a database", [](const fs::path& db) { ASSERT_TRUE(write_file(db, std::string(8192, 'x'))); },
       "file is not a database"},
  };
  const fs::path db = data() / "memory.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db);
    c.damage(db);
    auto r = run({"doctor"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto line = r.out.find("  [FAIL] SQLite database         (");
    ASSERT_NE(line, std::string::npos) << r.out;
    const std::string text = r.out.substr(line, r.out.find('\n', line) - line);
    EXPECT_TRUE(has(text, db.string()) && has(text, c.reason)) << text;
    EXPECT_TRUE(r.out.ends_with("\n💡 Tip: Run 'zuvolant onboard' for guided setup\n")) << r.out;

    r = run({"status"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, db.string()) && has(r.err, c.reason)) << r.err;
    EXPECT_FALSE(has(r.out, "Messages:")) << r.out;
  }
}

TEST_F(ReportCommands, WithThePostgresStoreStatusAndDoctorCountThereAndCreateNoMemoryDb) {
  memory::testing::PostgresDatabase db;
  ASSERT_FALSE(db.url().empty());
  {
    Logger log(LogLevel::kError);
    auto store = memory::PostgresStore::open(db.url(), log, zuvo::real_clock());
    ASSERT_TRUE(store) << store.error().text();
    for (const char* id : {"m1", "m2", "m3"}) {
      memory::StoredMessage m;
      m.id = id;
      m.session_id = "s";
      m.role = "user";
      m.content = id;
      m.created_at = zuvo::real_clock().now();
      ASSERT_TRUE((*store)->save_message(Context::background(), m));
    }
    (void)(*store)->close();
  }
  write_config("memory:\n  store_type: postgres\n  postgres_url: '" + db.url() + "'\n");
  auto r = run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\nMessages:   3\nEpisodes:   0\n")) << r.out;
  r = run({"doctor"});
  EXPECT_TRUE(has(r.out, "  [OK]   PostgreSQL database    memory.postgres_url (3 messages, 0 episodes, ")) << r.out;
  EXPECT_FALSE(has(r.out, "SQLite database")) << r.out;
  EXPECT_FALSE(fs::exists(data() / "memory.db")) << "no unused database is made";
  // The server's notices (tables and indexes that exist) are no lines of the commands' output.
  EXPECT_FALSE(has(r.out + r.err, "NOTICE")) << r.out << r.err;

  // A server that cannot be reached is a failed check, never a count of 0.
  write_config("memory:\n  store_type: postgres\n  postgres_url: 'host=127.0.0.1 port=1 user=x password=hunter2'\n");
  r = run({"doctor"});
  EXPECT_TRUE(has(r.out, "  [FAIL] PostgreSQL database     (ping postgres: ")) << r.out;
  EXPECT_FALSE(has(r.out + r.err, "hunter2"));
  r = run({"status"});
  EXPECT_FALSE(has(r.out, "Messages:")) << r.out;
  EXPECT_FALSE(fs::exists(data() / "memory.db"));
}

// A connection string the client library refuses (a parameter it does not know, a bad escape, a
// value with blanks left bare), or reads otherwise than it is written, shows no piece of its
// password in `config show`, `status` or `doctor`, nor in the library's own words about it; the
// key's passphrase and a password inside another parameter's value neither.
TEST_F(ReportCommands, NoCommandShowsAPieceOfADatabaseSecret) {
  struct Case {
    std::string url;
    std::vector<std::string> secrets;
  };
  const std::vector<Case> cases = {
      {"postgresql://zuvo:Pq#x7-Wd3k@127.0.0.1:1/zuvo?schema=public", {"Pq#x7-Wd3k"}},
      {"postgresql://zuvo:Pq?x7 Wd3k@127.0.0.1:1/zuvo?schema=public", {"Pq?x7 Wd3k"}},
      {"postgresql://zuvo:Pq/x7-Wd3k@127.0.0.1:1/zuvo?schema=public", {"Pq/x7-Wd3k"}},
      {"postgresql://zuvo:Pq/x7-Wd3k@127.0.0.1:1/zuvo", {"Pq/x7-Wd3k"}},
      {"postgresql://zuvo:Pq%zzx7-Wd3k@127.0.0.1:1/zuvo", {"Pq%zzx7-Wd3k"}},
      {"postgres://zuvo@127.0.0.1:1/zuvo?schema=public&password=Pq x7#Wd3k", {"Pq x7#Wd3k"}},
      {"host=127.0.0.1 port=1 user=zuvo password=Pq x7-Wd3k", {"Pq x7-Wd3k"}},
      {"host=127.0.0.1 port=1 user=zuvo password=Pw-x7-Wd3k sslpassword=Kp-x7-Zq9m", {"Pw-x7-Wd3k", "Kp-x7-Zq9m"}},
      {"host=127.0.0.1 port=1 user=zuvo password=Pw-x7-Wd3k dbname=postgresql://u:In-x7-Zq9m@127.0.0.2/db",
       {"Pw-x7-Wd3k", "In-x7-Zq9m"}},
      // The library reads "Pw" as the password and prints the rest as a host: all of it is hidden.
      {"postgres://zuvo:Pw@@tail-x7-Wd3k@127.0.0.1:1/zuvo", {"Pw@@tail-x7-Wd3k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    write_config("memory:\n  store_type: postgres\n  postgres_url: '" + c.url + "'\n");
    for (const std::vector<std::string>& command : {std::vector<std::string>{"config", "show"}, {"status"}, {"doctor"}}) {
      SCOPED_TRACE(command.front());
      const auto r = run(command);
      EXPECT_TRUE(has(r.out, "memory_db:     PostgreSQL ")) << r.out;
      // Any 4 bytes of a secret, and the 2 bytes the library reads as a port.
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(zuvo::testing::secret_piece_in(r.out + r.err, secret, 4), "") << r.out << r.err;
      }
      EXPECT_FALSE(has(r.out + r.err, "\"Pq\"")) << r.out << r.err;
    }
  }
}

// A model address's password with a raw "#", "/", "?", a blank or "@@" is hidden whole by
// `config show` and `doctor` (its connectivity line and error), whatever part a client reads as
// the password.
TEST_F(ReportCommands, ModelAddressPasswordsAreHiddenToTheirLastAt) {
  const std::string passwords[] = {"Pa#x7-Wd3k", "Pa/x7-Wd3k", "Pa?x7-Wd3k", "Pa x7-Wd3k", "Pw@@x7-Wd3k"};
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    write_config("llm:\n  api_key: sk-some-key-0123456789\n  base_url: 'http://u:" + password + "@127.0.0.1:1/v1'\n");
    for (const std::vector<std::string>& command : {std::vector<std::string>{"config", "show"}, {"doctor"}}) {
      SCOPED_TRACE(command.front());
      const auto r = run(command);
      EXPECT_TRUE(has(r.out, "http://u:****@127.0.0.1:1/v1")) << r.out;
      EXPECT_EQ(zuvo::testing::secret_piece_in(r.out + r.err, password, 4), "") << r.out << r.err;
    }
  }
}

// A report reads while the program may run: it makes, builds and marks nothing in the database,
// a missing index and a missing table included (building an index over a large table would take
// long and hold the program's writes back).
TEST_F(ReportCommands, WithThePostgresStoreStatusAndDoctorChangeNothingInTheDatabase) {
  memory::testing::PostgresDatabase db;
  ASSERT_FALSE(db.url().empty());
  {
    zuvo::testing::LogCapture log;
    auto store = memory::PostgresStore::open(db.url(), log.logger(), zuvo::real_clock());
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(memory::testing::indexes_built(log));
    (void)(*store)->close();
  }
  memory::pg::Pool raw(db.url(), {}, discard_logger());
  ASSERT_TRUE(raw.exec_batch(Context::background(), "DROP INDEX idx_messages_content_trgm; DROP TABLE procedures"));
  const auto catalog = [&] {
    auto r = raw.exec(Context::background(),
                      "SELECT string_agg(relname || ':' || COALESCE(obj_description(oid, 'pg_class'), ''), ',' "
                      "ORDER BY relname) FROM pg_class WHERE relnamespace = 'public'::regnamespace");
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->rows.at(0).at(0).value_or("") : std::string();
  };
  const std::string before = catalog();
  write_config("memory:\n  store_type: postgres\n  postgres_url: '" + db.url() + "'\n");
  auto r = run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\nMessages:   0\nEpisodes:   0\n")) << r.out;
  r = run({"doctor"});
  EXPECT_TRUE(has(r.out, "  [OK]   PostgreSQL database    memory.postgres_url (0 messages, 0 episodes, ")) << r.out;
  EXPECT_EQ(catalog(), before);
}

// The model works only when the address the questions go to answered one, read as a question's
// answer is, through the client the start builds (either wire); otherwise the line names what the
// service said. The service lists its models whatever it answers a question: that says nothing.
TEST_F(ReportCommands, DoctorAgainstTheModelService) {
  FakeServer model;
  model.on_json("GET", "/v1/models", R"({"object":"list","data":[{"id":"m1"}]})");
  const std::string openai_answer =
      R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"h"},"finish_reason":"length"}]})";
  const std::string anthropic_answer = R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text",)"
                                       R"("text":"h"}],"model":"m1","stop_reason":"max_tokens"})";
  struct Case {
    std::string name;
    std::string config;  // {url} is the fake's address
    int status;          // what the fake answers a question, and its body
    std::string body;
    std::vector<std::string> want;
    std::string router_store = {};  // llm_router.json, where the console's model router page keeps providers
    std::vector<std::string> never = {};
    std::string content_type = "application/json";
  };
  const std::string plain = "llm:\n  api_key: sk-x\n  base_url: {url}/v1\n";
  const std::string plain_anthropic = "llm:\n  provider: anthropic\n  api_key: sk-x\n  base_url: {url}/v1\n";
  // A provider added on the console's model router page, as the page stores it.
  const std::string added_on_page =
      R"({"providers":[{"id":"p1","name":"Mine","api_type":"openai","base_url":"{url}/v1","api_key":"sk-x",)"
      R"("model":"m9","max_tokens":0,"temperature":0.7,"enabled":true,"description":"","source":"runtime"}],)"
      R"("routes":{"chat":"p1"}})";
  const Case cases[] = {
      {"plain key, answered", plain, 200, openai_answer, {"  [OK]   LLM connectivity       {url}/v1 (openai_compat)\n"}},
      {"plain key on the Anthropic wire, answered", plain_anthropic, 200, anthropic_answer,
       {"  [OK]   LLM connectivity       {url}/v1 (anthropic)\n"}},
      {"plain key, refused", plain, 401, R"({"error":{"message":"Incorrect API key provided"}})",
       {"  [FAIL] LLM connectivity       {url}/v1 (connection test: the service refused the key: stream api error (status 401): "}},
      {"plain key, payment", plain, 402, R"({"error":{"message":"Payment Required"}})",
       {"  [FAIL] LLM connectivity       {url}/v1 (connection test: the account needs payment or credit: "}},
      {"plain key, quota", plain, 429, R"({"error":{"message":"You exceeded your current quota","code":"insufficient_quota"}})",
       {"  [FAIL] LLM connectivity       {url}/v1 (connection test: rate limit or quota reached: "}},
      {"plain key, server error", plain, 500, R"({"error":{"message":"boom"}})",
       {"  [FAIL] LLM connectivity       {url}/v1 (connection test: the service failed: stream api error (status 500)"}},
      {"plain key, a web page", plain, 200, "<html><body>Welcome to nginx!</body></html>",
       {"  [FAIL] LLM connectivity       {url}/v1 (connection test: no answer came: temporary failure, the service "
        "answered with a web page"},
       {}, {}, "text/html"},
      {"plain key, JSON that is no answer", plain, 200, R"({"status":"ok"})",
       {"  [FAIL] LLM connectivity       {url}/v1 (connection test: no answer came: temporary failure, the service's "
        "answer could not be read"}},
      {"plain key on the Anthropic wire, JSON that is no answer", plain_anthropic, 200, "{}",
       {"  [FAIL] LLM connectivity       {url}/v1 (connection test: no answer came: "}},
      {"no key", "", 200, openai_answer,
       {"  [FAIL] LLM provider           no API key configured (set llm.providers or llm.api_key)\n"}},
      {"providers: one without a key counts as configured only",
       "llm:\n  providers:\n"
       "    - {id: a, name: First, base_url: '{url}/v1', api_key: k1, model: m1, enabled: true}\n"
       "    - {id: b, name: NoKey, base_url: '{url}/v1', model: m2, enabled: true}\n"
       "    - {id: c, name: Second, base_url: 'http://127.0.0.1:1/v1', api_key: k3, model: m3, enabled: true}\n"
       "  routes:\n    - {role: chat, provider_id: a}\n",
       200, openai_answer,
       {"  [OK]   LLM providers          3 provider(s) configured, 2 enabled\n",
        "  [OK]   LLM connectivity       default route: First (m1) — {url}/v1\n",
        "  [OK]   LLM routes             1 route(s)\n"}},
      // The check asks the provider the default route's questions go to, not the first listed.
      {"providers: the default route's provider refuses, the first listed answers",
       "llm:\n  providers:\n"
       "    - {id: a, name: First, base_url: '{url}/v1', api_key: k1, model: m1, enabled: true}\n"
       "    - {id: b, name: Second, base_url: '{url}/gone/v1', api_key: k2, model: m2, enabled: true}\n"
       "  routes:\n    - {role: default, provider_id: b}\n",
       200, openai_answer,
       {"  [FAIL] LLM connectivity       default route: Second ({url}/gone/v1) (connection test: "},
       {}, {"[OK]   LLM connectivity"}},
      {"providers: the default route's provider answers, the first listed refuses",
       "llm:\n  providers:\n"
       "    - {id: a, name: First, base_url: '{url}/gone/v1', api_key: k1, model: m1, enabled: true}\n"
       "    - {id: b, name: Second, base_url: '{url}/v1', api_key: k2, model: m2, enabled: true}\n"
       "  routes:\n    - {role: default, provider_id: b}\n",
       200, openai_answer,
       {"  [OK]   LLM connectivity       default route: Second (m2) — {url}/v1\n"}},
      {"providers: without a default route, the router's own order: the first id",
       "llm:\n  providers:\n"
       "    - {id: z, name: Listed first, base_url: '{url}/v1', api_key: k1, model: m1, enabled: true}\n"
       "    - {id: b, name: Asked, base_url: '{url}/gone/v1', api_key: k2, model: m2, enabled: true}\n",
       200, openai_answer,
       {"  [FAIL] LLM connectivity       default route: Asked ({url}/gone/v1) (connection test: "}},
      {"providers: an Anthropic-style one that answers JSON that is no answer",
       "llm:\n  providers:\n"
       "    - {id: a, name: First, api_type: anthropic, base_url: '{url}/v1', api_key: k1, model: m1, enabled: true}\n",
       200, R"({"status":"ok"})",
       {"  [FAIL] LLM connectivity       default route: First ({url}/v1) (connection test: no answer came: "}},
      {"providers: none usable", "llm:\n  providers:\n    - {id: a, name: A, base_url: '{url}/v1', enabled: true}\n", 200,
       openai_answer, {"  [FAIL] LLM providers          no enabled provider with API key (configure llm.providers)\n"}},
      {"a model added on the router page, none in the settings", "", 200, openai_answer,
       {"  [OK]   LLM providers          1 provider(s) configured, 1 enabled\n",
        "  [OK]   LLM connectivity       default route: Mine (m9) — {url}/v1\n",
        "  [OK]   LLM routes             1 route(s)\n"},
       added_on_page,
       {"no API key configured"}},
      // The settings' keyless provider (a local server needs none) is the router's default: its
      // questions go there, so the check asks it.
      {"a model added on the router page beside the settings' providers",
       "llm:\n  providers:\n    - {id: a, name: First, base_url: 'http://127.0.0.1:1/v1', model: m1, enabled: true}\n", 200,
       openai_answer,
       {"  [OK]   LLM providers          2 provider(s) configured, 1 enabled\n",
        "  [FAIL] LLM connectivity       default route: First (http://127.0.0.1:1/v1) (connection test: no answer came: "},
       added_on_page},
      {"a router page's store that cannot be read: named, and the settings alone count", "", 200, openai_answer,
       {"  [FAIL] LLM provider store     {data}/llm_router.json (parse provider store: ",
        "  [FAIL] LLM provider           no API key configured (set llm.providers or llm.api_key)\n"},
       "{\"providers\": [ {\"id\": 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fill = [&](std::string text) {
      for (std::size_t at; (at = text.find("{url}")) != std::string::npos;) text.replace(at, 5, model.base_url());
      for (std::size_t at; (at = text.find("{data}")) != std::string::npos;) text.replace(at, 6, data().string());
      return text;
    };
    write_config(fill(c.config));
    fs::remove(data() / "llm_router.json");
    if (!c.router_store.empty()) {
      ASSERT_TRUE(write_file(data() / "llm_router.json", fill(c.router_store), 0600));
    }
    const std::string store_before = read_file(data() / "llm_router.json").value_or("");
    for (const char* path : {"/v1/chat/completions", "/v1/messages"}) {
      model.on("POST", path, zuvo::testing::reply_body(c.content_type, c.body, c.status));
    }
    auto r = run({"doctor"});
    EXPECT_EQ(r.status, 0);
    for (const auto& line : c.want) EXPECT_TRUE(has(r.out, fill(line))) << r.out;
    for (const auto& line : c.never) EXPECT_FALSE(has(r.out, line)) << r.out;
    EXPECT_EQ(read_file(data() / "llm_router.json").value_or(""), store_before) << "a report changes no file";
    EXPECT_TRUE(r.out.ends_with("\n💡 Tip: Run 'zuvolant onboard' for guided setup\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  [OK]   Internet connectivity  connected\n")) << r.out;
    EXPECT_FALSE(has(r.out + r.err, "sk-x")) << "the key never shows";
  }
}

TEST_F(ReportCommands, DoctorReportsOfflineAndStopsAtABrokenConfig) {
  auto r = run({"doctor"}, {}, /*online=*/false);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "  [FAIL] Internet connectivity   (no internet)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  [OK]   Config file            using defaults (no config file found)\n")) << r.out;

  write_config("llm: [unclosed\n");
  r = run({"doctor"});
  EXPECT_EQ(r.status, 0) << "doctor never fails";
  EXPECT_TRUE(has(r.out, "  [FAIL] Config file             (")) << r.out;
  EXPECT_FALSE(has(r.out, "SQLite database")) << r.out;
  EXPECT_FALSE(has(r.out, "Tip:")) << r.out;
}

TEST_F(ReportCommands, OnboardWritesAFreshConfigFromTheAnswers) {
  FakeServer model;
  model.on_json("POST", "/v1/chat/completions", kOpenAIAnswer);
  write_config("memory:\n  db_path: /elsewhere/memory.db\n");
  auto r = run({"onboard"}, model.base_url() + "/v1\n  sk-live  \ngpt-test\n123:tg\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("\n  /\\_/\\  \n ( o.o ) \n  > ^ <  \n\n🐱 Meow~ Welcome to ZUVOLANT setup!\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\n🔌 Testing LLM connection...\n   ✅ LLM connected!\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\n✅ Configuration saved!\n📦 Your earlier settings are kept in: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\n🐱 Setup complete! Start me with:\n   zuvolant start\n\n")) << r.out;
  ASSERT_EQ(model.request_count(), 1u);
  EXPECT_EQ(model.requests()[0].method + " " + model.requests()[0].path, "POST /v1/chat/completions");
  EXPECT_EQ(model.requests()[0].header("Authorization"), "Bearer sk-live") << "the key is trimmed";
  EXPECT_EQ((*json_parse(model.requests()[0].body))["model"], "gpt-test");

  auto text = read_file(data() / "config.yaml");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "zuvo:\n  name: Zuvo\n  data_dir: " + data().string() +
                       "\nllm:\n  provider: openai_compat\n  base_url: " + model.base_url() +
                       "/v1\n  api_key: sk-live\n  model: gpt-test\ngateway:\n  telegram:\n    token: 123:tg\n");
  const auto kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]).value_or(""), "memory:\n  db_path: /elsewhere/memory.db\n");
}

// Providers the console's model router page stored answer the questions whatever the wizard
// writes: onboard says so after its test, and says nothing of it without them.
TEST_F(ReportCommands, OnboardSaysSoWhenTheModelRoutersProvidersMakeItsModelUnused) {
  FakeServer model;
  model.on_json("POST", "/v1/chat/completions", kOpenAIAnswer);
  const std::string store =
      R"({"providers":[{"id":"p1","name":"Mine","api_type":"openai","base_url":"http://127.0.0.1:1/v1",)"
      R"("api_key":"sk-x","model":"m9","max_tokens":0,"temperature":0.7,"enabled":true,"description":"",)"
      R"("source":"runtime"}],"routes":{"default":"p1"}})";
  const std::string said = "   ⚠️  The model router holds 1 provider(s) (" + (data() / "llm_router.json").string() +
                           "): questions go to those, and the model set here is not used while they are there.\n";
  auto r = run({"onboard"}, model.base_url() + "/v1\nsk-live\ngpt-test\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "The model router holds")) << r.out;
  ASSERT_TRUE(write_file(data() / "llm_router.json", store, 0600));
  r = run({"onboard"}, model.base_url() + "/v1\nsk-live\ngpt-test\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "   ✅ LLM connected!\n" + said)) << r.out;
}

// A persona the owner saved on the profile page outlives onboard: the new settings name the same
// persona file, and the next start keeps the page's persona.
TEST_F(ReportCommands, OnboardKeepsAPersonaSavedOnThePage) {
  const fs::path persona_file = data() / "persona.yaml";
  ASSERT_TRUE(write_file(persona_file, "system_prompt: The file's persona.\n"));
  write_config("zuvo:\n  name: Mimi\n  persona: " + persona_file.string() + "\n");
  FakeClock clock;
  {
    auto identity = core::load_identity(data(), persona_file.string(), clock);
    ASSERT_TRUE(identity) << identity.error().text();
    (*identity)->set_system_prompt("The page's persona for {{.Name}}.");
    ASSERT_TRUE(core::save_identity(**identity, data() / "identity.yaml"));
  }
  auto r = run({"onboard"}, "\n\n\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  config::ConfigStore written;
  auto text = read_file(data() / "config.yaml");
  ASSERT_TRUE(text && written.read_text(*text, config::ConfigFormat::kYaml)) << text.value_or("");
  const auto named = written.get("zuvo.persona");
  const std::string persona_setting = named && named->text_if() ? *named->text_if() : std::string();
  EXPECT_EQ(persona_setting, persona_file.string()) << *text;
  auto identity = core::load_identity(data(), persona_setting, clock);
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ((*identity)->persona().system_prompt, "The page's persona for {{.Name}}.");
}

TEST_F(ReportCommands, OnboardThatCannotSaveLeavesTheEarlierConfigInPlace) {
  write_config("llm:\n  api_key: sk-kept\n");
  // The settings lock cannot be taken (a folder stands where its file would be): the save fails.
  fs::create_directories(data() / "config.yaml.lock");
  auto r = run({"onboard"}, "\n\n\n\n");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.err + r.out, "save config: ")) << r.err;
  EXPECT_EQ(read_file(data() / "config.yaml").value_or(""), "llm:\n  api_key: sk-kept\n");

  // Once the save can be made, the new file is in place and the earlier one is kept beside it.
  fs::remove(data() / "config.yaml.lock");
  r = run({"onboard"}, "\n\n\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(read_file(data() / "config.yaml").value_or(""), "base_url: https://api.openai.com/v1\n"));
  const auto kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u) << "the failed run kept no copy";
  EXPECT_EQ(read_file(kept[0]).value_or(""), "llm:\n  api_key: sk-kept\n");
}

// An owner who set up everything (the memory in PostgreSQL with its password, chat platforms,
// updates, the sandbox) runs onboard, then again: each run says before the questions that the file
// is replaced, and after saving where the replaced one is kept; neither copy is written over by the
// next run, and the doctor's tip stays as it is.
TEST_F(ReportCommands, OnboardKeepsEveryFileItReplacesAndSaysWhere) {
  const std::string full =
      "zuvo:\n  name: Mochi\nllm:\n  providers:\n    - name: main\n      base_url: https://models.example/v1\n"
      "      api_key: sk-provider\n      enabled: true\nmemory:\n  store_type: postgres\n"
      "  postgres_url: postgres://zuvo:pg-secret@db.internal:5432/zuvo\ngateway:\n  telegram:\n    token: 42:tg\n"
      "  slack:\n    bot_token: xoxb-1\n    app_token: xapp-1\nupdate:\n  auto_apply: false\n  channel: beta\n"
      "sandbox:\n  base_dir: /srv/projects\n  port_min: 41000\n";
  write_config(full);
  FakeServer model;
  model.on_json("GET", "/v1/models", R"({"data":[]})");
  auto first = run({"onboard"}, model.base_url() + "/v1\nsk-first\n\n\n", false);
  ASSERT_EQ(first.status, 0) << first.err;
  auto kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]).value_or(""), full);
  EXPECT_TRUE(has(first.out, "⚠️  A config.yaml is already here: setup writes a new one with only the answers below, "
                             "and keeps a copy of the current one.\n\n═══ LLM Configuration")) << first.out;
  EXPECT_TRUE(has(first.out, "\n✅ Configuration saved!\n📦 Your earlier settings are kept in: " + kept[0].string() + "\n"))
      << first.out;
  const std::string first_written = read_file(data() / "config.yaml").value_or("");
  EXPECT_TRUE(has(first_written, "api_key: sk-first\n")) << first_written;

  // The second run, within the same second or not, keeps the first run's file beside the first copy.
  auto second = run({"onboard"}, model.base_url() + "/v1\nsk-second\n\n\n", false);
  ASSERT_EQ(second.status, 0) << second.err;
  kept = kept_copies();
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> texts;
  for (const auto& k : kept) texts.push_back(read_file(k).value_or(""));
  EXPECT_TRUE(std::ranges::count(texts, full) == 1 && std::ranges::count(texts, first_written) == 1);
  const fs::path& second_copy = texts[0] == first_written ? kept[0] : kept[1];
  EXPECT_TRUE(has(second.out, "📦 Your earlier settings are kept in: " + second_copy.string() + "\n")) << second.out;
  for (const auto& k : kept) EXPECT_EQ(fs::status(k).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto doctor = run({"doctor"}, {}, false);
  EXPECT_TRUE(doctor.out.ends_with("\n💡 Tip: Run 'zuvolant onboard' for guided setup\n")) << doctor.out;
}

// Setup keeps the agent's name: the one it runs under (its identity), else the one the replaced
// settings give; only a data folder with neither gets the default.
TEST_F(ReportCommands, OnboardKeepsTheAgentsName) {
  struct Case {
    std::string identity;  // identity.yaml, "" for none
    std::string config;    // the replaced config.yaml, "" for none
    std::string name;      // the name the new config.yaml gives
  };
  const Case cases[] = {
      {"zuvo_id: z-1\nname: Mochi\n", "zuvo:\n  name: Zuvo\n", "Mochi"},
      {"", "zuvo:\n  name: Rex\n", "Rex"},
      {"zuvo_id: z-1\nname: \"\"\n", "zuvo:\n  name: Rex\n", "Rex"},
      {"", "", "Zuvo"},
  };
  for (const Case& c : cases) {
    fs::remove(data() / "identity.yaml");
    fs::remove(data() / "config.yaml");
    if (!c.identity.empty()) {
      ASSERT_TRUE(write_file(data() / "identity.yaml", c.identity));
    }
    if (!c.config.empty()) write_config(c.config);
    auto r = run({"onboard"}, "\n\n\n\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(read_file(data() / "config.yaml").value_or(""), "zuvo:\n  name: " + c.name + "\n"))
        << c.name << ": " << read_file(data() / "config.yaml").value_or("");
    if (!c.identity.empty()) {
      EXPECT_EQ(read_file(data() / "identity.yaml").value_or(""), c.identity) << "left as it is";
    }
  }
}

// A config.yaml that is a link leading to nothing yet (settings kept with the owner's dotfiles)
// stays a link: the file is made where it leads.
TEST_F(ReportCommands, OnboardWritesThroughALinkThatLeadsToNothingYet) {
  fs::create_directories(dir_ / "dotfiles");
  const fs::path target = dir_ / "dotfiles" / "zuvo.yaml";
  fs::create_symlink(target, data() / "config.yaml");
  auto r = run({"onboard"}, "\n\n\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(data() / "config.yaml"));
  EXPECT_EQ(fs::read_symlink(data() / "config.yaml"), target);
  EXPECT_TRUE(has(read_file(target).value_or(""), "base_url: https://api.openai.com/v1\n")) << read_file(target).value_or("");
}

// Setup run in a folder with a settings file of its own does not say it is complete: a start
// there would read that file, and it says how to start with the one just written.
TEST_F(ReportCommands, OnboardSaysWhenAStartInItsFolderWouldReadAnotherFile) {
  ASSERT_TRUE(write_file(dir_ / "work" / "config.yaml", "llm:\n  api_key: sk-folder\n"));
  auto r = run({"onboard"}, "\n\n\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "Setup complete")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n⚠️  A start in this folder reads " + (dir_ / "work" / "config.yaml").string() +
                              " first, not the settings just written. Start me from another folder, or with:\n"
                              "   zuvolant start --config " + (data() / "config.yaml").string() + "\n\n"))
      << r.out;
  EXPECT_EQ(read_file(dir_ / "work" / "config.yaml").value_or(""), "llm:\n  api_key: sk-folder\n");
}

TEST_F(ReportCommands, OnboardWithEmptyInputSavesTheDefaults) {
  auto r = run({"onboard"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "Testing LLM connection")) << r.out;
  EXPECT_FALSE(has(r.out, "already here") || has(r.out, "kept in")) << "nothing was replaced: " << r.out;
  EXPECT_TRUE(r.out.ends_with("\n✅ Configuration saved!\n\n🐱 Setup complete! Start me with:\n   zuvolant start\n\n"));
  EXPECT_TRUE(kept_copies().empty());
  EXPECT_EQ(read_file(data() / "config.yaml").value_or(""),
            "zuvo:\n  name: Zuvo\n  data_dir: " + data().string() +
                "\nllm:\n  provider: openai_compat\n  base_url: https://api.openai.com/v1\n  api_key: \"\"\n");
}

// The connection test says the model works only when the address the questions go to answered
// one (asking the tier's model when none was given); otherwise it names what the service said,
// and the answers are saved all the same. The service lists its models whatever it answers.
TEST_F(ReportCommands, OnboardReportsAFailedConnectionAndSavesAllTheSame) {
  FakeServer model;
  model.on_json("GET", "/v1/models", R"({"object":"list","data":[{"id":"m1"}]})");
  const struct {
    const char* name;
    int status;
    const char* content_type;
    std::string body;
    const char* failure;  // "" = connected; else what the failure line says after "connection test: "
  } cases[] = {
      {"an answer", 200, "application/json", kOpenAIAnswer, ""},
      {"401", 401, "application/json", R"({"error":{"message":"Incorrect API key provided"}})",
       "the service refused the key: stream api error (status 401): "},
      {"402", 402, "application/json", R"({"error":{"message":"Payment Required"}})",
       "the account needs payment or credit: "},
      {"429 quota", 429, "application/json",
       R"({"error":{"message":"You exceeded your current quota","code":"insufficient_quota"}})",
       "rate limit or quota reached: "},
      {"a web page", 200, "text/html", "<html><body>Welcome to nginx!</body></html>",
       "no answer came: temporary failure, the service answered with a web page"},
      {"JSON that is no answer", 200, "application/json", R"({"status":"ok"})",
       "no answer came: temporary failure, the service's answer could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.on("POST", "/v1/chat/completions", zuvo::testing::reply_body(c.content_type, c.body, c.status));
    model.clear_requests();
    auto r = run({"onboard"}, model.base_url() + "/v1\nsk-bad\n\n\n");
    ASSERT_EQ(r.status, 0) << r.err;
    if (*c.failure == '\0') {
      EXPECT_TRUE(has(r.out, "\n🔌 Testing LLM connection...\n   ✅ LLM connected!\n")) << r.out;
    } else {
      EXPECT_TRUE(has(r.out, std::string("   ⚠️  Connection failed: connection test: ") + c.failure)) << r.out;
      EXPECT_TRUE(has(r.out, "   You can fix this later with: zuvolant config set llm.api_key YOUR_KEY\n")) << r.out;
      EXPECT_FALSE(has(r.out, "LLM connected")) << r.out;
    }
    const auto asked = model.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method + " " + asked[0].path, "POST /v1/chat/completions");
    const std::string tier_model = (*json_parse(asked[0].body))["model"];
    EXPECT_TRUE(tier_model == "gpt-4o" || tier_model == "gpt-4o-mini") << tier_model;
    EXPECT_TRUE(has(read_file(data() / "config.yaml").value_or(""), "api_key: sk-bad\n"));
  }
}

// `doctor` says the model works exactly when a console question to it gets an answer: against
// every stand-in service, on both wires (`llm.provider` in any letter case), through the client
// the start builds, within the question's limits (a held first answer is waited for).
TEST_F(ReportCommands, DoctorGivesTheVerdictAConsoleQuestionGets) {
  using zuvo::testing::ModelStandIn;
  for (const auto wire : {zuvo::testing::StandInWire::kOpenAI, zuvo::testing::StandInWire::kAnthropic}) {
    const std::string provider(zuvo::testing::stand_in_provider(wire));
    for (const auto& row : zuvo::testing::stand_in_kinds()) {
      SCOPED_TRACE(provider + ", " + std::string(row.name));
      const bool question = zuvo::testing::stand_in_question_answered(row.kind, provider);
      EXPECT_EQ(question, zuvo::testing::stand_in_answers_questions(row.kind));
      ModelStandIn service(row.kind);
      write_config("llm:\n  provider: " + provider + "\n  api_key: sk-x\n  base_url: " + service.base_url() +
                   "\n  model: m1\n");
      auto r = zuvo::testing::through_stand_in(service, row.kind, [&] { return run({"doctor"}); });
      EXPECT_EQ(r.status, 0);
      const std::string kind = wire == zuvo::testing::StandInWire::kOpenAI ? "openai_compat" : "anthropic";
      if (question) {
        EXPECT_TRUE(has(r.out, "  [OK]   LLM connectivity       " + service.base_url() + " (" + kind + ")\n")) << r.out;
      } else {
        EXPECT_TRUE(has(r.out, "  [FAIL] LLM connectivity       " + service.base_url() + " (connection test: ")) << r.out;
      }
      const auto asked = service.server().requests_to(wire == zuvo::testing::StandInWire::kOpenAI
                                                          ? "/v1/chat/completions"
                                                          : "/v1/messages");
      ASSERT_EQ(asked.size(), 1u) << "the wire the start asks on";
      EXPECT_EQ((*json_parse(asked[0].body))["stream"], true);
    }
  }
}

// `onboard` (which saves the OpenAI wire) says "connected" exactly when a console question to the
// service it saves gets an answer.
TEST_F(ReportCommands, OnboardGivesTheVerdictAConsoleQuestionGets) {
  using zuvo::testing::ModelStandIn;
  for (const auto& row : zuvo::testing::stand_in_kinds()) {
    SCOPED_TRACE(row.name);
    const bool question = zuvo::testing::stand_in_question_answered(row.kind, "openai_compat");
    ModelStandIn service(row.kind);
    auto r = zuvo::testing::through_stand_in(
        service, row.kind, [&] { return run({"onboard"}, service.base_url() + "\nsk-x\nm1\n\n"); });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(has(r.out, "   ✅ LLM connected!\n"), question) << r.out;
    EXPECT_EQ(has(r.out, "   ⚠️  Connection failed: connection test: "), !question) << r.out;
    const auto asked = service.server().requests_to("/v1/chat/completions");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ((*json_parse(asked[0].body))["stream"], true);
  }
}

// The command line's checks offer the tools the agent's questions are offered, the whole list and
// not one of them: a service that refuses a list longer than it takes fails `doctor` (a single
// provider, and a router's default route) and `onboard`, as it fails every question; one that takes
// any list is offered the start's tools, the usage statistics only where the start has a model router.
TEST_F(ReportCommands, ChecksOfferTheToolsTheQuestionsAreOffered) {
  using zuvo::testing::ModelStandIn;
  using zuvo::testing::StandInKind;
  enum class Door { kDoctorSingle, kDoctorRouter, kOnboard, kOnboardBesideRouter };
  const struct {
    Door door;
    std::string_view name;
  } doors[] = {{Door::kDoctorSingle, "doctor, llm settings"},
               {Door::kDoctorRouter, "doctor, router's default route"},
               {Door::kOnboard, "onboard"},
               {Door::kOnboardBesideRouter, "onboard, the model router's providers stored"}};
  const auto ask = [&](Door door, const std::string& base) {
    fs::remove(data() / "llm_router.json");
    if (door == Door::kOnboardBesideRouter) {
      EXPECT_TRUE(write_file(data() / "llm_router.json",
                             R"({"providers":[{"id":"p1","name":"Mine","api_type":"openai",)"
                             R"("base_url":"http://127.0.0.1:1/v1","api_key":"sk-x","model":"m9","enabled":true}],)"
                             R"("routes":{"default":"p1"}})",
                             0600));
    }
    if (door == Door::kOnboard || door == Door::kOnboardBesideRouter) {
      return run({"onboard"}, base + "\nsk-x\nm1\n\n");
    }
    if (door == Door::kDoctorSingle) {
      write_config("llm:\n  provider: openai_compat\n  api_key: sk-x\n  base_url: " + base + "\n  model: m1\n");
    } else {
      write_config("llm:\n  providers:\n    - {id: a, name: A, api_type: openai, base_url: '" + base +
                   "', api_key: k1, model: m1, enabled: true}\n  routes:\n    - {role: default, provider_id: a}\n");
    }
    return run({"doctor"});
  };
  for (const auto& d : doors) {
    SCOPED_TRACE(d.name);
    ModelStandIn refusing(StandInKind::kRefusesManyTools);
    auto r = ask(d.door, refusing.base_url());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "array too long")) << r.out;
    if (d.door == Door::kOnboard || d.door == Door::kOnboardBesideRouter) {
      EXPECT_TRUE(has(r.out, "   ⚠️  Connection failed: connection test: ")) << r.out;
      EXPECT_FALSE(has(r.out, "LLM connected")) << r.out;
    } else {
      EXPECT_TRUE(has(r.out, "  [FAIL] LLM connectivity ")) << r.out;
    }

    ModelStandIn taking(StandInKind::kAnswers);
    r = ask(d.door, taking.base_url());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto asked = taking.server().requests_to("/v1/chat/completions");
    ASSERT_EQ(asked.size(), 1u) << r.out;
    const Json body = json_parse(asked[0].body).value_or(Json::object());
    std::set<std::string> offered;
    for (const auto& tool : body.value("tools", Json::array())) offered.insert(tool["function"].value("name", ""));
    EXPECT_GT(offered.size(), zuvo::testing::kMostTools);
    for (const char* name : {"shell_exec", "read_file", "task_scheduler", "memory_search", "skill_manager",
                             "project_sandbox", "ephemeral_page", "skill_market"}) {
      EXPECT_TRUE(offered.contains(name)) << name;
    }
    // The usage figures only where the start answers through a model router.
    EXPECT_EQ(offered.contains("self_stats"), d.door == Door::kDoctorRouter || d.door == Door::kOnboardBesideRouter);
  }
}

// Both check doors of the command line wait for a service's first answer data as long as a console
// question to the same service waits, on both wires: a service whose answer comes 12 s after the
// request (past the 10 s the checks once gave up after) passes, as the question gets it; one that
// sends only keep-alives fails with the question's own failure at the question's own limit
// (`doctor` with a short llm.timeout; the limit `onboard` saves is too long to wait out here). The
// rows run at once, each in its own home folder, the question beside the door.
TEST_F(ReportCommands, ChecksWaitForTheAnswerAsLongAsTheQuestionDoes) {
  using zuvo::testing::ModelStandIn;
  using zuvo::testing::StandInKind;
  using zuvo::testing::StandInWire;
  config::ConfigStore defaults;
  config::register_config_keys(defaults);
  const auto settings = config::decode_app_config(defaults);
  ASSERT_TRUE(settings) << settings.error().text();
  enum class Door { kDoctor, kOnboard };
  const struct {
    Door door;
    StandInWire wire;
    StandInKind kind;
    Duration limit;  // llm.timeout; zero leaves the settings' default
  } rows[] = {
      {Door::kDoctor, StandInWire::kOpenAI, StandInKind::kLateFirstAnswer, Duration::zero()},
      {Door::kDoctor, StandInWire::kAnthropic, StandInKind::kLateFirstAnswer, Duration::zero()},
      {Door::kOnboard, StandInWire::kOpenAI, StandInKind::kLateFirstAnswer, Duration::zero()},
      // Long enough that a loaded machine still reads the service's first bytes within it, so
      // both end at the silence after them with the same text.
      {Door::kDoctor, StandInWire::kOpenAI, StandInKind::kNoAnswerData, std::chrono::seconds(5)},
      {Door::kDoctor, StandInWire::kAnthropic, StandInKind::kNoAnswerData, std::chrono::seconds(5)},
  };
  struct Asked {
    std::unique_ptr<ModelStandIn> service;
    std::future<Status> question;
    std::future<zuvo::testing::ProgramRun> door;
  };
  std::vector<Asked> asked;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const std::string provider(zuvo::testing::stand_in_provider(row.wire));
    auto service = std::make_unique<ModelStandIn>(row.kind);
    const std::string base = service->base_url();
    const fs::path home = dir_ / fmt::format("home-{}", i);
    fs::create_directories(home / ".zuvolant");
    if (row.door == Door::kDoctor) {
      std::string yaml = "llm:\n  provider: " + provider + "\n  api_key: sk-x\n  base_url: " + base + "\n  model: m1\n";
      if (row.limit != Duration::zero()) yaml += "  timeout: " + format_duration(row.limit) + "\n";
      ASSERT_TRUE(write_file(home / ".zuvolant" / "config.yaml", yaml));
    }
    const Duration limit = row.limit == Duration::zero() ? settings->llm.timeout : row.limit;
    auto question = std::async(std::launch::async, [provider, base, limit] {
      return zuvo::testing::question_outcome(*zuvo::testing::start_client(provider, base, limit));
    });
    auto door = std::async(std::launch::async, [this, home, base, door = row.door] {
      return door == Door::kDoctor ? run_at(home, {"doctor"}) : run_at(home, {"onboard"}, base + "\nsk-x\nm1\n\n");
    });
    asked.push_back({std::move(service), std::move(question), std::move(door)});
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const bool late = row.kind == StandInKind::kLateFirstAnswer;
    SCOPED_TRACE(fmt::format("{}, {}, {}", row.door == Door::kDoctor ? "doctor" : "onboard",
                             zuvo::testing::stand_in_provider(row.wire), late ? "late answer" : "no answer data"));
    const Status question = asked[i].question.get();
    const auto r = asked[i].door.get();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(static_cast<bool>(question), late) << (question ? "" : question.error().text());
    // The door's verdict, as its output tells it.
    const std::string base = asked[i].service->base_url();
    const std::string passed = row.door == Door::kDoctor ? "  [OK]   LLM connectivity       " + base + " ("
                                                         : "   ✅ LLM connected!\n";
    const std::string failed = row.door == Door::kDoctor
                                   ? "  [FAIL] LLM connectivity       " + base + " (connection test: no answer came: "
                                   : "   ⚠️  Connection failed: connection test: no answer came: ";
    if (late) {
      EXPECT_TRUE(has(r.out, passed)) << r.out;
    } else {
      const std::string closing = row.door == Door::kDoctor ? ")\n" : "\n";
      EXPECT_TRUE(has(r.out, failed + question.error().text() + closing)) << r.out;
      // At the question's own limit: no data at all, or keep-alives without answer data.
      EXPECT_TRUE(has(question.error().text(), "timeout: no ") &&
                  has(question.error().text(), "data for " + format_duration(row.limit)))
          << question.error().text();
    }
    const auto requests = asked[i].service->server().requests();
    ASSERT_EQ(requests.size(), 2u) << "the question and the check";
    for (const auto& req : requests) EXPECT_EQ((*json_parse(req.body))["stream"], true);
  }
}

}  // namespace
}  // namespace zuvo::cli
