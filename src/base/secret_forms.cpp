#include "base/secret_forms.h"

#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <optional>

#include "base/unicode_text.h"

namespace zuvo {
namespace {

using Unit = SecretForm::Unit;

bool is_word_byte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void add_way(Unit& unit, std::string way) {
  if (std::ranges::find(unit.ways, way) == unit.ways.end()) unit.ways.push_back(std::move(way));
}

std::string hex_of(std::string_view bytes, std::string_view prefix, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += prefix;
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string json_unit_escape(char32_t code_point, bool upper) {
  auto one = [upper](unsigned v) {
    const std::string two{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
    return hex_of(two, "", upper);
  };
  if (code_point < 0x10000) return "\\u" + one(static_cast<unsigned>(code_point));
  const auto rest = static_cast<unsigned>(code_point - 0x10000);
  return "\\u" + one(0xD800 + (rest >> 10)) + "\\u" + one(0xDC00 + (rest & 0x3ff));
}

// The ways one character other than a letter or digit is written: raw, %XX, JSON escapes; inside
// base64 also the URL-safe alphabet's letter for "+" and "/".
Unit escaped_unit(std::string_view bytes, std::optional<char32_t> code_point, bool base64) {
  Unit unit;
  add_way(unit, std::string(bytes));
  add_way(unit, hex_of(bytes, "%", true));
  add_way(unit, hex_of(bytes, "%", false));
  if (code_point) {
    add_way(unit, json_unit_escape(*code_point, false));
    add_way(unit, json_unit_escape(*code_point, true));
  }
  if (bytes.size() == 1) {
    static constexpr std::string_view kJsonShort[][2] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"/", "\\/"}, {"\b", "\\b"}, {"\f", "\\f"}, {"\n", "\\n"}, {"\r", "\\r"}, {"\t", "\\t"}};
    for (const auto& [raw, escaped] : kJsonShort) {
      if (bytes == raw) add_way(unit, std::string(escaped));
    }
    if (bytes == " ") add_way(unit, "+");
    if (base64 && bytes == "+") add_way(unit, "-");
    if (base64 && bytes == "/") add_way(unit, "_");
  }
  return unit;
}

SecretForm form_of(std::string_view text, bool base64) {
  SecretForm form;
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_word_byte(c)) {
      if (!in_run) form.units.emplace_back().ways.emplace_back();
      form.units.back().ways.front().push_back(text[i]);
      in_run = true;
      ++i;
      continue;
    }
    in_run = false;
    if (c < 0x80) {
      form.units.push_back(escaped_unit(text.substr(i, 1), c, base64));
      ++i;
      continue;
    }
    // A whole character is one unit (its \u escape stands for all its bytes); a byte that starts
    // none stands alone.
    const Rune rune = decode_rune(text, i);
    const bool valid = !(rune.value == 0xFFFD && rune.size == 1);
    const std::size_t size = valid ? rune.size : 1;
    form.units.push_back(escaped_unit(text.substr(i, size), valid ? std::optional(rune.value) : std::nullopt, base64));
    i += size;
  }
  form.anchor = form.units.size();
  std::size_t longest = 0;
  for (std::size_t i = 0; i < form.units.size(); ++i) {
    const Unit& u = form.units[i];
    if (u.ways.size() == 1 && u.ways.front().size() > longest) {
      longest = u.ways.front().size();
      form.anchor = i;
    }
  }
  return form;
}

// The base64 characters of `value` that its own bytes fix when `lead` bytes (0 to 2) come before
// it in its first group of three: the ones whose six bits all fall inside the value.
std::string base64_core(std::string_view value, std::size_t lead) {
  std::string bytes(lead, '\0');
  bytes += value;
  bytes.resize((bytes.size() + 2) / 3 * 3, '\0');
  std::string encoded(bytes.size() / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(n));
  const std::size_t first = (8 * lead + 5) / 6;
  const std::size_t end = 8 * (lead + value.size()) / 6;
  return end > first ? encoded.substr(first, end - first) : std::string();
}

// Where units[i..] written in `text` from `pos` on end (after), or where units[..i) written to end
// at `pos` begin (before); nullopt where they are not written there. Only where two ways fit at one
// place (a backslash that may begin an escape or be one) is each tried in turn, the longest writing
// taken.
std::optional<std::size_t> end_after(const std::vector<Unit>& units, std::size_t i, std::string_view text,
                                     std::size_t pos) {
  for (; i < units.size(); ++i) {
    const std::string* fit = nullptr;
    for (const std::string& way : units[i].ways) {
      if (!text.substr(pos).starts_with(way)) continue;
      if (fit == nullptr) {
        fit = &way;
        continue;
      }
      std::optional<std::size_t> longest;
      for (const std::string& w : units[i].ways) {
        if (!text.substr(pos).starts_with(w)) continue;
        const auto end = end_after(units, i + 1, text, pos + w.size());
        if (end && (!longest || *end > *longest)) longest = end;
      }
      return longest;
    }
    if (fit == nullptr) return std::nullopt;
    pos += fit->size();
  }
  return pos;
}

std::optional<std::size_t> start_before(const std::vector<Unit>& units, std::size_t i, std::string_view text,
                                        std::size_t pos) {
  for (; i > 0; --i) {
    const std::string* fit = nullptr;
    for (const std::string& way : units[i - 1].ways) {
      if (!text.substr(0, pos).ends_with(way)) continue;
      if (fit == nullptr) {
        fit = &way;
        continue;
      }
      std::optional<std::size_t> earliest;
      for (const std::string& w : units[i - 1].ways) {
        if (!text.substr(0, pos).ends_with(w)) continue;
        const auto start = start_before(units, i - 1, text, pos - w.size());
        if (start && (!earliest || *start < *earliest)) earliest = start;
      }
      return earliest;
    }
    if (fit == nullptr) return std::nullopt;
    pos -= fit->size();
  }
  return pos;
}

}  // namespace

std::vector<SecretForm> secret_forms(std::string_view value, std::size_t min_size) {
  std::vector<SecretForm> forms;
  forms.push_back(form_of(value, false));
  for (std::size_t lead = 0; lead < 3; ++lead) {
    const std::string core = base64_core(value, lead);
    if (core.size() >= min_size) forms.push_back(form_of(core, true));
  }
  return forms;
}

namespace {

// Where the rolling key takes in its newest byte.
constexpr unsigned kTopShift = 8 * (FormIndex::kIndexedAnchor - 1);

// The first FormIndex::kIndexedAnchor bytes at `p`, as the index's rolling key reads them.
std::uint64_t start_key(const char* p) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < FormIndex::kIndexedAnchor; ++i) {
    key = (key >> 8) | (std::uint64_t{static_cast<unsigned char>(p[i])} << kTopShift);
  }
  return key;
}

std::size_t filter_slot(std::uint64_t key, unsigned bits) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

// Where `form` stands in `text` with its unit `anchor` (a run of letters and digits) at `pos`:
// [begin, end); nullopt where it does not.
std::optional<std::pair<std::size_t, std::size_t>> form_span(const SecretForm& form, std::size_t anchor,
                                                             std::string_view text, std::size_t pos) {
  const std::string& run = form.units[anchor].ways.front();
  if (!text.substr(pos).starts_with(run)) return std::nullopt;
  const auto begin = start_before(form.units, anchor, text, pos);
  if (!begin) return std::nullopt;
  const auto end = end_after(form.units, anchor + 1, text, pos + run.size());
  if (!end) return std::nullopt;
  return std::pair{*begin, *end};
}

// Calls `on(begin, end)` at each place `form` stands in `text`, in order, until it returns false:
// found from its anchor, or with none (nothing but characters that may be escaped) at every place.
void each_place(const SecretForm& form, std::string_view text,
                const std::function<bool(std::size_t, std::size_t)>& on) {
  if (form.anchor == form.units.size()) {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      if (auto end = end_after(form.units, 0, text, pos); end && *end > pos && !on(pos, *end)) return;
    }
    return;
  }
  // glibc's memmem reads a long text several times faster than string_view::find.
  const std::string& anchor = form.units[form.anchor].ways.front();
  for (std::size_t from = 0; from + anchor.size() <= text.size();) {
    const void* hit = ::memmem(text.data() + from, text.size() - from, anchor.data(), anchor.size());
    if (hit == nullptr) return;
    const auto pos = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (auto span = form_span(form, form.anchor, text, pos); span && !on(span->first, span->second)) return;
    from = pos + 1;
  }
}

}  // namespace

void FormIndex::add(const SecretForm& form, std::size_t owner) {
  // The run looked up: of the form's runs long enough, the one whose first bytes the fewest forms
  // added so far share (the longest of those), so that keys alike in their longest run (one
  // service's keys, a shared suffix) are not all checked wherever that run stands.
  std::optional<std::size_t> chosen;
  std::size_t chosen_load = 0;
  for (std::size_t i = 0; i < form.units.size(); ++i) {
    const std::vector<std::string>& ways = form.units[i].ways;
    if (ways.size() != 1 || ways.front().size() < kIndexedAnchor) continue;
    const auto bucket = by_start_.find(start_key(ways.front().data()));
    const std::size_t load = bucket == by_start_.end() ? 0 : bucket->second.size();
    if (!chosen || load < chosen_load ||
        (load == chosen_load && ways.front().size() > form.units[*chosen].ways.front().size())) {
      chosen = i;
      chosen_load = load;
    }
  }
  if (!chosen) {
    unindexed_.push_back({&form, owner, form.anchor});
    return;
  }
  const std::uint64_t key = start_key(form.units[*chosen].ways.front().data());
  const std::size_t slot = filter_slot(key, kFilterBits);
  filter_[slot / 64] |= std::uint64_t{1} << (slot % 64);
  by_start_[key].push_back({&form, owner, *chosen});
}

void FormIndex::each_indexed_anchor(std::string_view text,
                                    const std::function<bool(const Candidate&, std::size_t)>& on) const {
  if (by_start_.empty() || text.size() < kIndexedAnchor) return;
  std::uint64_t key = start_key(text.data());
  for (std::size_t start = 0;; ++start) {
    const std::size_t slot = filter_slot(key, kFilterBits);
    if ((filter_[slot / 64] >> (slot % 64)) & 1U) {
      if (auto it = by_start_.find(key); it != by_start_.end()) {
        for (const Candidate& c : it->second) {
          if (!on(c, start)) return;
        }
      }
    }
    const std::size_t next = start + kIndexedAnchor;
    if (next >= text.size()) return;
    key = (key >> 8) | (std::uint64_t{static_cast<unsigned char>(text[next])} << kTopShift);
  }
}

std::optional<std::size_t> FormIndex::find(std::string_view text,
                                           const std::function<bool(std::size_t)>& wanted) const {
  std::optional<std::size_t> found;
  each_indexed_anchor(text, [&](const Candidate& c, std::size_t pos) {
    if (wanted(c.owner) && form_span(*c.form, c.unit, text, pos)) found = c.owner;
    return !found;
  });
  if (found) return found;
  for (const Candidate& c : unindexed_) {
    if (wanted(c.owner) && form_found(*c.form, text)) return c.owner;
  }
  return std::nullopt;
}

std::vector<FormIndex::Match> FormIndex::find_all(std::string_view text) const {
  std::vector<Match> out;
  each_indexed_anchor(text, [&](const Candidate& c, std::size_t pos) {
    if (auto span = form_span(*c.form, c.unit, text, pos)) out.push_back({c.owner, span->first, span->second});
    return true;
  });
  for (const Candidate& c : unindexed_) {
    each_place(*c.form, text, [&](std::size_t begin, std::size_t end) {
      out.push_back({c.owner, begin, end});
      return true;
    });
  }
  std::ranges::sort(out, [](const Match& a, const Match& b) { return a.begin < b.begin; });
  return out;
}

std::size_t longest_writing(const SecretForm& form) {
  std::size_t total = 0;
  for (const Unit& u : form.units) {
    std::size_t longest = 0;
    for (const std::string& way : u.ways) longest = std::max(longest, way.size());
    total += longest;
  }
  return total;
}

bool form_found(const SecretForm& form, std::string_view text) {
  bool found = false;
  each_place(form, text, [&found](std::size_t, std::size_t) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace zuvo
