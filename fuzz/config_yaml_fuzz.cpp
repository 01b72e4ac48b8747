// A settings file in YAML (config.yaml).
#include "config_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zuvo::fuzz::fuzz_config_text(std::string_view(reinterpret_cast<const char*>(data), size), zuvo::config::ConfigFormat::kYaml);
  return 0;
}
