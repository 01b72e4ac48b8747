/*
 * Puts hidden values back into a new text that still carries the masks shown in their place.
 * keep_hidden_values masks the old text again, ties each mask found there to its raw value, and
 * then looks for the same surroundings in the new text: first the whole line, then the part before
 * or after the mask. The outcome is the finished text or a refusal naming the lines. The lookup
 * tables hold views into the old, masked and new texts, so those must stay alive and unchanged
 * meanwhile.
 */
#include "tools/hidden_values.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::tools {

namespace {

constexpr std::string_view kAmbiguousMasks =
    "the content holds masked values (***REDACTED***, ****) on line(s) {} whose place in the file fits "
    "different hidden values; write those lines as read_file showed them, or change the file in place with "
    "shell_exec (sed) so the hidden values stay. The file is unchanged.";
constexpr std::string_view kUnplacedMasks =
    "the content holds masked values (***REDACTED***, ****) on line(s) {} that stand nowhere the file holds "
    "them, and values the file holds would be lost; write those lines as read_file showed them, or change the "
    "file in place with shell_exec (sed) so the hidden values stay. The file is unchanged.";

// One mask in a line: where it starts and how long it is.
struct LineMask {
  std::size_t col = 0;
  std::size_t size = 0;
};

// Scans left to right and jumps past each mask, so masks never overlap. The password mask counts
// only where is_address_password_at accepts the position; elsewhere the same characters are
// ordinary text.
std::vector<LineMask> masks_in(std::string_view line) {
  std::vector<LineMask> out;
  for (std::size_t pos = 0; pos < line.size();) {
    if (line.substr(pos).starts_with(kRedactedValue)) {
      out.push_back({pos, kRedactedValue.size()});
      pos += kRedactedValue.size();
    } else if (line.substr(pos).starts_with(kMaskedPassword) &&
               is_address_password_at(line, pos, pos + kMaskedPassword.size())) {
      out.push_back({pos, kMaskedPassword.size()});
      pos += kMaskedPassword.size();
    } else {
      ++pos;
    }
  }
  return out;
}

// Keeps the empty piece after a final newline: `a\n` gives `a` and an empty line, so joining the
// pieces with newlines restores the text exactly.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// A mask of the masked file: the text around it on its line and what it stands for (the hidden
// value, or the mask itself where the file holds it).
struct FileMask {
  std::string_view before;
  std::string_view after;
  std::string_view mask;
  std::string_view value;
};

// A line of the masked file that holds masks, and the raw line it stands for.
struct FileLine {
  std::string_view raw;
  std::vector<FileMask> masks;
};

// What one place of the new text is put back as; several different ones: ambiguous.
struct Placing {
  std::set<std::string_view> values;
  void add(std::string_view v) { values.insert(v); }
};

}  // namespace

bool holds_mask(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (!masks_in(line).empty()) return true;
  }
  return false;
}

Result<std::string> keep_hidden_values(std::string_view old_text, std::string_view new_text, const SecretMasker& masker) {
  if (!holds_mask(new_text)) return std::string(new_text);
  const MaskedText masked = masker.mask(old_text);
  // With nothing hidden in the old text, a mask in the new one is literal text.
  if (masked.hidden.empty()) return std::string(new_text);

  // 1. The masked file's lines that hold masks, by their text, with the raw lines they stand for.
  std::map<std::string_view, std::vector<FileLine>> file_lines;
  std::vector<FileMask> file_masks;
  {
    std::size_t start = 0;
    std::size_t next_hidden = 0;
    std::ptrdiff_t shift = 0;  // raw offset minus masked offset, before `start`
    const std::string_view text = masked.text;
    for (std::string_view line : split_lines(text)) {
      const std::size_t end = start + line.size();
      // Taken before this line's masks move `shift`, while `raw_end` is taken after them. If a
      // 20-byte value stands behind a 14-byte mask, `shift` grows by 6, so with no other mask a
      // next line at masked offset 30 begins at raw offset 36.
      const std::size_t raw_start = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(start) + shift);
      FileLine file_line;
      for (const LineMask& m : masks_in(line)) {
        const std::size_t pos = start + m.col;
        // `value` starts as the mask itself and stays so when no hidden value begins here, that
        // is, when the file literally holds the mask text.
        FileMask fm{line.substr(0, m.col), line.substr(m.col + m.size), line.substr(m.col, m.size), line.substr(m.col, m.size)};
        // Hidden entries are used up in order of position. Ones that masks_in did not report still
        // change the offset, so they are counted too, here and after the last mask of the line.
        while (next_hidden < masked.hidden.size() && masked.hidden[next_hidden].pos < pos) {
          const HiddenValue& h = masked.hidden[next_hidden++];
          shift += static_cast<std::ptrdiff_t>(h.value.size()) - static_cast<std::ptrdiff_t>(h.size);
        }
        if (next_hidden < masked.hidden.size() && masked.hidden[next_hidden].pos == pos) {
          const HiddenValue& h = masked.hidden[next_hidden++];
          fm.value = h.value;
          shift += static_cast<std::ptrdiff_t>(h.value.size()) - static_cast<std::ptrdiff_t>(h.size);
        }
        file_line.masks.push_back(fm);
        file_masks.push_back(fm);
      }
      while (next_hidden < masked.hidden.size() && masked.hidden[next_hidden].pos < end) {
        const HiddenValue& h = masked.hidden[next_hidden++];
        shift += static_cast<std::ptrdiff_t>(h.value.size()) - static_cast<std::ptrdiff_t>(h.size);
      }
      const std::size_t raw_end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(end) + shift);
      if (!file_line.masks.empty()) {
        file_line.raw = old_text.substr(raw_start, raw_end - raw_start);
        file_lines[line].push_back(std::move(file_line));
      }
      start = end + 1;
    }
  }

  // 2. Each line of the new text with masks, put back whole or mask by mask.
  const std::vector<std::string_view> lines = split_lines(new_text);
  std::map<std::string_view, std::size_t> seen;  // how many of each equal line came before
  std::map<std::string_view, std::size_t> equal_count;
  for (std::string_view line : lines) {
    if (file_lines.contains(line)) ++equal_count[line];
  }
  std::vector<std::size_t> ambiguous;
  std::vector<std::size_t> unplaced;
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::vector<LineMask> masks = masks_in(line);
    if (masks.empty()) {
      out.emplace_back(line);
      continue;
    }
    if (auto same = file_lines.find(line); same != file_lines.end()) {
      const std::vector<FileLine>& candidates = same->second;
      const std::size_t k = seen[line]++;
      const bool one_text = std::all_of(candidates.begin(), candidates.end(),
                                        [&](const FileLine& c) { return c.raw == candidates.front().raw; });
      // Lines that look alike may hide different values, say A and B. If the new text has two such
      // lines, the first gets A and the second B; if it has one or three, the pairing is unknown
      // and the line is ambiguous.
      if (one_text) {
        out.emplace_back(candidates.front().raw);
      } else if (equal_count[line] == candidates.size()) {
        out.emplace_back(candidates[k].raw);
      } else {
        ambiguous.push_back(i + 1);
        out.emplace_back(line);
      }
      continue;
    }
    std::string rebuilt;
    std::size_t at = 0;
    bool line_unplaced = false;
    bool line_ambiguous = false;
    for (const LineMask& m : masks) {
      const std::string_view mask = line.substr(m.col, m.size);
      const std::string_view before = line.substr(0, m.col);
      const std::string_view after = line.substr(m.col + m.size);
      Placing placing;
      for (const FileMask& fm : file_masks) {
        // The text before the mask must be equal from the start of the line, with earlier masks
        // compared in masked form. Changing only what follows a value therefore still finds it.
        if (fm.mask == mask && fm.before == before) placing.add(fm.value);
      }
      // The text after the mask is a fallback, for a renamed key for instance. An empty one is not
      // used, as it would fit each equal mask that ends its line.
      if (placing.values.empty() && !after.empty()) {
        for (const FileMask& fm : file_masks) {
          if (fm.mask == mask && fm.after == after) placing.add(fm.value);
        }
      }
      rebuilt.append(line.substr(at, m.col - at));
      // The set merges equal values, so several fitting places with the same value still give one
      // answer.
      if (placing.values.size() == 1) {
        rebuilt.append(*placing.values.begin());
      } else {
        line_unplaced = line_unplaced || placing.values.empty();
        line_ambiguous = line_ambiguous || placing.values.size() > 1;
        rebuilt.append(mask);
      }
      at = m.col + m.size;
    }
    rebuilt.append(line.substr(at));
    if (line_ambiguous) ambiguous.push_back(i + 1);
    if (line_unplaced) unplaced.push_back(i + 1);
    out.push_back(std::move(rebuilt));
  }

  // 3. Refusals, then the text.
  if (!ambiguous.empty()) return failf(Errc::kInvalidArgument, kAmbiguousMasks, fmt::join(ambiguous, ", "));
  std::string result = join(out, "\n");
  // A mask that fits nowhere may be plain text, such as a new line that describes the masks. It is
  // written as it stands if every hidden value of the old text still occurs in the result, and
  // refused otherwise.
  if (!unplaced.empty()) {
    const bool loses = std::any_of(masked.hidden.begin(), masked.hidden.end(),
                                   [&](const HiddenValue& h) { return result.find(h.value) == std::string::npos; });
    if (loses) return failf(Errc::kInvalidArgument, kUnplacedMasks, fmt::join(unplaced, ", "));
  }
  return result;
}

}  // namespace zuvo::tools
