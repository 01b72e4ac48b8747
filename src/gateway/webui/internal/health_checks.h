// Health checks the console asks for (the model service, every running channel): all at once,
// each under one short limit, so a silent peer costs an answer that limit at most, never one wait
// per channel after another.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zuvo::gateway::webui {

inline constexpr std::chrono::milliseconds kHealthCheckLimit{5000};

using HealthCheck = std::function<Status(const Context&)>;

// "ok" or the error text of each check, in the order given. Each runs on its own thread with a
// context that ends at `limit`; a check still running then reads "no answer within 5s" and
// finishes on its own (it holds what it uses).
std::vector<std::string> run_health_checks(const Context& ctx, std::vector<HealthCheck> checks,
                                           std::chrono::milliseconds limit = kHealthCheckLimit);

}  // namespace zuvo::gateway::webui
