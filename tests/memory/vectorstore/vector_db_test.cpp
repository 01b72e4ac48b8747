/*
 * Tests the vector store through the files it leaves in a temporary directory and through queries
 * on open collections. The fixture holds the clock, a file system that can be told to fail, the
 * captured log and an in-process embedding, and hands the same ones to each database it opens.
 * Tests of a restart keep the first database in a block of its own, so it is closed before open()
 * reads the same directory again. Where a test needs a damaged or a large store, it writes the
 * files itself with the store's own encoders before opening.
 */
#include "memory/vectorstore/vector_db.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/fake_clock.h"
#include "support/fake_embedding_server.h"
#include "support/faulty_file_system.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::memory {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::LogCapture;

// Gives the permission bits alone, without the file type. A path that cannot be read gives 0,
// which equals neither of the modes the tests expect.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// An in-process embedding: hashed bag of words of a length that tests may change; the texts
// "fail" and "" are refused.
struct TestEmbedding {
  // Atomic because collections may call the function from several threads, and because a test
  // changes the length between calls to play a change of model.
  std::atomic<std::size_t> dim{64};
  std::atomic<int> calls{0};
  // The returned function keeps a pointer to this object, which must therefore outlive each
  // collection that holds the function. As a fixture member it outlives the databases local to a
  // test.
  EmbeddingFunc func() {
    return [this](const Context&, std::string_view text) -> Result<std::vector<float>> {
      // Counted before the refusal, so calls also includes attempts that fail.
      ++calls;
      if (text == "fail") return fail("embedding service down");
      return zuvo::testing::bag_of_words_embedding(text, dim);
    };
  }
};

// Keeps the order of the results, so comparing with a list of ids checks the ranking too.
std::vector<std::string> hit_ids(const std::vector<VectorResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.id);
  return out;
}

// The reference value for similarities, computed apart from the store. Dividing by both lengths
// makes the scale of either vector irrelevant. The second vector must be at least as long as the
// first, and neither may be all zeros, which would divide by zero.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  return static_cast<float>(dot / std::sqrt(na * nb));
}

class VectorDBTest : public zuvo::testing::TempDirTest {
 protected:
  fs::path db_dir() const { return dir_ / "vectors"; }

  // A failure is recorded with its text and gives null. The error is read in the failing branch
  // alone, since a successful result has none.
  std::unique_ptr<VectorDB> open() {
    auto db = VectorDB::open(db_dir(), env());
    EXPECT_TRUE(db) << (db ? "" : db.error().text());
    return db ? std::move(*db) : nullptr;
  }
  // The default name is tied to the folder name "f5cccfb7" that several tests write out.
  std::shared_ptr<Collection> collection(VectorDB& db, std::string_view name = "messages") {
    auto c = db.get_or_create_collection(name, {}, embedding_.func());
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
  }
  // The assertion returns from this helper, not from the test that called it; the test is marked
  // as failed and goes on.
  void add(Collection& c, const std::string& id, const std::string& text, DocumentMetadata metadata = {}) {
    auto st = c.add(Context::background(), id, std::move(metadata), text);
    ASSERT_TRUE(st) << st.error().text();
  }

  // Built anew for each call but from the same members, so a reopened database writes to the same
  // log and obeys the same file faults as the first.
  Env env() { return zuvo::testing::test_env(clock_, logs_.logger(), fs_); }

  FakeClock clock_;
  zuvo::testing::FaultyFileSystem fs_;
  LogCapture logs_;
  TestEmbedding embedding_;
};

TEST_F(VectorDBTest, FilesAreNamedByHashesAndWrittenPrivately) {
  auto db = open();
  auto messages = collection(*db, "messages");
  auto episodes = collection(*db, "episodes");
  add(*messages, "abc", "hello there");

  // Folder names are written out here rather than computed. A change in how they are derived,
  // which would leave existing stores unfound, therefore fails this test.
  const fs::path folder = db_dir() / "f5cccfb7";
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_directory(db_dir() / "a8ace1a7"));
  EXPECT_EQ(mode_of(db_dir()), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The whole SHA-256 of "abc": no two ids share a file.
  const fs::path doc = folder / "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.gz";
  ASSERT_TRUE(fs::is_regular_file(doc));
  EXPECT_EQ(mode_of(doc), 0600u);
  for (const fs::path& f : {doc, folder / std::string(kCollectionRecordFile)}) {
    auto bytes = read_file(f);
    ASSERT_TRUE(bytes);
    // These two bytes begin every gzip stream.
    EXPECT_EQ(bytes->substr(0, 2), "\x1f\x8b") << f << " is not a gzip stream";
  }
  // Exactly the collection record and the one document: a temporary file left by either write
  // would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(VectorDBTest, DocumentsSurviveAReopenWithReplacementsAndDeletions) {
  {
    auto db = open();
    auto c = collection(*db);
    add(*c, "m1", "apples and pears", {{"chat_id", "c1"}, {"role", "user"}});
    add(*c, "m2", "the weather is fine", {{"chat_id", "c2"}});
    add(*c, "m3", "to be deleted", {});
    // The second add under "m2" must replace text and metadata together. The count stays at 2
    // after the deletion, and the checks after the reopen expect c3 with no trace of c2.
    add(*c, "m2", "the weather turned cold", {{"chat_id", "c3"}});  // replaces
    ASSERT_TRUE(c->remove("m3"));
    // Removing an id that was never stored counts as success, so callers need not check first.
    ASSERT_TRUE(c->remove("never-added"));
    EXPECT_EQ(c->count(), 2);
  }
  auto db = open();
  auto c = collection(*db);
  EXPECT_EQ(c->count(), 2);
  auto found = c->query(Context::background(), "the weather turned cold", 2);
  ASSERT_TRUE(found) << found.error().text();
  // The query repeats m2's text word for word, so m2 leads with a similarity of 1. Asking for two
  // results also brings m1, whose metadata is compared too.
  ASSERT_EQ(hit_ids(*found), (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ((*found)[0].content, "the weather turned cold");
  EXPECT_EQ((*found)[0].metadata, (DocumentMetadata{{"chat_id", "c3"}}));
  EXPECT_NEAR((*found)[0].similarity, 1.0, 1e-5);
  EXPECT_EQ((*found)[1].metadata, (DocumentMetadata{{"chat_id", "c1"}, {"role", "user"}}));
}

TEST_F(VectorDBTest, AFailedDocumentWriteKeepsTheStoredDocument) {
  struct Case {
    const char* name;
    // Points to one of the switches of the file system, so each row can turn on a different fault
    // with the same code.
    std::atomic<bool> zuvo::testing::FaultyFileSystem::*fault;
  };
  const Case cases[] = {
      {"write", &zuvo::testing::FaultyFileSystem::fail_write},
      {"sync", &zuvo::testing::FaultyFileSystem::fail_sync},
      {"rename", &zuvo::testing::FaultyFileSystem::fail_rename},
      {"stop before rename", &zuvo::testing::FaultyFileSystem::stop_before_rename},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from an empty store. No database is open at this point, as the one of the
    // previous round ended with the loop body.
    fs::remove_all(db_dir());
    {
      auto db = open();
      auto c = collection(*db);
      add(*c, "m1", "apples and pears");
      (fs_.*k.fault) = true;
      // The fault is on for this one call, so that storing the first text before it and reading
      // the store after it work normally.
      auto st = c->add(Context::background(), "m1", {}, "the weather turned cold");
      (fs_.*k.fault) = false;
      ASSERT_FALSE(st);
      // Whatever step failed, the error names the operation the caller asked for.
      EXPECT_NE(st.error().text().find("write document"), std::string::npos) << st.error().text();
      auto found = c->query(Context::background(), "apples", 1);
      ASSERT_TRUE(found) << found.error().text();
      ASSERT_EQ(found->size(), 1u);
      EXPECT_EQ((*found)[0].content, "apples and pears");  // memory follows the file
    }
    auto db = open();  // what a restart finds, a left-behind temporary file skipped
    auto c = collection(*db);
    EXPECT_EQ(c->count(), 1);
    auto found = c->query(Context::background(), "apples", 1);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ((*found)[0].content, "apples and pears");
  }
}

TEST_F(VectorDBTest, OpenFailsOnAFileAMissingRecordOrAnUnreadableRecord) {
  // A plain file where the directory should be.
  ASSERT_TRUE(write_file(dir_ / "plain", "x"));
  auto r = VectorDB::open(dir_ / "plain", env());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not a directory"), std::string::npos);

  const fs::path orphan = dir_ / "orphan";
  // A folder with a readable document but no record: the name of the collection cannot be known,
  // so the open fails instead of passing over the documents.
  ASSERT_TRUE(make_dirs(orphan / "f5cccfb7", 0700));
  ASSERT_TRUE(write_file(orphan / "f5cccfb7" / document_file_name("x"),
                         encode_document({"x", {}, {1, 0}, "text"})));
  r = VectorDB::open(orphan, env());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no collection record"), std::string::npos);

  // The same folder now has its record, but not as gzip. A bad record stops the open, while a bad
  // document, as the next test shows, is skipped.
  ASSERT_TRUE(write_file(orphan / "f5cccfb7" / std::string(kCollectionRecordFile), "not gzip"));
  r = VectorDB::open(orphan, env());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("read collection record"), std::string::npos);
}

TEST_F(VectorDBTest, TornAndTemporaryFilesDoNotStopTheOpen) {
  {
    auto db = open();
    auto c = collection(*db);
    add(*c, "keep", "a document that stays");
    add(*c, "torn", "a document cut in half");
  }
  const fs::path folder = db_dir() / "f5cccfb7";
  const fs::path torn = folder / document_file_name("torn");
  auto bytes = read_file(torn);
  ASSERT_TRUE(bytes);
  // Half of a gzip stream, as a write cut short would leave under the final name.
  ASSERT_TRUE(write_file(torn, bytes->substr(0, bytes->size() / 2)));
  ASSERT_TRUE(write_file(folder / "garbage", "not a document at all"));
  // A write that never finished: a whole record under a temporary name.
  ASSERT_TRUE(write_file(folder / ("." + document_file_name("ghost") + ".tmp-Ab12Cd"),
                         encode_document({"ghost", {}, std::vector<float>(64, 0.125F), "ghost text"})));

  auto db = open();
  ASSERT_TRUE(db);
  auto c = collection(*db);
  // "torn" and "garbage" cannot be decoded. "ghost" is a whole record with a unit vector (64 times
  // 0.125 squared is 1), so its name alone keeps it out; if it were loaded, the count would be 2.
  EXPECT_EQ(c->count(), 1);
  auto found = c->query(Context::background(), "stays", 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(hit_ids(*found), std::vector<std::string>{"keep"});
  EXPECT_TRUE(logs_.has({"level=WARN", "vector document unreadable, skipped", torn.filename().string()}));
  EXPECT_TRUE(logs_.has({"vector document unreadable, skipped", "garbage"}));
  // Temporary files are passed over without a warning, as they are an ordinary trace of an
  // interrupted write.
  EXPECT_FALSE(logs_.has("ghost"));
  // The torn document can be written again.
  add(*c, "torn", "a document cut in half");
  EXPECT_EQ(c->count(), 2);
}

TEST_F(VectorDBTest, QueryRules) {
  auto db = open();
  auto c = collection(*db);
  add(*c, "a", "ripe apples", {{"chat_id", "c1"}, {"role", "user"}});
  add(*c, "b", "green apples", {{"chat_id", "c2"}, {"role", "user"}});
  add(*c, "c", "blue sky", {{"chat_id", "c1"}, {"role", "assistant"}});
  const Context ctx = Context::background();

  // With ok false the query must return an error, and ids is not looked at.
  struct Case {
    std::string name;
    std::string text;
    int count;
    DocumentMetadata where;
    bool ok;
    std::vector<std::string> ids;
  };
  // For "apples", both a and b share one of their two words with the query, and the expected lists
  // still name a first. A change in the order of close scores can therefore show up here. A count
  // above the size is cut to what is there, 4 of 3 giving 3, whereas zero and negative counts are
  // errors.
  const std::vector<Case> cases = {
      {"all, best first", "ripe apples", 3, {}, true, {"a", "b", "c"}},
      {"fewer than all", "green apples", 1, {}, true, {"b"}},
      {"count above the collection size gives what it holds", "apples", 4, {}, true, {"a", "b", "c"}},
      {"count zero", "apples", 0, {}, false, {}},
      {"count negative", "apples", -1, {}, false, {}},
      {"empty text", "", 1, {}, false, {}},
      {"embedding fails", "fail", 1, {}, false, {}},
      {"filter keeps fewer than asked", "apples", 3, {{"chat_id", "c1"}}, true, {"a", "c"}},
      {"every filter key must match", "apples", 3, {{"chat_id", "c1"}, {"role", "user"}}, true, {"a"}},
      {"filter keeps nothing", "apples", 2, {{"chat_id", "c9"}}, true, {}},
      {"filter on a missing key", "apples", 2, {{"lang", "en"}}, true, {}},
      {"count above the size with a filter", "apples", 5, {{"chat_id", "c1"}}, true, {"a", "c"}},
  };
  for (const Case& k : cases) {
    auto r = c->query(ctx, k.text, k.count, k.where);
    // Checked in both directions: a case that should be refused but succeeds ends the test just
    // like an unexpected error.
    ASSERT_EQ(static_cast<bool>(r), k.ok) << k.name << (r ? "" : ": " + r.error().text());
    if (!r) continue;
    EXPECT_EQ(hit_ids(*r), k.ids) << k.name;
    // Starts at 1 to compare each hit with the one before it, so an empty result or a single hit
    // passes.
    for (std::size_t i = 1; i < r->size(); ++i) EXPECT_GE((*r)[i - 1].similarity, (*r)[i].similarity) << k.name;
  }
}

TEST_F(VectorDBTest, AnEmptyCollectionGivesNothingWithoutEmbedding) {
  auto db = open();
  auto c = collection(*db);
  auto r = c->query(Context::background(), "anything", 24);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
  // The collection is found empty before the text is embedded, so a search in an empty store costs
  // no request to the embedding service.
  EXPECT_EQ(embedding_.calls, 0);
  // The entry that takes a ready vector must treat an empty collection the same way.
  auto v = c->query_embedding(zuvo::testing::bag_of_words_embedding("anything", 64), 24);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE(v->empty());
}

TEST_F(VectorDBTest, SimilarityIsTheCosineAndTheQueryIsScaled) {
  auto db = open();
  auto c = collection(*db);
  add(*c, "a", "one two three");
  add(*c, "b", "three four five six");
  const auto q = zuvo::testing::bag_of_words_embedding("two three four", 64);
  std::vector<float> scaled = q;
  // Makes the query seven times longer without turning it. The expected cosines stay as they were,
  // so a store that used the vector unscaled would report similarities seven times too large.
  for (float& x : scaled) x *= 7;
  for (const auto& query : {q, scaled}) {
    auto r = c->query_embedding(query, 2);
    ASSERT_TRUE(r);
    for (const auto& hit : *r) {
      EXPECT_NEAR(hit.similarity, cosine(q, zuvo::testing::bag_of_words_embedding(hit.content, 64)), 1e-5) << hit.id;
    }
  }
}

TEST_F(VectorDBTest, AChangedVectorLengthFailsSearchesButNotAdds) {
  auto db = open();
  auto c = collection(*db);
  add(*c, "old1", "first old text", {{"chat_id", "c1"}});
  add(*c, "old2", "second old text", {{"chat_id", "c1"}});
  // New texts and queries now get 96 numbers, while the two stored documents keep their 64.
  embedding_.dim = 96;
  add(*c, "new1", "first new text", {{"chat_id", "c2"}});
  add(*c, "new2", "second new text", {{"chat_id", "c2"}});

  // Without a filter the query meets the old vectors and fails as a whole, rather than returning
  // the two documents it could compare.
  auto r = c->query(Context::background(), "text", 2);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("dimension mismatch"), std::string::npos) << r.error().text();
  // Only kept documents are compared: a filter that keeps new vectors only succeeds.
  auto kept = c->query(Context::background(), "text", 2, {{"chat_id", "c2"}});
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->size(), 2u);
  // Re-adding the old documents under the new model moves them over.
  add(*c, "old1", "first old text", {{"chat_id", "c1"}});
  add(*c, "old2", "second old text", {{"chat_id", "c1"}});
  auto all = c->query(Context::background(), "old text", 4);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 4u);
  // The re-added documents replaced their old rows: four remain, not six.
  EXPECT_EQ(c->count(), 4);
}

TEST_F(VectorDBTest, CollectionsAreReusedAndGetTheirEmbeddingAfterALoad) {
  {
    auto db = open();
    auto created = db->get_or_create_collection("episodes", {{"kind", "summaries"}}, embedding_.func());
    ASSERT_TRUE(created);
    // The name alone identifies a collection. Different metadata and an empty function still give
    // the same object, and the add below shows that the empty function did not displace the
    // working one.
    auto again = db->get_or_create_collection("episodes", {}, EmbeddingFunc{});
    ASSERT_TRUE(again);
    EXPECT_EQ(created->get(), again->get());
    add(**created, "e1", "a summary");
  }
  auto db = open();
  // A function cannot be stored in a file, so after a load the collection receives its embedding
  // through this call. Without it the text query below could not be turned into a vector.
  auto loaded = db->get_or_create_collection("episodes", {}, embedding_.func());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->name(), "episodes");
  auto r = (*loaded)->query(Context::background(), "a summary", 1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(hit_ids(*r), std::vector<std::string>{"e1"});
}

// Random adds, replacements (some with a new vector length) and deletions against a plain map:
// the dense rows and their index must always agree with it, in memory and after a reopen.
TEST_F(VectorDBTest, RowsStayConsistentThroughRandomChanges) {
  std::map<std::string, std::string> expected;  // id -> text
  const auto q = zuvo::testing::bag_of_words_embedding("word7 word8", 64);
  // Compares the collection with the map: first the count, then every document, by asking for as
  // many hits as the map holds. Its assertions end the lambda, not the test.
  auto check = [&](Collection& c, const std::string& when) {
    ASSERT_EQ(c.count(), static_cast<int>(expected.size())) << when;
    // Nothing is left to compare, and a query for zero hits is an error.
    if (expected.empty()) return;
    auto r = c.query(Context::background(), "word7 word8", static_cast<int>(expected.size()));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), expected.size()) << when;
    for (const auto& hit : *r) {
      ASSERT_TRUE(expected.contains(hit.id)) << when << ": " << hit.id;
      EXPECT_EQ(hit.content, expected[hit.id]) << when;
      // The metadata repeats the id, so a row whose metadata moved to another document is noticed
      // even when the texts match.
      EXPECT_EQ(hit.metadata.at("id"), hit.id) << when;
      EXPECT_NEAR(hit.similarity, cosine(q, zuvo::testing::bag_of_words_embedding(hit.content, 64)), 1e-5) << when;
    }
  };
  // A fixed seed gives the same numbers on each run, so a failure at a given step can be repeated.
  std::mt19937 rng(7);
  {
    auto db = open();
    auto c = collection(*db);
    for (int step = 0; step < 300; ++step) {
      // Forty ids over 300 steps make replacements and deletions of stored documents frequent.
      const std::string id = "d" + std::to_string(rng() % 40);
      // About one step in four deletes, sometimes an id that is not stored; both sides then stay
      // unchanged.
      if (rng() % 4 == 0) {
        ASSERT_TRUE(c->remove(id));
        expected.erase(id);
      } else {
        const std::string text = "word" + std::to_string(rng() % 50) + " word" + std::to_string(rng() % 50) + " " + id;
        add(*c, id, text, {{"id", id}});
        expected[id] = text;
      }
      // Runs at steps 24, 49 and so on up to 299, so the last check sees the final state before
      // the reopen.
      if (step % 25 == 24) check(*c, "step " + std::to_string(step));
    }
  }
  auto db = open();
  check(*collection(*db), "after reopening");
}

// Enough documents that scoring and loading are spread over threads; the result must equal a
// plain one-by-one scoring.
TEST_F(VectorDBTest, LargeCollectionsGiveTheExactBestHits) {
  constexpr int kDocs = 3000;
  constexpr std::size_t kDim = 192;
  const fs::path folder = db_dir() / collection_folder_name("messages");
  ASSERT_TRUE(make_dirs(folder, 0700));
  // The record has to be there, as a folder with documents but no record makes the open fail.
  ASSERT_TRUE(write_file(folder / std::string(kCollectionRecordFile), encode_collection_record({"messages", {}})));
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < kDocs; ++i) {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    // Stored vectors have unit length, which is what lets a plain dot product stand for the cosine
    // in the comparison below.
    normalize(v);
    vectors.push_back(v);
    const std::string id = "doc" + std::to_string(i);
    ASSERT_TRUE(write_file(folder / document_file_name(id),
                           encode_document({id, {{"n", std::to_string(i)}}, v, "text " + id})));
  }
  auto db = open();
  auto c = collection(*db);
  ASSERT_EQ(c->count(), kDocs);
  for (int trial = 0; trial < 3; ++trial) {
    std::vector<float> q(kDim);
    for (float& x : q) x = normal(rng);
    normalize(q);
    std::vector<std::pair<float, int>> all;
    // Scores each document in turn, keeping its number beside the score so that sorting does not
    // lose whose score it is.
    for (int i = 0; i < kDocs; ++i) all.emplace_back(dot_product(q.data(), vectors[i].data(), kDim), i);
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first > b.first; });
    auto r = c->query_embedding(q, 25);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 25u);
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ((*r)[i].id, "doc" + std::to_string(all[i].second)) << "rank " << i;
      // A comparison within a few units of the last float digit, tighter than the 1e-5 used
      // elsewhere, since both sides score the same unit vectors.
      EXPECT_FLOAT_EQ((*r)[i].similarity, all[i].first);
    }
  }
}

TEST_F(VectorDBTest, SearchesRunWhileAnotherThreadAddsAndDeletes) {
  auto db = open();
  auto c = collection(*db);
  // These documents are never touched by the writer, so the collection holds at least 20 at each
  // moment.
  constexpr int kStable = 20;
  for (int i = 0; i < kStable; ++i) add(*c, "s" + std::to_string(i), "stable text " + std::to_string(i));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < 150 && !stop; ++i) {
      // Seven ids are used over and over, so most adds replace a document or bring back a deleted
      // one.
      const std::string id = "churn" + std::to_string(i % 7);
      if (!c->add(Context::background(), id, {{"w", id}}, "churn text " + id)) ++failures;
      // Each third step deletes an id other than the one just added: i = 2 asks for churn5, which
      // does not exist yet, and i = 5 deletes churn1.
      if (i % 3 == 2 && !c->remove("churn" + std::to_string((i + 3) % 7))) ++failures;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = c->query(Context::background(), "text", kStable);
        // With 20 documents present throughout, a query for 20 must return exactly 20, however the
        // writer's changes fall.
        if (!r || r->size() != static_cast<std::size_t>(kStable)) {
          // Faults are counted and checked once after the threads have ended, which keeps the
          // loops running and the report short.
          ++failures;
          continue;
        }
        for (std::size_t j = 0; j < r->size(); ++j) {
          const VectorResult& hit = (*r)[j];
          const bool churn = hit.id.starts_with("churn");
          // Text and metadata always belong to the id they came with.
          const std::string text = churn ? "churn text " + hit.id : "stable text " + hit.id.substr(1);
          // Text and id come from the same hit, so a search that read a row while it was being
          // replaced or moved would give a mismatch.
          if (hit.content != text) ++failures;
          if (churn && hit.metadata.at("w") != hit.id) ++failures;
          if (j > 0 && (*r)[j - 1].similarity < hit.similarity) ++failures;
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  // The readers are finished, so further changes would test nothing. The writer may already have
  // ended by itself after 150 rounds.
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(DocumentFile, RecordsRoundTripAndBadBytesAreErrors) {
  // The vector has a negative and a very small number and the text has characters outside ASCII.
  // The comparisons below ask for exact equality, so the format may not round or re-encode them.
  const StoredDocument doc{"id-1", {{"k", "v"}, {"chat_id", "c"}}, {0.5F, -1.25F, 3e-8F}, "text 关键"};
  auto back = decode_document(encode_document(doc));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->id, doc.id);
  EXPECT_EQ(back->metadata, doc.metadata);
  EXPECT_EQ(back->vector, doc.vector);
  EXPECT_EQ(back->text, doc.text);

  const std::string good = encode_document(doc);
  // The bytes inside the gzip stream, needed to build records that unpack without error and are
  // wrong only in their content.
  const std::string raw = *gzip_decompress(good);
  // Damage on both levels: an empty file and a cut stream fail in unpacking, while the others
  // unpack and must be caught by the decoder. One byte too few and one too many both count as
  // errors, and so does a valid record of the other kind.
  for (const std::string& bad : {std::string(), good.substr(0, good.size() - 3), gzip_compress("ZVDOC\x01"),
                                 gzip_compress(raw.substr(0, raw.size() - 1)), gzip_compress(raw + "x"),
                                 encode_collection_record({"messages", {}}),
                                 gzip_compress(std::string("ZVDOC\x01\xff\xff\xff\x7f", 10))}) {
    EXPECT_FALSE(decode_document(bad)) << "bad record of " << bad.size() << " bytes";
  }
  // The text unpacks to 5000 bytes, above the limit of 4096. The result is an error rather than
  // the first 4096 bytes.
  EXPECT_FALSE(gzip_decompress(gzip_compress(std::string(5000, 'a')), 4096));
  EXPECT_TRUE(is_temporary_file_name(".abc.gz.tmp-XYZ123"));
  // A real document name must not look temporary, or the open would pass over the document without
  // a word.
  EXPECT_FALSE(is_temporary_file_name(document_file_name("x")));
}

}  // namespace
}  // namespace zuvo::memory
