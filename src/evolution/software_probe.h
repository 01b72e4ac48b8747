// SoftwareProbe: finds, once, the local software the agent can use for images and videos: the
// package manager, a local Ollama server with its models (and the vision and embedding model chosen
// from them), ffmpeg and tesseract. It never fails: what is missing leaves its fields unset and adds
// an install suggestion.
//
// Executables are looked up on a search path (the process's PATH unless the options give one), so
// tests use a folder of their own. The Ollama request is bounded by 5 seconds and by the caller's
// Context. The probe keeps no state between calls; concurrent calls are independent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "evolution/software_capabilities.h"

namespace zuvo::evolution {

// Where a local Ollama server listens by default.
inline constexpr std::string_view kDefaultOllamaUrl = "http://localhost:11434";

struct SoftwareProbeOptions {
  // The local model server's address (a setting); "/api/tags" is appended for the model list.
  std::string ollama_url{kDefaultOllamaUrl};
  Duration ollama_timeout = std::chrono::seconds(5);
  // Colon-separated folders searched for executables; nullopt reads PATH.
  std::optional<std::string> search_path;
  // Files tried, in order, when ffmpeg is not on the search path.
  std::vector<std::string> ffmpeg_fallbacks{"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"};
  // Whether a graphical session is there; nullopt asks the environment (DISPLAY, WAYLAND_DISPLAY).
  std::optional<bool> is_desktop;
};

// The first package manager on the search path for the platform ("linux": apt, dnf, yum, pacman,
// zypper, apk, opkg, nix-env (reported as "nix"); "windows": winget, choco, scoop, also with
// ".exe"; "darwin": brew); empty when none is found or for any other platform.
std::string detect_package_manager(std::string_view platform, std::optional<std::string_view> search_path);

class SoftwareProbe {
 public:
  explicit SoftwareProbe(SoftwareProbeOptions options = {});

  // Platform, Ollama, ffmpeg, OCR, recipes and summary, in this order.
  SoftwareCapabilities probe_software(const Context& ctx) const;

 private:
  void probe_ollama(const Context& ctx, SoftwareCapabilities& caps) const;
  void probe_ffmpeg(SoftwareCapabilities& caps) const;
  void probe_ocr(SoftwareCapabilities& caps) const;

  SoftwareProbeOptions options_;
};

}  // namespace zuvo::evolution
