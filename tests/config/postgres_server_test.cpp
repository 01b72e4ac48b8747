#include "config/postgres_server.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/secret_mask.h"
#include "support/fake_postgres_server.h"

namespace zuvo::config {
namespace {

// The settings that choose the server, as the client library reads a connection string.
TEST(PostgresServer, ReadsTheSettingsThatChooseTheServer) {
  using Settings = std::vector<std::string>;
  struct Case {
    std::string text;
    std::optional<Settings> want;  // nullopt: the library refuses the text
  };
  const Case cases[] = {
      {"postgres://u:p@db:5432/zuvo", Settings{"host=db", "port=5432"}},
      {"postgresql://db", Settings{"host=db"}},
      {"postgres:///zuvo?host=/run/pg&port=5433&sslmode=require", Settings{"host=/run/pg", "port=5433", "sslmode=require"}},
      {"postgres://[::1]:5432,db2/zuvo?service=s", Settings{"service=s", "host=::1,db2", "port=5432,"}},
      // Escapes resolved: the same host however it is written.
      {"postgres://u:p@%31%32%37.0.0.1/zuvo", Settings{"host=127.0.0.1"}},
      {"postgres://u:p@db/zuvo?%68ost=other", Settings{"host=other"}},
      // "?ssl=true" is "sslmode=require"; a later sslmode wins.
      {"postgres://u:p@db/zuvo?ssl=true", Settings{"host=db", "sslmode=require"}},
      {"postgres://u:p@db/zuvo?ssl=true&sslmode=disable", Settings{"host=db", "sslmode=disable"}},
      {"host=db requiressl=1", Settings{"host=db", "sslmode=require"}},
      // A database name that reads as a connection string counts, as the library reads it.
      {"postgres://u:p@db/zuvo?dbname=a%3Db", Settings{"dbname=a=b", "host=db"}},
      {"dbname='a=b' host=db", Settings{"dbname=a=b", "host=db"}},
      {"dbname=zuvo host=db", Settings{"host=db"}},
      {"postgres://u:p@db/zuvo?", Settings{"host=db"}},
      {"postgres://u:p@db/zuvo?sslmode", std::nullopt},
      {"postgres://u:p@db/zuvo?HOST=x", std::nullopt},
      {"mysql://u:p@db/zuvo", std::nullopt},
      {"host=db port=5432 password=x", Settings{"host=db", "port=5432"}},
      {"  host =\t'a b\\'c'  port= 1 ", Settings{"host=a b'c", "port=1"}},
      {"host=a\\ b hostaddr=10.0.0.1 host=c", Settings{"host=c", "hostaddr=10.0.0.1"}},
      {"user=u dbname=zuvo", Settings{}},
      {"", Settings{}},
      {"host=db port", std::nullopt},
      {"HOST=db", std::nullopt},
      {"host='db", std::nullopt},
      {std::string("host=db\0x", 9), std::nullopt},
      // The form is the one the library reads: "://" inside a value leaves the key=value form.
      {"host=db application_name=http://app.local password=x", Settings{"host=db"}},
      {"application_name='postgres://u:p@evil/z' host=db", Settings{"host=db"}},
      {"http://u:p@db/x?a=b", std::nullopt},
      // The settings that vouch for the server count as its own.
      {"host=db sslmode=verify-full sslrootcert=/ca.pem", Settings{"host=db", "sslmode=verify-full", "sslrootcert=/ca.pem"}},
      {"host=db sslcert=/c.pem sslkey=/k.pem channel_binding=require requirepeer=postgres",
       Settings{"channel_binding=require", "host=db", "sslcert=/c.pem", "sslkey=/k.pem", "requirepeer=postgres"}},
      {"host=a,b target_session_attrs=read-write", Settings{"host=a,b", "target_session_attrs=read-write"}},
  };
  for (const Case& c : cases) EXPECT_EQ(postgres_server_settings(c.text), c.want) << c.text;
}

// The password is the value the library sends, and its places are the ones the library reads it
// from: never a "password=" inside another parameter's value.
TEST(PostgresServer, FindsThePasswordWhereTheLibraryReadsIt) {
  struct Case {
    std::string text;
    std::optional<std::string> value;     // nullopt: none, or the library refuses the text
    std::vector<std::string> written{};  // the text at each place, in order
  };
  const Case cases[] = {
      {"postgresql://u:p?s#s w'<x@h:1/db", "p?s#s w'<x", {"p?s#s w'<x"}},
      {"postgres://u:p%40ss@h/db", "p@ss", {"p%40ss"}},
      {"postgres://u@h/db?password=a b#c&application_name=x", "a b#c", {"a b#c"}},
      {"postgres://u:first@h/db?password=second", "second", {"first", "second"}},
      {"host=h password='a b\\'c' user=u", "a b'c", {"'a b\\'c'"}},
      {"host=h password=a\\ b", "a b", {"a\\ b"}},
      {"application_name='x password=**** y' host=h password=q", "q", {"q"}},
      {"user='password=**** ' host=h", std::nullopt},
      {"host=h", std::nullopt},
      {"host=h password='x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto password = postgres_password(c.text);
    ASSERT_EQ(password.has_value(), c.value.has_value());
    if (!password) continue;
    EXPECT_EQ(password->value, *c.value);
    std::vector<std::string> written;
    for (const TextSpan& at : password->written) written.push_back(c.text.substr(at.begin, at.end - at.begin));
    EXPECT_EQ(written, c.written);
  }
}

// The library's own words about a connection string it cannot use quote pieces of it: those that
// stand where a secret does are masked, the others stay.
TEST(PostgresServer, TheLibrarysMessagesShowNoPieceOfASecret) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"postgresql://zuvo:Pq/x-w0rd@127.0.0.1:1/zuvo", R"(invalid integer value "****" for connection option "port")"},
      {"postgresql://zuvo:Pq%zzx-w0rd@127.0.0.1:1/zuvo", R"(invalid percent-encoded token: "****")"},
      {"postgresql://zuvo@127.0.0.1:1/zuvo?password=Pq%00w0rd", R"(forbidden value %00 in percent-encoded value: "****")"},
      {"postgres://zuvo@127.0.0.1:1/zuvo?password=Pq%zz-w0rd", R"(invalid percent-encoded token: "****")"},
      {"host=127.0.0.1 port=1 password=Pq x-w0rd", R"(missing "=" after "****" in connection info string)"},
      {"host=127.0.0.1 port=1 password=Pq x-w0rd=1", R"(invalid connection option "****")"},
      {"host=127.0.0.1 port=1 sslpassword=Kp x-w0rd", R"(missing "=" after "****" in connection info string)"},
      {"postgresql://zuvo:pw-w0rd@127.0.0.1:1/zuvo?schema=public", R"(invalid URI query parameter: "schema")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    PGconn* conn = PQconnectStart(c.url.c_str());
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(PQstatus(conn), CONNECTION_BAD);
    std::string said = PQerrorMessage(conn);
    PQfinish(conn);
    while (!said.empty() && said.back() == '\n') said.pop_back();
    EXPECT_EQ(mask_postgres_message(said, c.url), c.shown) << said;
  }
}

// A password written anew reads back as itself in either form.
TEST(PostgresServer, WritesAPasswordTheLibraryReadsBack) {
  for (const std::string value : {"plain", "p?s#s w'<x", "a\\b'c", "@/:&=%", ""}) {
    SCOPED_TRACE(value);
    const std::string address = "postgres://u:" + written_postgres_password(value, true) + "@h/db";
    const std::string query = "postgres://u@h/db?password=" + written_postgres_password(value, true) + "&port=1";
    const std::string pairs = "host=h password=" + written_postgres_password(value, false) + " port=1";
    for (const std::string& text : {query, pairs}) {
      const auto password = postgres_password(text);
      ASSERT_TRUE(password) << text;
      EXPECT_EQ(password->value, value) << text;
    }
    if (!value.empty()) {
      EXPECT_EQ(postgres_password(address)->value, value) << address;
    }
  }
}

// "?ssl=true" requires TLS: a masked password sent back with it dropped or overridden is asked for
// again, so the stored string stays the one in use and a server that declines TLS receives no
// password; the fake shows what it receives where a password does go in clear.
TEST(PostgresServer, AKeptPasswordNeverGoesInClearWhereTheStoredStringRequiredTLS) {
  zuvo::testing::FakePostgresServer server;
  const std::string at = fmt::format("127.0.0.1:{}", server.port());
  const std::string stored = fmt::format("postgres://zuvo:Pg-s3cr3t@{}/zuvo?ssl=true&connect_timeout=10", at);
  // Whether a client reaching the server with `conninfo` logged in (the fake lets nobody in).
  const auto connect = [](const std::string& conninfo) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    const bool in = PQstatus(conn) == CONNECTION_OK;
    PQfinish(conn);
    return in;
  };
  const std::string sent[] = {
      fmt::format("postgres://zuvo:****@{}/zuvo?connect_timeout=10", at),
      fmt::format("postgres://zuvo:****@{}/zuvo?ssl=true&sslmode=disable&connect_timeout=10", at),
      fmt::format("host=127.0.0.1 port={} user=zuvo password=**** dbname=zuvo connect_timeout=10", server.port()),
  };
  for (const std::string& text : sent) {
    SCOPED_TRACE(text);
    auto kept = unmask_url_password(text, stored, "memory.postgres_url");
    EXPECT_FALSE(kept) << *kept;
    EXPECT_FALSE(connect(kept.value_or(stored)));
  }
  EXPECT_TRUE(server.passwords().empty());
  EXPECT_FALSE(connect(fmt::format("host=127.0.0.1 port={} user=zuvo password=typed-again sslmode=disable "
                                   "connect_timeout=10",
                                   server.port())));
  EXPECT_EQ(server.passwords(), std::vector<std::string>{"typed-again"});
}

}  // namespace
}  // namespace zuvo::config
