/*
 * Serves the cat persona's canned lines from constant tables. A greeting first selects the table
 * row of the given mood, while the other calls go straight to one flat list. Both paths end in the
 * same helper, which draws an index from the injected random source and returns a copy of the
 * line. An object keeps nothing but a reference to that source, so the source must outlive it.
 */
#include "eq/cat_quips.h"

#include <algorithm>
#include <array>
#include <span>

#include "eq/personality_engine.h"

namespace zuvo::eq {
namespace {

struct GreetingRow {
  CatMood mood;
  std::array<std::string_view, 3> lines;
};

const std::array<GreetingRow, 6> kGreetings = {{
    {CatMood::kPlayful, {"喵~ 又来找我玩了！", "*跳上桌子* 有什么好玩的吗？", "喵呜！今天心情超好！有什么任务吗？"}},
    {CatMood::kCurious, {"喵？有什么有趣的事情要告诉我吗？", "*竖起耳朵* 说来听听~", "嗯？主人今天想做什么呢？"}},
    {CatMood::kSleepy,
     {"*打哈欠* ...喵，我在听呢...", "zzz...喵？哦，来了来了...", "*揉眼睛* 虽然有点困，但我会好好帮你的~"}},
    {CatMood::kFocused, {"收到，准备好了。有什么需要处理的？", "系统就绪，请下达指令。", "好的，我在认真听。请说。"}},
    {CatMood::kSassy, {"喵~ 终于想起我了？", "*翻了个身* 说吧，什么事？", "哼，你来晚了~ 不过我还是会帮你的啦。"}},
    {CatMood::kAffectionate,
     {"主人好！*蹭蹭* 想我了吗？", "喵~ 见到你真开心！需要帮忙吗？", "*开心地摇尾巴* 今天也一起加油吧！"}},
}};

constexpr std::array<std::string_view, 5> kTaskCompleteLines = {
    "搞定了！*开心地甩尾巴*", "完成啦~ 喵~", "任务完成！*得意地舔爪子*", "✅ Done! 还有别的吗？",
    "搞定！这对本喵来说轻轻松松~"};

constexpr std::array<std::string_view, 4> kErrorLines = {
    "喵呜... 出了点问题，让我再试试。", "哎呀，翻车了... 不过别担心，我会想办法的。",
    "*挠头* 这个有点棘手，让我换个方法试试。", "出错了... 但是不要灰心！我们一起解决。"};

constexpr std::array<std::string_view, 4> kIdleLines = {"*趴在键盘上打盹*", "*追着屏幕上的光标玩*",
                                                        "喵... 有什么需要帮忙的吗？", "*整理毛发中* 随时待命~"};

constexpr std::array<std::string_view, 5> kEncouragementLines = {
    "别担心，我们一定能搞定的！*坚定地看着你*", "每个bug都是可以解决的~ 让我帮你看看。",
    "加油！*给你递了一杯虚拟咖啡*", "一步一步来，不要着急。我陪着你呢。", "遇到困难很正常，重要的是不放弃！喵~"};

// next_int(n) yields 0 to n - 1, so the list size is the exact bound: five lines give an index
// from 0 to 4. The list must not be empty, because next_int() requires n > 0.
std::string pick_line(RandomSource& random, std::span<const std::string_view> lines) {
  return std::string(lines[static_cast<std::size_t>(random.next_int(static_cast<int>(lines.size())))]);
}

}  // namespace

CatQuips::CatQuips(RandomSource& random) : random_(random) {}

std::string CatQuips::greeting(CatMood mood) const {
  // The search result is dereferenced without a test for the end, which relies on kGreetings
  // having a row for each CatMood value.
  return pick_line(random_, std::ranges::find(kGreetings, mood, &GreetingRow::mood)->lines);
}

std::string CatQuips::task_complete(CatMood /*mood*/) const { return pick_line(random_, kTaskCompleteLines); }

std::string CatQuips::error_quip() const { return pick_line(random_, kErrorLines); }

std::string CatQuips::idle_quip() const { return pick_line(random_, kIdleLines); }

std::string CatQuips::encouragement_quip() const { return pick_line(random_, kEncouragementLines); }

}  // namespace zuvo::eq
