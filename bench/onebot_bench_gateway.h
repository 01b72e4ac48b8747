// The QQ gateway the OneBot benchmarks drive: pointed at a fake OneBot endpoint, taking user 10001.
#pragma once

#include <memory>
#include <string>

#include "gateway/onebot/onebot_gateway.h"

namespace zuvo::bench {

inline Result<std::unique_ptr<gateway::QQOneBotGateway>> onebot_bench_gateway(const std::string& endpoint, Logger& log) {
  gateway::OneBotOptions options;
  options.endpoint = endpoint;
  options.allow_from = {"10001"};
  return gateway::QQOneBotGateway::create(options, log);
}

}  // namespace zuvo::bench
