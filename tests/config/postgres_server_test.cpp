#include "config/postgres_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zuvo::config {
namespace {

// The settings that choose the server, read as the client library reads a connection string.
TEST(PostgresServer, ReadsTheSettingsThatChooseTheServer) {
  using Settings = std::vector<std::string>;
  struct Case {
    std::string text;
    std::optional<Settings> want;  // nullopt: cannot be read for certain
  };
  const Case cases[] = {
      {"postgres://u:p@db:5432/zuvo", Settings{"hosts=db:5432"}},
      {"postgresql://db", Settings{"hosts=db"}},
      {"postgres:///zuvo?host=/run/pg&port=5433&sslmode=require",
       Settings{"hosts=", "host=/run/pg", "port=5433", "sslmode=require"}},
      {"postgres://[::1]:5432,db2/zuvo?Service=s&servicefile=f", Settings{"hosts=[::1]:5432,db2", "service=s", "servicefile=f"}},
      {"postgres://u:p@db/a%3Db", Settings{"hosts=db", "dbname=a%3Db"}},
      {"postgres://u:p@db/zuvo?", Settings{"hosts=db"}},
      {"postgres://u:p@[::1/zuvo", std::nullopt},
      {"postgres://u:p@db]:1/zuvo", std::nullopt},
      {"postgres://u:p?x@db/zuvo", std::nullopt},
      {"postgres://u:p@db/zuvo?=x", std::nullopt},
      {"mysql://u:p@db/zuvo", std::nullopt},
      {"host=db port=5432 password=x", Settings{"host=db", "port=5432"}},
      {"  host =\t'a b\\'c'  port= 1 ", Settings{"host=a b'c", "port=1"}},
      {"host=a\\ b hostaddr=10.0.0.1 HOST=c", Settings{"host=a b", "hostaddr=10.0.0.1", "host=c"}},
      {"dbname='host=evil'", Settings{"dbname=host=evil"}},
      {"user=u dbname=zuvo", Settings{}},
      {"", Settings{}},
      {"host=db port", std::nullopt},
      {"=db", std::nullopt},
      {"host='db", std::nullopt},
      // The form is the one the library reads: "://" inside a value leaves the key=value form.
      {"host=db application_name=http://app.local password=x", Settings{"host=db"}},
      {"application_name=http://app.local host=127.0.0.2", Settings{"host=127.0.0.2"}},
      {"application_name='postgres://u:p@evil/z' host=db", Settings{"host=db"}},
      {"http://u:p@db/x?a=b", std::nullopt},
      {"ho\\st=db", std::nullopt},
      {"host=db ssl-mode=x", std::nullopt},
      // The settings that vouch for the server count as its own.
      {"host=db sslmode=verify-full sslrootcert=/ca.pem", Settings{"host=db", "sslmode=verify-full", "sslrootcert=/ca.pem"}},
      {"host=db sslcert=/c.pem sslkey=/k.pem channel_binding=require requirepeer=postgres",
       Settings{"host=db", "sslcert=/c.pem", "sslkey=/k.pem", "channel_binding=require", "requirepeer=postgres"}},
      {"host=db SSLMode=disable gssencmode=require require_auth=scram-sha-256 sslcrl=/crl",
       Settings{"host=db", "sslmode=disable", "gssencmode=require", "require_auth=scram-sha-256", "sslcrl=/crl"}},
      {"postgres://u:p@db/z?sslmode=verify-full&sslrootcert=/ca.pem&channel_binding=require",
       Settings{"hosts=db", "sslmode=verify-full", "sslrootcert=/ca.pem", "channel_binding=require"}},
      {"host=a,b target_session_attrs=read-write", Settings{"host=a,b", "target_session_attrs=read-write"}},
  };
  for (const Case& c : cases) EXPECT_EQ(postgres_server_settings(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zuvo::config
