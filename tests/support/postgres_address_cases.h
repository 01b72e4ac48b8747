// One table of PostgreSQL connection strings sent back with their password masked, for every door
// that takes the database address (`config set`, the console's settings save): the stored password
// stays only where every setting that chooses the server, or vouches for it, reads the same to the
// client library, and it goes only where the library reads the password.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zuvo::testing {

struct PostgresAddressCase {
  std::string stored;
  std::string sent;
  std::optional<std::string> kept;  // what is stored afterwards; nullopt: refused, the stored one stays
};

inline constexpr std::string_view kPostgresUrl = "postgres://zuvo:Pg-s3cr3t@127.0.0.1:21050/zuvo";
inline constexpr std::string_view kPostgresKeywords = "host=127.0.0.1 port=21050 user=zuvo password=Pg-s3cr3t dbname=zuvo";

inline std::vector<PostgresAddressCase> postgres_address_cases() {
  const std::string url(kPostgresUrl);
  const std::string kw(kPostgresKeywords);
  const std::string tls = kw + " sslmode=verify-full sslrootcert=/etc/ca.pem channel_binding=require";
  const std::string odd = "postgresql://zuvo:p?s#s w'<x-Pg16@127.0.0.1:21050/zuvo";
  const std::string query = "postgres://zuvo@127.0.0.1:21050/zuvo?password=a b#c-Pg-s3cr3t";
  const std::string ssl = url + "?ssl=true";
  const std::string app = "host=127.0.0.1 port=21050 user=zuvo password=Pg-s3cr3t application_name=http://app.local";
  return {
      // The address form: what does not choose the server may change.
      {url, "postgres://zuvo:****@127.0.0.1:21050/zuvo", url},
      {url, "postgresql://zuvo:****@127.0.0.1:21050/other", "postgresql://zuvo:Pg-s3cr3t@127.0.0.1:21050/other"},
      {url, "postgres://admin:****@127.0.0.1:21050/zuvo?application_name=zuvo",
       "postgres://admin:Pg-s3cr3t@127.0.0.1:21050/zuvo?application_name=zuvo"},
      // The settings that vouch for the server are the server's own: added, changed or dropped.
      {url, "postgres://admin:****@127.0.0.1:21050/zuvo?sslmode=disable", std::nullopt},
      {tls, "host=127.0.0.1 port=21050 user=other password=**** sslmode=verify-full sslrootcert=/etc/ca.pem channel_binding=require",
       "host=127.0.0.1 port=21050 user=other password=Pg-s3cr3t sslmode=verify-full sslrootcert=/etc/ca.pem channel_binding=require"},
      {tls, "host=127.0.0.1 port=21050 user=zuvo password=**** sslmode=disable sslrootcert=/etc/ca.pem channel_binding=require", std::nullopt},
      {tls, "host=127.0.0.1 port=21050 user=zuvo password=**** sslmode=verify-full channel_binding=require", std::nullopt},
      {tls, "host=127.0.0.1 port=21050 user=zuvo password=**** sslmode=verify-full sslrootcert=/tmp/ca.pem channel_binding=require", std::nullopt},
      {tls, "host=127.0.0.1 port=21050 user=zuvo password=**** sslmode=verify-full sslrootcert=/etc/ca.pem", std::nullopt},
      {tls, "host=127.0.0.1 port=21050 user=zuvo password=**** sslmode=verify-full sslrootcert=/etc/ca.pem channel_binding=require requirepeer=x", std::nullopt},
      // "://" inside a key=value string's value leaves it a key=value string.
      {app, "host=127.0.0.1 port=21050 user=other password=**** application_name=http://app.local",
       "host=127.0.0.1 port=21050 user=other password=Pg-s3cr3t application_name=http://app.local"},
      {app, "host=127.0.0.2 port=21050 user=zuvo password=**** application_name=http://app.local", std::nullopt},
      {app, "application_name=http://app.local host=127.0.0.2 port=21050 password=****", std::nullopt},
      // An escaped password comes back as it was written.
      {"host=127.0.0.1 port=21050 password=Pg\\ s3cr3t", "host=127.0.0.1 port=21050 user=u password=****",
       "host=127.0.0.1 port=21050 user=u password=Pg\\ s3cr3t"},
      // Host and port in every form, host lists, query parameters.
      {url, "postgres://zuvo:****@127.0.0.2:21050/zuvo", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21051/zuvo", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1/zuvo", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21050/zuvo?hostaddr=127.0.0.2", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21050/zuvo?host=127.0.0.2", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21050/zuvo?port=21051", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21050/zuvo?service=other", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21050/zuvo?servicefile=/tmp/pg_service.conf", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21050/zuvo?sslmode=disable&HOST=127.0.0.2", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21050,127.0.0.2:21050/zuvo", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21050/host=127.0.0.2", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21050/zuvo?dbname=host%3D127.0.0.2", std::nullopt},
      // An escaped host is the host it spells; what the client library refuses is refused.
      {url, "postgres://zuvo:****@%31%32%37.0.0.1:21050/zuvo", "postgres://zuvo:Pg-s3cr3t@%31%32%37.0.0.1:21050/zuvo"},
      {url, "postgres://zuvo:****@127.0.0.1:21050/zuvo?%68ost=127.0.0.2", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21050@127.0.0.2/zuvo", std::nullopt},
      {url, "postgres://zuvo:****@127.0.0.1:21050/zuvo?sslmode", std::nullopt},
      // The key=value form: blanks around "=" and quotes read as the client reads them.
      {kw, "host=127.0.0.1 port=21050 user=zuvo password=**** dbname=zuvo", kw},
      {kw, "host = '127.0.0.1' port=21050 user=other password=**** dbname=x",
       "host = '127.0.0.1' port=21050 user=other password=Pg-s3cr3t dbname=x"},
      {kw, "host=127.0.0.2 port=21050 user=zuvo password=**** dbname=zuvo", std::nullopt},
      {kw, "host=127.0.0.1 port=21051 user=zuvo password=**** dbname=zuvo", std::nullopt},
      {kw, "host=127.0.0.1 user=zuvo password=**** dbname=zuvo", std::nullopt},
      {kw, "host=127.0.0.1 port=21050 user=zuvo password=**** dbname=zuvo hostaddr=127.0.0.2", std::nullopt},
      {kw, "host=127.0.0.1 port=21050 user=zuvo password=**** dbname=zuvo host=127.0.0.2", std::nullopt},
      {kw, "host=127.0.0.1 port=21050 user=zuvo password=**** dbname=zuvo service=other", std::nullopt},
      {kw, "host=127.0.0.1,127.0.0.2 port=21050 user=zuvo password=**** dbname=zuvo", std::nullopt},
      {kw, "host=127.0.0.1\\ hostaddr=127.0.0.2 port=21050 user=zuvo password=**** dbname=zuvo", std::nullopt},
      {kw, "host=127.0.0.1 port=21050 user=zuvo password=**** dbname='host=127.0.0.2'", std::nullopt},
      {kw, "host=127.0.0.1 port=21050 user=zuvo password=**** dbname=zuvo application_name='x", std::nullopt},
      // Another form of the same server keeps the password, written for the form sent.
      {kw, "postgres://zuvo:****@127.0.0.1:21050/zuvo", "postgres://zuvo:Pg-s3cr3t@127.0.0.1:21050/zuvo"},
      {url, "host=127.0.0.1 port=21050 user=zuvo password=**** dbname=zuvo",
       "host=127.0.0.1 port=21050 user=zuvo password=Pg-s3cr3t dbname=zuvo"},
      {"host=127.0.0.1 port=21050 user=zuvo password=Pg-s3cr3t dbname='a=b'",
       "postgres://zuvo:****@127.0.0.1:21050/zuvo?dbname=a%3Db",
       "postgres://zuvo:Pg-s3cr3t@127.0.0.1:21050/zuvo?dbname=a%3Db"},
      // The password is the one the client library sends ("a\\" at the end sends "a"), and the
      // password put in may not change how the string reads.
      {"host=127.0.0.1 port=1 password=a\\", "host=127.0.0.1 password=**** port=1", "host=127.0.0.1 password=a port=1"},
      // Passwords with "?", "#", blanks, quotes and "<", in the address and as a query parameter.
      {odd, "postgresql://zuvo:****@127.0.0.1:21050/other", "postgresql://zuvo:p?s#s w'<x-Pg16@127.0.0.1:21050/other"},
      {odd, "host=127.0.0.1 port=21050 user=zuvo password=**** dbname=zuvo",
       "host=127.0.0.1 port=21050 user=zuvo password='p?s#s w\\'<x-Pg16' dbname=zuvo"},
      {odd, "postgresql://zuvo:****@127.0.0.2:21050/zuvo", std::nullopt},
      {query, "postgres://zuvo@127.0.0.1:21050/zuvo?application_name=x&password=****",
       "postgres://zuvo@127.0.0.1:21050/zuvo?application_name=x&password=a b#c-Pg-s3cr3t"},
      {query, "postgres://zuvo@127.0.0.1:21050/zuvo?password=****&port=21051", std::nullopt},
      // "?ssl=true" is "sslmode=require": dropping or overriding it is another server.
      {ssl, "postgres://zuvo:****@127.0.0.1:21050/zuvo", std::nullopt},
      {ssl, "postgres://zuvo:****@127.0.0.1:21050/zuvo?ssl=true&sslmode=disable", std::nullopt},
      {ssl, "postgres://zuvo:****@127.0.0.1:21050/zuvo?ssl=false", std::nullopt},
      {ssl, "host=127.0.0.1 port=21050 user=zuvo password=**** sslmode=require",
       "host=127.0.0.1 port=21050 user=zuvo password=Pg-s3cr3t sslmode=require"},
      // A mask inside another parameter's value is that value's text, never the password.
      {kw, "host=127.0.0.1 port=21050 user=zuvo application_name='x password=**** y' dbname=zuvo",
       "host=127.0.0.1 port=21050 user=zuvo application_name='x password=**** y' dbname=zuvo"},
      {kw, "application_name='x password=**** y' host=127.0.0.1 port=21050 user=zuvo password=**** dbname=zuvo",
       "application_name='x password=**** y' host=127.0.0.1 port=21050 user=zuvo password=Pg-s3cr3t dbname=zuvo"},
      {kw, "user='password=**** ' host=127.0.0.1 port=21050", "user='password=**** ' host=127.0.0.1 port=21050"},
      {kw, "options='-c password=****' host=127.0.0.1 port=21050 password=****",
       "options='-c password=****' host=127.0.0.1 port=21050 password=Pg-s3cr3t"},
      // A password typed again goes wherever the owner says.
      {url, "postgres://zuvo:new-pass@127.0.0.2:21050/zuvo?hostaddr=127.0.0.3",
       "postgres://zuvo:new-pass@127.0.0.2:21050/zuvo?hostaddr=127.0.0.3"},
  };
}

}  // namespace zuvo::testing
