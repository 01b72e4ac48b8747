/*
 * Checks which optional programs and models the SoftwareProbe finds, and which texts are built
 * from the findings. The probe tests use a FakeServer in place of Ollama and a folder of dummy
 * executables as the entire search path, so software installed on the test machine does not affect
 * them. The text tests skip probing: summarised() fills a SoftwareCapabilities by hand and runs
 * build_capability_summary on it, after which the prompt, one-line and JSON forms are compared.
 * Expected strings are compared exactly, Chinese wording included.
 */
#include "evolution/software_probe.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/system_info.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace zuvo::evolution {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::FakeServer;

constexpr const char* kSuggestVision = "下载视觉模型 → `ollama pull moondream` (828MB, 解锁图片/视频理解)";
constexpr const char* kSuggestEmbedding = "下载嵌入模型 → `ollama pull nomic-embed-text` (274MB, 解锁语义搜索和向量记忆)";
// Expected under apt, under dnf and without a package manager alike, since the Ollama recipe has
// no command for those and falls back to its generic text.
constexpr const char* kSuggestOllama = "安装 Ollama → `请根据系统手动安装 ollama` (解锁图片理解、语义搜索)";
constexpr const char* kSuggestFfmpegApt = "安装 FFmpeg → `apt install -y ffmpeg` (解锁视频拆帧分析)";
constexpr const char* kSuggestOcrApt = "安装 OCR → `apt install -y tesseract-ocr` (解锁图片文字提取)";

// Builds a model list reply in the given order. The order matters to the tests, because it must
// come back unchanged in ollama_models yet must not decide which model is chosen.
std::string tags(const std::vector<std::string>& names) {
  Json models = Json::array();
  for (const auto& n : names) models.push_back(Json{{"name", n}, {"size", 1234}});
  return json_dump(Json{{"models", models}});
}

class SoftwareProbeTest : public zuvo::testing::TempDirTest {
 protected:
  // A folder of fake executables, used as the whole search path.
  void tool(const std::string& name, mode_t mode = 0755) {
    fs::create_directories(bin_);
    const fs::path path = bin_ / name;
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    // Sets the permission bits outright instead of leaving them to the umask; a mode such as 0644
    // yields a file that must not count as a tool. The octal values of mode_t and fs::perms agree,
    // so the cast is exact.
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
  }

  // Creates the folder even when no tool was added, so the search path always exists. fallbacks_
  // is read at each call, so a test can change it between probes.
  SoftwareCapabilities probe(std::string ollama_url, const Context& ctx = Context::background()) {
    fs::create_directories(bin_);
    SoftwareProbe probe({.ollama_url = std::move(ollama_url),
                         .ollama_timeout = std::chrono::seconds(5),
                         .search_path = bin_.string(),
                         .ffmpeg_fallbacks = fallbacks_,
                         .is_desktop = false});
    return probe.probe_software(ctx);
  }

  // The address is taken while the server runs and the server is then stopped, which leaves a
  // well-formed URL that nobody answers.
  std::string offline_url() {
    FakeServer gone;
    std::string url = gone.base_url();
    gone.stop();
    return url;
  }

  // May use dir_ in its initialiser because the base class, which owns the folder, is constructed
  // first.
  fs::path bin_ = dir_.path() / "bin";
  std::vector<std::string> fallbacks_;
  FakeServer ollama_;
};

TEST_F(SoftwareProbeTest, ModelServerAnswersChooseModels) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool available;
    std::vector<std::string> models;
    std::string vision;
    std::string embedding;
    std::vector<std::string> suggestions;
  };
  // Model names are compared without their tag but otherwise whole: llava:7b is a llava, while
  // llava-phi3 and bakllava are not, and nomic-embed-text-v2 is not nomic-embed-text, so bge-m3 is
  // chosen there. The probe's own ranking picks the model, not the server's order: minicpm-v wins
  // from the middle of its list. The 404 row shows that a JSON object counts whatever the status,
  // with a missing models key read as an empty list. A wrongly shaped models value or entry makes
  // the server unavailable altogether.
  const Case cases[] = {
      {"a tagged llava ranks before moondream", 200, tags({"moondream:latest", "llava:13b"}), true,
       {"moondream:latest", "llava:13b"}, "llava:13b", "", {kSuggestEmbedding, kSuggestFfmpegApt, kSuggestOcrApt}},
      {"only an embedding model", 200, tags({"nomic-embed-text:v1.5"}), true, {"nomic-embed-text:v1.5"}, "",
       "nomic-embed-text:v1.5", {kSuggestVision, kSuggestFfmpegApt, kSuggestOcrApt}},
      {"base names compare whole", 200, tags({"llava-phi3:latest", "nomic-embed-text-v2", "llava:7b", "bge-m3"}),
       true, {"llava-phi3:latest", "nomic-embed-text-v2", "llava:7b", "bge-m3"}, "llava:7b", "bge-m3",
       {kSuggestFfmpegApt, kSuggestOcrApt}},
      {"a later preference matches exactly", 200, tags({"bakllava:latest", "llava-phi3:latest", "all-minilm:l6"}),
       true, {"bakllava:latest", "llava-phi3:latest", "all-minilm:l6"}, "llava-phi3:latest", "all-minilm:l6",
       {kSuggestFfmpegApt, kSuggestOcrApt}},
      {"the best preference wins over server order", 200, tags({"qwen2-vl:7b", "minicpm-v:8b", "llava"}), true,
       {"qwen2-vl:7b", "minicpm-v:8b", "llava"}, "minicpm-v:8b", "",
       {kSuggestEmbedding, kSuggestFfmpegApt, kSuggestOcrApt}},
      {"a 404 with a JSON object still counts", 404, R"({"error":"not found"})", true, {}, "", "",
       {kSuggestVision, kSuggestEmbedding, kSuggestFfmpegApt, kSuggestOcrApt}},
      {"not JSON", 200, "<html>hello</html>", false, {}, "", "", {kSuggestOllama, kSuggestFfmpegApt, kSuggestOcrApt}},
      {"a JSON array", 200, "[]", false, {}, "", "", {kSuggestOllama, kSuggestFfmpegApt, kSuggestOcrApt}},
      {"models is not a list", 200, R"({"models":"llava"})", false, {}, "", "",
       {kSuggestOllama, kSuggestFfmpegApt, kSuggestOcrApt}},
      {"a model entry is not an object", 200, R"({"models":["llava"]})", false, {}, "", "",
       {kSuggestOllama, kSuggestFfmpegApt, kSuggestOcrApt}},
  };
  // Fixes the package manager for all rows; without it the FFmpeg and OCR suggestions would carry
  // the generic text.
  tool("apt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ollama_.on_json("GET", "/api/tags", c.body, c.status);
    // The extra slash must be trimmed: the reported URL lacks it, and the target check below would
    // otherwise see //api/tags.
    const SoftwareCapabilities caps = probe(ollama_.base_url() + "/");
    EXPECT_EQ(caps.ollama_available, c.available);
    EXPECT_EQ(caps.ollama_url, c.available ? ollama_.base_url() : "");
    EXPECT_EQ(caps.ollama_models, c.models);
    EXPECT_EQ(caps.vision_model, c.vision);
    EXPECT_EQ(caps.embedding_model, c.embedding);
    // The model suggestions depend on the server: while Ollama itself is absent it is the one
    // thing suggested for vision and search, and the two model downloads appear once it answers.
    EXPECT_EQ(caps.install_suggestions, c.suggestions);
  }
  for (const auto& r : ollama_.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/tags");
  }
}

TEST_F(SoftwareProbeTest, UnreachableSlowOrCancelledServerIsNotAvailable) {
  EXPECT_FALSE(probe(offline_url()).ollama_available);

  ollama_.on_slow("GET", "/api/tags", std::chrono::seconds(30), zuvo::testing::reply_json(tags({"llava"})));
  // Built by hand because the helper allows five seconds. With 200 ms against a reply delayed by
  // 30 seconds, the timeout has to end the wait.
  SoftwareProbe slow({.ollama_url = ollama_.base_url(),
                      .ollama_timeout = std::chrono::milliseconds(200),
                      .search_path = bin_.string(),
                      .ffmpeg_fallbacks = {},
                      .is_desktop = false});
  EXPECT_FALSE(slow.probe_software(Context::background()).ollama_available);

  Context ended = Context::background().with_cancel();
  ended.cancel();
  // Replaces the slow reply with a prompt, valid one, so the cancelled context is the sole reason
  // left for the server to count as unavailable.
  ollama_.on_json("GET", "/api/tags", tags({"llava"}));
  const SoftwareCapabilities caps = probe(ollama_.base_url(), ended);
  EXPECT_FALSE(caps.ollama_available);
  EXPECT_TRUE(caps.ollama_models.empty());
}

// The three blocks build on one another's files in the same folder, so they must stay in this
// order.
TEST_F(SoftwareProbeTest, ToolsOnTheSearchPath) {
  // Nothing installed: no package manager, no ffmpeg, no OCR.
  {
    const SoftwareCapabilities caps = probe(offline_url());
    EXPECT_EQ(caps.platform.os, "linux");
    EXPECT_EQ(caps.platform.arch, platform::arch_name());
    EXPECT_EQ(caps.platform.pkg_manager, "");
    EXPECT_FALSE(caps.ffmpeg_available);
    EXPECT_EQ(caps.ffmpeg_path, "");
    EXPECT_FALSE(caps.ocr_available);
    EXPECT_EQ(caps.ocr_engine, "");
    EXPECT_TRUE(caps.active_capabilities.empty());
    EXPECT_EQ(caps.install_suggestions,
              (std::vector<std::string>{kSuggestOllama, "安装 FFmpeg → `请根据系统手动安装 ffmpeg` (解锁视频拆帧分析)",
                                        "安装 OCR → `请根据系统手动安装 tesseract-ocr` (解锁图片文字提取)"}));
    // The full set of recipes is returned whatever was found, including on a machine without a
    // package manager.
    EXPECT_EQ(caps.install_recipes.size(), 5u);
  }
  // ffmpeg, tesseract and dnf on the path.
  {
    tool("ffmpeg");
    tool("tesseract");
    tool("dnf");
    const SoftwareCapabilities caps = probe(offline_url());
    EXPECT_EQ(caps.platform.pkg_manager, "dnf");
    EXPECT_TRUE(caps.ffmpeg_available);
    EXPECT_EQ(caps.ffmpeg_path, (bin_ / "ffmpeg").string());
    EXPECT_TRUE(caps.ocr_available);
    EXPECT_EQ(caps.ocr_engine, "tesseract");
    // The last entry has no program of its own: it follows from having both ffmpeg and OCR while
    // there is no vision model.
    EXPECT_EQ(caps.active_capabilities,
              (std::vector<std::string>{"文字提取/OCR (Tesseract)", "视频拆帧 (ffmpeg)", "视频文字提取 (拆帧+OCR)"}));
    EXPECT_EQ(caps.install_suggestions, (std::vector<std::string>{kSuggestOllama}));
  }
  // A file that is not executable is not a tool; a fallback location is tried after the path.
  {
    fs::remove(bin_ / "ffmpeg");
    // Written anew without execute permission after the working copy was removed, so a plain check
    // for existence would wrongly accept it.
    tool("ffmpeg", 0644);
    const fs::path elsewhere = dir_.path() / "opt" / "ffmpeg";
    fs::create_directories(elsewhere.parent_path());
    std::ofstream(elsewhere) << "#!/bin/sh\n";
    // The first location does not exist, so the search has to go on to the second, which becomes
    // usable once its permissions change below.
    fallbacks_ = {(dir_.path() / "missing" / "ffmpeg").string(), elsewhere.string()};
    EXPECT_FALSE(probe(offline_url()).ffmpeg_available) << "the fallback is not executable either";
    fs::permissions(elsewhere, fs::perms::owner_all);
    const SoftwareCapabilities caps = probe(offline_url());
    EXPECT_TRUE(caps.ffmpeg_available);
    EXPECT_EQ(caps.ffmpeg_path, elsewhere.string());
  }
}

TEST_F(SoftwareProbeTest, PackageManagerDetection) {
  struct Case {
    const char* platform;
    std::vector<std::string> tools;
    const char* expected;
  };
  // Several tools are present at once to show the ranking: on Linux apt before dnf before yum, and
  // zypper before opkg; on Windows choco before scoop. Each platform looks for its own managers,
  // so brew does not count on Linux. The result is the manager's name, not the file's: nix-env
  // gives nix, and scoop.exe gives scoop.
  const Case cases[] = {
      {"linux", {"yum", "apt", "dnf"}, "apt"},
      {"linux", {"yum", "dnf"}, "dnf"},
      {"linux", {"opkg", "zypper"}, "zypper"},
      {"linux", {"nix-env"}, "nix"},
      {"linux", {"brew", "winget"}, ""},
      {"windows", {"scoop.exe", "choco"}, "choco"},
      {"windows", {"scoop.exe"}, "scoop"},
      {"darwin", {"brew"}, "brew"},
      {"freebsd", {"apt", "brew"}, ""},
  };
  for (const Case& c : cases) {
    // A new folder for each row, since a tool left from an earlier row could outrank the expected
    // one.
    zuvo::testing::TempDir bin;
    for (const auto& t : c.tools) {
      std::ofstream(bin.path() / t) << "#!/bin/sh\n";
      fs::permissions(bin.path() / t, fs::perms::owner_all);
    }
    EXPECT_EQ(detect_package_manager(c.platform, bin.path().string()), c.expected) << c.platform;
  }
}

TEST(InstallRecipeTest, CommandPerPackageManager) {
  const auto recipes = default_install_recipes();
  ASSERT_EQ(recipes.size(), 5u);
  struct Case {
    const char* recipe;
    const char* manager;
    const char* cmd;
  };
  // cmd() returns the command for the named manager and falls back to the generic text when there
  // is none, also for an empty name. The two model recipes give the same ollama pull for the
  // managers tried here.
  const Case cases[] = {
      {"ffmpeg", "apt", "apt install -y ffmpeg"},
      {"ffmpeg", "pacman", "pacman -S --noconfirm ffmpeg"},
      {"ffmpeg", "nix", "nix-env -iA nixpkgs.ffmpeg"},
      {"ffmpeg", "choco", "请根据系统手动安装 ffmpeg"},
      {"ffmpeg", "", "请根据系统手动安装 ffmpeg"},
      {"ocr", "zypper", "zypper install -y tesseract-ocr"},
      {"ocr", "winget", "请根据系统手动安装 tesseract-ocr"},
      {"ollama", "winget", "winget install Ollama.Ollama"},
      {"ollama", "brew", "brew install ollama"},
      {"ollama", "apt", "请根据系统手动安装 ollama"},
      {"vision", "apt", "ollama pull moondream"},
      {"embedding", "scoop", "ollama pull nomic-embed-text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recipes.at(c.recipe).cmd(c.manager), c.cmd) << c.recipe << " / " << c.manager;
  }
  // No command downloads and runs a script, and none raises privileges by itself.
  for (const auto& [key, r] : recipes) {
    // Goes over the raw fields rather than cmd(), so commands that no row above asks for are
    // covered too. A field added to InstallRecipe has to be added to this list by hand.
    for (const std::string* cmd : {&r.winget, &r.brew, &r.apt, &r.yum, &r.pacman, &r.apk, &r.opkg, &r.zypper,
                                   &r.dnf, &r.nix, &r.generic}) {
      EXPECT_EQ(cmd->find("| sh"), std::string::npos) << key;
      EXPECT_EQ(cmd->find("curl"), std::string::npos) << key;
      EXPECT_EQ(cmd->find("sudo"), std::string::npos) << key;
    }
  }
}

// Server, models and tools are separate switches, which lets a test have a running server without
// any model.
SoftwareCapabilities summarised(bool vision, bool ffmpeg, bool ocr, bool embedding, bool ollama,
                                std::string pkg = "apt") {
  SoftwareCapabilities caps;
  caps.platform = {.os = "linux", .arch = "amd64", .pkg_manager = std::move(pkg), .is_arm = false, .is_desktop = true};
  caps.ollama_available = ollama;
  if (vision) caps.vision_model = "llava:13b";
  if (embedding) caps.embedding_model = "bge-m3";
  caps.ffmpeg_available = ffmpeg;
  caps.ocr_available = ocr;
  if (ocr) caps.ocr_engine = "tesseract";
  // The recipes have to be in place before the summary is built, because the suggestions take
  // their commands from them.
  caps.install_recipes = default_install_recipes();
  // Must come last: it derives the active capabilities and the suggestions from the fields set
  // above, and does not notice later changes to those fields.
  build_capability_summary(caps);
  return caps;
}

TEST(CapabilityTextTest, PromptBlockWithNothingInstalled) {
  SoftwareCapabilities caps = summarised(false, false, false, false, false);
  // Can be set after the summary because the prompt text reads the platform at the time of
  // formatting; the [ARM架构] mark comes from here.
  caps.platform.is_arm = true;
  EXPECT_EQ(format_for_prompt(caps),
            "运行平台: linux/amd64 (包管理器: apt) [ARM架构]\n"
            "当前多媒体能力:\n"
            "  (无 — 需要安装相关软件才能处理图片/视频)\n"
            "可安装以解锁更多能力:\n"
            "  💡 安装 Ollama → `请根据系统手动安装 ollama` (解锁图片理解、语义搜索)\n"
            "  💡 安装 FFmpeg → `apt install -y ffmpeg` (解锁视频拆帧分析)\n"
            "  💡 安装 OCR → `apt install -y tesseract-ocr` (解锁图片文字提取)\n"
            "需要时先向用户提议安装，用户同意后再用 shell_exec 工具执行上述命令。安装后重启即可生效。\n"
            "\n"
            "用户上传图片时: 你无法查看图片。坦诚告诉用户需要安装视觉模型。\n"
            "用户上传视频时: 暂无视频处理能力。建议用户截图或用文字描述视频内容。\n");
  EXPECT_EQ(format_capabilities(caps),
            "⚠️ 暂无多媒体处理能力\n"
            "💡 可安装: 安装 Ollama → `请根据系统手动安装 ollama` (解锁图片理解、语义搜索); "
            "安装 FFmpeg → `apt install -y ffmpeg` (解锁视频拆帧分析); "
            "安装 OCR → `apt install -y tesseract-ocr` (解锁图片文字提取)");
}

TEST(CapabilityTextTest, PromptBlockWithEverything) {
  // The empty package manager drops the bracket after the platform, and with nothing left to
  // suggest the whole install section disappears. Vision takes precedence over OCR for video: with
  // both present, the video line about frames and text extraction is not listed.
  const SoftwareCapabilities caps = summarised(true, true, true, true, true, "");
  EXPECT_EQ(format_for_prompt(caps),
            "运行平台: linux/amd64\n"
            "当前多媒体能力:\n"
            "  ✅ 图片理解 (Ollama llava:13b)\n"
            "  ✅ 文字提取/OCR (Tesseract)\n"
            "  ✅ 视频拆帧 (ffmpeg)\n"
            "  ✅ 视频理解 (拆帧+视觉模型)\n"
            "  ✅ 语义搜索/向量记忆 (Ollama bge-m3)\n"
            "\n"
            "用户上传图片时: 系统已自动用视觉模型识别，你会看到 [视觉识别] 标记的内容。基于这些内容回答，不要编造。\n"
            "用户上传视频时: 系统自动拆帧+视觉识别，你会看到各帧描述。请将帧内容串成连贯故事讲给用户，不要编造没识别到的内容。\n");
  EXPECT_EQ(format_capabilities(caps),
            "✅ 已就绪: 图片理解 (Ollama llava:13b), 文字提取/OCR (Tesseract), 视频拆帧 (ffmpeg), "
            "视频理解 (拆帧+视觉模型), 语义搜索/向量记忆 (Ollama bge-m3)");
}

TEST(CapabilityTextTest, ImageAndVideoLinesFollowWhatIsThere) {
  struct Case {
    bool vision, ffmpeg, ocr;
    std::vector<std::string> active;
    const char* image;
    const char* video;
  };
  // Images and videos are judged separately. Vision without ffmpeg reads images but no video;
  // ffmpeg with OCR gives text from frames; ffmpeg alone splits frames but leaves images
  // unreadable. The two texts are opening words, matched as prefixes of their lines.
  const Case cases[] = {
      {true, false, true, {"图片理解 (Ollama llava:13b)", "文字提取/OCR (Tesseract)"},
       "用户上传图片时: 系统已自动用视觉模型识别", "用户上传视频时: 暂无视频处理能力。"},
      {false, true, true, {"文字提取/OCR (Tesseract)", "视频拆帧 (ffmpeg)", "视频文字提取 (拆帧+OCR)"},
       "用户上传图片时: 系统只能提取文字(OCR)", "用户上传视频时: 系统自动拆帧+OCR提取文字"},
      {false, true, false, {"视频拆帧 (ffmpeg)"}, "用户上传图片时: 你无法查看图片。",
       "用户上传视频时: 有拆帧能力但无视觉模型，效果有限。"},
      {true, true, false, {"图片理解 (Ollama llava:13b)", "视频拆帧 (ffmpeg)", "视频理解 (拆帧+视觉模型)"},
       "用户上传图片时: 系统已自动用视觉模型识别", "用户上传视频时: 系统自动拆帧+视觉识别"},
  };
  for (const Case& c : cases) {
    const SoftwareCapabilities caps = summarised(c.vision, c.ffmpeg, c.ocr, false, true);
    EXPECT_EQ(caps.active_capabilities, c.active);
    const std::string text = format_for_prompt(caps);
    // The double line break pins the image line to the start of the closing section, right after
    // the blank line; a match elsewhere in the text would not do.
    EXPECT_NE(text.find(std::string("\n\n") + c.image), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\n") + c.video), std::string::npos) << text;
  }
}

TEST(CapabilityTextTest, JsonLeavesOutEmptyFields) {
  SoftwareCapabilities caps;
  caps.platform = {.os = "linux", .arch = "amd64", .pkg_manager = "", .is_arm = false, .is_desktop = false};
  caps.ffmpeg_available = true;
  caps.ffmpeg_path = "/usr/bin/ffmpeg";
  // Of the recipe's many fields only these two are filled, and only these two may appear in the
  // dump; empty commands are left out.
  caps.install_recipes["ocr"] = InstallRecipe{.apt = "apt install -y tesseract-ocr", .generic = "g"};
  caps.active_capabilities = {"视频拆帧 (ffmpeg)"};
  Json j = caps;
  // Flags and the platform block are written even when false or empty, while empty paths, URLs and
  // model names are dropped. The suggestions were never filled and so come out as null. The last
  // literal needs the x delimiter, because the text itself contains a closing bracket followed by
  // a quote, which would end a plain raw string.
  EXPECT_EQ(json_dump(j, {.indent = -1, .escape_html = false}),
            R"({"platform":{"os":"linux","arch":"amd64","pkg_manager":"","is_arm":false,"is_desktop":false},)"
            R"("ollama_available":false,"ffmpeg_available":true,"ffmpeg_path":"/usr/bin/ffmpeg",)"
            R"("ocr_available":false,"install_recipes":{"ocr":{"apt":"apt install -y tesseract-ocr","generic":"g"}},)"
            R"x("active_capabilities":["视频拆帧 (ffmpeg)"],"install_suggestions":null})x");
}

}  // namespace
}  // namespace zuvo::evolution
