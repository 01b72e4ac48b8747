// Building a chat gateway from the saved settings: the start command and the console's hot start
// use the same code, so both keep the allow-list rule.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/gateway.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/logger.h"
#include "config/app_config.h"

namespace zuvo::gateway {

// The chat platforms in the order the start command builds them (the console comes second).
const std::vector<std::string>& chat_platforms();

// True when the platform's key setting is set (the token, app key, app id or endpoint).
bool chat_gateway_configured(std::string_view platform, const config::GatewayConfig& cfg);

// What a chat gateway is built with besides its settings: the clock that times its waits, the
// logger and file system, and the data folder where a gateway keeps what must outlive a restart
// (empty: it keeps nothing).
struct ChannelPlace {
  Env env;
  std::filesystem::path data_dir{};
};

// Builds the gateway of `platform` ("telegram", "qq", "wechat", ...). Constructor errors come back
// as they are; a platform this build does not know is Errc::kNotFound.
Result<std::shared_ptr<agent::Gateway>> build_chat_gateway(std::string_view platform,
                                                           const config::GatewayConfig& cfg, const ChannelPlace& place);

// build_chat_gateway() for the start command. A gateway whose platform kept it from being built
// (down, refusing for now; anything but its settings) comes back as a channel that builds it again
// when it starts, with growing pauses for as long as the run lasts (DeferredChannel), together with
// what kept it from being built now.
struct StartedChannel {
  std::shared_ptr<agent::Gateway> gateway;
  std::optional<Error> deferred;
};
Result<StartedChannel> build_chat_gateway_or_later(std::string_view platform, const config::GatewayConfig& cfg,
                                                   const ChannelPlace& place);

}  // namespace zuvo::gateway
