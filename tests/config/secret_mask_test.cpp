#include "config/secret_mask.h"
#include "config/secret_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/redact.h"
#include "base/secret_masker.h"
#include "config/app_config.h"
#include "config/config.h"
#include "config/config_store.h"
#include "net/http_client.h"
#include "net/websocket_client.h"

namespace zuvo::config {
namespace {

TEST(ConfigShow, MasksSecretsByLength) {
  struct Case {
    std::string secret;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"4096", "****"},
      {"123456789", "****"},              // 9 bytes: hidden completely
      {"sk-0123456789abc", "sk-0****"},   // 16 bytes: first 4 only
      {"sk-0123456789abcdefghijklmnopqrstuvwxyz", "sk-0****"},
      {"密钥密钥密钥", "密****"},         // 18 bytes: no half character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(mask_secret(c.secret), c.want);
  }
}

TEST(ConfigShow, ShownValues) {
  struct Case {
    std::string key;
    ConfigValue value;
    std::string want;
  };
  ConfigValue::Map provider = {{"id", ConfigValue("p1")},
                               {"api_key", ConfigValue("sk-abcdefghijklmnopqrstu")},
                               {"daily_token_limit", ConfigValue(int64_t{5000})}};
  const Case cases[] = {
      {"llm.max_tokens", ConfigValue(int64_t{4096}), "4096"},
      {"gateway.dingtalk.app_key", ConfigValue("dingabcdefghijklmnop"), "ding****"},
      {"gateway.slack.signing_secret", ConfigValue("short"), "****"},
      {"LLM.API_KEY", ConfigValue("sk-abcdefghijklmnopqrstu"), "sk-a****"},
      {"llm.base_url", ConfigValue("https://api.example.com/v1"), "https://api.example.com/v1"},
      {"llm.temperature", ConfigValue(0.7), "0.7"},
      {"memory.postgres_url", ConfigValue("postgres://zuvo:hunter2@db:5432/mem"), "postgres://zuvo:****@db:5432/mem"},
      {"llm.providers", ConfigValue(ConfigValue::List{ConfigValue(provider)}),
       "[map[api_key:sk-a**** daily_token_limit:5000 id:p1]]"},
      {"extra.keys", ConfigValue(ConfigValue::List{ConfigValue("aaaaaaaaaaaaaaaaaaaa"), ConfigValue("b")}),
       "[aaaa**** ****]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(masked_value(c.key, c.value), c.want);
  }
}

// Only a name whose last word names a secret is one; a word inside another (max_tokens,
// daily_token_limit) is not.
TEST(ConfigShow, SecretNames) {
  struct Case {
    std::string key;
    bool secret;
  };
  const Case cases[] = {
      {"llm.api_key", true},
      {"LLM.API_KEY", true},
      {"gateway.slack.bot_token", true},
      {"gateway.slack.signing_secret", true},
      {"gateway.dingtalk.app_key", true},
      {"hub.password", true},
      {"ZUVO_TELEGRAM_TOKEN", true},
      {"apiKey", true},
      {"accessToken", true},
      {"apikey", true},
      {"extra.keys", true},
      {"llm.max_tokens", false},
      {"total_tokens", false},
      {"daily_token_limit", false},
      {"api_key_id", false},
      {"memory.postgres_url", false},
      {"llm.model", false},
      {"keyboard", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_key(c.key), c.secret) << c.key;
}

TEST(ConfigShow, UrlPasswords) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"postgres://u:p@h/db", "postgres://u:****@h/db"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      // Whatever stands between "user:" and the last "@" is hidden, whatever a client reads there.
      {"http://h:8080/path@x", "http://h:****@x"},
      {"https://u:pa#ss@h/x", "https://u:****@h/x"},
      {"wss://u:pa/ss?q@h/x", "wss://u:****@h/x"},
      {"http://u:pa ss@h", "http://u:****@h"},
      {"postgres://u:pw@@tail@host/db", "postgres://u:****@host/db"},
      {"http://u@h:8080/x@y", "http://u@h:8080/x@y"},
      {"no url here", "no url here"},
      {"host=/tmp user=u password=hunter2 dbname=zuvo", "host=/tmp user=u password=**** dbname=zuvo"},
      {"host=h PASSWORD='two words' port=1", "host=h PASSWORD=**** port=1"},
      {"postgresql://h/db?user=u&password=hunter2&sslmode=require", "postgresql://h/db?user=u&password=****&sslmode=require"},
      // As the client library reads them: blanks around "=", an escaped quote inside a quoted value.
      {"host=h password = 'Sup3r Secret\\' Pw' dbname=z", "host=h password = **** dbname=z"},
      {"host=h password= \"a b\" user=u", "host=h password= **** user=u"},
      {"host=h db_password=hunter2", "host=h db_password=****"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_url_password(c.in), c.want) << c.in;
}

// A database password written with the client library's escapes (a "\" before a blank, a quote
// or a "\", a quoted value with an escaped quote, an address's "%" escapes) or holding what other
// readers stop at ("?", "#", blanks, quotes, "<") is read as the library reads it: the secret held
// is the value it sends, and the start banner, `config show` and the masker (both views, and the
// text as the settings file holds it) hide the password whole, the rest of the text left in view.
TEST(ConfigShow, EscapedPasswordsAreHiddenWhole) {
  struct Case {
    std::string url;
    std::string sent;    // the password the library sends
    std::string masked;  // as the banner and config show give the text
  };
  const Case cases[] = {
      {"host=db password=ab\\ cdQQsecret dbname=z", "ab cdQQsecret", "host=db password=**** dbname=z"},
      {"host=db password='Sup3r QQsecret\\' Pw' dbname=z", "Sup3r QQsecret' Pw", "host=db password=**** dbname=z"},
      {"host=db password=a\\\\b\\'cQQsecret user=u", "a\\b'cQQsecret", "host=db password=**** user=u"},
      {"host=db password = 'x\\\\y QQsecret' user=u", "x\\y QQsecret", "host=db password = **** user=u"},
      {"host=db password=ab;cd&QQsecret user=u", "ab;cd&QQsecret", "host=db password=**** user=u"},
      {"host=db password=QQsecret\\", "QQsecret", "host=db password=****"},
      {"postgresql://u@db/z?sslmode=require&password=pw-QQsecret&port=1", "pw-QQsecret",
       "postgresql://u@db/z?sslmode=require&password=****&port=1"},
      // As the library reads an address: the password runs to the first "@" of the user part, a
      // query value to the next "&", escapes resolved.
      {"postgresql://u:p?s#s w'<x-QQsecret@db/z", "p?s#s w'<x-QQsecret", "postgresql://u:****@db/z"},
      {"postgres://u:p%3Fs%23%20QQsecret@db/z?sslmode=require", "p?s# QQsecret", "postgres://u:****@db/z?sslmode=require"},
      {"postgres://u@db/z?password=a b#c-QQsecret&application_name=x", "a b#c-QQsecret",
       "postgres://u@db/z?password=****&application_name=x"},
      {"postgres://u@db/z?password=a%20b%23QQsecret", "a b#QQsecret", "postgres://u@db/z?password=****"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const KnownSecrets held = secrets_in_address(c.url, "memory.postgres_url");
    const NamedSecret* password = held.named("memory.postgres_url-password");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->value, c.sent);
    EXPECT_EQ(mask_url_password(c.url), c.masked);
    MemoryConfig memory;
    memory.store_type = kPostgresStoreType;
    memory.postgres_url = c.url;
    EXPECT_EQ(memory_in_use(memory), "PostgreSQL " + c.masked);
    EXPECT_EQ(masked_value("memory.postgres_url", ConfigValue(c.url)), c.masked);
    for (SecretView view : {SecretView::kMasks, SecretView::kNames}) {
      const SecretMasker masker(held, view);
      for (const std::string& text : {c.url, "postgres_url: " + c.url + "\n", "PG=\"" + c.url + "\" ok"}) {
        const std::string shown = masker.masked(text);
        EXPECT_EQ(shown.find("QQsecret"), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.url.substr(0, 8)), std::string::npos) << shown;  // the rest stays in view
      }
    }
  }
}

// An address's password inside another parameter's value is no password the library sends, but it
// is held all the same, so that no log or model request carries it.
TEST(ConfigShow, AnAddressPasswordInsideAnotherValueIsHeld) {
  const std::string url = "host=h password=p-QQfirst dbname=postgresql://u:q-QQsecond@h2/db";
  const KnownSecrets held = secrets_in_address(url, "memory.postgres_url");
  const NamedSecret* password = held.named("memory.postgres_url-password");
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->value, "p-QQfirst");
  const std::string shown = SecretMasker(held, SecretView::kMasks).masked("connecting to " + url);
  EXPECT_EQ(shown.find("QQfirst"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("QQsecond"), std::string::npos) << shown;
}

// Where the client library refuses a connection string (a parameter it does not know, a bad
// escape, a value with blanks left bare) the widest plausible reading of each secret is hidden, and
// held; where it reads one, what it reads, the key's passphrase included; a password written inside
// another parameter's value is hidden too. Every secret here holds "w0rd", and nothing else does.
TEST(ConfigShow, SecretsOfConnectionStringsTheLibraryRefusesAreHiddenWidely) {
  struct Case {
    std::string url;
    std::string masked;  // as config show, status, doctor and the start banner give it
  };
  const Case cases[] = {
      // The library refuses the unknown parameter: the password runs from the user's ":" to the last "@".
      {"postgresql://zuvo:Pq#x-w0rd@db/zuvo?schema=public", "postgresql://zuvo:****@db/zuvo?schema=public"},
      {"postgresql://zuvo:Pq?x-w0rd@db/zuvo?schema=public", "postgresql://zuvo:****@db/zuvo?schema=public"},
      {"postgresql://zuvo:Pq x-w0rd@db/zuvo?schema=public", "postgresql://zuvo:****@db/zuvo?schema=public"},
      {"postgresql://zuvo:Pq/x-w0rd@db/zuvo?schema=public", "postgresql://zuvo:****@db/zuvo?schema=public"},
      {"postgresql://zuvo:Pq%zzx-w0rd@db/zuvo", "postgresql://zuvo:****@db/zuvo"},
      // The library reads "Pq" as a port and the rest as the database: still written as a password.
      {"postgresql://zuvo:Pq/x-w0rd@db/zuvo", "postgresql://zuvo:****@db/zuvo"},
      // A query value to the next parameter the library knows.
      {"postgres://zuvo@db/zuvo?schema=public&password=Pq x#w0rd&b&sslmode=require",
       "postgres://zuvo@db/zuvo?schema=public&password=****&sslmode=require"},
      {"postgres://zuvo@db/zuvo?password=Pq%zzw0rd", "postgres://zuvo@db/zuvo?password=****"},
      // The key=value form: to the next keyword the library knows, a quoted value to its quote.
      {"host=db user=zuvo password=Pq x-w0rd dbname=zuvo", "host=db user=zuvo password=**** dbname=zuvo"},
      {"host=db password=Pq x=w0rd", "host=db password=****"},
      {"host=db password='Pq x-w0rd user=zuvo", "host=db password=****"},
      {"host=db password = 'Pq x-w0rd' schema=public", "host=db password = **** schema=public"},
      {"host=db sslpassword=Kp x-w0rd sslkey=/k.pem schema=public", "host=db sslpassword=**** sslkey=/k.pem schema=public"},
      // The passphrase of the client's key, where the library reads it.
      {"host=db sslpassword='Kp x-w0rd' sslkey=/k.pem", "host=db sslpassword=**** sslkey=/k.pem"},
      {"postgres://zuvo:pw-w0rd@db/zuvo?sslpassword=Kp%20w0rd&sslkey=/k.pem",
       "postgres://zuvo:****@db/zuvo?sslpassword=****&sslkey=/k.pem"},
      // A copy of an address's password inside another parameter's value.
      {"host=db password=pw-w0rd dbname=postgresql://u:In-w0rd@h2/db", "host=db password=**** dbname=postgresql://u:****@h2/db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_url_password(c.url), c.masked);
    EXPECT_EQ(masked_value("memory.postgres_url", ConfigValue(c.url)), c.masked);
    MemoryConfig memory;
    memory.store_type = kPostgresStoreType;
    memory.postgres_url = c.url;
    EXPECT_EQ(memory_in_use(memory), "PostgreSQL " + c.masked);
    // Held as well: a text quoting the string shows none of it, in both views.
    const KnownSecrets held = secrets_in_address(c.url, "memory.postgres_url");
    for (SecretView view : {SecretView::kMasks, SecretView::kNames}) {
      const std::string shown = SecretMasker(held, view).masked("connect to " + c.url + " now");
      EXPECT_EQ(shown.find("w0rd"), std::string::npos) << shown;
    }
  }
}

// The key's passphrase shown masked and sent back keeps its stored value like the password does,
// only for the same server; it is never stored as the mask.
TEST(ConfigShow, AMaskedKeyPassphraseSentBackKeepsTheStoredOne) {
  const std::string stored = "host=db port=5432 user=zuvo password=Pw-1 sslpassword='Kp x-w0rd' sslkey=/k.pem";
  struct Case {
    std::string sent;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {mask_url_password(stored), stored},
      {"host=db port=5432 user=other password=**** sslpassword=**** sslkey=/k.pem",
       "host=db port=5432 user=other password=Pw-1 sslpassword='Kp x-w0rd' sslkey=/k.pem"},
      {"postgres://other:****@db:5432/?sslpassword=****&sslkey=/k.pem",
       "postgres://other:Pw-1@db:5432/?sslpassword=Kp%20x-w0rd&sslkey=/k.pem"},
      {"host=db port=5432 user=zuvo password=**** sslpassword=**** sslkey=/other.pem", std::nullopt},
      {"host=db2 port=5432 user=zuvo password=Pw-2 sslpassword=**** sslkey=/k.pem", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const auto got = unmask_url_password(c.sent, stored, "memory.postgres_url");
    ASSERT_EQ(got.has_value(), c.kept.has_value()) << (got ? *got : got.error().text());
    if (got) {
      EXPECT_EQ(*got, *c.kept);
    }
  }
}

// An address shown masked and sent back keeps the stored password, also when its path or user
// changed; the password never moves to another scheme, host or port.
TEST(ConfigShow, MaskedAddressesSentBack) {
  struct Case {
    std::string sent, stored;
    std::optional<std::string> kept;  // nullopt: refused
  };
  const std::string qq = "ws://qq:1234@127.0.0.1:3001";
  const Case cases[] = {
      {"ws://qq:****@127.0.0.1:3001", qq, qq},
      {"ws://bot:****@127.0.0.1:3001/onebot", qq, "ws://bot:1234@127.0.0.1:3001/onebot"},
      {"ws://qq:****@[::1]:3001/x", "ws://qq:p@[::1]:3001", "ws://qq:p@[::1]:3001/x"},
      {"ws://qq:****@127.0.0.1:3002", qq, std::nullopt},  // another port
      {"wss://bot:****@127.0.0.1:3001/onebot", qq, std::nullopt},  // another scheme
      {"ws://qq:****@[::1]:3001", "ws://qq:p@[::1]:3000", std::nullopt},
      // A percent-encoded password: a path or user edit keeps it; a database's port chooses its
      // server, so a port edit asks for the password again.
      {"postgres://pg:****@db:5432/other", "postgres://pg:p%40ss@db:5432/zuvo", "postgres://pg:p%40ss@db:5432/other"},
      {"postgres://admin:****@db:5432/zuvo", "postgres://pg:p%40ss@db:5432/zuvo", "postgres://admin:p%40ss@db:5432/zuvo"},
      {"postgres://pg:****@db:5433/zuvo", "postgres://pg:p%40ss@db:5432/zuvo", std::nullopt},
      {"ws://qq:****@EXAMPLE.org", "ws://qq:x@example.org:80", "ws://qq:x@EXAMPLE.org"},  // the scheme's port
      {"ws://qq:new@10.0.0.2:3001", qq, "ws://qq:new@10.0.0.2:3001"},  // a new password is taken as sent
      {"ws://10.0.0.2:3001", qq, "ws://10.0.0.2:3001"},
      {"", qq, ""},
      {"https://db/x?user=u&password=****", "https://db/x?user=u&password=s3", "https://db/x?user=u&password=s3"},
      {"ws://qq:****@10.0.0.2:3001", qq, std::nullopt},  // another host
      {"ws://qq:****@127.0.0.1:3001", "ws://127.0.0.1:3001", std::nullopt},
      {"ws://qq:****@127.0.0.1:3001", "", std::nullopt},
      // The password ends at the first "@": what follows names the host, and one that clients
      // could read in two ways never gets the stored password (nor is "****" kept as one).
      {"ws://qq:****@evil.example\\@127.0.0.1:3001/ws", qq, std::nullopt},
      {"ws://qq:****@evil.example@127.0.0.1:3001/ws", qq, std::nullopt},
      {"ws://qq:****@127.0.0.1\\@evil.example/ws", qq, std::nullopt},
      {"ws://qq:****@%31%32%37.0.0.1:3001", qq, std::nullopt},
      {"ws://qq:****@127.0.0.1:3002", "ws://qq:1234@evil.example\\@127.0.0.1:3001", std::nullopt},
      // The placeholder the model is shown for the field's password stands for it as "****" does;
      // one of another secret is refused.
      {"ws://qq:[secret:gateway.qq.endpoint-password]@127.0.0.1:3001/x", qq, "ws://qq:1234@127.0.0.1:3001/x"},
      {"ws://qq:[secret:gateway.qq.endpoint-password]@10.0.0.2:3001", qq, std::nullopt},
      {"ws://qq:[secret:llm.api_key]@127.0.0.1:3001", qq, std::nullopt},
      // A key=value connection string edited in its masked form keeps the password on the same
      // server, and refuses another, as the address form does.
      {"host=db port=5432 user=v password=****", "host=db port=5432 user=u password=s3cr3t", "host=db port=5432 user=v password=s3cr3t"},
      {"host=db dbname=x password=****", "host=db dbname=y password='s 3'", "host=db dbname=x password='s 3'"},
      {"host=db password='****'", "host=db password=p1", "host=db password=p1"},
      {"host=db dbname=z password=[secret:gateway.qq.endpoint-password]", "host=db password=p1",
       "host=db dbname=z password=p1"},
      {"host=evil port=5432 user=u password=****", "host=db port=5432 user=u password=s3cr3t", std::nullopt},
      {"host=DB port=5432 user=u password=****", "host=db port=5432 user=u password=s3cr3t", std::nullopt},
      {"port=5433 password=****", "port=5432 password=s3cr3t", std::nullopt},  // another port
      {"host=db password=****", "host=db user=u", std::nullopt},               // nothing stored to keep
      {"https://db/x?user=u&password=****", "https://evil/x?user=u&password=s3", std::nullopt},
      // "://" inside a key=value string's value does not make it an address.
      {"host=127.0.0.2 application_name=http://app.local password=****",
       "host=db application_name=http://app.local password=s3cr3t", std::nullopt},
      {"application_name=http://app.local host=127.0.0.2 password=****",
       "application_name=http://app.local host=db password=s3cr3t", std::nullopt},
      {"host=db application_name=http://app.local user=v password=****",
       "host=db application_name=http://app.local user=u password=s3cr3t",
       "host=db application_name=http://app.local user=v password=s3cr3t"},
      // The settings that vouch for the server: changed, dropped or added, the password is asked for again.
      {"host=db sslmode=disable password=****", "host=db sslmode=verify-full password=s3cr3t", std::nullopt},
      {"host=db password=****", "host=db sslmode=verify-full sslrootcert=/ca.pem password=s3cr3t", std::nullopt},
      {"host=db sslmode=verify-full sslrootcert=/other.pem password=****",
       "host=db sslmode=verify-full sslrootcert=/ca.pem password=s3cr3t", std::nullopt},
      {"host=db sslcert=/c2.pem sslkey=/k.pem password=****", "host=db sslcert=/c.pem sslkey=/k.pem password=s3", std::nullopt},
      {"host=db sslcert=/c.pem password=****", "host=db sslcert=/c.pem sslkey=/k.pem password=s3", std::nullopt},
      {"host=db password=****", "host=db channel_binding=require password=s3", std::nullopt},
      {"host=db password=****", "host=db requirepeer=postgres password=s3", std::nullopt},
      {"host=db sslmode=require password=****", "host=db password=s3", std::nullopt},
      {"postgres://pg:****@db/zuvo?sslmode=disable", "postgres://pg:p@db/zuvo?sslmode=verify-full", std::nullopt},
      {"postgres://pg:****@db/zuvo", "postgres://pg:p@db/zuvo?sslrootcert=/ca.pem", std::nullopt},
      {"host=db sslmode=verify-full dbname=other password=****", "host=db sslmode=verify-full dbname=zuvo password=s3",
       "host=db sslmode=verify-full dbname=other password=s3"},
      {"postgres://admin:****@db/zuvo?sslmode=verify-full", "postgres://pg:p@db/zuvo?sslmode=verify-full",
       "postgres://admin:p@db/zuvo?sslmode=verify-full"},
  };
  for (const Case& c : cases) {
    auto got = unmask_url_password(c.sent, c.stored, "gateway.qq.endpoint");
    if (c.kept) {
      ASSERT_TRUE(got) << c.sent << ": " << got.error().text();
      EXPECT_EQ(*got, *c.kept) << c.sent;
    } else {
      EXPECT_FALSE(got) << c.sent << " gave " << *got;
    }
  }
}

// A secret field sent back from the console: each mask the program shows of the stored secret
// keeps it, a new value is taken as sent, and a mask that is not the stored secret's (other ends,
// nothing stored, the prefix form of a secret too short for it) is refused.
TEST(ConfigShow, MaskedSecretsSentBack) {
  struct Case {
    std::string sent, stored;
    std::optional<std::string> kept;  // nullopt: refused
  };
  const std::string key = "sk-live-0123456789abcdef";  // 24 bytes
  const std::string short_key = "tok-12345";         // 9 bytes
  const Case cases[] = {
      {"***REDACTED***", key, key},
      {"****", key, key},
      {"sk-l****", key, key},          // as `config show` prints it
      {"sk-l****cdef", key, key},      // the first and last four bytes
      {"****", short_key, short_key},
      {"tok-****2345", short_key, short_key},
      {"密****", "密钥密钥密钥", "密钥密钥密钥"},
      {"sk-new-key-9876543210", key, "sk-new-key-9876543210"},
      {"", key, ""},
      {"sk-new-key-9876543210", "", "sk-new-key-9876543210"},
      {"a***b", key, "a***b"},       // no mask shape: an ordinary value
      {"sk-l****wxyz", key, std::nullopt},   // other last bytes
      {"abcd****cdef", key, std::nullopt},   // other first bytes
      {"sk-x****", key, std::nullopt},       // another secret's prefix
      {"tok-****", short_key, std::nullopt},  // `config show` hides a short secret whole
      {"****", "", std::nullopt},
      {"***REDACTED***", "", std::nullopt},
      // The field's own placeholder keeps the stored secret; another's, or with nothing stored,
      // is refused, as is a key with a placeholder inside it.
      {"[secret:llm.api_key]", key, key},
      {"[secret:llm.api_key]", "", std::nullopt},
      {"[secret:provider.p1.api_key]", key, std::nullopt},
      {"[secret:llm.api_key-2]", key, std::nullopt},
      {"sk-[secret:llm.api_key]", key, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent + " for " + c.stored);
    auto got = unmask_secret(c.sent, c.stored, "llm.api_key");
    if (c.kept) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.kept);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().code(), Errc::kInvalidArgument);
      EXPECT_TRUE(got.error().text().starts_with("llm.api_key: ")) << "the field is named: " << got.error().text();
    }
  }
  // Every mask the program prints for a stored secret is one of its masks.
  for (const std::string& stored : {key, short_key, std::string("密钥密钥密钥")}) {
    EXPECT_TRUE(is_mask_of(mask_secret(stored), stored, "llm.api_key")) << stored;
    EXPECT_TRUE(is_mask_of(masked_value("llm.api_key", ConfigValue(stored)), stored, "llm.api_key")) << stored;
    EXPECT_TRUE(is_mask_of(secret_placeholder("llm.api_key"), stored, "llm.api_key")) << stored;
  }
}

// The host a secret goes to, read so that no client could read another one; secrets stay with it.
// A setting that is an address holds every credential written in it, whatever characters its
// password or user holds (a quote, "<", a backtick, "://"), a key given as the user alone and a
// query parameter naming a key: each hidden in the settings' views, the log's and the model's
// views of any text holding the address, and the address a request names in an error; sent back
// masked with its path edited, it keeps the secret; moved to another host, it is refused. Every
// secret here holds "QQ", and nothing else does.
TEST(ConfigShow, EveryCredentialOfAnAddressSettingIsHiddenAndHeld) {
  struct Case {
    std::string url;
    std::string masked;  // as config show, the console's views and doctor give it
  };
  const Case cases[] = {
      {"http://u:p'QQ@127.0.0.1:9/v1", "http://u:****@127.0.0.1:9/v1"},
      {"http://u:pa\"QQ-long@127.0.0.1:9/v1", "http://u:****@127.0.0.1:9/v1"},
      {"http://u:a<QQ@127.0.0.1:9/v1", "http://u:****@127.0.0.1:9/v1"},
      {"http://u:a`QQ@127.0.0.1:9/v1", "http://u:****@127.0.0.1:9/v1"},
      {"http://u:a://QQb@127.0.0.1:9/v1", "http://u:****@127.0.0.1:9/v1"},
      {"http://o'neil:pwQQ@127.0.0.1:9/v1", "http://o'neil:****@127.0.0.1:9/v1"},
      {"http://sk-abcdefQQ123456@127.0.0.1:9/v1", "http://****@127.0.0.1:9/v1"},
      {"https://ghp_0123456789QQabcdef@127.0.0.1:9/v1", "https://****@127.0.0.1:9/v1"},
      {"http://127.0.0.1:9/v1?api_key=kQQ1", "http://127.0.0.1:9/v1?api_key=****"},
      {"http://127.0.0.1:9/v1?model=m&key=kQQ2&x=1", "http://127.0.0.1:9/v1?model=m&key=****&x=1"},
      {"ws://127.0.0.1:9/v1?access_token=tQQ3", "ws://127.0.0.1:9/v1?access_token=****"},
      {"http://127.0.0.1:9/v1?token=tQQ4#top", "http://127.0.0.1:9/v1?token=****#top"},
      {"http://127.0.0.1:9/v1?apikey=a-long-key-QQ5&sig=sQQ6", "http://127.0.0.1:9/v1?apikey=****&sig=****"},
      // The user-info whole, either part empty: a key as the user with an empty password, the
      // documented token form (clients send both as Basic credentials).
      {"http://sk-abcdefQQ123456:@127.0.0.1:9/v1", "http://****:@127.0.0.1:9/v1"},
      {"https://ghp_0123456789QQabcdef:x-oauth-basic@127.0.0.1:9/v1", "https://****:****@127.0.0.1:9/v1"},
      {"http://:pwQQ@127.0.0.1:9/v1", "http://:****@127.0.0.1:9/v1"},
      // Any parameter whose name holds a credential word, in the query or the fragment.
      {"http://127.0.0.1:9/v1?appkey=aQQ7&accesskey=aQQ8", "http://127.0.0.1:9/v1?appkey=****&accesskey=****"},
      {"http://127.0.0.1:9/v1?pwd=pQQ9&auth=aQQ10", "http://127.0.0.1:9/v1?pwd=****&auth=****"},
      {"http://127.0.0.1:9/v1?AccessKeyId=kQQ11&x=1", "http://127.0.0.1:9/v1?AccessKeyId=****&x=1"},
      {"http://127.0.0.1:9/v1#token=tQQ12", "http://127.0.0.1:9/v1#token=****"},
      {"http://127.0.0.1:9/v1?x=1#a=1&client_cred=cQQ13", "http://127.0.0.1:9/v1?x=1#a=1&client_cred=****"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_url_password(c.url), c.masked);
    EXPECT_EQ(masked_value("llm.base_url", ConfigValue(c.url)), c.masked);
    EXPECT_EQ(net::redact_url(c.url).find("QQ"), std::string::npos) << net::redact_url(c.url);
    const KnownSecrets held = secrets_in_address(c.url, "llm.base_url");
    for (SecretView view : {SecretView::kMasks, SecretView::kNames}) {
      const SecretMasker masker(held, view);
      for (const std::string& text : {c.url, "calling " + c.url + " now", "{\"base_url\":" + json_dump(Json(c.url)) + "}"}) {
        const std::string shown = masker.masked(text);
        EXPECT_EQ(shown.find("QQ"), std::string::npos) << shown;
        EXPECT_NE(shown.find("127.0.0.1:9"), std::string::npos) << shown;
      }
    }
    // The masked view, edited in its path, keeps what it hid (where the client reads for certain
    // where the address leads: not past a "://" in its password); moved elsewhere, it is refused.
    std::string edited = c.masked;
    edited.replace(edited.find("/v1"), 3, "/v2");
    std::string want = c.url;
    want.replace(want.rfind("/v1"), 3, "/v2");
    auto kept = unmask_url_password(edited, c.url, "llm.base_url");
    if (address_origin(c.url)) {
      ASSERT_TRUE(kept) << kept.error().text();
      EXPECT_EQ(*kept, want);
    } else {
      EXPECT_FALSE(kept);
    }
    std::string moved = c.masked;
    moved.replace(moved.find("127.0.0.1"), 9, "127.0.0.2");
    EXPECT_FALSE(unmask_url_password(moved, c.url, "llm.base_url"));
  }
  // A plain user name is no credential, unless it stands with an empty password: then it is the
  // whole credential; an empty password is shown as it is, never as a made-up mask.
  EXPECT_EQ(mask_url_password("http://git@127.0.0.1/x"), "http://git@127.0.0.1/x");
  EXPECT_EQ(mask_url_password("http://git:pw@127.0.0.1/x"), "http://git:****@127.0.0.1/x");
  EXPECT_EQ(mask_url_password("http://short:@127.0.0.1/x"), "http://****:@127.0.0.1/x");
  auto kept = unmask_url_password("http://****:@127.0.0.1/y", "http://short:@127.0.0.1/x", "llm.base_url");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, "http://short:@127.0.0.1/y");
  EXPECT_EQ(mask_url_password("http://h/v1?model=m&n=5"), "http://h/v1?model=m&n=5");
}

TEST(SecretHost, HostsOfAddresses) {
  struct Case {
    std::string address;
    std::optional<std::string> host;  // nullopt: no host, or one clients could read otherwise
  };
  const Case cases[] = {
      {"https://API.Example.org/v1", "api.example.org"},
      {"http://u:p@127.0.0.1:8080/v1?x=1", "127.0.0.1"},
      {"ws://[::1]:3001/ws", "::1"},
      {"https://host#frag", "host"},
      {"https://a@b@host/", std::nullopt},
      {"https://evil\\@host/", std::nullopt},
      {"https://ho%73t/", std::nullopt},
      {"postgres://pg:p%40ss@DB:5432/zuvo", "db"},  // an escape in the password leaves the host plain
      {"postgres://p%67:pw@db/zuvo", "db"},
      {"https://u:p@ho%73t/", std::nullopt},
      {"https://ho st/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"no address", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(address_host(c.address), c.host) << c.address;
}

// Where a kept secret goes: scheme, host and the port written or implied.
TEST(SecretHost, OriginsOfAddresses) {
  struct Case {
    std::string address;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://API.Example.org/v1", "https://api.example.org:443"},
      {"HTTP://u:p@127.0.0.1:08080/v1?x=1", "http://127.0.0.1:8080"},
      {"ws://[::1]:3001/ws", "ws://::1:3001"},
      {"wss://host/path", "wss://host:443"},
      {"postgres://db/zuvo", "postgres://db:"},
      {"https://host:80x/", std::nullopt},
      {"https://a@b@host/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(address_origin(c.address), c.origin) << c.address;
}

// The rule's reading of an address beside the reading of the client that will connect to it
// (libcurl's URL reader for http and https, the WebSocket client's for ws and wss): where the rule
// gives an origin, the client connects there; where the two could differ, the rule gives none.
TEST(SecretHost, TheRuleReadsAnAddressAsItsClientDoes) {
  const auto client_reading = [](const std::string& address) -> std::optional<std::string> {
    const std::string scheme = address.substr(0, address.find("://"));
    const bool ws = scheme == "ws" || scheme == "wss";
    const auto target = ws ? net::websocket_url_target(address) : net::url_target(address);
    if (!target) return std::nullopt;
    return fmt::format("{}://{}:{}", scheme, target->host, target->port);
  };
  struct Case {
    std::string address;
    std::optional<std::string> client;  // where the client connects; nullopt: it refuses the address
    std::optional<std::string> rule;    // nullopt: no origin, a kept secret never goes there
  };
  const Case cases[] = {
      {"https://API.Example.org/v1", "https://api.example.org:443", "https://api.example.org:443"},
      {"http://u:p@127.0.0.1:8080/v1", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080#@127.0.0.1:9090/", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080?@127.0.0.1:9090/", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.1:8080/", "http://127.0.0.1:8080", std::nullopt},  // libcurl spells the host otherwise
      {"http://0x7f.0.0.1:8080/", "http://127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1:99999/", std::nullopt, std::nullopt},
      {"ws://127.0.0.1:3001/onebot", "ws://127.0.0.1:3001", "ws://127.0.0.1:3001"},
      {"ws://u:p@127.0.0.1:3001/", "ws://127.0.0.1:3001", "ws://127.0.0.1:3001"},
      {"wss://[::1]/ws", "wss://::1:443", "wss://::1:443"},
      {"ws://127.0.0.1:3001?@127.0.0.1:3002/", "ws://127.0.0.1:3001", "ws://127.0.0.1:3001"},
      {"ws://127.0.0.1:3001#@127.0.0.1:3002/", std::nullopt, std::nullopt},  // a "#" is refused by the client
      {"ws://127.0.0.1:3001/#frag", std::nullopt, std::nullopt},
      {"ws://a@127.0.0.1:3001@127.0.0.1:3002/", "ws://127.0.0.1:3002", std::nullopt},
      {"ws://x\\@127.0.0.1:3002/", "ws://127.0.0.1:3002", std::nullopt},
      {"ws://127.0.0.1:http/", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto client = client_reading(c.address);
    EXPECT_EQ(client, c.client);
    const auto rule = address_origin(c.address);
    EXPECT_EQ(rule, c.rule);
    if (rule) {
      EXPECT_EQ(rule, client);
    }
  }
}

TEST(SecretHost, StoredSecretStaysWithItsHost) {
  struct Case {
    std::string secret, stored, sent;
    bool allowed;
  };
  const Case cases[] = {
      {"sk-stored", "https://api.example.org/v1", "https://api.example.org/v1/", true},
      {"sk-stored", "https://api.example.org/v1", "https://API.example.org:443/other", true},
      {"sk-stored", "https://api.example.org/v1", "http://api.example.org/v1", false},
      {"sk-stored", "https://api.example.org/v1", "https://api.example.org:8443/v1", false},
      {"sk-stored", "http://127.0.0.1:8080/v1", "http://127.0.0.1:8081/v1", false},
      {"sk-stored", "", "", true},
      {"", "https://api.example.org/v1", "http://elsewhere.example/v1", true},  // nothing stored
      {"sk-stored", "https://api.example.org/v1", "http://elsewhere.example/v1", false},
      {"sk-stored", "", "http://elsewhere.example/v1", false},
      {"sk-stored", "https://api.example.org/v1", "", false},
      {"sk-stored", "https://api.example.org/v1", "https://x@evil\\@api.example.org/v1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " -> " + c.sent);
    Status st = check_secret_stays_with_host("llm.api_key", c.secret, c.stored, c.sent);
    EXPECT_EQ(st.has_value(), c.allowed);
    if (!st) {
      EXPECT_EQ(st.error().code(), Errc::kInvalidArgument);
      EXPECT_NE(st.error().text().find("llm.api_key"), std::string::npos) << st.error().text();
    }
  }
}

TEST(SecretHost, SecretsOfAddressSettings) {
  const auto llm = secrets_sent_to("llm.base_url");
  EXPECT_EQ(std::vector<std::string_view>(llm.begin(), llm.end()), std::vector<std::string_view>{"llm.api_key"});
  const auto dingtalk = secrets_sent_to("Gateway.DingTalk.API_Base");
  EXPECT_EQ(std::vector<std::string_view>(dingtalk.begin(), dingtalk.end()),
            (std::vector<std::string_view>{"gateway.dingtalk.app_key", "gateway.dingtalk.app_secret"}));
  EXPECT_TRUE(secrets_sent_to("llm.model").empty());
}

// Where each secret setting goes: the address in use of every address setting it goes with (the
// member's key to the relay and to the model address the relay gave), the relay's "/v1" for a model
// key where the settings name no model address, nowhere for one that is never sent. A move of an
// address clears what it leaves behind, the model key that falls back on the relay included.
TEST(SecretHost, WhereEachSecretSettingGoesAndWhatAMoveLeavesBehind) {
  const std::string account =
      "onboarding:\n  api_base: http://127.0.0.1:9/\nmember:\n  api_key: mk-0123456789\n  base_url: "
      "http://127.0.0.3:9/v1\nllm:\n  api_key: lk-0123456789\n";
  struct Case {
    std::string name, file, secret;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"the member's key", account, "member.api_key", {"http://127.0.0.1:9/", "http://127.0.0.3:9/v1"}},
      {"a model key without a model address", account, "llm.api_key", {"http://127.0.0.1:9/v1"}},
      {"a model key with one", account + "  base_url: http://127.0.0.4:9/v1\n", "llm.api_key",
       {"http://127.0.0.4:9/v1"}},
      {"a model key with neither", "llm:\n  api_key: lk-0123456789\n", "llm.api_key", {}},
      {"a built-in host", "", "gateway.telegram.token", {"https://api.telegram.org"}},
      {"a secret never sent", "", "gateway.slack.signing_secret", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigStore store([](const std::string&) { return std::optional<std::string>(); });
    register_config_keys(store);
    ASSERT_TRUE(store.read_text(c.file, ConfigFormat::kYaml));
    EXPECT_EQ(secret_addresses_in_use(store, c.secret), c.addresses);
  }

  struct Move {
    std::string name, file, address_key, sent;
    std::vector<std::string_view> left_behind;
  };
  const Move moves[] = {
      {"the relay moved", account, "onboarding.api_base", "http://127.0.0.2:9",
       {"llm.api_key", "member.api_key"}},
      {"the relay moved under a model key with its own address", account + "  base_url: http://127.0.0.4:9/v1\n",
       "onboarding.api_base", "http://127.0.0.2:9", {"member.api_key"}},
      {"the relay's path changed", account, "onboarding.api_base", "http://127.0.0.1:9/other", {}},
      {"the member's model address moved", account, "member.base_url", "http://127.0.0.2:9/v1", {"member.api_key"}},
      {"the relay's model address written out", account, "llm.base_url", "http://127.0.0.1:9/v1", {}},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    ConfigStore store([](const std::string&) { return std::optional<std::string>(); });
    register_config_keys(store);
    ASSERT_TRUE(store.read_text(m.file, ConfigFormat::kYaml));
    EXPECT_EQ(secrets_left_behind(store, m.address_key, ConfigValue(m.sent)), m.left_behind);
  }
}

// A ZUVO_ variable's secret is bound to the address in use when it was read: the one the file
// names, or the channel's built-in host where it names none, or nowhere (QQ, the model) where there
// is no built-in one. Any move to another place, a first address included, is refused naming the
// variable; a move within the place, or to the built-in host written out, is taken.
TEST(SecretHost, AVariablesSecretStaysWithTheAddressInUse) {
  struct Case {
    std::string name, variable, file, address_key, sent;
    bool refused;
  };
  const Case cases[] = {
      {"slack's first address on another host", "ZUVO_GATEWAY_SLACK_BOT_TOKEN", "", "gateway.slack.api_base",
       "http://127.0.0.2:9/api", true},
      {"slack's built-in host written out", "ZUVO_GATEWAY_SLACK_BOT_TOKEN", "", "gateway.slack.api_base",
       "https://slack.com/api/", false},
      {"discord's first address", "ZUVO_GATEWAY_DISCORD_TOKEN", "", "gateway.discord.api_base", "http://127.0.0.2:9",
       true},
      {"feishu's first address", "ZUVO_GATEWAY_FEISHU_APP_SECRET", "", "gateway.feishu.api_base", "http://127.0.0.2:9",
       true},
      {"dingtalk's first address", "ZUVO_GATEWAY_DINGTALK_APP_KEY", "", "gateway.dingtalk.api_base",
       "http://127.0.0.2:9", true},
      {"qq's first endpoint", "ZUVO_GATEWAY_QQ_TOKEN", "", "gateway.qq.endpoint", "ws://127.0.0.2:3001", true},
      {"qq's endpoint on its place", "ZUVO_GATEWAY_QQ_TOKEN", "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3001\n",
       "gateway.qq.endpoint", "ws://127.0.0.1:3001/onebot", false},
      {"a written address cleared to the built-in host", "ZUVO_GATEWAY_SLACK_BOT_TOKEN",
       "gateway:\n  slack:\n    api_base: http://127.0.0.1:9/api\n", "gateway.slack.api_base", "", true},
      {"the model's first address", "ZUVO_LLM_API_KEY", "", "llm.base_url", "http://127.0.0.2:9/v1", true},
      {"no variable", "", "", "gateway.slack.api_base", "http://127.0.0.2:9/api", false},
      {"the member key's relay moved", "ZUVO_MEMBER_API_KEY", "onboarding:\n  api_base: http://127.0.0.1:9\n",
       "onboarding.api_base", "http://127.0.0.2:9", true},
      {"the relay moved under a model key with no address", "ZUVO_LLM_API_KEY",
       "onboarding:\n  api_base: http://127.0.0.1:9\n", "onboarding.api_base", "http://127.0.0.2:9", true},
      {"the relay's model address written out", "ZUVO_LLM_API_KEY", "onboarding:\n  api_base: http://127.0.0.1:9/\n",
       "llm.base_url", "http://127.0.0.1:9/v1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigStore store([&](const std::string& name) -> std::optional<std::string> {
      if (!c.variable.empty() && name == c.variable) return std::string("env-secret-0123456789");
      return std::nullopt;
    });
    register_config_keys(store);
    store.set_env_prefix("ZUVO");
    ASSERT_TRUE(store.read_text(c.file, ConfigFormat::kYaml));
    const Status st = check_variable_secrets_stay(store, c.address_key, ConfigValue(c.sent));
    EXPECT_EQ(!st, c.refused);
    if (!st) {
      EXPECT_NE(st.error().text().find(c.variable), std::string::npos) << st.error().text();
    }
    const Status with_key = check_secrets_stay_with_host(store, c.address_key, ConfigValue(c.sent),
                                                         [](std::string_view) { return true; });
    EXPECT_EQ(!with_key, c.refused) << "a key typed with the move lifts no variable's binding";
  }
}

}  // namespace
}  // namespace zuvo::config
