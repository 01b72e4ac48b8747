/*
 * Takes brain bundles through their whole life: data in a source folder is exported to a bundle
 * with a manifest, imported into a target folder, and put in place by apply_staged_brain, which
 * plays the next start. An imported database or vector folder is only staged until that call, so a
 * test must make it before looking for imported messages. Tests of refused or failed work compare
 * whole folder trees or look for leftovers. Tests that kill or disturb the work do it from a hook
 * that the database code calls at named steps.
 */
#include "portable/brain_bundle.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/ids.h"
#include "memory/deletes_under_way.h"
#include "memory/store/database_file.h"
#include "memory/store/sqlite_store.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/file_permissions.h"
#include "support/log_capture.h"
#include "support/memory_database.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::portable {
namespace {

namespace fs = std::filesystem;
using zuvo::FakeClock;
using zuvo::testing::LogCapture;
using zuvo::testing::TempDirTest;

// Every path below `root` with its content (folders as "<dir>/"): the whole state of a tree.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Errors go to ec instead of being thrown, and an error ends the walk. A root that does not
  // exist therefore gives the same empty map as an empty folder.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Links are asked for first, because is_directory() follows a link and would report what it
    // points to.
    if (it->is_symlink()) {
      out[rel] = "-> link";
    } else if (it->is_directory()) {
      // The slash keeps an empty folder apart from an empty file of the same name.
      out[rel + "/"] = "";
    } else {
      // A file that cannot be read still counts as an entry, with a question mark for its content.
      out[rel] = read_file(it->path()).value_or("?");
    }
  }
  return out;
}

// The number makes the id, so message(1) is m-1 and tests can look for single messages later.
// Session, chat and role are the same for all of them.
memory::StoredMessage message(int i) {
  memory::StoredMessage m;
  m.id = "m-" + std::to_string(i);
  m.session_id = "s";
  m.role = "user";
  m.content = "message " + std::to_string(i);
  m.source = "webui";
  m.chat_id = "c";
  return m;
}

// Gives the bundle a manifest whose checksum matches its contents again, as a forger would.
fs::path reseal(const fs::path& bundle) {
  auto manifest = parse_manifest(read_file(bundle / "manifest.json").value_or("{}"));
  EXPECT_TRUE(manifest);
  // The manifest holds the checksum, so it is taken away before the contents are summed and
  // written back with the new value. Without this step a spoiled bundle would be refused for its
  // checksum, and the later check a case is about would not be reached.
  fs::remove(bundle / "manifest.json");
  manifest->checksum = compute_dir_checksum(bundle);
  EXPECT_TRUE(write_file(bundle / "manifest.json", manifest_json(*manifest)));
  return bundle;
}

class BrainBundle : public TempDirTest {
 protected:
  BrainBundle() : env_(zuvo::testing::test_env(clock_, log_.logger())) {
    // Tests can write into these folders at once. A test that empties source() has to create the
    // folders it needs again.
    for (const auto& d : {source() / "genetic", source() / "vectors" / "memories", target(), out()})
      fs::create_directories(d);
  }
  fs::path source() const { return dir_ / "source"; }
  fs::path target() const { return dir_ / "target"; }
  fs::path out() const { return dir_ / "out"; }

  // Creates the database if the folder has none, which some tests use to get one without messages.
  // A failure to open is recorded and gives a null pointer, so the caller's next use of the store
  // would crash after the message.
  std::unique_ptr<memory::SQLiteStore> open_store(const fs::path& data) {
    auto store = memory::SQLiteStore::open(data / "memory.db", log_.logger(), zuvo::real_clock());
    EXPECT_TRUE(store) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }

  fs::path export_ok() {
    auto m = Exporter(source(), source() / "memory.db", env_).export_brain(Context::background(), out());
    EXPECT_TRUE(m) << m.error().text();
    fs::path bundle;
    // Takes the last entry the folder listing gives, whose order is not defined. The result is
    // certain only while out() holds a single bundle, so tests that export repeatedly empty out()
    // or use a folder of their own for each export.
    for (const auto& e : fs::directory_iterator(out())) bundle = e.path();
    return bundle;
  }

  FakeClock clock_;
  LogCapture log_;
  // Built from the clock and the log above, so it must stay declared after them: members are
  // constructed in the order of their declaration.
  Env env_;
};

TEST_F(BrainBundle, EmptyDataFolderGivesAManifestAlone) {
  // Removes the genetic and vectors folders the fixture made, so that the source has no part at
  // all. A missing database is no error here, as nothing shows that the program ever made one.
  fs::remove_all(source());
  fs::create_directories(source());
  auto m = Exporter(source(), source() / "memory.db", env_).export_brain(Context::background(), out());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->files.empty());
  EXPECT_EQ(m->checksum, "e3b0c44298fc1c14") << "the SHA-256 of nothing";
  const fs::path bundle = export_ok();
  EXPECT_TRUE(bundle.filename().string().starts_with("zuvolant-brain-")) << bundle;
  EXPECT_EQ(tree_of(bundle).size(), 1u);
  const std::string text = read_file(bundle / "manifest.json").value_or("");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"1.0.0\",\n  \"zuvo_id\": \"\",\n  \"created_at\": \"")) << text;
  // The raw text is compared, not parsed, so the order of the keys, the indent and null instead of
  // an empty list are all fixed by this test.
  EXPECT_NE(text.find("\"checksum\": \"e3b0c44298fc1c14\",\n  \"files\": null,\n  \"bundle_type\": \"brain\",\n"
                      "  \"stats\": {\n    \"skills\": 0,"),
            std::string::npos)
      << text;
}

TEST_F(BrainBundle, ExportThenImportIntoAFreshDataFolderCarriesEverything) {
  {
    auto store = open_store(source());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->save_message(Context::background(), message(i)));
    memory::Episode ep;
    ep.id = "ep-1";
    ep.summary = "we talked about cats";
    ep.key_topics = "cats";
    ASSERT_TRUE(store->save_episode(Context::background(), ep));
    // The store stays open: the export copies a live database.
    ASSERT_TRUE(write_file(source() / "genetic" / "agent-1.json", "{\"agent_id\":\"agent-1\"}", 0640));
    fs::create_directories(source() / "genetic" / "nested");
    ASSERT_TRUE(write_file(source() / "genetic" / "nested" / "deep.json", "{}"));
    ASSERT_TRUE(write_file(source() / "vectors" / "memories" / "doc.gz", "vector bytes"));
    ASSERT_TRUE(write_file(source() / "identity.yaml", "zuvo_id: 1234-abcd\nname: Zuvo\n", 0640));
    // A link inside an exported folder is left out without failing the export; the check on the
    // bundle below confirms it.
    fs::create_symlink("/etc/passwd", source() / "genetic" / "outside");

    auto m = Exporter(source(), source() / "memory.db", env_).export_brain(Context::background(), out());
    ASSERT_TRUE(m) << m.error().text();
    // Folders are listed as one entry with a trailing slash, whatever they hold. That is why the
    // log line below says files=4 although more files were copied.
    EXPECT_EQ(m->files, (std::vector<std::string>{"memory.db", "genetic/", "vectors/", "identity.yaml"}));
    EXPECT_EQ(m->zuvo_id, "1234-abcd");
    EXPECT_TRUE(m->stats.dna_exported);
    EXPECT_TRUE(log_.has({"msg=\"brain export complete\"", "files=4"}));
  }
  fs::path bundle;
  for (const auto& e : fs::directory_iterator(out())) bundle = e.path();
  // symlink_status() looks at the entry itself. Plain exists() would follow a link and answer for
  // its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bundle / "genetic" / "outside"))) << "links are never carried";

  auto result = Importer(target(), target() / "memory.db", env_).import_brain(Context::background(), bundle);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->memory_imported);
  EXPECT_TRUE(result->vector_imported);
  EXPECT_TRUE(result->identity_imported);
  // The two are agent-1.json and nested/deep.json. The link beside them did not travel and does
  // not count.
  EXPECT_EQ(result->genetic_imported, 2) << "sub-folders are imported too (the DNA registry keeps its records there)";
  EXPECT_EQ(import_result_json(*result),
            "{\"skills_imported\":0,\"genes_imported\":0,\"skills_skipped\":0,\"genes_skipped\":0,"
            "\"genetic_imported\":2,\"vector_imported\":true,\"memory_imported\":true,\"identity_imported\":true,"
            "\"warnings\":[\"the imported memory takes effect at the next start\"]}");
  EXPECT_FALSE(fs::exists(target() / "memory.db")) << "staged until the next start";

  // The result has two levels: the first check says that the call did not fail, the second that
  // something staged was really put in place.
  auto applied = apply_staged_brain(target(), target() / "memory.db", env_);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  auto store = open_store(target());
  auto recent = store->get_recent_messages(Context::background(), 100);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 20u);
  auto episodes = store->get_episodes(Context::background(), 10);
  ASSERT_TRUE(episodes);
  ASSERT_EQ(episodes->size(), 1u);
  EXPECT_EQ((*episodes)[0].summary, "we talked about cats");
  EXPECT_EQ(read_file(target() / "identity.yaml").value_or(""), "zuvo_id: 1234-abcd\nname: Zuvo\n");
  // The file was written with mode 0640, which is read and write for the owner and read for the
  // group. The mask drops the set-id and sticky bits before comparing.
  EXPECT_EQ(fs::status(target() / "identity.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
      << "copies keep the source's mode";
  EXPECT_EQ(read_file(target() / "genetic" / "agent-1.json").value_or(""), "{\"agent_id\":\"agent-1\"}");
  EXPECT_EQ(read_file(target() / "genetic" / "nested" / "deep.json").value_or(""), "{}");
  EXPECT_EQ(read_file(target() / "vectors" / "memories" / "doc.gz").value_or(""), "vector bytes");
}

// Each case starts from a good bundle, spoils it in one way and expects a certain error and an
// unchanged target. Cases that reseal the bundle get past the checksum, so that a later check has
// to refuse them; the others are stopped by the checksum or before it.
TEST_F(BrainBundle, RefusedBundlesWriteNothing) {
  ASSERT_TRUE(write_file(source() / "identity.yaml", "zuvo_id: x\n"));
  ASSERT_TRUE(write_file(source() / "genetic" / "a.json", "{}"));
  // The target has an identity of its own, so an import that wrote before it had checked
  // everything would show up as a changed file.
  ASSERT_TRUE(write_file(target() / "identity.yaml", "zuvo_id: mine\n"));
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& bundle)> spoil;  // gives the folder to import
    std::string error;
  };
  // The texts are compared as beginnings of the error, because some errors go on with a path or a
  // parser's message that varies.
  const Case cases[] = {
      {"a changed byte", [](const fs::path& b) { EXPECT_TRUE(write_file(b / "identity.yaml", "zuvo_id: y\n")); return b; },
       "bundle checksum mismatch"},
      {"a symbolic link", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "genetic" / "pw"); return b; },
       "bundle holds a symbolic link or special file: genetic/pw"},
      {"no manifest", [](const fs::path& b) { fs::remove(b / "manifest.json"); return b; }, "manifest not found: "},
      {"a manifest that is not JSON", [](const fs::path& b) { EXPECT_TRUE(write_file(b / "manifest.json", "{oops")); return b; },
       "invalid manifest: "},
      {"a manifest without its checksum", [](const fs::path& b) { EXPECT_TRUE(write_file(b / "manifest.json", "{}")); return b; },
       "bundle checksum mismatch"},
      {"a relative folder", [](const fs::path&) { return fs::path("relative/bundle"); }, "bundle folder "},
      {"genetic 130 folders deep",
       [](const fs::path& b) {
         // With 130 levels the folder lies far beyond the limit of 32, and the file at the bottom
         // makes sure the walk has something to reach there.
         fs::path deep = b / "genetic";
         for (int i = 0; i < 130; ++i) deep /= "d";
         fs::create_directories(deep);
         EXPECT_TRUE(write_file(deep / "gene.json", "{}"));
         // The checksum is computed before the depth is judged, so it has to cope with such a tree
         // by itself.
         EXPECT_EQ(compute_dir_checksum(b).size(), 16u) << "the checksum walk survives the depth";
         return reseal(b);
       },
       "bundle folders nested deeper than 32 levels"},
      {"an identity.yaml that does not parse",
       [](const fs::path& b) { EXPECT_TRUE(write_file(b / "identity.yaml", "zuvo_id: [open\n")); return reseal(b); },
       "bundle identity.yaml cannot be loaded: parse identity: "},
      {"an identity.yaml without an id",
       [](const fs::path& b) { EXPECT_TRUE(write_file(b / "identity.yaml", "name: Someone\n")); return reseal(b); },
       "bundle identity.yaml cannot be loaded: parse identity: zuvo_id is missing"},
      {"a memory.db that is text",
       [](const fs::path& b) { EXPECT_TRUE(write_file(b / "memory.db", "not a database")); return reseal(b); },
       "import memory.db: stage database: "},
      {"a memory.db of another schema",
       [](const fs::path& b) {
         {
           // The inner block closes the database before the bundle is resealed, so the checksum
           // covers the finished file. The same holds for the trigger case below.
           SQLite::Database other((b / "memory.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
           // The table has a name the program uses but other columns, so looking for the table's
           // name alone would not tell the two apart.
           other.exec("CREATE TABLE messages (x INTEGER)");
         }
         return reseal(b);
       },
       "import memory.db: stage database: "},
      {"a memory.db whose trigger empties the history",
       [this](const fs::path& b) {
         zuvo::testing::make_memory_database(b / "memory.db", 2, log_.logger());
         {
           SQLite::Database db((b / "memory.db").string(), SQLite::OPEN_READWRITE);
           // A trigger travels inside the database file. Once this one was in place, the next
           // message saved would delete all messages, itself included, so the import has to refuse
           // a database whose rows look right.
           db.exec("CREATE TRIGGER wipe AFTER INSERT ON messages BEGIN DELETE FROM messages; END");
         }
         return reseal(b);
       },
       "import memory.db: stage database: "},
      {"a missing folder", [this](const fs::path&) { return dir_ / "nowhere"; }, "bundle folder "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the bundle of the case before, so that export_ok() finds just the new one.
    fs::remove_all(out());
    fs::create_directories(out());
    const fs::path folder = c.spoil(export_ok());
    // Taken right before the import, so the comparison afterwards covers content as well as names:
    // a staged file, a backup or a temporary file left behind would fail it.
    const auto before = tree_of(target());
    auto result = Importer(target(), target() / "memory.db", env_).import_brain(Context::background(), folder);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
    EXPECT_EQ(tree_of(target()), before);
  }
  // The exporter holds to the same rule as the importer: a relative folder is refused, not
  // resolved against the working folder.
  auto refused = Exporter(source(), source() / "memory.db", env_).export_brain(Context::background(), "relative/out");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Errc::kInvalidArgument);
}

TEST_F(BrainBundle, ImportKeepsTheOldDatabaseAsABackupCopy) {
  { open_store(source()); }
  { ASSERT_TRUE(open_store(target())->save_message(Context::background(), message(1))); }
  // The bundle's database has no messages and the target's has one, so the count of 1 below can
  // only come from the owner's database.
  auto result = Importer(target(), target() / "memory.db", env_).import_brain(Context::background(), export_ok());
  ASSERT_TRUE(result) << result.error().text();
  int backups = 0;
  for (const auto& e : fs::directory_iterator(target())) {
    // The rest of the name varies, so the backup is found by its beginning.
    if (!e.path().filename().string().starts_with("memory.db.bak.")) continue;
    ++backups;
    SQLite::Database db(e.path().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages").getInt(), 1);
  }
  EXPECT_EQ(backups, 1);
  EXPECT_TRUE(log_.has({"msg=\"existing memory.db backed up\""}));
}

// An import killed at each step of its database work (the check of the bundle's copy, the copy of
// the owner's database aside, the staging), the owner's newest rows only in the database's log: the
// next start has the owner's history or the bundle's, never less, and with the bundle's the owner's
// whole history is in a finished copy, not in a temporary file a start-up sweep would take.
TEST_F(BrainBundle, AnImportKilledAtEachStepLosesNoHistory) {
  // The row counts tell the histories apart: 7 rows are the bundle's, 20 are the owner's, made of
  // 14 in the database and 6 in its log. A count of 14 would mean that the log was lost.
  zuvo::testing::make_memory_database(source() / "memory.db", 7, log_.logger());
  const fs::path bundle = export_ok();
  const fs::path db = target() / "memory.db";
  auto rows = [](const fs::path& p) {
    SQLite::Database d(p.string(), SQLite::OPEN_READONLY);
    return d.execAndGet("SELECT COUNT(*) FROM messages").getInt64();
  };
  // Sets the hook and runs one import, giving 0 for success and 1 for failure.
  auto import = [&](const zuvo::testing::StepHook& hook) {
    memory::set_database_step_hook(hook);
    return Importer(target(), db, env_).import_brain(Context::background(), bundle) ? 0 : 1;
  };
  bool killed = true;
  // Each round kills the import one step later. The round in which the import finishes before its
  // step comes leaves killed false; it still goes through the checks below and is the last one.
  for (int step = 1; killed; ++step) {
    // Keeps the loop from running on if the import were reported as killed at whatever step is
    // asked for.
    ASSERT_LT(step, 20) << "the import ends within the steps tried";
    SCOPED_TRACE(::testing::Message() << "killed at step " << step);
    fs::remove_all(target());
    fs::create_directories(target());
    // A killed import leaves files behind, so each round starts with a new target that has the
    // same 20 messages.
    zuvo::testing::make_memory_database_with_log(db, 14, 6, log_.logger());
    killed = zuvo::testing::killed_at_step(step, import);
    // The next start.
    ASSERT_TRUE(apply_staged_brain(target(), db, env_));
    const int64_t now = rows(db);
    // Both outcomes are allowed after a kill, depending on whether the staged database was
    // complete by then. Anything else is a partial or mixed history.
    EXPECT_TRUE(now == 20 || now == 7) << now;
    if (!killed) {
      EXPECT_EQ(now, 7) << "a finished import puts the bundle's database in place";
    }
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(target())) {
      const std::string name = e.path().filename().string();
      // Temporary names are skipped because a copy still under such a name is not a finished one
      // and must not pass as the owner's backup.
      if (name.starts_with("memory.db.bak.") && !is_temporary_file_name(name)) copies.push_back(e.path());
    }
    // Only when the bundle's history took over does the owner depend on the copy. With 20 rows in
    // place nothing was replaced, and a kill may have come before or after the copy was made.
    if (now == 7) {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(rows(copies[0]), 20) << "the owner's history, the rows of its log included";
    }
  }
}

// A folder named with a trailing separator is the same bundle.
TEST_F(BrainBundle, ABundleFolderNamedWithATrailingSlashImports) {
  zuvo::testing::make_memory_database(source() / "memory.db", 3, log_.logger());
  ASSERT_TRUE(write_file(source() / "identity.yaml", "zuvo_id: x\n"));
  const fs::path bundle = export_ok();
  // A path that ends in a separator has an empty filename(), so code that takes the folder's name
  // from it would go wrong. The imports share one target, so the later ones also show that
  // importing over an earlier, not yet applied import works.
  for (const std::string& given : {bundle.string() + "/", bundle.string() + "//", bundle.string() + "/./"}) {
    SCOPED_TRACE(given);
    auto result = Importer(target(), target() / "memory.db", env_).import_brain(Context::background(), given);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->memory_imported);
    EXPECT_TRUE(result->identity_imported);
  }
}

// Eight threads save messages while the bundle is made. Whatever was acknowledged before the
// export began must be in the imported database; messages saved during the export may be in it or
// not.
TEST_F(BrainBundle, ExportWhileWritersGoOnHoldsEveryAcknowledgedMessage) {
  auto store = open_store(source());
  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      while (!stop) {
        // The shared counter gives each message a number of its own, so no two threads write the
        // same id.
        auto m = message(next++);
        // An id is noted only after the save succeeded. A failed save promises nothing, and its
        // number is simply skipped.
        if (store->save_message(Context::background(), m)) {
          std::lock_guard lock(mu);
          acknowledged.insert(m.id);
        }
      }
    });
  }
  while (next < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Copied before the export starts, as the writers go on adding ids that the bundle need not
  // hold.
  std::set<std::string> before_export;
  {
    std::lock_guard lock(mu);
    before_export = acknowledged;
  }
  const fs::path bundle = export_ok();
  stop = true;
  // Destroying the threads joins them, so after this line no writer is using the store. The stop
  // flag has to be set first, or the join would wait for ever.
  writers.clear();

  ASSERT_TRUE(Importer(target(), target() / "memory.db", env_).import_brain(Context::background(), bundle));
  ASSERT_TRUE(apply_staged_brain(target(), target() / "memory.db", env_));
  SQLite::Database db((target() / "memory.db").string(), SQLite::OPEN_READONLY);
  // Checks the structure of the file as well, since rows could still be readable in a copy torn by
  // the writers.
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  std::set<std::string> imported;
  SQLite::Statement q(db, "SELECT id FROM messages");
  while (q.executeStep()) imported.insert(q.getColumn(0).getString());
  // Compared in one direction only: the import may hold more than the ids noted before the export.
  for (const auto& id : before_export) EXPECT_TRUE(imported.contains(id)) << id;
}

// A delete that answered while a bundle was made (the database's snapshot began before it, a
// vector document was copied before it went) leaves nothing of the deleted message in the bundle:
// its parts are copied again once the delete answered.
TEST_F(BrainBundle, ABundleMadeWhileAMessageWasDeletedHoldsNothingOfIt) {
  auto store = open_store(source());
  memory::StoredMessage gone = message(1);
  gone.content = "the heron plan";
  ASSERT_TRUE(store->save_message(Context::background(), gone));
  ASSERT_TRUE(store->save_message(Context::background(), message(2)));
  // Named after the message's id and holding the same telling word as its text, so one search at
  // the end finds traces of either.
  const fs::path document = source() / "vectors" / "memories" / "m-1.json.gz";
  ASSERT_TRUE(write_file(document, "heron vector"));
  int copies = 0;
  memory::set_database_step_hook([&](std::string_view step) {
    // Other steps are passed over without counting. The first copied step finds 0 and goes on to
    // delete; the second finds 1 and returns, so the delete happens once while copies ends at 2.
    if (step != "copied" || copies++ > 0) return;
    // Lives until the hook returns, so it covers both the delete in the database and the removal
    // of the document. The export has to learn of the delete through it, as its own snapshot was
    // made earlier.
    const memory::DeleteUnderWay deleting(source());
    EXPECT_TRUE(store->delete_message(Context::background(), gone.id));
    fs::remove(document);
  });
  const fs::path bundle = export_ok();
  // The hook refers to local variables of this test, so it must be gone before they are.
  memory::set_database_step_hook({});
  EXPECT_EQ(copies, 2) << "copied again after the delete";
  SQLite::Database db((bundle / "memory.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages WHERE id = 'm-1'").getInt64(), 0);
  // The other message must survive, so an empty database would not pass.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages WHERE id = 'm-2'").getInt64(), 1);
  // Searches the raw bytes of each file. This also finds deleted text that SQLite leaves on freed
  // pages, which the counts above cannot see.
  for (const auto& [path, content] : tree_of(bundle)) EXPECT_EQ(content.find("heron"), std::string::npos) << path;
  EXPECT_TRUE(log_.has("messages were deleted while the brain bundle was made: its parts are copied again"));
}

// Bundles carry the database the settings name, wherever it lies, and put the imported one there.
TEST_F(BrainBundle, ExportAndImportUseTheDatabaseTheSettingsName) {
  // Both the folder and the file name differ from the usual ones, so code that assumed memory.db
  // in the data folder would find nothing.
  const fs::path mine = dir_ / "elsewhere" / "brain.db";
  zuvo::testing::make_memory_database(mine, 4, log_.logger());
  auto m = Exporter(source(), mine, env_).export_brain(Context::background(), out());
  ASSERT_TRUE(m) << m.error().text();
  // Inside the bundle the database has one fixed name, whatever it is called where it lives. An
  // import can thus put it under yet another name.
  EXPECT_EQ(m->files.front(), "memory.db");
  fs::path bundle;
  for (const auto& e : fs::directory_iterator(out())) bundle = e.path();

  const fs::path theirs = dir_ / "theirs" / "kept.db";
  zuvo::testing::make_memory_database(theirs, 1, log_.logger());
  auto imported = Importer(target(), theirs, env_).import_brain(Context::background(), bundle);
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_TRUE(imported->memory_imported);
  EXPECT_FALSE(fs::exists(target() / "memory.db.staged"));
  // Needs the same database path as the import, since that path and not the data folder decides
  // where the staged copy is looked for.
  ASSERT_TRUE(apply_staged_brain(target(), theirs, env_));
  SQLite::Database db(theirs.string(), SQLite::OPEN_READONLY);
  // The 4 messages of the bundle have replaced the 1 that was there; the two were not merged,
  // which would give another count.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages").getInt64(), 4);
  EXPECT_FALSE(fs::exists(target() / "memory.db"));
}

// An export answers success only with the memory it should carry: through a link the owner put at
// the database's name, never without a database the program has made; with the memory in
// PostgreSQL (no database path) none is carried, whatever file lies in the data folder.
TEST_F(BrainBundle, AnExportCarriesTheMemoryOrFails) {
  // Lies outside source(), so emptying the source between cases removes only the link to it and
  // the file stays.
  const fs::path real = dir_ / "real" / "brain.db";
  zuvo::testing::make_memory_database(real, 4, log_.logger());
  struct Case {
    const char* name;
    std::function<fs::path()> setup;  // gives the database path to export (empty: PostgreSQL)
    bool exported;
    int64_t messages;  // in the bundle's memory.db; -1: none carried
  };
  const Case cases[] = {
      {"a linked database", [&] {
         fs::create_symlink(real, source() / "memory.db");
         return source() / "memory.db";
       }, true, 4},
      {"the database missing after the first start", [&] {
         // This file marks that the program has started before, so a missing database means lost
         // data. Without the mark the same state is a new data folder, and the export succeeds
         // without a database.
         EXPECT_TRUE(write_file(source() / ".initialized", "x"));
         return source() / "memory.db";
       }, false, -1},
      {"a link that leads nowhere", [&] {
         // No mark is written here: the link alone shows that a database was meant to be there.
         fs::create_symlink(dir_ / "gone.db", source() / "memory.db");
         return source() / "memory.db";
       }, false, -1},
      {"a folder at the database's name", [&] {
         fs::create_directories(source() / "memory.db");
         return source() / "memory.db";
       }, false, -1},
      {"the memory in PostgreSQL, a stale file in the data folder", [&] {
         // The leftover has 2 messages that belong to no current memory. The empty path has to win
         // over the file, so the bundle must come without a database.
         zuvo::testing::make_memory_database(source() / "memory.db", 2, log_.logger());
         return fs::path();
       }, true, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(source());
    fs::create_directories(source());
    // Each case gets its own folder, so that the check for an empty one below is not disturbed by
    // bundles of earlier cases.
    const fs::path dest = out() / std::to_string(++n);
    fs::create_directories(dest);
    auto m = Exporter(source(), c.setup(), env_).export_brain(Context::background(), dest);
    ASSERT_EQ(static_cast<bool>(m), c.exported) << (m ? "" : m.error().text());
    if (!m) {
      EXPECT_TRUE(m.error().text().starts_with("export memory.db: ")) << m.error().text();
      EXPECT_TRUE(fs::is_empty(dest)) << "no bundle is left without its memory";
      continue;
    }
    fs::path bundle;
    for (const auto& e : fs::directory_iterator(dest)) bundle = e.path();
    EXPECT_EQ(std::ranges::count(m->files, std::string("memory.db")), c.messages < 0 ? 0 : 1);
    if (c.messages < 0) {
      EXPECT_FALSE(fs::exists(bundle / "memory.db"));
      continue;
    }
    // The bundle must hold the database itself. A copied link would point back to the owner's
    // machine, and an import refuses bundles with links.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bundle / "memory.db")));
    SQLite::Database db((bundle / "memory.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages").getInt64(), c.messages);
  }
}

// A part the data folder has but the export cannot read fails the export naming it, and leaves no
// bundle behind: an answer of success always means the bundle holds every part.
TEST_F(BrainBundle, AnExportThatCannotReadAPartSaysSoAndLeavesNoBundle) {
  const char* parts[] = {"identity.yaml", "identity.json", "genetic", "vectors"};
  int n = 0;
  for (const char* part : parts) {
    SCOPED_TRACE(part);
    // Works although the round before left a file without permissions, because removing a file
    // depends on the rights to its folder.
    fs::remove_all(source());
    fs::create_directories(source() / "genetic");
    fs::create_directories(source() / "vectors" / "memories");
    zuvo::testing::make_memory_database(source() / "memory.db", 2, log_.logger());
    ASSERT_TRUE(write_file(source() / "identity.yaml", "zuvo_id: x\n"));
    ASSERT_TRUE(write_file(source() / "identity.json", R"({"zuvo_id":"x"})"));
    ASSERT_TRUE(write_file(source() / "genetic" / "agent.json", "{}"));
    ASSERT_TRUE(write_file(source() / "vectors" / "memories" / "doc.gz", "v"));
    // For the two folders a single file inside is made unreadable, while the error still has to
    // name the whole part.
    const fs::path unreadable = std::string_view(part) == "genetic"   ? source() / "genetic" / "agent.json"
                                : std::string_view(part) == "vectors" ? source() / "vectors" / "memories" / "doc.gz"
                                                                      : source() / part;
    fs::permissions(unreadable, fs::perms::none);
    const fs::path dest = out() / std::to_string(++n);
    fs::create_directories(dest);
    Result<BundleManifest> m = BundleManifest{};
    {
      // Root may read files whatever their mode, so the test first makes sure that permissions
      // count. The block limits this to the export.
      zuvo::testing::FilePermissionsEnforced enforced;
      ASSERT_TRUE(enforced.active());
      m = Exporter(source(), source() / "memory.db", env_).export_brain(Context::background(), dest);
    }
    ASSERT_FALSE(m) << "an export without a part it should carry is no success";
    EXPECT_TRUE(m.error().text().starts_with(std::string("export ") + part + ": ")) << m.error().text();
    EXPECT_NE(m.error().text().find("permission denied"), std::string::npos) << m.error().text();
    // The parts copied before the unreadable one must be gone as well, not just the manifest left
    // out.
    EXPECT_TRUE(fs::is_empty(dest)) << "no bundle is left without a part";
    EXPECT_TRUE(log_.has({"msg=\"brain export failed\"", std::string("part=") + part}));
  }
}

// With the database path a symbolic link (the owner keeps the file elsewhere), an import keeps its
// safety copy beside the owner's file and the next start replaces that file: the link stays a link.
TEST_F(BrainBundle, AnImportThroughALinkedDatabaseReplacesTheFileAndKeepsTheLink) {
  { open_store(source()); }
  // This bundle's database has no messages and the owner's has 3, so the counts below tell which
  // history a file holds.
  const fs::path bundle = export_ok();
  const fs::path real = dir_ / "owners" / "brain.db";
  zuvo::testing::make_memory_database(real, 3, log_.logger());
  const fs::path link = target() / "memory.db";
  fs::create_symlink(real, link);

  auto result = Importer(target(), link, env_).import_brain(Context::background(), bundle);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->memory_imported);
  int copies = 0;
  for (const auto& e : fs::directory_iterator(real.parent_path())) {
    // The copy takes its name and folder from the file behind the link, not from the link.
    if (!e.path().filename().string().starts_with("brain.db.bak.")) continue;
    ++copies;
    SQLite::Database db(e.path().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages").getInt(), 3) << "the owner's history, kept";
  }
  EXPECT_EQ(copies, 1);

  // An error and a start that found nothing staged both count as a failure here.
  ASSERT_TRUE(apply_staged_brain(target(), link, env_).value_or(false));
  EXPECT_TRUE(fs::is_symlink(link)) << "the owner's link stays";
  // The link must still lead to the same file; a new link to some other place would pass the check
  // above.
  EXPECT_EQ(fs::read_symlink(link), real);
  SQLite::Database db(real.string(), SQLite::OPEN_READONLY);
  // Read through the real path, so it shows that the owner's file was replaced and not just what
  // the link leads to.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages").getInt(), 0) << "the bundle's history, in the owner's file";
  // The dot at the end lets the link memory.db itself pass and catches staged files or backups
  // made beside the link.
  for (const auto& e : fs::directory_iterator(target()))
    EXPECT_FALSE(e.path().filename().string().starts_with("memory.db.")) << e.path();
}

// Where the memory lives in PostgreSQL a bundle's database would never be read: it is not staged,
// the answer says so, and the rest of the bundle comes in.
TEST_F(BrainBundle, ABundlesMemoryIsNotTakenWhereTheMemoryLivesInPostgres) {
  zuvo::testing::make_memory_database(source() / "memory.db", 3, log_.logger());
  ASSERT_TRUE(write_file(source() / "genetic" / "a.json", "{}"));
  const fs::path bundle = export_ok();
  // The empty database path stands for PostgreSQL, as it does for the exporter.
  auto result = Importer(target(), fs::path(), env_).import_brain(Context::background(), bundle);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->memory_imported);
  EXPECT_EQ(result->genetic_imported, 1);
  ASSERT_FALSE(result->warnings.empty());
  EXPECT_NE(result->warnings[0].find("memory.db was not imported"), std::string::npos) << result->warnings[0];
  EXPECT_NE(result->warnings[0].find("PostgreSQL"), std::string::npos) << result->warnings[0];
  // Looks for the name anywhere in a file name and in sub-folders, so staged, backup and temporary
  // forms are caught too.
  for (const auto& e : fs::recursive_directory_iterator(target()))
    EXPECT_EQ(e.path().filename().string().find("memory.db"), std::string::npos) << e.path();
  EXPECT_NE(import_result_json(*result).find("\"memory_imported\":false"), std::string::npos);
}

// Replacing the folder takes steps: the old one goes aside as vectors.replaced, the staged one
// becomes vectors, and the old one is removed. Each case sets up the folders as a kill between
// those steps would leave them, and one start must lead to a single vectors folder.
TEST_F(BrainBundle, StagedVectorsReplaceTheFolderAndKillPointsLoseNeither) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // files "<folder>/<file>" in the data folder
    std::string vectors_after;        // the one file in vectors/ after the next start
    std::string logged;               // the repair the start names, if any
  };
  const Case cases[] = {
      {"a staged folder replaces the old one", {"vectors/old", "vectors.staged/new"}, "new", ""},
      {"killed after the old one went aside", {"vectors.replaced/old", "vectors.staged/new"}, "new", ""},
      {"killed after the new one was in place", {"vectors/new", "vectors.replaced/old"}, "new",
       "vector folder an interrupted import had replaced removed"},
      {"killed with nothing in place", {"vectors.replaced/old"}, "old", "vector folder put back after an interrupted import"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a message logged in an earlier case could satisfy the check at the end of this
    // one.
    log_.clear();
    fs::remove_all(target());
    fs::create_directories(target());
    for (const std::string& f : c.before) {
      fs::create_directories((target() / f).parent_path());
      ASSERT_TRUE(write_file(target() / f, f));
    }
    ASSERT_TRUE(apply_staged_brain(target(), target() / "memory.db", env_));
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(target())) entries.push_back(e.path().filename().string());
    // The list must be exactly this one name, so a staged or replaced folder left behind fails the
    // test too.
    EXPECT_EQ(entries, std::vector<std::string>{"vectors"});
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(target() / "vectors")) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{c.vectors_after});
    // An empty text means that the case makes no demand on the log, not that the log must be
    // silent.
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.has(c.logged));
    }
  }
}

}  // namespace
}  // namespace zuvo::portable
