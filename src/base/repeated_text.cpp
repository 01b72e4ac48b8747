#include "base/repeated_text.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <numeric>

#include "base/copy_form.h"

namespace zuvo {
namespace {

// Windows are hashed as polynomials modulo the Mersenne prime 2^61 - 1 (rolled one byte at a time;
// a collision of two different windows is about one in 2^61).
constexpr uint64_t kHashMod = (uint64_t{1} << 61) - 1;
constexpr uint64_t kHashBase = 0x1F3D5B79A2C4E68BULL % kHashMod;

__extension__ using WideProduct = unsigned __int128;

uint64_t mod_mul(uint64_t a, uint64_t b) {
  const WideProduct p = static_cast<WideProduct>(a) * b;
  uint64_t r = static_cast<uint64_t>(p & kHashMod) + static_cast<uint64_t>(p >> 61);
  while (r >= kHashMod) r -= kHashMod;
  return r;
}

uint64_t mod_add(uint64_t a, uint64_t b) {
  const uint64_t r = a + b;
  return r >= kHashMod ? r - kHashMod : r;
}

uint64_t byte_value(char c) { return static_cast<uint64_t>(static_cast<unsigned char>(c)) + 1; }

uint64_t hash_of(std::string_view s) {
  uint64_t h = 0;
  for (const char c : s) h = mod_add(mod_mul(h, kHashBase), byte_value(c));
  return h;
}

uint64_t power_of_base(std::size_t n) {
  uint64_t p = 1;
  for (std::size_t i = 0; i < n; ++i) p = mod_mul(p, kHashBase);
  return p;
}

// The hash of the window one byte on: `out` leaves it, `in` joins it; `top` is kHashBase^(width-1).
uint64_t roll(uint64_t h, char out, char in, uint64_t top) {
  const uint64_t gone = mod_mul(byte_value(out), top);
  h = h >= gone ? h - gone : h + kHashMod - gone;
  return mod_add(mod_mul(h, kHashBase), byte_value(in));
}

uint64_t spread(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A key as a hash set's slot holds it: spread over all bits, never 0 (an empty slot).
uint64_t slot_of(uint64_t key) {
  const uint64_t k = spread(key);
  return k == 0 ? 1 : k;
}

// A text of `length` bytes hashing to `h`, as one key.
uint64_t length_key(std::size_t length, uint64_t h) { return h ^ (static_cast<uint64_t>(length) * 0x9E3779B97F4A7C15ULL); }

// Long texts: a window of kLongWindow bytes at every kLongStep-th offset is kept, so that any run
// of kLongRun bytes holds one of them whole.
constexpr std::size_t kLongWindow = 113;
constexpr std::size_t kLongStep = 16;
static_assert(kLongWindow + kLongStep - 1 == kLongRun);
// The most bytes of a broken character or escape a cut leaves after the start of a text.
constexpr std::size_t kCutDebris = 7;
constexpr std::string_view kCutMark = "...";

// The index's pieces: 8 bytes of a form, at every kIndexStride-th offset of a text looked at; of a
// given text at every offset of its first kLongRun bytes (a whole short text, the start a cut
// keeps) and every kIndexAlign-th offset beyond (a long window: kIndexStride and kIndexAlign being
// coprime, one in kIndexStride * kIndexAlign offsets is both). A piece's bucket is 16 bits of its hash.
constexpr std::size_t kIndexPiece = sizeof(uint64_t);
constexpr std::size_t kIndexStride = kShortestRepeated - kIndexPiece + 1;
constexpr std::size_t kIndexAlign = 8;
static_assert(std::gcd(kIndexStride, kIndexAlign) == 1);
static_assert(kIndexStride * kIndexAlign <= kLongWindow - kIndexPiece + 1);

uint16_t index_bucket(std::string_view form, std::size_t at) {
  uint64_t piece = 0;
  std::memcpy(&piece, form.data() + at, kIndexPiece);
  return static_cast<uint16_t>((piece * 0x9E3779B97F4A7C15ULL) >> 48);
}

}  // namespace

RepeatedText::HashSet::HashSet(std::size_t expected) {
  std::size_t capacity = 16;
  while (capacity * 7 < expected * 10) capacity *= 2;
  slots_.assign(capacity, 0);
}

void RepeatedText::HashSet::grow() {
  std::vector<uint64_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  size_ = 0;
  for (const uint64_t k : old) {
    if (k != 0) place(k);
  }
}

void RepeatedText::HashSet::insert(uint64_t key) {
  if ((size_ + 1) * 10 > slots_.size() * 7) grow();
  place(slot_of(key));
}

void RepeatedText::HashSet::place(uint64_t k) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = k & mask;; i = (i + 1) & mask) {
    if (slots_[i] == k) return;
    if (slots_[i] == 0) {
      slots_[i] = k;
      ++size_;
      return;
    }
  }
}

bool RepeatedText::HashSet::contains(uint64_t key) const {
  if (size_ == 0) return false;
  const uint64_t k = slot_of(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = k & mask;; i = (i + 1) & mask) {
    if (slots_[i] == k) return true;
    if (slots_[i] == 0) return false;
  }
}

RepeatedText::RepeatedText(const std::vector<std::string>& texts) {
  std::bitset<65536> buckets;
  for (const std::string& text : texts) {
    std::string form = copy_form(text);
    if (form.size() < kShortestRepeated) continue;
    ++looked_for_;
    const std::string_view f = form;
    if (f.size() < kLongRun) {
      const uint64_t head = hash_of(f.substr(0, kShortestRepeated));
      heads_.insert(head);
      whole_.insert(length_key(f.size(), hash_of(f)));
      lengths_.set(f.size());
    } else {
      for (std::size_t at = 0; at + kLongWindow <= f.size(); at += kLongStep) long_.insert(hash_of(f.substr(at, kLongWindow)));
    }
    for (std::size_t at = 0; at + kIndexPiece <= f.size(); at += at + 1 < kLongRun ? 1 : kIndexAlign) {
      buckets.set(index_bucket(f, at));
    }
    form.resize(std::min(form.size(), kLongRun - 1));  // only its start is looked for by itself
    starts_of_.push_back(std::move(form));
  }
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    if (buckets.test(b)) buckets_.push_back(static_cast<uint16_t>(b));
  }
}

bool RepeatedText::whole_at(std::string_view form, std::size_t at, uint64_t head) const {
  uint64_t h = head;
  for (std::size_t length = kShortestRepeated;; ++length) {
    if (lengths_.test(length) && whole_.contains(length_key(length, h))) return true;
    if (length + 1 >= kLongRun || at + length >= form.size()) return false;
    h = mod_add(mod_mul(h, kHashBase), byte_value(form[at + length]));
  }
}

bool RepeatedText::found_in_form(std::string_view form, const Context* ctx) const {
  const std::size_t n = form.size();
  if (looked_for_ == 0 || n < kShortestRepeated) return false;
  const bool shorts = !heads_.empty();
  const bool longs = !long_.empty() && n >= kLongWindow;
  static const uint64_t kShortTop = power_of_base(kShortestRepeated - 1);
  static const uint64_t kLongTop = power_of_base(kLongWindow - 1);
  uint64_t head = hash_of(form.substr(0, kShortestRepeated));
  uint64_t window = longs ? hash_of(form.substr(0, kLongWindow)) : 0;
  for (std::size_t at = 0; at + kShortestRepeated <= n; ++at) {
    if (ctx != nullptr && (at & 0xFFFF) == 0 && ctx->done()) return true;
    if (longs && at + kLongWindow <= n) {
      if (long_.contains(window)) return true;
      if (at + kLongWindow < n) window = roll(window, form[at], form[at + kLongWindow], kLongTop);
    }
    if (shorts && heads_.contains(head) && whole_at(form, at, head)) return true;
    if (at + kShortestRepeated < n) head = roll(head, form[at], form[at + kShortestRepeated], kShortTop);
  }
  return false;
}

bool RepeatedText::found_in(std::string_view text) const {
  if (looked_for_ == 0) return false;
  return found_in_form(copy_form(text), nullptr);
}

bool RepeatedText::found_in(std::string_view text, const Context& ctx) const {
  if (looked_for_ == 0) return false;
  if (ctx.done()) return true;
  return found_in_form(copy_form(text), &ctx);
}

void RepeatedText::build_starts() const {
  std::call_once(starts_built_, [this] {
    starts_ = HashSet(starts_of_.size() * (kLongRun - kShortestRepeated));
    for (const std::string& form : starts_of_) {
      uint64_t h = 0;
      for (std::size_t length = 1; length < kLongRun && length <= form.size(); ++length) {
        h = mod_add(mod_mul(h, kHashBase), byte_value(form[length - 1]));
        if (length >= kShortestRepeated) starts_.insert(length_key(length, h));
      }
    }
  });
}

bool RepeatedText::found_in_cut(std::string_view text) const {
  if (looked_for_ == 0) return false;
  if (!text.ends_with(kCutMark)) return found_in(text);
  text.remove_suffix(kCutMark.size());
  const std::string form = copy_form(text);
  if (found_in_form(form, nullptr)) return true;
  build_starts();
  // The text's last bytes, read backwards, against the starts of the given texts.
  for (std::size_t debris = 0; debris <= kCutDebris && debris + kShortestRepeated <= form.size(); ++debris) {
    const std::size_t end = form.size() - debris;
    uint64_t h = 0;
    uint64_t power = 1;
    for (std::size_t length = 1; length < kLongRun && length <= end; ++length) {
      h = mod_add(h, mod_mul(byte_value(form[end - length]), power));
      power = mod_mul(power, kHashBase);
      if (length >= kShortestRepeated && starts_.contains(length_key(length, h))) return true;
    }
  }
  return false;
}

std::vector<uint16_t> RepeatedText::buckets_looked_at(std::string_view text) {
  std::vector<uint16_t> out;
  const std::string form = copy_form(text);
  if (form.size() < kShortestRepeated) return out;
  for (std::size_t at = 0; at + kIndexPiece <= form.size(); at += kIndexStride) out.push_back(index_bucket(form, at));
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zuvo
