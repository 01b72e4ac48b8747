/*
 * Searches for executables and asks a local Ollama server for its model list, gathering the
 * findings in one SoftwareCapabilities value. Each probe step writes only its own fields, and only
 * once its check has succeeded, so the struct's defaults stand for "not available" and no step has
 * an error to report. The summary is built last because it is derived from everything the earlier
 * steps filled in.
 */
#include "evolution/software_probe.h"

#include <cstdlib>
#include <utility>

#include "base/json.h"
#include "net/http_client.h"
#include "net/url_join.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace zuvo::evolution {
namespace {

// A model list larger than this is not an Ollama answer.
constexpr std::size_t kSwMaxTagsBody = 8u << 20;

std::optional<std::string> sw_find(std::string_view name, std::optional<std::string_view> search_path) {
  auto found = platform::look_path(name, search_path);
  if (!found) return std::nullopt;
  return *found;
}

// The installed names of an /api/tags answer: a JSON object whose "models" (when present) is a list
// of objects with a text "name". Anything else is no answer.
std::optional<std::vector<std::string>> sw_parse_tags(std::string_view body) {
  auto parsed = json_parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<std::string> names;
  const Json* models = json_find(*parsed, "models");
  // A missing or null list is a valid empty answer, so a server replying {} still counts as
  // available with no models, while {"models": 5} is refused below.
  if (models == nullptr || models->is_null()) return names;
  if (!models->is_array()) return std::nullopt;
  for (const Json& m : *models) {
    if (!m.is_object()) return std::nullopt;
    std::string name;
    const Json* n = json_find(m, "name");
    // A missing or null name stays in the list as an empty string, but a name of another type
    // rejects the whole answer.
    if (n != nullptr && !n->is_null()) {
      if (!n->is_string()) return std::nullopt;
      name = n->get<std::string>();
    }
    names.push_back(std::move(name));
  }
  return names;
}

bool sw_env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::string detect_package_manager(std::string_view platform, std::optional<std::string_view> search_path) {
  if (platform == "windows") {
    for (std::string_view name : {"winget", "choco", "scoop"}) {
      // The bare name is returned even when only the ".exe" file was found: "winget.exe" gives
      // "winget", the name InstallRecipe::cmd() knows.
      if (sw_find(name, search_path) || sw_find(std::string(name) + ".exe", search_path)) return std::string(name);
    }
    return {};
  }
  if (platform == "linux") {
    // The order decides when several are installed: a machine with both dnf and yum reports "dnf".
    for (std::string_view name : {"apt", "dnf", "yum", "pacman", "zypper", "apk", "opkg", "nix-env"}) {
      // The executable is called nix-env but the recipe key is "nix"; returned unchanged, the name
      // would make InstallRecipe::cmd() fall back to the generic command.
      if (sw_find(name, search_path)) return name == "nix-env" ? std::string("nix") : std::string(name);
    }
    return {};
  }
  if (platform == "darwin" && sw_find("brew", search_path)) return "brew";
  return {};
}

SoftwareProbe::SoftwareProbe(SoftwareProbeOptions options) : options_(std::move(options)) {}

SoftwareCapabilities SoftwareProbe::probe_software(const Context& ctx) const {
  SoftwareCapabilities caps;
  auto& pl = caps.platform;
  pl.os = platform::os_name();
  pl.arch = platform::arch_name();
  pl.is_arm = pl.arch == "arm64" || pl.arch == "arm";
  // An explicit option wins, even when it is false; otherwise one non-empty display variable is
  // enough.
  pl.is_desktop = options_.is_desktop.value_or(sw_env_set("DISPLAY") || sw_env_set("WAYLAND_DISPLAY"));
  pl.pkg_manager = detect_package_manager(pl.os, options_.search_path);

  probe_ollama(ctx, caps);
  probe_ffmpeg(caps);
  probe_ocr(caps);
  caps.install_recipes = default_install_recipes();
  build_capability_summary(caps);
  return caps;
}

void SoftwareProbe::probe_ollama(const Context& ctx, SoftwareCapabilities& caps) const {
  const std::string base = net::join_url(options_.ollama_url, "");
  const Context limited = ctx.with_timeout(options_.ollama_timeout);
  net::HttpClient client(net::HttpOptions{.timeout = options_.ollama_timeout, .max_body = kSwMaxTagsBody});
  auto resp = client.send(limited, net::HttpRequest{.method = "GET", .url = net::join_url(base, "/api/tags")});
  limited.cancel();  // releases the deadline timer
  // A body cut off at the size limit is dropped before parsing, and availability is set only after
  // the list has been read.
  if (!resp || resp->body_truncated) return;
  auto names = sw_parse_tags(resp->body);
  if (!names) return;
  caps.ollama_available = true;
  caps.ollama_url = base;
  caps.ollama_models = std::move(*names);
  // Both choices read caps.ollama_models, because names has been moved from by now.
  caps.vision_model = choose_vision_model(caps.ollama_models);
  caps.embedding_model = choose_embedding_model(caps.ollama_models);
}

void SoftwareProbe::probe_ffmpeg(SoftwareCapabilities& caps) const {
  if (auto path = sw_find("ffmpeg", options_.search_path)) {
    caps.ffmpeg_available = true;
    caps.ffmpeg_path = *path;
    return;
  }
  // These files are tried even when the options give a search path, so a caller who wants only
  // that path searched must also empty ffmpeg_fallbacks.
  for (const std::string& candidate : options_.ffmpeg_fallbacks) {
    if (sw_find(candidate, std::nullopt)) {  // a path with '/' is checked as given
      caps.ffmpeg_available = true;
      caps.ffmpeg_path = candidate;
      return;
    }
  }
}

void SoftwareProbe::probe_ocr(SoftwareCapabilities& caps) const {
  if (sw_find("tesseract", options_.search_path)) {
    caps.ocr_available = true;
    caps.ocr_engine = "tesseract";
  }
}

}  // namespace zuvo::evolution
