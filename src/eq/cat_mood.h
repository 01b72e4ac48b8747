// CatMood: the cat persona's mood, with its text (as logged and shown in the state table).
#pragma once

#include <span>

#include "base/enum_text.h"

namespace zuvo::eq {

// update() of the personality engine never enters kSleepy; the tables still serve it.
enum class CatMood { kPlayful, kCurious, kSleepy, kFocused, kSassy, kAffectionate };

inline constexpr EnumText<CatMood> kCatMoodTexts[] = {
    {CatMood::kPlayful, "playful"}, {CatMood::kCurious, "curious"}, {CatMood::kSleepy, "sleepy"},
    {CatMood::kFocused, "focused"}, {CatMood::kSassy, "sassy"},     {CatMood::kAffectionate, "affectionate"}};
constexpr std::span<const EnumText<CatMood>> enum_texts(CatMood) { return kCatMoodTexts; }

}  // namespace zuvo::eq
