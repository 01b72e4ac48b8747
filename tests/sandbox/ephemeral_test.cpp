/*
 * Tests instant pages: HTML pages that the manager writes to a folder, serves on a port of their
 * own and takes answers for until they are closed or expire. An answer comes in by a POST to the
 * callback route or by handle_ephemeral_callback, replaces the page's callback_data and is
 * announced by an event. The tests follow a page from its creation to its end and check that the
 * manager's table, the folder, the port pool and the events agree. Ages are measured on the
 * fixture's clock, so expiry needs no waiting; real threads matter where a close meets a running
 * request and where the cleanup task runs.
 */
#include "sandbox/ephemeral_page.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "sandbox/page_storage.h"
#include "sandbox/preview_access.h"
#include "sandbox_fixture.h"
#include "support/text_count.h"
#include "support/loopback_client.h"
#include "support/waits.h"

namespace zuvo::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::count_of;
using testing::http_request;

// Records page events; waits for them with a bound.
class EventLog {
 public:
  // The handler keeps `this`, so no event may be sent through it once the log is gone. It takes
  // the lock because events can come from another thread, such as the cleanup task's.
  PageEventHandler handler() {
    return [this](std::string_view event, const EphemeralPage& page) {
      std::lock_guard lock(mu_);
      // One entry is the event's name and the page's id, for example "created eph-1a2b3c4d".
      events_.push_back(std::string(event) + " " + page.id);
      cv_.notify_all();
    };
  }
  // Returns a copy, so that the caller can compare it without the lock while other threads may
  // still add entries.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Counts from the first event ever recorded, not from this call, so a caller that created a page
  // passes 2 to wait for its close. False after ten seconds: a lost event fails the test instead
  // of hanging it.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

using EphemeralTest = SandboxTest;

// A fixed key for building HTML directly. Pages made by the manager get their own, which
// page_key_of reads back.
constexpr std::string_view kPageKey = "00112233445566778899aabbccddeeff";

// The page key written into a served page's script.
std::string page_key_of(std::string_view html) {
  constexpr std::string_view kKeyStart = "const PAGE_KEY = \"";
  const std::size_t at = html.find(kKeyStart);
  if (at == std::string_view::npos) return "";
  const std::size_t from = at + kKeyStart.size();
  // Takes what stands between the marker and the next quote. Should the closing quote be missing,
  // the length becomes larger than the text and substr returns everything up to the end.
  return std::string(html.substr(from, html.find('"', from) - from));
}

// Counts occurrences where a second copy would matter. The body has to come out byte for byte,
// tags and quotes included, since it is HTML and must not be escaped; the id and the key belong in
// the script alone.
TEST_F(EphemeralTest, PageHtmlHoldsTitleTwiceBodyUnchangedAndIdOnce) {
  const std::string body = "<form data-zuvo-form><input name=\"size\"><button>Go</button></form>";
  const std::string html = build_ephemeral_html("eph-1a2b3c4d", "Pick a size", body, kPageKey);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(count_of(html, "Pick a size"), 2u);
  EXPECT_NE(html.find("<title>Pick a size — ZUVOLANT</title>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"eph-title\">Pick a size</span>"), std::string::npos);
  EXPECT_EQ(count_of(html, body), 1u);
  EXPECT_NE(html.find("id=\"page-content\">\n" + body), std::string::npos);
  EXPECT_EQ(count_of(html, "eph-1a2b3c4d"), 1u);
  EXPECT_NE(html.find("const PAGE_ID = \"eph-1a2b3c4d\";"), std::string::npos);
  EXPECT_NE(html.find("const CALLBACK_URL = \"/api/ephemeral/callback\";"), std::string::npos);
  // The key once, in the script, which sends it with every answer.
  EXPECT_EQ(count_of(html, kPageKey), 1u);
  EXPECT_EQ(page_key_of(html), kPageKey);
  EXPECT_NE(html.find("\"X-Zuvo-Page-Key\": PAGE_KEY"), std::string::npos);
  for (const char* piece : {"Instant Page", "Done!", "Your response has been sent to Zuvo. This page will close automatically.",
                            "Powered by ZUVOLANT · This is an instant page that will auto-expire", "✅",
                            "window.zuvoSubmit", "window.zuvoSelect", "[data-zuvo-form]", "--accent: #6366f1;"}) {
    EXPECT_NE(html.find(piece), std::string::npos) << piece;
  }
  // An empty title is not replaced by a default text; only the fixed ending is left.
  EXPECT_NE(build_ephemeral_html("eph-1", "", "", kPageKey).find("<title> — ZUVOLANT</title>"), std::string::npos);
}

TEST_F(EphemeralTest, CreatedPageIsServedOnItsOwnPortAndListed) {
  auto m = open();
  EventLog events;
  m->set_page_event_handler(events.handler());
  // With no page open the summary is empty and has no heading either.
  EXPECT_EQ(m->ephemeral_summary(), "");

  auto page = m->create_ephemeral("Lunch", "<p>What for lunch?</p>", Duration::zero());
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->id.starts_with("eph-"));
  // "eph-" and eight more characters.
  EXPECT_EQ(page->id.size(), 12u);
  EXPECT_EQ(to_text(page->status), "active");
  EXPECT_EQ(page->url, fmt::format("http://localhost:{}", page->port));
  EXPECT_EQ(page->dir, (base() / "_ephemeral" / page->id).string());
  EXPECT_EQ(page->created_at, clock_.now());

  Json j = *page;
  // The zero passed at creation asks for the default time to live. JSON shows it in nanoseconds:
  // 600 seconds times 10^9, which is ten minutes.
  EXPECT_EQ(j["ttl"], 600000000000);
  EXPECT_EQ(j["html_body"], "<p>What for lunch?</p>");
  // The member is left out while there is no answer, instead of being written empty.
  EXPECT_FALSE(j.contains("callback_data"));

  auto served = http_request(static_cast<int>(page->port), "GET", "/");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  // The page in the previews' sandbox, with the storage that works there; each page has a key of
  // its own.
  const std::string file = read_text(fs::path(page->dir) / "index.html");
  // The test cannot foresee the key, so it is read back from the file, checked for its form and
  // then used to rebuild the page that is expected.
  EXPECT_TRUE(is_preview_key(page_key_of(file))) << file;
  EXPECT_EQ(file, build_ephemeral_html(page->id, "Lunch", "<p>What for lunch?</p>", page_key_of(file)));
  // The storage script is added while serving; the file on disk does not have it.
  EXPECT_EQ(served->body, with_page_storage(file));
  EXPECT_EQ(served->headers.value("Content-Security-Policy"), std::string(kPreviewPolicy) + "; frame-ancestors 'none'");
  EXPECT_FALSE(served->headers.has("Access-Control-Allow-Origin"));
  auto other = m->create_ephemeral("Dinner", "<p>x</p>", Duration::zero());
  ASSERT_TRUE(other);
  EXPECT_NE(page_key_of(read_text(fs::path(other->dir) / "index.html")), page_key_of(file));
  ASSERT_TRUE(m->close_ephemeral(other->id));

  // Fetching the page sent no event; only creating and closing did.
  EXPECT_EQ(events.events(), (std::vector<std::string>{"created " + page->id, "created " + other->id,
                                                       "closed " + other->id}));
  ASSERT_EQ(m->list_ephemeral().size(), 1u);
  EXPECT_EQ(*m->get_ephemeral(page->id), *page);
  EXPECT_EQ(m->ephemeral_summary(), fmt::format("Active instant pages: 1\n  - Lunch ({}) on {}", page->id, page->url));
}

TEST_F(EphemeralTest, CallBackRouteAnswersAsThePageExpects) {
  auto m = open();
  auto page = m->create_ephemeral("Lunch", "<p>x</p>", std::chrono::minutes(5));
  ASSERT_TRUE(page) << page.error().text();
  const int port = static_cast<int>(page->port);
  const std::string path(kEphemeralCallbackPath);
  const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};
  const std::string key = page_key_of(read_text(fs::path(page->dir) / "index.html"));
  // With an empty key the rows that send this page's key would no longer test it.
  ASSERT_FALSE(key.empty());
  // A second page whose id some rows put into their answers. Its data must stay empty through the
  // whole table.
  auto other = m->create_ephemeral("Dinner", "<p>y</p>", std::chrono::minutes(5));
  ASSERT_TRUE(other) << other.error().text();

  // The rows use the same page and run in order, so `stored` is what the last accepted answer left
  // behind. A refused row therefore repeats the value of the row before it, and moving a row
  // changes what its neighbours must expect.
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
    CallbackData stored;  // the page's data afterwards
  };
  const std::string ok_answer = "{\"status\":\"ok\"}\n";
  const std::string bad_json = "{\"error\":\"invalid json\",\"status\":\"error\"}\n";
  const std::string other_page = "{\"error\":\"answer for another page refused\",\"status\":\"error\"}\n";
  // page_id only says which page is meant and is not stored; null is stored as an empty text. An
  // accepted answer replaces the earlier one whole: after size "L" with an empty colour, an answer
  // with size "M" leaves just the size.
  const Case cases[] = {
      {"answer with page id", "POST", R"({"page_id":")" + page->id + R"(","choice":"pizza"})", json_type, 200,
       ok_answer, {{"choice", "pizza"}}},
      {"a number is refused whole", "POST", R"({"page_id":")" + page->id + R"(","choice":3})", json_type, 400,
       bad_json, {{"choice", "pizza"}}},
      {"a list is refused whole", "POST", R"({"choice":["a"]})", json_type, 400, bad_json, {{"choice", "pizza"}}},
      {"not JSON", "POST", "choice=pizza", {}, 400, bad_json, {{"choice", "pizza"}}},
      {"not an object", "POST", R"(["pizza"])", json_type, 400, bad_json, {{"choice", "pizza"}}},
      {"without page id: this page", "POST", R"({"size":"L","colour":null})", json_type, 200, ok_answer,
       {{"colour", ""}, {"size", "L"}}},
      {"empty page id: this page", "POST", R"({"page_id":"","size":"M"})", json_type, 200, ok_answer,
       {{"size", "M"}}},
      // A page's server records answers on its own page only, whoever sends them.
      {"unknown page", "POST", R"({"page_id":"eph-nope","size":"S"})", json_type, 403, other_page, {{"size", "M"}}},
      {"another page", "POST", R"({"page_id":")" + other->id + R"(","size":"S"})", json_type, 403, other_page,
       {{"size", "M"}}},
      {"another page, with this page's key", "POST", R"({"page_id":")" + other->id + R"(","size":"S"})",
       {{"Origin", "null"}, {"X-Zuvo-Page-Key", key}, {"Content-Type", "application/json"}}, 403, other_page,
       {{"size", "M"}}},
      {"same origin", "POST", R"({"size":"XL"})", {{"Origin", "http://127.0.0.1"}}, 200, ok_answer,
       {{"size", "XL"}}},
      {"another origin", "POST", R"({"size":"XS"})", {{"Origin", "http://evil.example"}}, 403, "",
       {{"size", "XL"}}},
      // The page's sandbox and another site's sandboxed page both send "Origin: null": only the
      // page's own script holds the key.
      {"opaque origin", "POST", R"({"size":"XS"})", {{"Origin", "null"}}, 403, "", {{"size", "XL"}}},
      {"opaque origin with a wrong key", "POST", R"({"size":"XS"})",
       {{"Origin", "null"}, {"X-Zuvo-Page-Key", "00112233445566778899aabbccddeeff"}}, 403, "", {{"size", "XL"}}},
      {"another origin with an empty key", "POST", R"({"size":"XS"})",
       {{"Origin", "http://evil.example"}, {"X-Zuvo-Page-Key", ""}}, 403, "", {{"size", "XL"}}},
      {"the page's own sandbox", "POST", R"({"size":"S"})",
       {{"Origin", "null"}, {"X-Zuvo-Page-Key", key}, {"Content-Type", "application/json"}}, 200, ok_answer,
       {{"size", "S"}}},
      {"GET", "GET", "", {}, 405, "method not allowed\n", {{"size", "S"}}},
      {"OPTIONS", "OPTIONS", "", {}, 200, "", {{"size", "S"}}},
      {"the sandbox's preflight", "OPTIONS", "", {{"Origin", "null"}}, 200, "", {{"size", "S"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request(port, c.method, path, c.body, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // An empty `answer` means that the body is not checked, not that it has to be empty.
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body, c.answer);
    }
    if (c.status == 200 && c.method == "POST") {
      EXPECT_EQ(r->headers.value("Content-Type"), "application/json");
    }
    // Only the page's opaque origin may read an answer; no other site is allowed.
    bool opaque = false;
    // The allowance follows from Origin alone, so it is expected on the refused "null" rows too.
    // It cannot depend on the key: a browser's preflight names the key's header but does not carry
    // its value.
    for (const auto& [name, value] : c.headers) opaque = opaque || (name == "Origin" && value == "null");
    EXPECT_EQ(r->headers.value("Access-Control-Allow-Origin"), opaque ? "null" : "");
    EXPECT_EQ(r->headers.value("Access-Control-Allow-Methods"), "POST, OPTIONS");
    // X-Zuvo-Page-Key is not a header that a script may send to another origin unasked. Were it
    // missing from this list, the browser would stop the page's own answer after the preflight.
    EXPECT_EQ(r->headers.value("Access-Control-Allow-Headers"), "Content-Type, X-Zuvo-Page-Key");
    EXPECT_EQ(m->get_ephemeral(page->id)->callback_data, c.stored);
    // An answer does not end the page; it stays open for the next one.
    EXPECT_EQ(to_text(m->get_ephemeral(page->id)->status), "active");
    EXPECT_TRUE(m->get_ephemeral(other->id)->callback_data.empty());
  }
  ASSERT_TRUE(m->close_ephemeral(other->id));
  EXPECT_EQ(m->ephemeral_summary(),
            fmt::format("Active instant pages: 1\n  - Lunch ({}) on {} [has user response]", page->id, page->url));
  // An update keeps the page's key.
  ASSERT_TRUE(m->update_ephemeral(page->id, "Lunch", "<p>y</p>"));
  // A tab that loaded the page before the update goes on sending the old key, and with a new one
  // its answers would be refused.
  EXPECT_EQ(page_key_of(read_text(fs::path(page->dir) / "index.html")), key);
}

TEST_F(EphemeralTest, EachAnswerReplacesTheLastAndSendsAnEvent) {
  auto m = open();
  EventLog events;
  // The handler may call back into the manager: events are sent outside its lock.
  std::vector<CallbackData> seen;
  m->set_page_event_handler([&](std::string_view event, const EphemeralPage& page) {
    events.handler()(event, page);
    // Asks the manager instead of using the event's own page, so this also shows that an answer is
    // stored before its event goes out.
    if (event == kPageCallback) seen.push_back(m->get_ephemeral(page.id)->callback_data);
  });
  auto page = m->create_ephemeral("Q", "<p>q</p>", Duration::zero());
  ASSERT_TRUE(page);
  ASSERT_TRUE(m->handle_ephemeral_callback(page->id, {{"a", "1"}, {"b", "2"}}));
  auto second = m->handle_ephemeral_callback(page->id, {{"c", "3"}});
  ASSERT_TRUE(second);
  // "a" and "b" are gone: answers are not merged.
  EXPECT_EQ(second->callback_data, (CallbackData{{"c", "3"}}));
  EXPECT_EQ(m->get_ephemeral(page->id)->callback_data, (CallbackData{{"c", "3"}}));
  // Read without a lock or a wait, which works because the handler has run by the time
  // handle_ephemeral_callback returns.
  EXPECT_EQ(seen, (std::vector<CallbackData>{{{"a", "1"}, {"b", "2"}}, {{"c", "3"}}}));
  EXPECT_EQ(events.events(),
            (std::vector<std::string>{"created " + page->id, "callback " + page->id, "callback " + page->id}));
  EXPECT_EQ(m->handle_ephemeral_callback("eph-none", {}).error().text(), "ephemeral page \"eph-none\" not found");
}

TEST_F(EphemeralTest, UpdateRewritesThePageAndCloseForgetsIt) {
  auto m = open();
  EventLog events;
  m->set_page_event_handler(events.handler());
  auto page = m->create_ephemeral("Old", "<p>old</p>", Duration::zero());
  ASSERT_TRUE(page);

  // The empty title is taken as the new title; it does not mean that the old one is kept.
  ASSERT_TRUE(m->update_ephemeral(page->id, "", "<p>new</p>"));
  auto served = http_request(static_cast<int>(page->port), "GET", "/");
  ASSERT_TRUE(served);
  // The running server sends the new text at once, on the same port. The key comes from the answer
  // itself, so this line does not show that it was kept; the end of the callback route test does.
  EXPECT_EQ(served->body, with_page_storage(build_ephemeral_html(page->id, "", "<p>new</p>", page_key_of(served->body))));
  EXPECT_NE(served->body.find("<title> — ZUVOLANT</title>"), std::string::npos);
  auto updated = m->get_ephemeral(page->id);
  EXPECT_EQ(updated->title, "");
  EXPECT_EQ(updated->html_body, "<p>new</p>");
  EXPECT_EQ(updated->port, page->port);
  EXPECT_EQ(updated->created_at, page->created_at);

  ASSERT_TRUE(m->close_ephemeral(page->id));
  EXPECT_FALSE(m->get_ephemeral(page->id));
  EXPECT_FALSE(fs::exists(page->dir));
  EXPECT_EQ(m->port_pool_info().allocated, 0);
  EXPECT_FALSE(http_request(static_cast<int>(page->port), "GET", "/"));
  // The update in between sent no event.
  EXPECT_EQ(events.events(), (std::vector<std::string>{"created " + page->id, "closed " + page->id}));

  // Once closed, a page is the same as one that never existed: an update and a second close both
  // give this error, and the second close sends no further "closed".
  const std::string gone = fmt::format("ephemeral page \"{}\" not found", page->id);
  EXPECT_EQ(m->update_ephemeral(page->id, "t", "b").error().text(), gone);
  EXPECT_EQ(m->close_ephemeral(page->id).error().text(), gone);
  EXPECT_EQ(events.events().size(), 2u);
}

// The POST's event handler blocks on the server's side, `closer` closes the page and has to wait
// for that request, and the test's own thread keeps asking the manager. If the close waited with
// the manager's lock held, those questions would hang until the request was done.
TEST_F(EphemeralTest, CloseWhileTheServerHasARequestRunningDoesNotWaitForTheLock) {
  auto m = open();
  std::mutex mu;
  std::condition_variable cv;
  // `mu` guards both flags, and `cv` carries news both ways: the handler tells the test that the
  // request is running, the test tells the handler that it may go on.
  bool in_handler = false;
  bool closing = false;
  // The event handler of the answer holds the request open until the close has begun.
  m->set_page_event_handler([&](std::string_view event, const EphemeralPage&) {
    // The other events must pass. "created" is sent from within create_ephemeral on the test's own
    // thread, which would otherwise sit here for ten seconds.
    if (event != kPageCallback) return;
    std::unique_lock lock(mu);
    in_handler = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return closing; });
  });
  auto page = m->create_ephemeral("Q", "<p>q</p>", Duration::zero());
  ASSERT_TRUE(page);
  // Starts as an error, so that a request that never finished cannot pass the checks at the end.
  // `answer` writes it, so the test may read it only after joining that thread.
  Result<testing::RawResponse> answered = fail("not answered");
  // A jthread joins when it is destroyed, so an ASSERT that leaves the test early does not end the
  // program over a thread still running.
  std::jthread answer([&] {
    answered = http_request(static_cast<int>(page->port), "POST", std::string(kEphemeralCallbackPath), R"({"a":"1"})");
  });
  {
    std::unique_lock lock(mu);
    // The close must not begin before the request is inside the handler, or there would be nothing
    // for it to wait for.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_handler; }));
  }
  std::jthread closer([&] { EXPECT_TRUE(m->close_ephemeral(page->id)); });
  // While the close waits for the running request, the manager still answers.
  for (int i = 0; i < 500 && m->get_ephemeral(page->id) && m->get_ephemeral(page->id)->status == EphPageStatus::kActive; ++i) {
    // 500 rounds of 10 ms make about 5 seconds, less than the 10 the handler waits, so the request
    // is normally still open when the loop ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto closing_page = m->get_ephemeral(page->id);
  ASSERT_TRUE(closing_page);
  // A page being closed stays in the table as "completed" until its server is done. It can still
  // be looked up, but a second close already reports it as not found.
  EXPECT_EQ(to_text(closing_page->status), "completed");
  EXPECT_EQ(m->close_ephemeral(page->id).error().text(), fmt::format("ephemeral page \"{}\" not found", page->id));
  {
    // Changed under the lock; otherwise the handler could find `closing` false and miss the
    // wake-up just before it begins to wait.
    std::lock_guard lock(mu);
    closing = true;
    cv.notify_all();
  }
  closer.join();
  answer.join();
  EXPECT_FALSE(m->get_ephemeral(page->id));
  // The request that was running when the close began got its answer.
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->body, "{\"status\":\"ok\"}\n");
}

TEST_F(EphemeralTest, PagesExpireAfterTheirTimeToLive) {
  auto m = open();
  // Both pages are made at the same clock time, so the steps below give the age of both.
  auto short_page = m->create_ephemeral("short", "", std::chrono::seconds(60));
  auto default_page = m->create_ephemeral("default", "", Duration::zero());
  ASSERT_TRUE(short_page && default_page);

  struct Step {
    std::chrono::seconds at;  // since creation
    bool short_alive;
    bool default_alive;
  };
  // A page goes when its age is greater than its time to live, not when it is equal: 60 seconds
  // survives at 60 and is gone at 61. The default of 600 seconds, asked for with zero, ends the
  // same way at 601.
  const Step steps[] = {
      {std::chrono::seconds(60), true, true},  // exactly its age: not older yet
      {std::chrono::seconds(61), false, true},
      {std::chrono::seconds(600), false, true},
      {std::chrono::seconds(601), false, false},
  };
  const Time created = clock_.now();
  for (const Step& s : steps) {
    // Set from the creation time and not added up, so each row's `at` is the full age.
    clock_.set(created + s.at);
    // Called directly; no cleanup task runs in this test.
    m->cleanup_expired_pages();
    EXPECT_EQ(m->get_ephemeral(short_page->id).has_value(), s.short_alive) << s.at.count();
    EXPECT_EQ(m->get_ephemeral(default_page->id).has_value(), s.default_alive) << s.at.count();
  }
  EXPECT_FALSE(fs::exists(default_page->dir));
  EXPECT_EQ(m->port_pool_info().allocated, 0);
}

TEST_F(EphemeralTest, CleanupTaskRunsEveryThirtySecondsOfTheClock) {
  auto m = open();
  EventLog events;
  m->set_page_event_handler(events.handler());
  auto page = m->create_ephemeral("Q", "<p>q</p>", Duration::zero());
  ASSERT_TRUE(page);
  Context root = Context::background().with_cancel();
  m->start_ephemeral_cleanup(root);
  // The task has to be asleep on the clock before the time moves. Advanced earlier, it would count
  // its first thirty seconds from the later time and the expected tick would not come.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, std::chrono::seconds(10)));
  // The tick at 630 s is the first one after the page turned 600 s old.
  clock_.advance(std::chrono::seconds(630));
  // The first event is "created", the second the "closed" that the cleanup task sends from its own
  // thread, hence the wait.
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.events().back(), "closed " + page->id);
  // The page leaves the table only after "closed" is sent; the loop parks again once the tick is done.
  ASSERT_TRUE(clock_.wait_for_settled(1, zuvo::testing::kWait));
  EXPECT_FALSE(m->get_ephemeral(page->id));
  root.cancel();
}

TEST_F(EphemeralTest, PagesHoldAtMostHalfOfThePortPool) {
  // The test uses up the whole pool, so the ports of the range must all be free and lie next to
  // each other.
  const int64_t base_port = free_port_stretch(7);
  auto m = open(base_port, base_port + 6);  // pages may hold 3 of the 6 ports
  // Long enough that no page can expire and give its port back during the test.
  const auto year = std::chrono::hours(24 * 365);
  std::vector<std::string> pages;
  for (int i = 0; i < 3; ++i) {
    auto page = m->create_ephemeral(fmt::format("p{}", i), "b", year);
    ASSERT_TRUE(page) << i << ": " << page.error().text();
    pages.push_back(page->id);
  }
  auto refused = m->create_ephemeral("one too many", "b", year);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "no free port available for ephemeral page: instant pages already hold 3 ports, their share of the "
            "pool; close a page first");
  EXPECT_EQ(m->list_ephemeral().size(), 3u);
  EXPECT_EQ(m->port_pool_info().allocated, 3);
  // A refused page must leave no folder, so there are three for three pages. The question comes
  // first because iterating over a missing folder throws; this way the test gets 0 and reports a
  // plain mismatch.
  EXPECT_EQ(fs::is_directory(base() / "_ephemeral") ? std::distance(fs::directory_iterator(base() / "_ephemeral"),
                                                                    fs::directory_iterator())
                                                    : 0,
            3);
  // The projects keep the other half.
  for (int i = 0; i < 3; ++i) {
    auto project = m->create_project(fmt::format("proj {}", i), "generic", "");
    ASSERT_TRUE(project);
    // Three projects beside three pages take all six ports, which shows that the limit is on pages
    // and not on the pool.
    auto url = m->start_dev_server(project->id);
    EXPECT_TRUE(url) << i << ": " << url.error().text();
  }
  // A closed page gives its place back.
  ASSERT_TRUE(m->close_ephemeral(pages.front()));
  // After the close two pages and three projects hold five ports, so there is room again both in
  // the pages' share and in the pool.
  EXPECT_TRUE(m->create_ephemeral("again", "b", year));
}

TEST_F(EphemeralTest, FailedCreationLeavesNoFolderAndNoPort) {
  HeldPort held;
  ASSERT_TRUE(held.ok());
  {
    // The only port of the range is held and the normal probe notices it, so creation fails before
    // any server is started.
    auto m = open(held.port(), held.port() + 1);
    auto r = m->create_ephemeral("t", "b", Duration::zero());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no free port available for ephemeral page");
    EXPECT_TRUE(fs::is_empty(base() / "_ephemeral"));
  }
  {
    // This probe calls the held port free, so the failure comes later, at the bind, and the port
    // already taken from the pool has to be given back.
    auto m = open(held.port(), held.port() + 1, [](int64_t) { return true; });
    auto r = m->create_ephemeral("t", "b", Duration::zero());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              fmt::format("start ephemeral server: listen 127.0.0.1:{}: address already in use", held.port()));
    EXPECT_TRUE(fs::is_empty(base() / "_ephemeral"));
    EXPECT_EQ(m->port_pool_info().allocated, 0);
    EXPECT_TRUE(m->list_ephemeral().empty());
  }
  fs::remove_all(base() / "_ephemeral");
  // A folder cannot be made below a plain file, so creating the page's directory must fail. The
  // managers above are gone by now, as their scopes have ended.
  write_text(base() / "_ephemeral", "a file where the folder should be");
  auto m = open();
  auto r = m->create_ephemeral("t", "b", Duration::zero());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("create ephemeral dir: ")) << r.error().text();
}

TEST_F(EphemeralTest, PageFoldersOfAKilledRunAreRemovedAtTheNextStart) {
  // What a kill leaves: the folders of pages that were open, and things that are not pages.
  write_text(base() / "_ephemeral" / "eph-1a2b3c4d" / "index.html", "<p>old</p>");
  write_text(base() / "_ephemeral" / "eph-5e6f7a8b" / "index.html", "<p>old</p>");
  write_text(base() / "_ephemeral" / "notes.txt", "not a page");
  fs::create_directories(dir_.path() / "elsewhere" / "keep");
  // Named like a page's folder, but a link. Neither the link nor what it points to may be removed.
  fs::create_directory_symlink(dir_.path() / "elsewhere", base() / "_ephemeral" / "eph-linked");
  // Opening the manager is what clears the old page folders; the test calls nothing else for it.
  auto m = open();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(base() / "_ephemeral")) left.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"eph-linked", "notes.txt"}));
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere" / "keep")) << "a link is never followed";
  // The parent folder must still be usable for new pages after the clearing.
  auto page = m->create_ephemeral("t", "b", Duration::zero());
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(fs::exists(fs::path(page->dir) / "index.html"));
}

TEST(CallbackBody, OnlyObjectsOfTextsAreAccepted) {
  struct Case {
    const char* body;
    bool ok;
    CallbackData data;
  };
  // One value that is neither text nor null refuses the whole body, nested objects and page_id
  // included, and an empty body is not taken for "{}". Here page_id is still part of the data; the
  // callback route test shows that it is no longer there once an answer is stored.
  const Case cases[] = {
      {R"({"page_id":"eph-1","choice":"pizza"})", true, {{"choice", "pizza"}, {"page_id", "eph-1"}}},
      {R"({"a":null})", true, {{"a", ""}}},
      {R"({})", true, {}},
      {R"({"a":1})", false, {}},
      {R"({"a":true})", false, {}},
      {R"({"a":{"b":"c"}})", false, {}},
      {R"({"page_id":7})", false, {}},
      {R"("text")", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto r = parse_callback_body(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    // `data` counts only for accepted bodies; in the refused rows it is a filler.
    if (r) {
      EXPECT_EQ(*r, c.data) << c.body;
    }
  }
}

}  // namespace
}  // namespace zuvo::sandbox
