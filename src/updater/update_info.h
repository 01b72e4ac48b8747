// The update service's records (a release and its optional patch), the updater's settings, and the
// words this build uses for itself when it talks to the service. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::updater {

// The updater's settings; the `update` section of the configuration.
struct UpdaterConfig {
  std::string soft_url{};  // empty: the update service is not configured
  std::string channel{};   // empty: "stable"
  bool auto_check = false;
  Duration check_interval{0};  // zero or negative: 6 hours
  bool auto_apply = false;
};

struct DeltaPatch {
  std::string from_version{};
  std::string patch_url{};
  int64_t patch_size = 0;
  std::string sha256{};
};

// One release as the service describes it.
struct UpdateInfo {
  bool has_update = false;
  std::string version{};
  std::string channel{};
  std::string platform{};
  std::string arch{};
  std::string filename{};
  int64_t filesize = 0;
  std::string sha256{};
  std::string download_url{};
  std::string release_notes{};
  std::string published_at{};
  std::optional<DeltaPatch> delta_patch{};
};

// The release's JSON form, keys as the service sends them ("delta_patch" left out when absent).
std::string update_info_json(const UpdateInfo& info);

// The check answer: {"success", "has_update", "latest"}. Errors: the JSON reader's.
struct CheckResponse {
  bool success = false;
  bool has_update = false;
  std::optional<UpdateInfo> latest;
};
Result<CheckResponse> parse_check_response(std::string_view body);

// This build's words: "linux"; the architecture as the service's check asks for it ("x64" for
// amd64, else the Go name) and as staged names carry it (the Go name).
std::string_view platform_word();
std::string check_arch_word();
// "zuvolant-<version>-linux-<arch>": the name of a staged executable built from a patch.
std::string default_staged_name(std::string_view version);

// Compares dotted versions ("0.3.0" < "0.10.0"; a leading "v" is ignored; numeric parts compare as
// numbers, others as text; a missing part counts as 0). Negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);

// Only https addresses, or http on a loopback host (a local test service), are fetched.
Status check_fetch_url(std::string_view url);

}  // namespace zuvo::updater
