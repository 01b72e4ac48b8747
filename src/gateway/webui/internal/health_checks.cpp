#include "gateway/webui/internal/health_checks.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/time_text.h"

namespace zuvo::gateway::webui {

namespace {

constexpr std::string_view kNoAnswer = "no answer within {}";

struct HealthResults {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::optional<std::string>> texts;  // guarded by mu
  std::size_t done = 0;                           // guarded by mu
};

}  // namespace

std::vector<std::string> run_health_checks(const Context& ctx, std::vector<HealthCheck> checks,
                                           std::chrono::milliseconds limit) {
  auto results = std::make_shared<HealthResults>();
  results->texts.resize(checks.size());
  const Context limited = ctx.with_timeout(limit);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    // Detached: a check that ignores its context must not hold the answer; it keeps the results
    // and what its function captured alive until it returns.
    std::thread([results, limited, i, check = std::move(checks[i])] {
      Status st = check(limited);
      std::lock_guard lock(results->mu);
      results->texts[i] = st ? std::string("ok") : st.error().text();
      ++results->done;
      results->cv.notify_all();
    }).detach();
  }
  std::vector<std::string> out;
  std::unique_lock lock(results->mu);
  results->cv.wait(lock, limited.stop_token(), [&] { return results->done == results->texts.size(); });
  for (auto& text : results->texts) {
    out.push_back(text ? *text : fmt::format(kNoAnswer, format_duration(limit)));
  }
  return out;
}

}  // namespace zuvo::gateway::webui
