#include "base/repeated_text.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/json.h"

namespace zuvo {
namespace {

// The given texts are indexed by their 8-byte pieces (the bytes themselves are the key): a short
// text by the piece at each of its offsets, a long one by those at every kLongAlign-th offset. A
// text is looked at only every kStride-th byte. Every repeat is still seen: a whole short text
// spans kStride positions at which a piece of it starts; a run of kLongRun bytes of a long text
// holds a position that is both a multiple of kStride in the text looked at and of kLongAlign in
// the given text (the two being coprime, one in every kStride * kLongAlign).
constexpr std::size_t kPiece = sizeof(uint64_t);
constexpr std::size_t kStride = kShortestRepeated - kPiece + 1;
constexpr std::size_t kLongAlign = 9;
static_assert(std::gcd(kStride, kLongAlign) == 1);
static_assert(kStride * kLongAlign <= kLongRun - kPiece + 1);
// A piece's bucket is the top 16 bits of its hash; the filter keeps a bit for each 16 buckets
// (small enough to be made for every delete at no cost).
constexpr std::size_t kBucketBits = 16;
constexpr std::size_t kFilterBitsLog2 = 12;
constexpr std::size_t kFilterBits = std::size_t{1} << kFilterBitsLog2;

uint64_t piece_at(std::string_view text, std::size_t at) {
  uint64_t piece = 0;
  std::memcpy(&piece, text.data() + at, kPiece);
  return piece;
}

std::size_t bucket(uint64_t piece) { return static_cast<std::size_t>((piece * 0x9E3779B97F4A7C15ULL) >> (64 - kBucketBits)); }
std::size_t filter_bit(uint64_t piece) { return bucket(piece) >> (kBucketBits - kFilterBitsLog2); }

void sort_unique(std::vector<uint16_t>& buckets) {
  std::ranges::sort(buckets);
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpaces = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

// A text as a JSON string holds it (a tool's JSON result, a command printing JSON): its escaped
// forms, without the quotes, where they differ from it (quotes, line breaks, "<" and the like).
std::vector<std::string> json_forms(std::string_view text) {
  std::vector<std::string> forms;
  for (const bool html : {true, false}) {
    std::string dumped = json_dump(Json(std::string(text)), {.escape_html = html});
    std::string form = dumped.substr(1, dumped.size() - 2);
    if (form != text && std::ranges::find(forms, form) == forms.end()) forms.push_back(std::move(form));
  }
  return forms;
}

}  // namespace

RepeatedText::RepeatedText(const std::vector<std::string>& given_texts) : filter_(kFilterBits / 64, 0) {
  std::vector<std::string> texts;
  for (const std::string& given : given_texts) {
    texts.push_back(given);
    for (std::string& form : json_forms(trimmed(given))) texts.push_back(std::move(form));
  }
  for (const std::string& given : texts) {
    const std::string_view t = trimmed(given);
    if (t.size() < kShortestRepeated) continue;
    const auto index = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(t);
    const std::size_t step = t.size() < kLongRun ? 1 : kLongAlign;
    for (std::size_t at = 0; at + kPiece <= t.size(); at += step) {
      const uint64_t piece = piece_at(t, at);
      pieces_.emplace_back(piece, Piece{.text = index, .offset = static_cast<uint32_t>(at)});
      filter_[filter_bit(piece) / 64] |= uint64_t{1} << (filter_bit(piece) % 64);
    }
  }
  std::ranges::sort(pieces_, {}, &std::pair<uint64_t, Piece>::first);
}

bool RepeatedText::counts(std::string_view text, std::size_t at, const Piece& piece) const {
  const std::string_view given = texts_[piece.text];
  if (given.size() < kLongRun) {
    return at >= piece.offset && text.substr(at - piece.offset, given.size()) == given;
  }
  // The run of the given text around the piece.
  std::size_t before = 0;
  while (before < piece.offset && before < at && given[piece.offset - before - 1] == text[at - before - 1]) ++before;
  std::size_t after = 0;
  const std::size_t given_end = piece.offset + kPiece;
  const std::size_t text_end = at + kPiece;
  while (given_end + after < given.size() && text_end + after < text.size() &&
         given[given_end + after] == text[text_end + after]) {
    ++after;
  }
  return before + kPiece + after >= kLongRun;
}

std::vector<uint16_t> RepeatedText::buckets_looked_at(std::string_view text) {
  std::vector<uint16_t> out;
  if (text.size() < kShortestRepeated) return out;
  for (std::size_t at = 0; at + kPiece <= text.size(); at += kStride) out.push_back(static_cast<uint16_t>(bucket(piece_at(text, at))));
  sort_unique(out);
  return out;
}

std::vector<uint16_t> RepeatedText::buckets() const {
  std::vector<uint16_t> out;
  out.reserve(pieces_.size());
  for (const auto& [piece, where] : pieces_) out.push_back(static_cast<uint16_t>(bucket(piece)));
  sort_unique(out);
  return out;
}

bool RepeatedText::found_in(std::string_view text) const {
  if (texts_.empty() || text.size() < kShortestRepeated) return false;
  for (std::size_t at = 0; at + kPiece <= text.size(); at += kStride) {
    const uint64_t piece = piece_at(text, at);
    const std::size_t b = filter_bit(piece);
    if (((filter_[b / 64] >> (b % 64)) & 1U) == 0) continue;
    const auto same = std::ranges::equal_range(pieces_, piece, {}, &std::pair<uint64_t, Piece>::first);
    if (std::ranges::any_of(same, [&](const auto& entry) { return counts(text, at, entry.second); })) return true;
  }
  return false;
}

}  // namespace zuvo
