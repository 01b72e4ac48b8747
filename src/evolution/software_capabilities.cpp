/*
 * Turns the detected software (Ollama models, ffmpeg, an OCR engine) into statements of what the
 * agent can do and what could be installed. The choose functions pick a model from the installed
 * names, and build_capability_summary() derives the two text lists from the detection fields. The
 * two format functions print those lists without recomputing them, so the summary has to be built
 * again after a detection field changes. Install commands come from recipes keyed by component and
 * resolved for the platform's package manager. The JSON writers at the end are driven by field
 * tables.
 */
#include "evolution/software_capabilities.h"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace zuvo::evolution {
namespace {

// Order is rank: sw_choose() tries the entries from first to last, so moving a name changes which
// model is picked when several are installed.
constexpr std::array<std::string_view, 10> kSwVisionPreferences = {
    "minicpm-v", "llava", "llava-llama3", "llava-phi3", "moondream",
    "bakllava",  "llava:7b", "llava:13b", "qwen2-vl", "internvl2"};
constexpr std::array<std::string_view, 5> kSwEmbeddingPreferences = {
    "nomic-embed-text", "bge-m3", "mxbai-embed-large", "all-minilm", "snowflake-arctic-embed"};

// This line and the install hint carry their own line feed. The image and video texts below do
// not; format_for_prompt() adds it.
constexpr std::string_view kSwNoAbilityLine = "  (无 — 需要安装相关软件才能处理图片/视频)\n";
// Installing is the owner's call: the model proposes, and runs the command only once agreed.
constexpr std::string_view kSwInstallHint =
    "需要时先向用户提议安装，用户同意后再用 shell_exec 工具执行上述命令。安装后重启即可生效。\n";
constexpr std::string_view kSwImageVision =
    "用户上传图片时: 系统已自动用视觉模型识别，你会看到 [视觉识别] 标记的内容。基于这些内容回答，不要编造。";
constexpr std::string_view kSwImageOcr =
    "用户上传图片时: 系统只能提取文字(OCR)，无法理解图片视觉内容。如果OCR结果不够，坦诚告诉用户你只能看到文字。";
constexpr std::string_view kSwImageNone = "用户上传图片时: 你无法查看图片。坦诚告诉用户需要安装视觉模型。";
constexpr std::string_view kSwVideoVision =
    "用户上传视频时: 系统自动拆帧+视觉识别，你会看到各帧描述。请将帧内容串成连贯故事讲给用户，不要编造没识别到的内容。";
constexpr std::string_view kSwVideoOcr =
    "用户上传视频时: 系统自动拆帧+OCR提取文字，但无法理解视觉内容。基于提取的文字信息回答。";
constexpr std::string_view kSwVideoFramesOnly = "用户上传视频时: 有拆帧能力但无视觉模型，效果有限。";
constexpr std::string_view kSwVideoNone = "用户上传视频时: 暂无视频处理能力。建议用户截图或用文字描述视频内容。";

// Without a colon find() gives npos and substr() keeps the whole name; "llava:13b" becomes
// "llava".
std::string_view sw_base_name(std::string_view name) { return name.substr(0, name.find(':')); }

// The preferences form the outer loop, so rank beats the order of installation: with
// "moondream:latest" and "llava:13b" installed, the vision list yields "llava:13b". The result is
// the installed name with its tag, not the preference. It is empty when nothing matches, and
// build_capability_summary() reads an empty model name as no model.
std::string sw_choose(const std::vector<std::string>& installed, std::span<const std::string_view> preferences) {
  for (std::string_view pref : preferences) {
    for (const std::string& name : installed) {
      if (sw_base_name(name) == sw_base_name(pref)) return name;
    }
  }
  return {};
}

// An engine not listed here is shown under its raw name, so a new engine works without an entry.
std::string sw_ocr_display_name(std::string_view engine) {
  if (engine == "windows_builtin") return "Windows内置";
  if (engine == "tesseract") return "Tesseract";
  if (engine == "macos_vision") return "macOS Vision";
  return std::string(engine);
}

constexpr JsonField<PlatformInfo> kPlatformFields[] = {
    json_field<&PlatformInfo::os>("os"),
    json_field<&PlatformInfo::arch>("arch"),
    json_field<&PlatformInfo::pkg_manager>("pkg_manager"),
    json_field<&PlatformInfo::is_arm>("is_arm"),
    json_field<&PlatformInfo::is_desktop>("is_desktop"),
};

constexpr JsonField<InstallRecipe> kInstallRecipeFields[] = {
    json_field<&InstallRecipe::winget>("winget", JsonOmit::kWhenEmpty),
    json_field<&InstallRecipe::brew>("brew", JsonOmit::kWhenEmpty),
    json_field<&InstallRecipe::apt>("apt", JsonOmit::kWhenEmpty),
    json_field<&InstallRecipe::yum>("yum", JsonOmit::kWhenEmpty),
    json_field<&InstallRecipe::pacman>("pacman", JsonOmit::kWhenEmpty),
    json_field<&InstallRecipe::apk>("apk", JsonOmit::kWhenEmpty),
    json_field<&InstallRecipe::opkg>("opkg", JsonOmit::kWhenEmpty),
    json_field<&InstallRecipe::zypper>("zypper", JsonOmit::kWhenEmpty),
    json_field<&InstallRecipe::dnf>("dnf", JsonOmit::kWhenEmpty),
    json_field<&InstallRecipe::nix>("nix", JsonOmit::kWhenEmpty),
    json_field<&InstallRecipe::generic>("generic", JsonOmit::kWhenEmpty),
};

// Written only (the prompt and the console read it; nothing reads it back): the recipes are
// written through their own to_json.
constexpr JsonField<SoftwareCapabilities> kSoftwareFields[] = {
    json_nested<&SoftwareCapabilities::platform, kPlatformFields>("platform"),
    json_field<&SoftwareCapabilities::ollama_available>("ollama_available"),
    json_field<&SoftwareCapabilities::ollama_url>("ollama_url", JsonOmit::kWhenEmpty),
    json_field<&SoftwareCapabilities::ollama_models>("ollama_models", JsonOmit::kWhenEmpty),
    json_field<&SoftwareCapabilities::vision_model>("vision_model", JsonOmit::kWhenEmpty),
    json_field<&SoftwareCapabilities::embedding_model>("embedding_model", JsonOmit::kWhenEmpty),
    json_field<&SoftwareCapabilities::ffmpeg_available>("ffmpeg_available"),
    json_field<&SoftwareCapabilities::ffmpeg_path>("ffmpeg_path", JsonOmit::kWhenEmpty),
    json_field<&SoftwareCapabilities::ocr_available>("ocr_available"),
    json_field<&SoftwareCapabilities::ocr_engine>("ocr_engine", JsonOmit::kWhenEmpty),
    json_written<&SoftwareCapabilities::install_recipes>("install_recipes", JsonOmit::kWhenEmpty),
    json_field<&SoftwareCapabilities::active_capabilities>("active_capabilities", JsonOmit::kNullWhenEmpty),
    json_field<&SoftwareCapabilities::install_suggestions>("install_suggestions", JsonOmit::kNullWhenEmpty),
};

}  // namespace

// Returns a reference into this recipe, so the recipe must outlive its use; calling it on a
// temporary and keeping the reference would leave it dangling. An unknown or empty manager name
// gives the generic text.
const std::string& InstallRecipe::cmd(std::string_view pkg_manager) const {
  // The table holds pointers, so looking up one command copies none of the strings.
  const std::pair<std::string_view, const std::string*> table[] = {
      {"winget", &winget}, {"brew", &brew},     {"apt", &apt},       {"yum", &yum}, {"pacman", &pacman},
      {"apk", &apk},       {"opkg", &opkg},     {"zypper", &zypper}, {"dnf", &dnf}, {"nix", &nix},
  };
  for (const auto& [name, field] : table) {
    // A known manager without a command of its own also falls back: the default "ollama" recipe
    // has no apt entry, so "apt" yields its generic text.
    if (name == pkg_manager) return field->empty() ? generic : *field;
  }
  return generic;
}

// build_capability_summary() looks up "ollama", "ffmpeg" and "ocr" here with at(), which throws if
// the key is gone, so these three must stay in the map.
std::map<std::string, InstallRecipe> default_install_recipes() {
  std::map<std::string, InstallRecipe> r;
  // Ollama comes from a package manager where one carries it; elsewhere the owner installs it.
  r["ollama"] = InstallRecipe{.winget = "winget install Ollama.Ollama",
                              .brew = "brew install ollama",
                              .nix = "nix-env -iA nixpkgs.ollama",
                              .generic = "请根据系统手动安装 ollama"};
  // Models are pulled by Ollama itself, so the same command holds under every package manager and
  // only the generic field is set.
  r["vision"] = InstallRecipe{.generic = "ollama pull moondream"};
  r["embedding"] = InstallRecipe{.generic = "ollama pull nomic-embed-text"};
  r["ffmpeg"] = InstallRecipe{.winget = "winget install Gyan.FFmpeg",
                              .brew = "brew install ffmpeg",
                              .apt = "apt install -y ffmpeg",
                              .yum = "yum install -y ffmpeg",
                              .pacman = "pacman -S --noconfirm ffmpeg",
                              .apk = "apk add ffmpeg",
                              .opkg = "opkg install ffmpeg",
                              .zypper = "zypper install -y ffmpeg",
                              .dnf = "dnf install -y ffmpeg",
                              .nix = "nix-env -iA nixpkgs.ffmpeg",
                              .generic = "请根据系统手动安装 ffmpeg"};
  // There is no winget entry, so on that manager the suggestion shows the generic text, which is
  // an instruction and not a command.
  r["ocr"] = InstallRecipe{.brew = "brew install tesseract",
                           .apt = "apt install -y tesseract-ocr",
                           .yum = "yum install -y tesseract",
                           .pacman = "pacman -S --noconfirm tesseract",
                           .apk = "apk add tesseract-ocr",
                           .opkg = "opkg install tesseract",
                           .zypper = "zypper install -y tesseract-ocr",
                           .dnf = "dnf install -y tesseract",
                           .nix = "nix-env -iA nixpkgs.tesseract",
                           .generic = "请根据系统手动安装 tesseract-ocr"};
  return r;
}

std::string choose_vision_model(const std::vector<std::string>& installed) {
  return sw_choose(installed, kSwVisionPreferences);
}

std::string choose_embedding_model(const std::vector<std::string>& installed) {
  return sw_choose(installed, kSwEmbeddingPreferences);
}

// Expects the detection fields, the platform and any recipes of the caller's own to be set
// beforehand. Both lists are emptied first, so a repeated call replaces the entries instead of
// doubling them.
void build_capability_summary(SoftwareCapabilities& caps) {
  caps.active_capabilities.clear();
  caps.install_suggestions.clear();
  const bool vision = !caps.vision_model.empty();
  auto& active = caps.active_capabilities;
  if (vision) active.push_back(fmt::format("图片理解 (Ollama {})", caps.vision_model));
  if (caps.ocr_available) active.push_back(fmt::format("文字提取/OCR ({})", sw_ocr_display_name(caps.ocr_engine)));
  if (caps.ffmpeg_available) active.push_back("视频拆帧 (ffmpeg)");
  // Only one combined video entry is added, and vision takes precedence: with a vision model, OCR
  // and ffmpeg all present, the text extraction entry is left out. ffmpeg alone leaves just the
  // frame-splitting line above.
  if (vision && caps.ffmpeg_available) {
    active.push_back("视频理解 (拆帧+视觉模型)");
  } else if (caps.ocr_available && caps.ffmpeg_available) {
    active.push_back("视频文字提取 (拆帧+OCR)");
  }
  if (!caps.embedding_model.empty()) {
    active.push_back(fmt::format("语义搜索/向量记忆 (Ollama {})", caps.embedding_model));
  }

  const std::map<std::string, InstallRecipe> fallback = default_install_recipes();
  // A recipe in caps.install_recipes replaces the default for that key as a whole. Fields it
  // leaves empty are not filled from the default; they fall back to its own generic text.
  auto recipe_cmd = [&](const std::string& key) -> std::string {
    auto it = caps.install_recipes.find(key);
    const InstallRecipe& recipe = it != caps.install_recipes.end() ? it->second : fallback.at(key);
    return recipe.cmd(caps.platform.pkg_manager);
  };
  auto& suggest = caps.install_suggestions;
  // Model downloads are suggested only when Ollama is present, because the pull commands need it;
  // without it, installing Ollama is the suggestion. On an apt machine with nothing installed the
  // list has three entries: the generic Ollama text, "apt install -y ffmpeg" and "apt install -y
  // tesseract-ocr".
  if (caps.ollama_available) {
    // The two pull commands are written out in the text, so a different "vision" or "embedding"
    // recipe does not change them, and a new default model has to be entered here as well as in
    // default_install_recipes().
    if (!vision) suggest.push_back("下载视觉模型 → `ollama pull moondream` (828MB, 解锁图片/视频理解)");
    if (caps.embedding_model.empty()) {
      suggest.push_back("下载嵌入模型 → `ollama pull nomic-embed-text` (274MB, 解锁语义搜索和向量记忆)");
    }
  } else {
    suggest.push_back(fmt::format("安装 Ollama → `{}` (解锁图片理解、语义搜索)", recipe_cmd("ollama")));
  }
  if (!caps.ffmpeg_available) {
    suggest.push_back(fmt::format("安装 FFmpeg → `{}` (解锁视频拆帧分析)", recipe_cmd("ffmpeg")));
  }
  if (!caps.ocr_available) {
    // The defaults always give some text for OCR, so an empty command can come only from a recipe
    // supplied in caps; the suggestion is then dropped rather than shown with empty backquotes.
    if (std::string cmd = recipe_cmd("ocr"); !cmd.empty()) {
      suggest.push_back(fmt::format("安装 OCR → `{}` (解锁图片文字提取)", cmd));
    }
  }
}

// The lists are printed as they stand, while the image and video instructions further down are
// chosen from the detection fields. With an outdated summary the two halves of the prompt could
// contradict each other.
std::string format_for_prompt(const SoftwareCapabilities& caps) {
  std::string out = fmt::format("运行平台: {}/{}", caps.platform.os, caps.platform.arch);
  if (!caps.platform.pkg_manager.empty()) out += fmt::format(" (包管理器: {})", caps.platform.pkg_manager);
  if (caps.platform.is_arm) out += " [ARM架构]";
  out += "\n";

  out += "当前多媒体能力:\n";
  if (caps.active_capabilities.empty()) {
    out += kSwNoAbilityLine;
  } else {
    for (const std::string& a : caps.active_capabilities) out += fmt::format("  ✅ {}\n", a);
  }

  if (!caps.install_suggestions.empty()) {
    out += "可安装以解锁更多能力:\n";
    for (const std::string& s : caps.install_suggestions) out += fmt::format("  💡 {}\n", s);
    // The hint speaks of the commands above it, so it appears only together with suggestions.
    out += kSwInstallHint;
  }

  const bool vision = !caps.vision_model.empty();
  out += "\n";
  // Exactly one image instruction is written, the strongest that applies, so the model is never
  // told both that it can see a picture and that it cannot.
  if (vision) out += kSwImageVision;
  else if (caps.ocr_available) out += kSwImageOcr;
  else out += kSwImageNone;
  out += "\n";

  // Video needs ffmpeg in every case but the last: with OCR and no ffmpeg the image line offers
  // text extraction, yet the video line says that nothing can be done.
  if (vision && caps.ffmpeg_available) out += kSwVideoVision;
  else if (caps.ocr_available && caps.ffmpeg_available) out += kSwVideoOcr;
  else if (caps.ffmpeg_available) out += kSwVideoFramesOnly;
  else out += kSwVideoNone;
  out += "\n";
  return out;
}

// Shorter form of the same two lists, without a closing line feed. Suggestions are joined with ";
// " because some contain a comma themselves, as in "(828MB, ...".
std::string format_capabilities(const SoftwareCapabilities& caps) {
  std::string out = caps.active_capabilities.empty() ? std::string("⚠️ 暂无多媒体处理能力")
                                                     : "✅ 已就绪: " + join(caps.active_capabilities, ", ");
  if (!caps.install_suggestions.empty()) out += "\n💡 可安装: " + join(caps.install_suggestions, "; ");
  return out;
}

void to_json(Json& j, const PlatformInfo& p) { j = json_object(p, kPlatformFields); }

// A recipe is written with only the commands it has, so the default "vision" recipe becomes an
// object with the single key "generic".
void to_json(Json& j, const InstallRecipe& r) { j = json_object(r, kInstallRecipeFields); }

void to_json(Json& j, const SoftwareCapabilities& c) { j = json_object(c, kSoftwareFields); }

}  // namespace zuvo::evolution
