#include "base/secret_masker.h"

#include <algorithm>
#include <map>

#include "base/json.h"

namespace zuvo {

namespace {

// Bytes that continue a name or a value: a "whole" form next to one is part of something longer.
bool masker_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '%' || c == '+' || u >= 0x80;
}

// Bytes that end the user part of an address going back from its ':'.
bool masker_authority_end(char c) { return std::string_view("/?#@:\t\r\n \"'<>`").find(c) != std::string_view::npos; }

// The forms the program's own files give a value: JSON (with and without '<', '>', '&' escaped;
// also a YAML double-quoted value) and a YAML single-quoted value.
std::vector<std::string> masker_escaped_forms(const std::string& value) {
  std::vector<std::string> out{value};
  auto add = [&out](std::string form) {
    if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  };
  for (bool html : {true, false}) {
    std::string quoted = json_dump(Json(value), {.indent = -1, .escape_html = html});
    if (quoted.size() >= 2) add(quoted.substr(1, quoted.size() - 2));
  }
  std::string single;
  for (char c : value) {
    single += c;
    if (c == '\'') single += '\'';
  }
  add(std::move(single));
  return out;
}

// One place a form was found and what it becomes.
struct MaskerMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  bool address = false;  // an address's password: kMaskedPassword, chosen before any other form
};

}  // namespace

bool is_address_password_at(std::string_view text, std::size_t start, std::size_t end) {
  if (start == 0 || end >= text.size() || text[start - 1] != ':' || text[end] != '@') return false;
  std::size_t user = start - 1;
  while (user > 0 && !masker_authority_end(text[user - 1])) --user;
  return user >= 3 && text.substr(user - 3, 3) == "://";
}

std::size_t MaskedText::masked_offset(std::size_t raw) const {
  std::size_t at = raw;
  for (const HiddenValue& h : hidden) {
    if (raw < h.raw_pos) break;
    if (raw < h.raw_pos + h.value.size()) return h.pos;
    at = raw - (h.raw_pos + h.value.size()) + (h.pos + h.size);
  }
  return at;
}

SecretMasker::SecretMasker(const KnownSecrets& secrets) {
  auto add = [this](const std::string& base, bool whole, bool password) {
    for (std::string& needle : masker_escaped_forms(base)) {
      longest_ = std::max(longest_, needle.size());
      forms_.push_back({std::move(needle), whole, password});
    }
  };
  for (const std::string& value : secrets.values) {
    if (is_distinctive_secret(value)) add(value, false, false);
  }
  for (const AddressCredential& c : secrets.credentials) {
    if (c.password.empty()) continue;
    if (!c.user.empty()) {
      const std::string pair = c.user + ":" + c.password;
      add(pair, !is_distinctive_secret(pair), false);
    }
    add(c.password, false, true);
  }
}

MaskedText SecretMasker::mask(std::string_view text) const {
  std::vector<MaskerMatch> found;
  for (const Form& form : forms_) {
    for (std::size_t pos = text.find(form.needle); pos != std::string_view::npos; pos = text.find(form.needle, pos + 1)) {
      const std::size_t end = pos + form.needle.size();
      if (form.whole && ((pos > 0 && masker_word_byte(text[pos - 1])) || (end < text.size() && masker_word_byte(text[end])))) {
        continue;
      }
      const bool address = is_address_password_at(text, pos, end);
      if (form.password && !address && !(pos > 0 && text[pos - 1] == ':' && end < text.size() && text[end] == '@')) continue;
      found.push_back({pos, end, address});
    }
  }
  // An address's password first (so the user stays in view), then longer forms, then earlier ones;
  // a match overlapping one already taken is dropped.
  std::stable_sort(found.begin(), found.end(), [](const MaskerMatch& a, const MaskerMatch& b) {
    if (a.address != b.address) return a.address;
    if (a.end - a.start != b.end - b.start) return a.end - a.start > b.end - b.start;
    return a.start < b.start;
  });
  std::map<std::size_t, MaskerMatch> taken;  // by start
  for (const MaskerMatch& m : found) {
    auto next = taken.lower_bound(m.start);
    if (next != taken.end() && next->first < m.end) continue;
    if (next != taken.begin() && std::prev(next)->second.end > m.start) continue;
    taken.emplace(m.start, m);
  }
  MaskedText out;
  out.text.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [start, m] : taken) {
    out.text.append(text.substr(at, start - at));
    const std::string_view mask = m.address ? kMaskedPassword : kRedactedValue;
    out.hidden.push_back({.raw_pos = start, .pos = out.text.size(), .size = mask.size(), .value = std::string(text.substr(start, m.end - start))});
    out.text.append(mask);
    at = m.end;
  }
  out.text.append(text.substr(at));
  return out;
}

std::string SecretMasker::masked_head(std::string_view text, std::size_t bytes) const {
  if (forms_.empty()) return std::string(text.substr(0, bytes));
  // Beyond `margin` from the end of a piece, its masking is that of the whole text.
  const std::size_t margin = 2 * longest_;
  std::size_t piece = std::min(text.size(), bytes + margin);
  for (;;) {
    MaskedText m = mask(text.substr(0, piece));
    const std::size_t settled = piece == text.size() ? m.text.size() : m.masked_offset(piece - margin);
    if (settled >= bytes || piece == text.size()) {
      m.text.resize(std::min(m.text.size(), bytes));
      return std::move(m.text);
    }
    piece = std::min(text.size(), piece + (bytes - settled) + margin);
  }
}

std::string SecretMasker::masked_tail(std::string_view text, std::size_t bytes) const {
  if (forms_.empty()) return std::string(text.substr(text.size() - std::min(text.size(), bytes)));
  const std::size_t margin = 2 * longest_;
  std::size_t start = text.size() > bytes + margin ? text.size() - bytes - margin : 0;
  for (;;) {
    MaskedText m = mask(text.substr(start));
    const std::size_t settled = start == 0 ? m.text.size() : m.text.size() - m.masked_offset(margin);
    if (settled >= bytes || start == 0) return m.text.substr(m.text.size() - std::min(m.text.size(), bytes));
    const std::size_t more = (bytes - settled) + margin;
    start = start > more ? start - more : 0;
  }
}

}  // namespace zuvo
