/*
 * Tests the health records kept per provider id: when a failing provider is refused, when it gets
 * another chance, and how success rate, mean latency and quality score follow from the recorded
 * outcomes. Time comes from a fake clock that moves only when a test moves it, so the two-minute
 * limit can be checked to the nanosecond. Log lines are collected, because letting a probe through
 * shows only in the log and in the answer of is_healthy, not in the record.
 */
#include "support/fake_clock.h"
#include "llm/health_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "llm/openai_compat_provider.h"
#include "support/fake_openai_server.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;

class HealthMonitorTest : public ::testing::Test {
 protected:
  int probe_lines() const {
    int n = 0;
    for (const auto& l : lines_) {
      // Adds 1 for a line that holds the message and 0 for any other.
      n += l.find("allowing health probe for unhealthy provider (auto-recovery)") != std::string::npos;
    }
    return n;
  }

  FakeClock clock_;
  std::vector<std::string> lines_;
  Logger log_{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view l) { lines_.emplace_back(l); }};
  HealthMonitor monitor_{clock_, log_};
};

TEST_F(HealthMonitorTest, ThirdFailureInARowRefusesForTwoMinutesThenLetsAProbeThrough) {
  monitor_.record_failure("p", Error("503 service unavailable"));
  monitor_.record_failure("p", Error("timeout"));
  EXPECT_TRUE(monitor_.is_healthy("p"));
  EXPECT_TRUE(monitor_.get_health("p").healthy);
  monitor_.record_failure("p", Error("connection refused"));
  EXPECT_FALSE(monitor_.get_health("p").healthy);
  EXPECT_EQ(monitor_.get_health("p").last_error, "connection refused");

  struct Step {
    Duration after_last_failure;
    bool usable;
  };
  // The limit is strict: at exactly 120 seconds the provider is still refused, one nanosecond
  // later it is usable.
  const Step steps[] = {{0s, false}, {60s, false}, {120s, false}, {120s + 1ns, true}, {10min, true}};
  const Time failed_at = clock_.now();
  for (const auto& s : steps) {
    clock_.set(failed_at + s.after_last_failure);
    EXPECT_EQ(monitor_.is_healthy("p"), s.usable) << s.after_last_failure.count();
  }
  // Two of the five steps were usable, and each logged one line. The logged last_check is still
  // the time of the third failure, though the clock has moved on ten minutes.
  EXPECT_EQ(probe_lines(), 2);
  for (const char* field : {"level=INFO", "provider=p", "consec_fails=3", "last_check=2026-01-15T10:00:00Z"}) {
    EXPECT_NE(lines_.back().find(field), std::string::npos) << lines_.back();
  }
  // Letting a probe through does not heal the record.
  EXPECT_FALSE(monitor_.get_health("p").healthy);

  // A failed probe renews the two minutes; a success heals at once.
  monitor_.record_failure("p", Error("timeout"));
  EXPECT_FALSE(monitor_.is_healthy("p"));
  clock_.advance(121s);
  EXPECT_TRUE(monitor_.is_healthy("p"));
  monitor_.record_success("p", 200ms);
  const ProviderHealth h = monitor_.get_health("p");
  EXPECT_TRUE(h.healthy);
  EXPECT_EQ(h.consec_fails, 0);
  EXPECT_EQ(h.last_error, "");
  // Three failures, the failed probe and the success make 5; asking is_healthy does not count as a
  // call.
  EXPECT_EQ(h.total_calls, 5);
}

TEST_F(HealthMonitorTest, SuccessRateAndLatencyCoverTheLastTwentyOutcomes) {
  for (int i = 0; i < 25; ++i) monitor_.record_success("p", 100ms);
  monitor_.record_failure("p", std::nullopt);
  ProviderHealth h = monitor_.get_health("p");
  // Of the 26 outcomes only the last 20 count: 19 successes and one failure, so 19 / 20 = 0.95.
  // total_calls is not limited to that window.
  EXPECT_DOUBLE_EQ(h.success_rate, 0.95);
  EXPECT_EQ(h.avg_latency_ms, 100);
  EXPECT_EQ(h.total_calls, 26);
  EXPECT_EQ(h.last_error, "");

  // The latency mean is over the last 20 successes, with the sum cut to whole milliseconds.
  HealthMonitor m(clock_, log_);
  for (int i = 0; i < 20; ++i) m.record_success("q", 5000ms);
  for (int i = 0; i < 19; ++i) m.record_success("q", 1000ms);
  // The twenty slow calls have left the window. The sum of 20000.999 ms is cut to 20000, and
  // divided by 20 gives 1000.
  m.record_success("q", 1000ms + 999us);
  EXPECT_EQ(m.get_health("q").avg_latency_ms, 1000);
}

TEST_F(HealthMonitorTest, QualityScoreWeighsLatencySuccessAndHealth) {
  struct Case {
    std::string name;
    std::vector<int> outcomes;  // latency in ms for a success, -1 for a failure
    double score;
  };
  // The scores fit three parts: up to 30 for latency, falling evenly to 0 at 5000 ms, 50 times the
  // success rate, and 20 while healthy. So 1000 ms gives 24 + 50 + 20 = 94; with one failure of
  // two, 24 + 25 + 20 = 69; and after three failures in a row, 24 + 12.5 with nothing for health.
  const Case cases[] = {
      {"fast and reliable", {0}, 100},
      {"1000 ms", {1000}, 94},
      {"5000 ms", {5000}, 70},
      {"beyond 5000 ms", {9000}, 70},
      {"created by a failure", {-1}, 50},
      {"half failing, still healthy", {1000, -1}, 69},
      {"unhealthy after three failures", {1000, -1, -1, -1}, 24 + 12.5},
  };
  for (const auto& c : cases) {
    HealthMonitor m(clock_, log_);
    for (int o : c.outcomes) {
      if (o < 0) {
        m.record_failure("p", Error("x"));
      } else {
        m.record_success("p", std::chrono::milliseconds(o));
      }
    }
    EXPECT_DOUBLE_EQ(m.get_health("p").quality_score, c.score) << c.name;
  }
  HealthMonitor m(clock_, log_);
  m.record_failure("p", Error("x"));
  const ProviderHealth h = m.get_health("p");
  EXPECT_EQ(h.success_rate, 0);
  EXPECT_EQ(h.avg_latency_ms, 0);
}

// Lookups must not insert: an unknown id gets a default answer with the score 50, and the map of
// records stays empty.
TEST_F(HealthMonitorTest, UnknownProviderIsHealthyWithoutCreatingARecord) {
  EXPECT_TRUE(monitor_.is_healthy("nobody"));
  const ProviderHealth h = monitor_.get_health("nobody");
  EXPECT_TRUE(h.healthy);
  EXPECT_EQ(h.quality_score, 50);
  EXPECT_EQ(h.total_calls, 0);
  EXPECT_TRUE(monitor_.health().empty());
}

TEST_F(HealthMonitorTest, MarkHealthyClearsFailuresAndKeepsTheWindows) {
  for (int i = 0; i < 3; ++i) monitor_.record_success("p", 2000ms);
  for (int i = 0; i < 3; ++i) monitor_.record_failure("p", Error("503"));
  ASSERT_FALSE(monitor_.is_healthy("p"));
  monitor_.mark_healthy("p");
  EXPECT_TRUE(monitor_.is_healthy("p"));
  ProviderHealth h = monitor_.get_health("p");
  // Marking sets the score to 50 outright; the usual parts would give 18 + 25 + 20 = 63. The rate
  // of 3 / 6 and the mean of 2000 ms show that past outcomes are kept.
  EXPECT_EQ(h.quality_score, 50);
  EXPECT_EQ(h.consec_fails, 0);
  EXPECT_EQ(h.last_error, "");
  EXPECT_DOUBLE_EQ(h.success_rate, 0.5);
  EXPECT_EQ(h.avg_latency_ms, 2000);
  EXPECT_TRUE(h.recent_results.empty());  // copies leave the windows out

  // Unlike the lookups, marking an unknown id does create a record.
  monitor_.mark_healthy("new");
  EXPECT_EQ(monitor_.health().size(), 2u);
}

TEST_F(HealthMonitorTest, JsonFormLeavesOutAnEmptyError) {
  monitor_.record_success("p", 1500ms);
  // Compared as text, so the field order is fixed too. The score is 21 for latency, 50 for success
  // and 20 for health, 91 in all.
  EXPECT_EQ(json_dump(Json(monitor_.get_health("p"))),
            R"({"healthy":true,"last_check":"2026-01-15T10:00:00Z","consec_fails":0,"success_rate":1,)"
            R"("avg_latency_ms":1500,"quality_score":91,"total_calls":1})");
  monitor_.record_failure("p", Error("429 <rate limit>"));
  const Json j = monitor_.get_health("p");
  EXPECT_EQ(j["last_error"], "429 <rate limit>");
  EXPECT_EQ(j["consec_fails"], 1);
}

TEST_F(HealthMonitorTest, RunCheckRecordsTheProvidersHealthCheck) {
  zuvo::testing::FakeOpenAIServer server;
  OpenAICompatProvider provider(server.base_url(), "", "m", 5s, nullptr, log_, zuvo::real_clock());
  // One provider object is checked under two ids, up and down: the record belongs to the id passed
  // in, so the later failure does not touch the first record.
  monitor_.run_check(Context::background(), "up", provider);
  EXPECT_EQ(monitor_.get_health("up").total_calls, 1);
  EXPECT_EQ(monitor_.get_health("up").consec_fails, 0);

  server.set_models_status(401);
  monitor_.run_check(Context::background(), "down", provider);
  const ProviderHealth h = monitor_.get_health("down");
  EXPECT_EQ(h.consec_fails, 1);
  EXPECT_EQ(h.last_error, "health check: invalid API key");
}

}  // namespace
}  // namespace zuvo::llm
