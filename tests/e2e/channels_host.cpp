// The program the channel-page browser test runs: the real web console with its channel routes
// over the real settings store (saved into the data folder) and a hot start that starts the built
// gateway on a thread of its own, beside a fake OneBot server on 127.0.0.1 for QQ; and the model
// router's routes over a provider store in the data folder (llm_router.json), whose providers are
// never asked.
//
//   e2e_channels_host --port N --data DIR
//
// Prints "[e2e] onebot <ws url>" and "[e2e] serving on <port>"; stops on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "config/config.h"
#include "config/config_store.h"
#include "gateway/webui/web_ui_gateway.h"
#include "llm/provider_store.h"
#include "llm/router.h"
#include "support/fake_peers.h"

namespace {

using zuvo::Status;

class IdleAgent : public zuvo::gateway::webui::ConsoleAgent {
 public:
  bool has_model() override { return true; }
  zuvo::Duration idle_duration() override { return {}; }
  void generate_idle_greeting(const zuvo::Context&, int64_t) override {}
  std::string status_json() override { return "{}"; }
  zuvo::agent::AgentStatus status() override { return {}; }
  std::shared_ptr<zuvo::llm::Provider> model() override { return nullptr; }
  std::vector<std::shared_ptr<zuvo::agent::Gateway>> gateways() override { return {}; }
  std::shared_ptr<const zuvo::evolution::HardwareProfile> hw_profile() override { return nullptr; }
  std::shared_ptr<const zuvo::config::AppConfig> config() override { return nullptr; }
  int64_t tool_count() override { return 0; }
  int64_t skill_count() override { return 0; }
};

class HostChannels : public zuvo::gateway::webui::ConsoleChannels {
 public:
  explicit HostChannels(std::filesystem::path dir) : dir_(std::move(dir)) { zuvo::config::register_config_keys(store_); }
  ~HostChannels() override {
    ctx_.cancel();
    for (auto& t : threads_) t.join();
  }
  std::vector<std::shared_ptr<zuvo::agent::Gateway>> running() override {
    std::lock_guard lock(mu_);
    return running_;
  }
  Status hot_start(std::shared_ptr<zuvo::agent::Gateway> gateway) override {
    std::lock_guard lock(mu_);
    running_.push_back(gateway);
    threads_.emplace_back([this, gateway] { (void)gateway->start(ctx_, inbound_); });
    return {};
  }
  zuvo::config::ConfigStore& settings() override { return store_; }
  Status save_settings() override { return zuvo::config::save_config(store_, dir_); }
  zuvo::config::GatewayConfig started_with() override { return {}; }

 private:
  std::filesystem::path dir_;
  zuvo::config::ConfigStore store_;
  zuvo::agent::InboundQueue inbound_{zuvo::agent::kInboundQueueCapacity, zuvo::discard_logger()};
  zuvo::Context ctx_ = zuvo::Context::background().with_cancel();
  std::mutex mu_;
  std::vector<std::shared_ptr<zuvo::agent::Gateway>> running_;  // guarded by mu_
  std::vector<std::thread> threads_;                            // guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::filesystem::path data;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--port") port = std::stoi(argv[i + 1]);
    if (a == "--data") data = argv[i + 1];
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zuvo::Logger log(zuvo::LogLevel::kInfo);
  zuvo::testing::FakeServer onebot;
  zuvo::testing::FakeWebSocketEndpoint ws(onebot, "/onebot");
  std::printf("[e2e] onebot %s\n", ws.url().c_str());
  std::fflush(stdout);

  zuvo::gateway::webui::WebUIOptions options;
  options.port = port;
  options.data_dir = data;
  zuvo::gateway::webui::WebUIServices services;
  services.agent = std::make_shared<IdleAgent>();
  auto channels = std::make_shared<HostChannels>(data);
  services.channels = channels;
  const zuvo::Env env = zuvo::real_env(log);
  services.provider_store = std::make_shared<zuvo::llm::ProviderConfigStore>(data / "llm_router.json", env);
  if (auto st = services.provider_store->load(); !st) std::printf("[e2e] provider store: %s\n", st.error().text().c_str());
  services.router = std::make_shared<zuvo::llm::Router>(services.provider_store->to_router_configs(),
                                                          services.provider_store->routes(), nullptr, env);
  auto console = std::make_shared<zuvo::gateway::webui::WebUIGateway>(options, services, env);
  const zuvo::Context run = zuvo::Context::background().with_cancel();
  zuvo::agent::InboundQueue inbound(zuvo::agent::kInboundQueueCapacity, log);
  std::thread serving([&] { (void)console->start(run, inbound); });
  const int bound = console->wait_serving(std::chrono::seconds(30));
  if (bound != 0) std::printf("[e2e] serving on %d\n", bound);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  run.cancel();
  serving.join();
  return bound != 0 ? 0 : 1;
}
