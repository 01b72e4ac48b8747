// SoftwareCapabilities: the local software that lets the agent look at images and videos (a local
// Ollama server with its vision and embedding models, ffmpeg, tesseract), the install recipes per
// package manager, and the texts built from them: the block for the system prompt and a two-line
// summary. Plain values; the functions are pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zuvo::evolution {

// JSON keys: os, arch, pkg_manager, is_arm, is_desktop.
struct PlatformInfo {
  std::string os;
  std::string arch;
  std::string pkg_manager;  // "apt", "dnf", ..., "nix"; empty when none was found
  bool is_arm = false;
  bool is_desktop = false;
};

// One install command per package manager; JSON keys are the lower-case manager names, each left
// out when empty.
struct InstallRecipe {
  std::string winget{};
  std::string brew{};
  std::string apt{};
  std::string yum{};
  std::string pacman{};
  std::string apk{};
  std::string opkg{};
  std::string zypper{};
  std::string dnf{};
  std::string nix{};
  std::string generic{};

  // The command for `pkg_manager` ("apt", "brew", ...); `generic` for any other name, the empty
  // name included, and when the selected command is empty.
  const std::string& cmd(std::string_view pkg_manager) const;
};

// JSON keys as the field names; ollama_url, ollama_models, vision_model, embedding_model,
// ffmpeg_path, ocr_engine and install_recipes left out when empty; active_capabilities and
// install_suggestions written as null when empty.
struct SoftwareCapabilities {
  PlatformInfo platform;
  bool ollama_available = false;
  std::string ollama_url;
  std::vector<std::string> ollama_models;  // in the server's order
  std::string vision_model;                // full installed name, tag included
  std::string embedding_model;
  bool ffmpeg_available = false;
  std::string ffmpeg_path;
  bool ocr_available = false;
  std::string ocr_engine;  // "tesseract" when found
  std::map<std::string, InstallRecipe> install_recipes;  // "ollama", "vision", "embedding", "ffmpeg", "ocr"
  std::vector<std::string> active_capabilities;
  std::vector<std::string> install_suggestions;
};

// The five recipes ("ollama", "vision", "embedding", "ffmpeg", "ocr"). Every command installs
// through a package manager (or pulls a model); none runs a downloaded script or sudo.
std::map<std::string, InstallRecipe> default_install_recipes();

// Picks the vision and embedding models from the installed names (preference lists, compared on
// the part before the first ':').
std::string choose_vision_model(const std::vector<std::string>& installed);
std::string choose_embedding_model(const std::vector<std::string>& installed);

// Fills active_capabilities and install_suggestions from the other fields.
void build_capability_summary(SoftwareCapabilities& caps);

// The system-prompt block: platform line, ready abilities, suggested installs, the image line and
// the video line.
std::string format_for_prompt(const SoftwareCapabilities& caps);
// "✅ 已就绪: ..." (or "⚠️ 暂无多媒体处理能力") and, with suggestions, "💡 可安装: ...".
std::string format_capabilities(const SoftwareCapabilities& caps);

void to_json(nlohmann::ordered_json& j, const PlatformInfo& p);
void to_json(nlohmann::ordered_json& j, const InstallRecipe& r);
void to_json(nlohmann::ordered_json& j, const SoftwareCapabilities& c);

}  // namespace zuvo::evolution
