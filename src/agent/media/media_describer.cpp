/*
 * Turns an image or a video into text through two readers, describe_via_vision and run_ocr, which
 * the image path and the video path share. describe_image tries both and joins what they give, so
 * one failing reader costs only its own part. process_video settles on one reader through
 * vision_capability before it cuts any frames, then sends each still through that reader and
 * builds a text block from the answers. The only state that changes after construction is
 * detected_model_, written by vision_capability and read by vision_model, both under mu_. The lock
 * is never held during a request to the server.
 */
#include "agent/media/media_describer.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "evolution/software_capabilities.h"
#include "net/http_client.h"
#include "net/url_join.h"

namespace zuvo::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultVisionPrompt =
    "请用中文详细描述这张图片的内容，包括画面中的场景、人物、物体、文字、颜色等所有可见元素。";
constexpr std::string_view kVisionPart = "【视觉识别】\n";
constexpr std::string_view kOcrPart = "【文字提取(OCR)】\n";
constexpr std::string_view kNothingRecognised = "无法识别图片内容（视觉模型和OCR均未返回结果）";
// Counted in bytes, not characters: a common Chinese character takes three bytes in UTF-8, so
// 6,000 bytes hold about 2,000 of them.
constexpr std::size_t kVisionMaxBytes = 6'000;
constexpr std::string_view kVisionCut = "\n... (描述已截断)";
constexpr std::size_t kOcrMaxBytes = 8'000;
constexpr std::string_view kOcrCut = "\n... (文字过多已截断)";
// Largest image sent whole to the vision model.
constexpr std::uintmax_t kVisionMaxImageBytes = 20u << 20;
// Sent as num_predict, which bounds the tokens the model generates; kVisionMaxBytes still bounds
// the text that comes back.
constexpr int kVisionPredict = 500;
// Answers of the Ollama server read at most.
constexpr std::size_t kOllamaMaxAnswer = 4u << 20;

constexpr std::string_view kNoFfmpeg =
    "ffmpeg 未安装，无法处理视频。请先安装 ffmpeg（例如 sudo apt install ffmpeg），然后重试。";
constexpr std::string_view kNoFrames = "ffmpeg 未能从视频中提取到任何帧";
constexpr std::string_view kFramePromptFormat =
    "这是一段{:.0f}秒视频的第{}帧（约{:.1f}秒处）。用中文简洁描述画面：场景、角色、动作、视觉效果。限80字。";
// The formats are filled by position, so a placeholder that is moved or added here needs the same
// change in the arguments of the fmt::format call in process_video.
constexpr std::string_view kFrameLineFormat = "第{}帧 ({:.1f}秒): {}";
constexpr std::string_view kVideoHeadFormat = "\n\n--- 🎬 用户上传的视频: {} (时长约{:.1f}秒) ---\n";
constexpr std::string_view kVideoFramesFormat = "以下是由{}逐帧识别的视频内容（共分析{}帧）:\n\n";
constexpr std::string_view kVideoInstruction =
    "\n[系统指令: 请你根据以上各帧内容，将视频的完整故事用流畅的叙述串起来讲给用户听。"
    "不要逐帧罗列，而是像讲故事一样描述视频从开始到结束发生了什么。"
    "只基于帧内容描述，不要编造没有识别到的内容。]\n";
constexpr std::string_view kVideoNoLines =
    "帧分析未返回有效内容。\n"
    "[系统指令: 请诚实告诉用户视频画面无法识别。建议用户播放视频后截图发给你，或用文字描述视频内容。]\n";
constexpr std::string_view kVideoEnd = "--- 视频识别结束 ---";
constexpr double kUnknownDuration = 10;

// The label goes into the log and into the block the model reads; a level other than kVisionModel
// reads as OCR.
std::string_view capability_label(int level) { return level == kVisionModel ? "AI视觉模型" : "OCR"; }

// Standard Base64 with padding: three bytes become four characters of six bits each. One byte "M"
// (77) gives 77 >> 2 = 19, "T", then its low two bits shifted up, 16, "Q", and two pads: "TQ==".
std::string media_base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four, so the string does not grow while it is filled: 4 bytes
  // give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for data shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                   static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  // One or two bytes can be left over here. The missing ones count as zero bits, and "=" marks
  // each of them.
  if (const std::size_t rest = data.size() - i; rest > 0) {
    const auto n = (static_cast<unsigned char>(data[i]) << 16) |
                   (rest == 2 ? static_cast<unsigned char>(data[i + 1]) << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// `text` cut to `max` bytes with `note` appended when it was longer.
std::string media_cut(std::string text, std::size_t max, std::string_view note) {
  // A text of exactly max bytes passes unchanged. The note is added on top of the cut text, so the
  // result can exceed max by the length of the note.
  if (text.size() <= max) return text;
  return cut_bytes(text, max) + std::string(note);
}

// Frames by duration: 2 below 3 s, 3 below 8 s, 5 from 8 s; frame i of n at (i + 1) d / (n + 1).
std::vector<double> frame_times(double duration) {
  // The times divide the duration into n + 1 equal parts, which leaves out the very start and end.
  // For 10 s, n is 5 and the times are about 1.7, 3.3, 5.0, 6.7 and 8.3 s; for 2 s they are about
  // 0.7 and 1.3 s.
  const int n = duration < 3 ? 2 : duration < 8 ? 3 : 5;
  std::vector<double> times;
  for (int i = 0; i < n; ++i) times.push_back((i + 1) * duration / (n + 1));
  return times;
}

// A folder removed with everything in it when the scope ends.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor. An empty path means there is nothing to remove.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

MediaDescriber::MediaDescriber(MediaOptions options, std::shared_ptr<platform::OcrEngine> ocr, Logger& log)
    : options_(std::move(options)), ocr_(std::move(ocr)), log_(log), http_(std::make_unique<net::HttpClient>()) {}

// Defined here because the header only forward-declares net::HttpClient, and unique_ptr needs the
// complete type to delete it.
MediaDescriber::~MediaDescriber() = default;

// A configured model wins over a detected one and is read without the lock, as options_ is not
// changed after construction. The detected name is returned as a copy, so callers hold no
// reference to guarded data.
std::string MediaDescriber::vision_model() const {
  if (!options_.vision_model.empty()) return options_.vision_model;
  std::lock_guard lock(mu_);
  return detected_model_;
}

Result<std::string> MediaDescriber::describe_image(const Context& ctx, const fs::path& image,
                                                   const std::string& prompt) const {
  std::error_code ec;
  const fs::path path = fs::absolute(image, ec).lexically_normal();
  if (!fs::exists(path, ec)) return failf(Errc::kNotFound, "image not found: {}", image.string());
  std::vector<std::string> parts;
  // A failed reading is logged and not returned, since the other one may still succeed. The call
  // fails only when parts is empty after both.
  if (auto vision = describe_via_vision(ctx, path, prompt); !vision) {
    log_.info("ollama vision not available, falling back to OCR-only", {{"error", vision.error()}});
  } else if (!vision->empty()) {
    parts.push_back(std::string(kVisionPart) + *vision);
  }
  if (auto text = run_ocr(ctx, path); !text) {
    log_.debug("OCR returned no text", {{"error", text.error()}});
  } else if (!text->empty()) {
    parts.push_back(std::string(kOcrPart) + *text);
  }
  if (parts.empty()) return fail(std::string(kNothingRecognised));
  return join(parts, "\n\n");
}

// Every failure, from an unset address to an unreadable answer, ends in an empty name, so callers
// cannot tell an unreachable server from one without a suitable model.
std::string MediaDescriber::detect_vision_model(const Context& ctx) const {
  if (options_.ollama_url.empty()) return {};
  net::HttpRequest req;
  req.url = net::join_url(options_.ollama_url, "/api/tags");
  net::HttpOptions ho;
  ho.timeout = options_.model_list_limit;
  ho.max_body = kOllamaMaxAnswer;
  auto res = http_->send(ctx, req, ho);
  if (!res) return {};
  auto doc = json_parse(res->body);
  if (!doc || !doc->is_object()) return {};
  std::vector<std::string> installed;
  if (const Json* models = json_find(*doc, "models"); models != nullptr && models->is_array()) {
    for (const Json& m : *models) {
      std::string name;
      // An entry that is not an object, or yields no name, is skipped and does not spoil the rest
      // of the list.
      if (m.is_object()) json_read(m, "name", name);
      if (!name.empty()) installed.push_back(std::move(name));
    }
  }
  return evolution::choose_vision_model(installed);
}

// Goes from cheap to costly: a model already known, then OCR known to be available, and only then
// a request to the server. kOcrOnly is also the answer when detection finds nothing, so it does
// not promise that OCR works.
int MediaDescriber::vision_capability(const Context& ctx) const {
  if (!vision_model().empty()) return kVisionModel;
  if (options_.ocr_available) return kOcrOnly;
  const std::string found = detect_vision_model(ctx);
  if (found.empty()) return kOcrOnly;
  log_.info("vision capability: image understanding (live detect)", {{"model", found}});
  // Taken only to store the name, after the request is done. Two calls may detect at the same
  // time; the later one to store simply overwrites the name.
  std::lock_guard lock(mu_);
  detected_model_ = found;
  return kVisionModel;
}

Result<std::string> MediaDescriber::describe_via_vision(const Context& ctx, const fs::path& image,
                                                        const std::string& prompt) const {
  std::string model = vision_model();
  if (model.empty()) model = detect_vision_model(ctx);
  if (model.empty()) return fail("no vision model available in ollama", Errc::kNotFound);
  // The log lines carry the file name only, not the whole path.
  const std::string base = image.filename().string();
  log_.info("describing image via ollama vision", {{"model", model}, {"image", base}});

  auto bytes = read_regular_file(image, kVisionMaxImageBytes);
  if (!bytes) return wrap("read image", bytes.error());
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = prompt.empty() ? std::string(kDefaultVisionPrompt) : prompt;
  message["images"] = Json::array({media_base64(*bytes)});
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({std::move(message)});
  // Without this Ollama answers with a series of JSON objects, and the body could not be parsed
  // below as one document.
  body["stream"] = false;
  body["options"] = Json{{"num_predict", kVisionPredict}};

  net::HttpRequest req;
  req.method = "POST";
  req.url = net::join_url(options_.ollama_url, "/api/chat");
  req.headers.set("Content-Type", "application/json");
  req.body = json_dump(body);
  net::HttpOptions ho;
  ho.timeout = options_.vision_limit;
  ho.max_body = kOllamaMaxAnswer;
  auto res = http_->send(ctx, req, ho);
  if (!res) return wrap("ollama request failed", res.error());
  if (res->status != 200) {
    return failf(Errc::kGeneric, "ollama returned {}: {}", res->status, quote_outside_body(res->body));
  }
  auto answer = json_parse(res->body);
  if (!answer) return wrap("decode response", answer.error());
  std::string content;
  // An answer of another shape leaves content empty and ends in the empty response error below.
  if (const Json* m = answer->is_object() ? json_find(*answer, "message") : nullptr; m != nullptr && m->is_object()) {
    json_read(*m, "content", content);
  }
  // Trimming comes before the empty test, so an answer of nothing but white space counts as a
  // failure.
  content = std::string(trim_space(content));
  if (content.empty()) return fail("ollama returned empty response");
  content = media_cut(std::move(content), kVisionMaxBytes, kVisionCut);
  log_.info("ollama vision success", {{"model", model}, {"image", base}, {"desc_len", static_cast<int64_t>(content.size())}});
  return content;
}

Result<std::string> MediaDescriber::run_ocr(const Context& ctx, const fs::path& image) const {
  const std::string base = image.filename().string();
  log_.info("running local OCR on image", {{"image", base}});
  // The engine pointer may be null; that is an ordinary error here, so describe_image can still
  // return the vision part.
  if (!ocr_) return fail("OCR execution failed: no OCR engine");
  auto text = ocr_->recognise(ctx, image, options_.ocr_limit);
  if (!text) return wrap("OCR execution failed", text.error());
  if (text->empty()) return fail("OCR returned no text");
  std::string shown = media_cut(std::move(*text), kOcrMaxBytes, kOcrCut);
  log_.info("image OCR success", {{"image", base}, {"text_len", static_cast<int64_t>(shown.size())}});
  return shown;
}

// Frames that cannot be cut or read are skipped one by one. It is an error when no frame at all
// could be cut, but not when frames were cut and none could be read: the block then tells the
// model to say so.
Result<std::string> MediaDescriber::process_video(const Context& ctx, const fs::path& video,
                                                  const std::string& display) const {
  // 1.-3. Capability, ffmpeg, the file.
  const int level = vision_capability(ctx);
  if (options_.video.ffmpeg.empty()) return fail(std::string(kNoFfmpeg));
  std::error_code ec;
  const fs::path path = fs::absolute(video, ec).lexically_normal();
  if (!fs::is_regular_file(path, ec)) return failf(Errc::kNotFound, "video not found: {}", video.string());
  const std::string base = path.filename().string();
  log_.info("processing video", {{"video", base}, {"capability", std::string(capability_label(level))}});

  // 5.-6. Duration and the frames' folder.
  double duration = platform::video_duration(ctx, options_.video, path);
  if (duration <= 0) duration = kUnknownDuration;
  const fs::path temp_root = options_.temp_dir.empty() ? fs::temp_directory_path(ec) : options_.temp_dir;
  TempFolder folder{temp_root / ("zuvo_video_frames_" + short_id())};
  // create_directory makes one level only, so temp_root must exist. It also returns false for a
  // folder already there, and clearing the path then keeps the destructor from deleting it.
  if (!fs::create_directory(folder.path, ec)) {
    folder.path.clear();  // not ours to remove
    return fail(Error("create temp dir: " + ec.message(), Errc::kIo));
  }

  // 7. The frames.
  struct Frame {
    fs::path path;
    double at;
  };
  std::vector<Frame> frames;
  const std::vector<double> times = frame_times(duration);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const fs::path out = folder.path / fmt::format("frame_{}.png", i);
    std::string output;
    if (auto st = platform::extract_video_frame(ctx, options_.video, path, times[i], out, output); !st) {
      log_.warn("ffmpeg frame extract failed",
                {{"frame", static_cast<int64_t>(i)}, {"error", st.error()}, {"output", output}});
      continue;
    }
    // A success status is not enough: the still must exist and have content. Its time is kept
    // beside its path, because after a skipped frame the position in frames no longer matches the
    // one in times.
    if (fs::is_regular_file(out, ec) && fs::file_size(out, ec) > 0) frames.push_back({out, times[i]});
  }
  if (frames.empty()) return fail(std::string(kNoFrames));
  log_.info("video frames extracted",
            {{"count", static_cast<int64_t>(frames.size())}, {"duration", fmt::format("{:.1f}s", duration)}});

  // 10. Each kept frame read one way.
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    // In vision mode, a model found by vision_capability above is already stored, so the frames do
    // not each trigger a new detection.
    const Result<std::string> text =
        level == kOcrOnly ? run_ocr(ctx, f.path)
                          : describe_via_vision(ctx, f.path, fmt::format(kFramePromptFormat, duration, k + 1, f.at));
    if (!text) {
      log_.debug("frame analysis failed", {{"frame", static_cast<int64_t>(k)},
                                           {"capability", std::string(capability_label(level))},
                                           {"error", text.error()}});
      continue;
    }
    // run_ocr does not trim its text, so a frame that gave only blank space is dropped here.
    // Numbers follow the kept frames: if the second of five cannot be read, the lines are 1, 3, 4
    // and 5 and the count in the block is 4.
    if (const std::string_view t = trim_space(*text); !t.empty()) {
      lines.push_back(fmt::format(kFrameLineFormat, k + 1, f.at, t));
    }
  }

  // 11. The block.
  std::string block = fmt::format(kVideoHeadFormat, display, duration);
  if (!lines.empty()) {
    block += fmt::format(kVideoFramesFormat, capability_label(level), lines.size());
    for (const std::string& line : lines) block += "• " + line + "\n";
    block += kVideoInstruction;
  } else {
    block += kVideoNoLines;
  }
  block += kVideoEnd;
  log_.info("video processing complete", {{"video", base},
                                          {"capability", std::string(capability_label(level))},
                                          {"frames_analyzed", static_cast<int64_t>(lines.size())},
                                          {"total_frames", static_cast<int64_t>(frames.size())}});
  return block;
}

}  // namespace zuvo::agent
