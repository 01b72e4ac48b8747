/*
 * Exercises how a router picks a provider for a request, calls it, fails over at most once, and
 * records the outcome. Selection starts from the route for the request's role, then the default,
 * then other routed providers, with the free pool behind them. Results go to the router's own
 * statistics and, when attached, to the fixture's health monitor, rate limiter and quota manager,
 * whose state in turn decides who is available for the next request. Scripts belong to the fixture
 * and outlive a router, so tests that build several routers compare call counts before and after.
 * The last tests cover changes made during calls, and the model list, health check and
 * construction.
 */
#include "llm/router.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

#include <atomic>
#include <thread>

#include "router_fixture.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;
using testing::fake_error;
using testing::fake_text;
using testing::FakeAnswer;

class RouterTest : public testing::RouterFixture {};

TEST_F(RouterTest, WithoutAnyProviderEveryRequestIsRefusedNamingItsRole) {
  auto router = make_router({});
  struct Case {
    Context ctx;
    std::string error;
  };
  // No role, an empty role and a value that is not a string all end up as "default" in the
  // message. Only a real role name is quoted back.
  const Case cases[] = {
      {Context::background(), R"(no provider available for role "default")"},
      {with_task_role(Context::background(), ""), R"(no provider available for role "default")"},
      {with_task_role(Context::background(), "coding"), R"(no provider available for role "coding")"},
      {Context::background().with_value("zuvo.llm.router_role", 42), R"(no provider available for role "default")"},
  };
  for (const Case& c : cases) {
    auto plain = router->complete(c.ctx, hello());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text(), c.error);
    // Counting deltas shows that a refused stream never reaches the callback, so a caller has no
    // partial output to undo.
    int deltas = 0;
    auto streamed = router->complete_stream(c.ctx, hello(), [&](const StreamDelta&) { ++deltas; });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().text(), c.error);
    EXPECT_EQ(deltas, 0);
  }
  EXPECT_TRUE(log_.has("no routed provider available"));
  EXPECT_FALSE(router->has_any_provider());
  EXPECT_EQ(router->default_id(), "");
  EXPECT_EQ(router->active_model_info(), std::make_tuple(std::string(), std::string(), std::string()));
}

TEST_F(RouterTest, OnlyProviderUnhealthyServesDegradedAndItsFailureDoesNotFailOver) {
  auto router = make_router({cfg("a")}, std::nullopt, attached());
  make_unhealthy("a");
  // This text would justify a failover if another provider existed. With "a" alone, the request
  // must end after one call.
  script("a")->set_default(fake_error("api error (status 503): overloaded"));

  auto r = router->complete(Context::background(), hello());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "api error (status 503): overloaded");  // the provider's own error, unwrapped
  EXPECT_EQ(script("a")->calls(), 1);
  // An unavailable provider is still used when it is the only choice, and each such use logs a
  // warning.
  EXPECT_EQ(log_.count("using unhealthy provider in degraded mode"), 1);
  EXPECT_TRUE(log_.has("provider=a"));
  EXPECT_FALSE(log_.has("failover"));
  EXPECT_FALSE(router->stats()->get_by_provider("a"));  // a failed first attempt is not counted

  // A used-up daily quota makes it unavailable too; degraded mode still serves.
  health_->mark_healthy("a");
  // A limit of 10 with 10 tokens used leaves nothing. Health was restored just before, so the
  // quota alone makes "a" unavailable here.
  quota_->set_quota("a", 10, true);
  (void)quota_->record_usage("a", 10, 0);
  script("a")->set_default(fake_text("still here"));
  auto again = router->complete(Context::background(), hello());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content, "still here");
  // The log is not cleared in between, so this counts both requests: one degraded by health, one
  // by quota.
  EXPECT_EQ(log_.count("using unhealthy provider in degraded mode"), 2);
}

TEST_F(RouterTest, DefaultRouteToAnUnregisteredIdIsPassedOver) {
  {
    // "a" is registered but no route names it, so it is not a candidate. "ghost" is reported as
    // the default yet skipped when choosing, which leaves "b" from the "coding" route.
    auto router = make_router({cfg("a"), cfg("b")}, RouteTable{{"default", "ghost"}, {"coding", "b"}});
    EXPECT_EQ(router->default_id(), "ghost");
    auto r = router->complete(Context::background(), hello());
    ASSERT_TRUE(r);
    EXPECT_EQ(script("b")->calls(), 1);  // the only registered candidate
    EXPECT_EQ(script("a")->calls(), 0);
  }
  {
    // Nothing registered among the candidates: the free pool serves, not the unrouted provider.
    auto router = make_router({cfg("c")}, RouteTable{{"default", ""}});
    EXPECT_EQ(router->default_id(), "c");  // an empty default route falls back to a registered id
  }
  // Here "ghost" is the only routed id, so no configured candidate remains. The free pool must
  // answer, even though "c" is registered and working.
  auto router = make_router({cfg("c")}, RouteTable{{"default", "ghost"}});
  ASSERT_TRUE(router->enable_local_free_provider("ollama-local", "http://127.0.0.1:1/v1", {"qwen2.5:7b"}));
  auto r = router->complete(Context::background(), hello());
  ASSERT_TRUE(r);
  EXPECT_EQ(script("free:ollama-local")->calls(), 1);
  EXPECT_EQ(script("c")->calls(), 0);
  EXPECT_EQ(router->stats()->get_by_provider("free:ollama-local")->success_count, 1);
}

TEST_F(RouterTest, UnavailableDefaultGivesWayToTheCandidateWithMoreQuotaLeft) {
  struct Case {
    int64_t b_used, c_used;
    std::string serves;
  };
  // Both limits are 1000, so the first case leaves b 200 and c 900, and c serves. The second case
  // is the mirror image. With equal quota left, b is expected.
  const Case cases[] = {{800, 100, "c"}, {100, 800, "b"}, {0, 0, "b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serves);
    // Usage would add up across cases, so each starts with a new manager. It has to be replaced
    // before attached() runs, because that copies the pointer into the router's options.
    quota_ = std::make_shared<QuotaManager>("", zuvo::testing::test_env(clock_, log_.logger()));
    auto router = make_router({cfg("a"), cfg("b"), cfg("c")},
                              RouteTable{{"coding", "b"}, {"control", "c"}, {"default", "a"}}, attached());
    // The cool-down takes the default out of the running, which forces a choice between b and c.
    rate_->set_cooldown("a", 60s);
    quota_->set_quota("b", 1000, true);
    quota_->set_quota("c", 1000, true);
    (void)quota_->record_usage("b", c.b_used, 0);
    (void)quota_->record_usage("c", c.c_used, 0);
    // The scripts keep counting across cases, so only the difference is meaningful. The check on
    // "a" can use a plain 0, as it must not be called in any case.
    const int before = script(c.serves)->calls();
    auto r = router->complete(Context::background(), hello());
    ASSERT_TRUE(r);
    EXPECT_EQ(script(c.serves)->calls(), before + 1);
    EXPECT_EQ(script("a")->calls(), 0);
  }
}

TEST_F(RouterTest, RoleRouteIsPreferredAndFallsBackToTheDefault) {
  auto router = make_router({cfg("a"), cfg("b")}, RouteTable{{"coding", "b"}, {"default", "a"}}, attached());
  ASSERT_TRUE(router->complete(with_task_role(Context::background(), "coding"), hello()));
  // The role's own route is used first, although the default is healthy too.
  EXPECT_EQ(script("b")->calls(), 1);
  // With its routed provider down, the role falls back to the default. The count of 1 for "a" also
  // shows that the first request did not touch it.
  make_unhealthy("b");
  ASSERT_TRUE(router->complete(with_task_role(Context::background(), "coding"), hello()));
  EXPECT_EQ(script("a")->calls(), 1);
}

TEST_F(RouterTest, OneFailoverOnTransientAndRateLimitErrorsCountedOnce) {
  struct Case {
    std::string name;
    std::string first_error;
    FakeAnswer second;
    bool fails_over;
    std::string reason;  // logged kind number
  };
  // The error text decides: busy, timed-out and rate-limited calls move to "b", while a bad key or
  // an oversized prompt is returned at once. The last case makes the target fail as well.
  const Case cases[] = {
      {"transient", "stream api error (status 503): busy", fake_text("from b", "served-model"), true, "reason=0"},
      {"rate limit", "api error (status 429): too many requests", fake_text("from b"), true, "reason=1"},
      {"auth", "api error (status 401): invalid api key", fake_text("from b"), false, ""},
      {"context", "maximum context length exceeded", fake_text("from b"), false, ""},
      {"second fails too", "timeout", fake_error("connection refused"), true, "reason=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // New monitors give every case a clean start. Otherwise earlier failures of "a" would raise
    // consec_fails above 1, and the cool-down from the rate limit case would keep "a" from being
    // tried first. They must be in place before attached() is called.
    health_ = std::make_shared<HealthMonitor>(clock_, log_.logger());
    rate_ = std::make_shared<RateLimiter>(clock_);
    auto router = make_router({cfg("a"), cfg("b")}, RouteTable{{"backup", "b"}, {"default", "a"}}, attached());
    // The failure is queued for a single call, while b's answer is its default and is used for as
    // many calls as reach it.
    script("a")->enqueue(fake_error(c.first_error));
    script("b")->set_default(c.second);
    const int a_before = script("a")->calls();
    const int b_before = script("b")->calls();

    auto r = router->complete(Context::background(), hello());

    // "a" is called exactly once, also in the case where "b" fails too: the request does not go
    // back to the first provider.
    EXPECT_EQ(script("a")->calls(), a_before + 1);
    EXPECT_EQ(script("b")->calls(), b_before + (c.fails_over ? 1 : 0));
    // The statistics count a request once, under the provider that settled it. A failed first
    // attempt is seen only by the health monitor and the rate limiter, checked next.
    EXPECT_FALSE(router->stats()->get_by_provider("a"));
    EXPECT_EQ(health_->get_health("a").consec_fails, 1);
    EXPECT_EQ(rate_->can_request("a"), c.name != "rate limit");  // a rate limit starts a cool-down
    if (!c.fails_over) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.first_error);
      EXPECT_FALSE(router->stats()->get_by_provider("b"));
      EXPECT_FALSE(log_.has("failover"));
      continue;
    }
    EXPECT_EQ(log_.count("failover"), 1);
    // The number in the log is the kind of error: 1 for the rate limit case and 0 for the
    // transient ones.
    EXPECT_TRUE(log_.has("from=a to=b " + c.reason)) << log_.lines().back();
    const ProviderStats b = router->stats()->get_by_provider("b").value();
    EXPECT_EQ(b.total_requests, 1);
    // The scripted answer holds either a response or an error, so this splits the cases by what
    // "b" was told to return.
    if (c.second.result) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->content, "from b");
      EXPECT_EQ(b.success_count, 1);
      EXPECT_EQ(b.total_input_tokens, 10);
    } else {
      ASSERT_FALSE(r);
      // When both fail, the caller gets the error of the second provider, not the one that caused
      // the failover.
      EXPECT_EQ(r.error().text(), "connection refused");
      EXPECT_EQ(b.error_count, 1);
      EXPECT_EQ(b.last_error, "connection refused");
      EXPECT_EQ(health_->get_health("b").consec_fails, 1);
    }
  }
}

TEST_F(RouterTest, FailoverNeverTargetsAnUnavailableProvider) {
  auto router = make_router({cfg("a"), cfg("b")}, RouteTable{{"backup", "b"}, {"default", "a"}}, attached());
  // Only the target is down. "a" is still healthy, so it is tried first and its error has nowhere
  // to go.
  make_unhealthy("b");
  script("a")->set_default(fake_error("503 unavailable"));
  auto r = router->complete(Context::background(), hello());
  ASSERT_FALSE(r);
  // The first error comes back unchanged, since an unavailable target is not used as a degraded
  // last resort during failover.
  EXPECT_EQ(r.error().text(), "503 unavailable");
  EXPECT_EQ(script("b")->calls(), 0);
}

TEST_F(RouterTest, SuccessIsRecordedEverywhereWithTheModelThatAnswered) {
  auto router = make_router({cfg("a")}, std::nullopt, attached());
  // Each scripted reply costs 10 input and 5 output tokens. After the first call 15 of 20 are
  // used; the second brings it to 30 and crosses the limit, so the exhausted message must appear
  // once.
  quota_->set_quota("a", 20, true);
  script("a")->enqueue(fake_text("one", "answered-model"));
  script("a")->enqueue(fake_text("two"));
  ASSERT_TRUE(router->complete(Context::background(), hello()));
  ASSERT_TRUE(router->complete(Context::background(), hello()));

  // Two replies give 2 x 10 input and 2 x 5 output tokens. Health and quota must each have seen
  // the same two calls.
  const ProviderStats s = router->stats()->get_by_provider("a").value();
  EXPECT_EQ(s.success_count, 2);
  EXPECT_EQ(s.total_input_tokens, 20);
  EXPECT_EQ(s.total_output_tokens, 10);
  EXPECT_EQ(rate_->get_status("a").minute_used, 0);  // no limits registered: nothing to count against
  EXPECT_EQ(health_->get_health("a").total_calls, 2);
  EXPECT_EQ(quota_->usage().at("a").request_count, 2);
  EXPECT_EQ(log_.count("provider daily quota exhausted"), 1);  // 30 tokens crossed the limit of 20
  EXPECT_TRUE(log_.has("input_tokens=10 output_tokens=5"));
}

TEST_F(RouterTest, FreeOnlyRouterServesInFreeOrderWithoutFailover) {
  auto router = make_router({}, std::nullopt, attached());
  // groq is enabled first on purpose: the next request must still go to gemini-free, which shows
  // that the order does not depend on when a provider was enabled.
  ASSERT_TRUE(router->enable_free_provider("groq", "gsk-1"));
  ASSERT_TRUE(router->enable_free_provider("gemini-free", "gm-1"));
  EXPECT_TRUE(router->has_any_provider());

  ASSERT_TRUE(router->complete(Context::background(), hello()));
  EXPECT_EQ(script("free:gemini-free")->calls(), 1);  // "high" before "fast"
  EXPECT_EQ(router->stats()->get_by_provider("free:gemini-free")->success_count, 1);

  // A 503 would trigger failover between configured providers. In the free pool it goes straight
  // to the caller, and groq is not called.
  script("free:gemini-free")->set_default(fake_error("503 service unavailable"));
  auto r = router->complete(Context::background(), hello());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "503 service unavailable");
  EXPECT_EQ(script("free:groq")->calls(), 0);

  // Once the monitor marks the first free provider as down, selection skips it. Moving on
  // therefore happens with the next request, not within the failing one. The monitor knows free
  // providers by their prefixed id.
  make_unhealthy("free:gemini-free");
  ASSERT_TRUE(router->complete(Context::background(), hello()));
  EXPECT_EQ(script("free:groq")->calls(), 1);
}

TEST_F(RouterTest, StreamThroughAProviderThatCannotStreamEmitsContentThenFinish) {
  // The factory reads this set while the router is being built, so it must be filled before
  // make_router().
  plain_ = {"a"};
  auto router = make_router({cfg("a")});
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::vector<std::string> deltas;  // content or "finish:<reason>"
  };
  // A reply with tool calls and no text sends no delta at all, not even a finish. The caller has
  // to take the calls from the returned response.
  FakeAnswer tools_only = fake_text("");
  tools_only.result->tool_calls = {ToolCall{.id = "c1", .type = "function", .function = {"run", "{}"}}};
  tools_only.result->finish_reason = "tool_calls";
  const Case cases[] = {
      {"content", fake_text("hello there"), {"hello there", "finish:stop"}},
      {"tool calls only", tools_only, {}},
      {"failure", fake_error("invalid api key 401"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script("a")->enqueue(c.answer);
    std::vector<std::string> got;
    auto r = router->complete_stream(Context::background(), hello(), [&](const StreamDelta& d) {
      // Each delta is turned into one string: its text, or "finish:" plus the reason. An empty
      // delta would show up as a bare "finish:" and fail the comparison, so stray deltas are
      // caught too.
      got.push_back(d.finish_reason.empty() && !d.content.empty() ? d.content : "finish:" + d.finish_reason);
    });
    EXPECT_EQ(got, c.deltas);
    EXPECT_EQ(r.has_value(), c.answer.result.has_value());
    if (r) {
      EXPECT_EQ(r->tool_calls, c.answer.result->tool_calls);
    }
  }
  // All three requests came in through complete_stream(), yet the provider was only ever asked for
  // a complete reply.
  EXPECT_EQ(script("a")->stream_calls(), 0);
  // Without a callback nothing is emitted and the reply still comes back.
  ASSERT_TRUE(router->complete_stream(Context::background(), hello(), {}));
}

TEST_F(RouterTest, StreamFailoverKeepsSentDeltasAndPicksTheTargetsCallKind) {
  struct Case {
    std::string name;
    std::set<std::string> plain;
    std::string log;
    bool b_streams;
  };
  // The call kind follows the first attempt as well as the target. If "a" can stream, "b" streams
  // when it is able to; if "a" could only complete, "b" is asked to complete even though it can
  // stream.
  const Case cases[] = {
      {"stream to stream", {}, "failover (stream)", true},
      {"stream to plain", {"b"}, "failover (stream)", false},
      {"plain to streaming target", {"a"}, "failover (stream→complete)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // Set before the router is built, because the factory decides then which kind of fake to
    // create.
    plain_ = c.plain;
    auto router = make_router({cfg("a"), cfg("b")}, RouteTable{{"backup", "b"}, {"default", "a"}});
    FakeAnswer broken = fake_error("stream read error: connection reset by peer");
    // When "a" streams, these pieces reach the callback before the error does. When it cannot
    // stream, they are not sent.
    broken.pieces = {"par", "tial"};
    script("a")->enqueue(broken);
    FakeAnswer good = fake_text("whole");
    // The pieces join to the same text as the full reply, so the expected output does not depend
    // on how "b" is called.
    good.pieces = {"who", "le"};
    script("b")->enqueue(good);
    const int b_streams_before = script("b")->stream_calls();

    std::string text;
    std::vector<std::string> finishes;
    auto r = router->complete_stream(Context::background(), hello(), [&](const StreamDelta& d) {
      text += d.content;
      if (!d.finish_reason.empty()) finishes.push_back(d.finish_reason);
    });
    ASSERT_TRUE(r);
    const bool a_streamed = !c.plain.contains("a");
    // Text already sent cannot be taken back, so the target's answer is appended to it:
    // "partialwhole" when "a" streamed, "whole" when it did not.
    EXPECT_EQ(text, std::string(a_streamed ? "partial" : "") + "whole");
    // Only the provider that completes the request sends a finish. The broken first attempt must
    // not add one.
    EXPECT_EQ(finishes, std::vector<std::string>{"stop"});
    EXPECT_EQ(script("b")->stream_calls() - b_streams_before, c.b_streams ? 1 : 0);
    EXPECT_EQ(log_.count(c.log), 1);
    EXPECT_TRUE(log_.has("from=a to=b"));
    // Unlike the failover log of a plain request, the streaming one carries no error kind.
    EXPECT_FALSE(log_.has("reason="));
  }
}

TEST_F(RouterTest, RemovingAProviderDuringACallKeepsItAliveForThatCall) {
  auto router = make_router({cfg("a"), cfg("b")}, RouteTable{{"backup", "b"}, {"default", "a"}});
  std::shared_ptr<testing::FakeScript> a = script("a");
  // The closed gate holds the call inside the provider, so the removal below happens while that
  // call is in progress.
  a->close_gate();
  // Starts as a failure so that a call that never ran cannot pass. The thread writes it, and it is
  // read only after the join.
  Result<CompletionResponse> result = fail("not run");
  std::thread caller([&] { result = router->complete_stream(Context::background(), hello(), {}); });
  // Waiting until the call has entered the provider fixes the order; without it the removal could
  // come first and "b" would be chosen.
  ASSERT_TRUE(a->wait_entered(1));

  ASSERT_TRUE(router->remove_provider("a"));
  EXPECT_EQ(router->default_id(), "b");
  ASSERT_TRUE(router->add_provider(cfg("a")));  // a replacement under the same id
  // Replacing and removing the same id again must not affect the held call, which keeps using the
  // provider it started with.
  ASSERT_TRUE(router->remove_provider("a"));
  a->open_gate();
  caller.join();

  ASSERT_TRUE(result);
  EXPECT_EQ(result->content, "ok");
  EXPECT_EQ(router->stats()->get_by_provider("a")->success_count, 1);  // recorded under its id all the same
  ASSERT_TRUE(router->complete(Context::background(), hello()));
  // Exactly one call to "b": the held request finished on "a" without failing over, and only the
  // later one was routed here.
  EXPECT_EQ(script("b")->calls(), 1);
}

TEST_F(RouterTest, CallsRunWhileProvidersAndRoutesChange) {
  auto router = make_router({cfg("a"), cfg("b")}, RouteTable{{"backup", "b"}, {"default", "a"}}, attached());
  // "a" fails every time, so each success must come from "b", the provider that keeps being
  // removed and added.
  script("a")->set_default(fake_error("503 service unavailable"));
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto r = router->complete_stream(Context::background(), hello(), [](const StreamDelta&) {});
        if (r) {
          ++served;
        } else if (r.error().is(Errc::kNotFound) ||
                   r.error().text() == "503 service unavailable") {
          // Both outcomes are legitimate while "b" is briefly gone: no provider was found, or "a"
          // was tried and had no target to fail over to. Any other error counts as a broken
          // invariant.
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  std::thread manager([&] {
    for (int i = 0; !stop; ++i) {
      (void)router->remove_provider("b");
      (void)router->add_provider(cfg("b"));
      // The default alternates between "a" and "b", so requests sometimes start at the failing
      // provider and sometimes at the working one.
      router->update_routes(RouteTable{{"backup", "b"}, {"default", i % 2 ? "a" : "b"}});
      (void)router->providers();
      (void)router->health();
      (void)router->models();
    }
  });
  for (auto& c : callers) c.join();
  // Set only after the callers are done, so that the changes go on during the whole run. The
  // manager loop would not end without it.
  stop = true;
  manager.join();
  // 4 threads with 300 requests each make 1200, so no request may be lost.
  EXPECT_EQ(served + refused, 1200);
  EXPECT_EQ(other, 0);
  EXPECT_GT(served, 0);
}

TEST_F(RouterTest, ModelsListTheDefaultFirstAndEachNameOnce) {
  RouterConfig b = cfg("b");
  b.model = "model-a";  // the same model as a
  auto router = make_router({cfg("a"), b, cfg("z"), cfg("off", false)}, RouteTable{{"default", "z"}});
  ASSERT_TRUE(router->enable_local_free_provider("lmstudio-local", "http://127.0.0.1:1234/v1", {"default"}));
  // The default's model leads, then the others in order. "model-a" appears once although two
  // providers use it, the disabled provider's model is missing, and the free provider's model,
  // literally named "default", comes last.
  EXPECT_EQ(router->models(), (std::vector<std::string>{"model-z", "model-a", "default"}));
  EXPECT_EQ(router->active_model_info(), std::make_tuple(std::string("model-z"), std::string("Name z"), std::string()));
}

TEST_F(RouterTest, HealthCheckProbesConfiguredProvidersOnly) {
  auto router = make_router({cfg("a"), cfg("b"), cfg("c")});
  ASSERT_TRUE(router->enable_local_free_provider("ollama-local", "http://127.0.0.1:1/v1", {"llama3"}));
  script("free:ollama-local")->set_health(fail("down"));
  // The free provider is down, yet the check passes, since only configured providers are probed.
  EXPECT_TRUE(router->health_check(Context::background()));
  script("a")->set_health(fail("health check: invalid API key"));
  script("c")->set_health(fail("health check: server error (status 502)"));
  auto s = router->health_check(Context::background());
  ASSERT_FALSE(s);
  // The check goes on after the first failure and joins all of them with "; ", each under its
  // provider id. "b" is fine and is not named.
  EXPECT_EQ(s.error().text(),
            "unhealthy providers: a: health check: invalid API key; c: health check: server error (status 502)");
}

TEST_F(RouterTest, FactoryGetsTheResolvedTimeoutAndDisabledConfigsAreOnlyKept) {
  RouterConfig slow = cfg("slow");
  slow.timeout = 5s;
  auto router = make_router({cfg("a"), slow, cfg("off", false)});
  // built() holds the configs as the factory received them, in order. The disabled one was not
  // passed to it, hence 2 and not 3.
  const std::vector<RouterConfig> made = built();
  ASSERT_EQ(made.size(), 2u);
  // cfg() sets no timeout, and that zero is replaced by the default before the factory sees it. An
  // explicit 5 s passes through.
  EXPECT_EQ(made[0].timeout, Router::kDefaultTimeout);
  EXPECT_EQ(made[1].timeout, 5s);
  EXPECT_EQ(router->default_id(), "a");
  EXPECT_TRUE(router->get_provider_config("off"));
  EXPECT_EQ(router->get_provider_config("a")->timeout, 0s);  // kept as configured
  EXPECT_TRUE(log_.has("llm router initialized"));
  // The log counts usable providers: "off" is kept in the configuration but not included in the 2.
  EXPECT_TRUE(log_.has("providers=2 routes=0 default=a"));
}

}  // namespace
}  // namespace zuvo::llm
