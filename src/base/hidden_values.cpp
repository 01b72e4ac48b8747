#include "base/hidden_values.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/secret_masker.h"
#include "base/text.h"

namespace zuvo {

namespace {

constexpr std::string_view kUnknownNames =
    "the content names secrets the program does not hold: {}; write only the [secret:...] names a tool showed. "
    "Nothing was written.";
constexpr std::string_view kRetiredNames =
    "the content names secrets whose settings are gone or have changed since they were shown: {}; read the text "
    "again for the names it holds now. Nothing was written.";
constexpr std::string_view kNamesNotShownHere =
    "the content names {}, which the text being replaced does not show; a secret is put back only into the text "
    "that showed its name, where its name stood. Write the secret itself, or only the names this text shows. "
    "Nothing was written.";
constexpr std::string_view kNamesAlsoText =
    "the content holds {}, which the text being replaced also holds as plain text, so it cannot be told whether the "
    "secret or the text is meant; change the file in place with shell_exec (sed) instead. Nothing was written.";
constexpr std::string_view kUnclearForms =
    "the value of {} is written differently in different kinds of text (raw, or escaped for JSON or YAML), and the "
    "text being replaced does not show it in exactly one of them; write that secret where the file shows it, or "
    "change the file in place with shell_exec (sed). Nothing was written.";
constexpr std::string_view kUnplacedMasks =
    "the content holds masks (***REDACTED***, ****) on line(s) {} that stand for no single value of the text being "
    "replaced, and values it holds would be lost; write those lines with the [secret:...] names read_file shows now, "
    "or change the file in place with shell_exec (sed). Nothing was written.";

bool holds_old_mask(std::string_view text) {
  return text.find(kRedactedValue) != std::string_view::npos || text.find(kMaskedPassword) != std::string_view::npos;
}

// The placeholders of the names in `names`, for a message.
std::string placeholders_text(const std::vector<std::string_view>& names) {
  std::vector<std::string> shown;
  for (std::string_view name : names) shown.push_back(secret_placeholder(name));
  return join(shown, ", ");
}

// How many copies of each secret (by name) `text` shows where the masker finds them.
std::map<std::string, std::size_t> copies_of(const MaskedText& text) {
  std::map<std::string, std::size_t> out;
  for (const HiddenValue& h : text.hidden) ++out[h.name];
  return out;
}

// Whether `text` holds fewer copies of a secret than `stored` holds, counted where each stands.
bool loses_values(std::string_view text, const SecretMasker& masks, const std::map<std::string, std::size_t>& stored) {
  const std::map<std::string, std::size_t> kept = copies_of(masks.mask(text));
  return std::any_of(stored.begin(), stored.end(), [&](const auto& s) {
    auto it = kept.find(s.first);
    return it == kept.end() || it->second < s.second;
  });
}

// Whether the line `sent` (masks of the earlier form, and values written out) stands for the stored
// line `stored` masked: both show the same masked view, and each value `sent` writes out stands
// where `stored` holds that same value.
bool stands_for(const MaskedText& sent, const MaskedText& stored) {
  if (sent.text != stored.text) return false;
  return std::all_of(sent.hidden.begin(), sent.hidden.end(), [&](const HiddenValue& h) {
    return std::any_of(stored.hidden.begin(), stored.hidden.end(),
                       [&](const HiddenValue& s) { return s.pos == h.pos && s.name == h.name && s.value == h.value; });
  });
}

// Masks of the earlier form in `text`, which would lose copies of values of `stored`: a line holding
// one that stands for exactly one line of `stored` (stands_for), and stands once in `text`, becomes
// that line; a line the stored text holds as it is stays. Refused where copies are still lost and a
// line with a mask is left.
Result<std::string> put_back_old_masks(std::string_view stored, std::string text, const KnownSecrets& secrets) {
  const SecretMasker masks(secrets, SecretView::kMasks);
  const std::map<std::string, std::size_t> stored_copies = copies_of(masks.mask(stored));
  if (!loses_values(text, masks, stored_copies)) return text;
  const std::vector<std::string> stored_lines = split(stored, "\n");
  const std::set<std::string_view> unchanged(stored_lines.begin(), stored_lines.end());
  std::map<std::string, std::vector<std::pair<std::string_view, MaskedText>>> by_masked;
  for (const std::string& line : stored_lines) {
    MaskedText masked = masks.mask(line);
    std::string key = masked.text;
    by_masked[std::move(key)].emplace_back(line, std::move(masked));
  }
  std::vector<std::string> lines = split(text, "\n");
  std::map<std::string_view, int> times;
  for (const std::string& line : lines) ++times[line];
  std::vector<std::string> placed = lines;
  std::vector<std::size_t> unplaced;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!holds_old_mask(lines[i]) || unchanged.contains(lines[i])) continue;
    const MaskedText sent = masks.mask(lines[i]);
    std::vector<std::string_view> matches;
    if (auto same = by_masked.find(sent.text); same != by_masked.end()) {
      for (const auto& [line, masked] : same->second) {
        if (stands_for(sent, masked)) matches.push_back(line);
      }
    }
    if (matches.size() == 1 && times[lines[i]] == 1) {
      placed[i] = std::string(matches.front());
    } else {
      unplaced.push_back(i + 1);
    }
  }
  std::string out = join(placed, "\n");
  if (!unplaced.empty() && loses_values(out, masks, stored_copies)) {
    return failf(Errc::kInvalidArgument, kUnplacedMasks, fmt::join(unplaced, ", "));
  }
  return out;
}

}  // namespace

bool holds_secret_marks(std::string_view sent, bool replaces) {
  return !find_secret_placeholders(sent).empty() || (replaces && holds_old_mask(sent));
}

Result<std::string> put_back_secrets(std::string_view sent, const KnownSecrets& secrets, const StoredText& stored,
                                     bool replaces) {
  const std::vector<SecretPlaceholder> places = find_secret_placeholders(sent);
  const bool old_masks = replaces && holds_old_mask(sent);
  if (places.empty() && !old_masks) return std::string(sent);
  auto before = stored();
  if (!before) return fail(before.error());

  // 1. The form each named secret is stored in.
  const SecretMasker names(secrets, SecretView::kNames);
  std::optional<MaskedText> seen;  // the stored text as the model is shown it, made when needed
  std::map<std::string_view, std::string_view> form_of;
  std::set<std::string_view> plain;  // placeholders that are the stored text's own words
  std::set<std::string_view> stored_names;  // of the placeholders the stored text holds as text
  for (const SecretPlaceholder& p : find_secret_placeholders(*before)) stored_names.insert(p.name);
  std::vector<std::string_view> unknown;
  std::vector<std::string_view> retired;
  std::vector<std::string_view> also_text;
  std::vector<std::string_view> elsewhere;
  std::vector<std::string_view> unclear;
  const auto note = [](std::vector<std::string_view>& list, std::string_view name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  };
  for (const SecretPlaceholder& p : places) {
    if (form_of.contains(p.name) || plain.contains(p.name)) continue;
    const bool in_text = stored_names.contains(p.name);
    if (names.forms_of(p.name) == nullptr) {
      if (in_text) {
        plain.insert(p.name);
      } else {
        note(unknown, p.name);
      }
      continue;
    }
    if (in_text) {
      note(also_text, p.name);
      continue;
    }
    // Only a name the stored text showed goes back into it: a secret never moves into another
    // text (a setting, a field, a file) by its name. A retired one (its setting since changed)
    // still goes back where it stood: the text keeps the value it held.
    if (!seen) seen = names.mask(*before);
    std::set<std::string_view> found;
    for (const HiddenValue& h : seen->hidden) {
      if (h.name == p.name) found.insert(h.value);
    }
    const NamedSecret* secret = secrets.named(p.name);
    if (found.empty() && secret != nullptr && secret->retired) {
      note(retired, p.name);
    } else if (found.empty()) {
      note(elsewhere, p.name);
    } else if (found.size() == 1) {
      form_of[p.name] = *found.begin();
    } else {
      note(unclear, p.name);
    }
  }
  if (!unknown.empty()) return failf(Errc::kInvalidArgument, kUnknownNames, placeholders_text(unknown));
  if (!retired.empty()) return failf(Errc::kInvalidArgument, kRetiredNames, placeholders_text(retired));
  if (!also_text.empty()) return failf(Errc::kInvalidArgument, kNamesAlsoText, placeholders_text(also_text));
  if (!elsewhere.empty()) return failf(Errc::kInvalidArgument, kNamesNotShownHere, placeholders_text(elsewhere));
  if (!unclear.empty()) return failf(Errc::kInvalidArgument, kUnclearForms, placeholders_text(unclear));

  // 2. Each placeholder replaced by its secret.
  std::string out;
  out.reserve(sent.size());
  std::size_t at = 0;
  for (const SecretPlaceholder& p : places) {
    auto form = form_of.find(p.name);
    if (form == form_of.end()) continue;  // plain text of the stored text
    out.append(sent.substr(at, p.pos - at));
    out.append(form->second);
    at = p.pos + p.size;
  }
  out.append(sent.substr(at));

  // 3. Masks of the earlier form.
  if (!old_masks) return out;
  return put_back_old_masks(*before, std::move(out), secrets);
}

std::string put_back_source_secrets(std::string_view reply, const KnownSecrets& secrets, std::string_view source) {
  const std::vector<SecretPlaceholder> places = find_secret_placeholders(reply);
  if (places.empty()) return std::string(reply);
  std::set<std::string_view> written_as_names;
  for (const SecretPlaceholder& p : find_secret_placeholders(source)) written_as_names.insert(p.name);
  const MaskedText seen = SecretMasker(secrets, SecretView::kNames).mask(source);
  std::map<std::string_view, std::set<std::string_view>> forms;
  for (const HiddenValue& h : seen.hidden) forms[h.name].insert(h.value);
  std::string out;
  std::size_t at = 0;
  for (const SecretPlaceholder& p : places) {
    const auto form = forms.find(p.name);
    if (written_as_names.contains(p.name) || form == forms.end() || form->second.size() != 1) continue;
    out.append(reply.substr(at, p.pos - at));
    out.append(*form->second.begin());
    at = p.pos + p.size;
  }
  out.append(reply.substr(at));
  return out;
}

Status put_back_secrets_in(std::span<ReplacingText> texts, const std::function<KnownSecrets()>& secrets) {
  if (std::none_of(texts.begin(), texts.end(), [](const ReplacingText& t) { return holds_secret_marks(*t.text, true); })) {
    return ok();
  }
  const KnownSecrets known = secrets ? secrets() : KnownSecrets{};
  for (ReplacingText& t : texts) {
    auto put = put_back_secrets(*t.text, known, [&t] { return Result<std::string>(t.stored); }, true);
    if (!put) return fail(put.error());
    *t.text = std::move(*put);
  }
  return ok();
}

}  // namespace zuvo
