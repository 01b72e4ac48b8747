#include "base/secret_masker.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/json.h"
#include "base/percent_text.h"
#include "base/text.h"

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

// The forms the program's own files and requests give a value, in a fixed order: raw, JSON with
// '<', '>' and '&' escaped (also a YAML double-quoted value), JSON without, a YAML single-quoted
// value (at kSingleQuotedForm), and percent-escaped as in an address.
constexpr std::size_t kSingleQuotedForm = 3;
std::array<std::string, 5> masker_escaped_forms(const std::string& value) {
  std::array<std::string, 5> out{value, {}, {}, {}, percent_escape(value)};
  for (std::size_t i = 1; bool html : {true, false}) {
    std::string quoted = json_dump(Json(value), {.indent = -1, .escape_html = html});
    out[i++] = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : value;
  }
  for (char c : value) {
    out[3] += c;
    if (c == '\'') out[3] += '\'';
  }
  return out;
}

// Whether text[pos, end) stands as the value of a "password" parameter, quoted or not, with blanks
// around its "=" or none, or of a query parameter naming a key ("?api_key=", "&token=").
bool masker_parameter_at(std::string_view text, std::size_t pos, std::size_t end) {
  constexpr std::string_view kBlanks = " \t\r\n";
  constexpr std::string_view kValueEnds = " \t\r\n&;#";
  const std::string_view word = kPasswordParameter.substr(0, kPasswordParameter.size() - 1);
  if (pos > 0 && text[pos - 1] == '=') {
    std::size_t name = pos - 1;
    while (name > 0 && is_secret_name_byte(text[name - 1])) --name;
    std::string_view parameter = text.substr(name, pos - 1 - name);
    // After "?", "&" or a fragment's "#" (also as the program's JSON writes "&": "\u0026").
    bool query = name > 0 && (text[name - 1] == '?' || text[name - 1] == '&' || text[name - 1] == '#');
    if (!query && name > 0 && text[name - 1] == '\\' && parameter.starts_with("u0026")) {
      parameter.remove_prefix(5);
      query = true;
    }
    if (query && !parameter.empty() && is_key_parameter_name(parameter) &&
        (end == text.size() || std::string_view(" \t\r\n&;#\"'<>`\\").find(text[end]) != std::string_view::npos)) {
      return true;
    }
  }
  std::size_t at = pos;
  const char quote = at > 0 && (text[at - 1] == '\'' || text[at - 1] == '"') ? text[at - 1] : '\0';
  if (quote != '\0') --at;
  while (at > 0 && kBlanks.find(text[at - 1]) != std::string_view::npos) --at;
  if (at == 0 || text[at - 1] != '=') return false;
  --at;
  while (at > 0 && kBlanks.find(text[at - 1]) != std::string_view::npos) --at;
  if (at < word.size() || to_lower(text.substr(at - word.size(), word.size())) != word) return false;
  if (end == text.size()) return true;
  if (quote != '\0') return text[end] == quote;
  return kValueEnds.find(text[end]) != std::string_view::npos || text[end] == '"' || text[end] == '\'';
}

// One place a form was found and what it becomes.
struct MaskerMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  const SecretMasker::Form* form = nullptr;
  bool address = false;  // an address's password: chosen before any other form
};

}  // namespace

std::string secret_placeholder(std::string_view name) {
  std::string out(kSecretNameOpen);
  out.append(name);
  out += kSecretNameClose;
  return out;
}

std::vector<SecretPlaceholder> find_secret_placeholders(std::string_view text) {
  std::vector<SecretPlaceholder> out;
  for (std::size_t at = text.find(kSecretNameOpen); at != std::string_view::npos; at = text.find(kSecretNameOpen, at + 1)) {
    std::size_t end = at + kSecretNameOpen.size();
    while (end < text.size() && is_secret_name_byte(text[end])) ++end;
    if (end == at + kSecretNameOpen.size() || end == text.size() || text[end] != kSecretNameClose) continue;
    const std::size_t name_at = at + kSecretNameOpen.size();
    out.push_back({at, end + 1 - at, text.substr(name_at, end - name_at)});
    at = end;
  }
  return out;
}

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

SecretMasker::SecretMasker(const KnownSecrets& secrets, SecretView view) : view_(view) {
  auto add = [this](const std::string& needle, const std::string& name, std::size_t keep, Place place) {
    const bool known = std::any_of(forms_.begin(), forms_.end(), [&](const Form& f) { return f.needle == needle && f.place == place; });
    if (known) return;
    longest_ = std::max(longest_, needle.size());
    forms_.push_back({needle, name, keep, place});
  };
  for (const NamedSecret& secret : secrets.values) {
    if (secret.value.empty()) continue;
    const Place place = is_distinctive_secret(secret.value) ? Place::kAnywhere : Place::kPassword;
    std::vector<std::string>& forms = forms_by_name_[secret.name];
    const auto escaped = masker_escaped_forms(secret.value);
    for (const std::string& form : escaped) {
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
    }
    if (place == Place::kPassword) {
      for (const std::string& form : forms) add(form, secret.name, 0, place);
    } else if (escaped[kSingleQuotedForm] != secret.value) {
      // The writings below find a distinctive value in every other form; a quote doubled is none of them.
      add(escaped[kSingleQuotedForm], secret.name, 0, place);
    }
  }
  auto writings = std::make_shared<Writings>();
  for (const NamedSecret& secret : secrets.values) {
    if (!is_distinctive_secret(secret.value)) continue;
    writings->forms.push_back(secret_forms(secret.value));
    writings->names.push_back({"", secret.name, 0, Place::kAnywhere});
    for (const SecretForm& f : writings->forms.back()) longest_ = std::max(longest_, longest_writing(f));
  }
  for (std::size_t owner = 0; owner < writings->forms.size(); ++owner) {
    for (const SecretForm& f : writings->forms[owner]) writings->index.add(f, owner);
  }
  if (!writings->names.empty()) writings_ = std::move(writings);
  for (const AddressCredential& c : secrets.credentials) {
    const NamedSecret* password = secrets.holding(c.password);
    // A user that is a credential itself ("ghp_…:x-oauth-basic@") is hidden on its own, never kept
    // in view before its password.
    if (c.user.empty() || password == nullptr || secrets.holding(c.user) != nullptr) continue;
    const std::string pair = c.user + ":" + c.password;
    const Place place = is_distinctive_secret(pair) ? Place::kAnywhere : Place::kWhole;
    const auto users = masker_escaped_forms(c.user);
    const auto passwords = masker_escaped_forms(c.password);
    for (std::size_t i = 0; i < users.size(); ++i) {
      add(users[i] + ":" + passwords[i], password->name, users[i].size() + 1, place);
    }
  }
}

const std::vector<std::string>* SecretMasker::forms_of(std::string_view name) const {
  auto it = forms_by_name_.find(name);
  return it == forms_by_name_.end() ? nullptr : &it->second;
}

MaskedText SecretMasker::mask(std::string_view text) const {
  std::vector<MaskerMatch> found;
  for (const Form& form : forms_) {
    for (std::size_t pos = text.find(form.needle); pos != std::string_view::npos; pos = text.find(form.needle, pos + 1)) {
      const std::size_t end = pos + form.needle.size();
      if (form.place == Place::kWhole &&
          ((pos > 0 && masker_word_byte(text[pos - 1])) || (end < text.size() && masker_word_byte(text[end])))) {
        continue;
      }
      const bool address = is_address_password_at(text, pos, end);
      // As a password ("user:<it>@", ":<it>@"), a user given alone as the credential ("://<it>@")
      // or a parameter's value.
      const bool before_at = end < text.size() && text[end] == '@';
      const bool after_colon = pos > 0 && text[pos - 1] == ':';
      const bool user_alone = pos >= 3 && text.substr(pos - 3, 3) == "://";
      if (form.place == Place::kPassword && !address && !(before_at && (after_colon || user_alone)) &&
          !masker_parameter_at(text, pos, end)) {
        continue;
      }
      found.push_back({pos, end, &form, address});
    }
  }
  if (writings_) {
    for (const FormIndex::Match& m : writings_->index.find_all(text)) {
      found.push_back({m.begin, m.end, &writings_->names[m.owner], is_address_password_at(text, m.begin, m.end)});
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
    const std::size_t keep = view_ == SecretView::kNames ? m.form->keep : 0;
    out.text.append(text.substr(at, start + keep - at));
    const std::string shown = view_ == SecretView::kNames ? secret_placeholder(m.form->name)
                                                          : std::string(m.address ? kMaskedPassword : kRedactedValue);
    out.hidden.push_back({.raw_pos = start + keep,
                          .pos = out.text.size(),
                          .size = shown.size(),
                          .value = std::string(text.substr(start + keep, m.end - start - keep)),
                          .name = m.form->name});
    out.text.append(shown);
    at = m.end;
  }
  out.text.append(text.substr(at));
  return out;
}

std::string SecretMasker::masked_then(std::string_view text,
                                      const std::function<std::string(std::string_view)>& shapes) const {
  const MaskedText m = mask(text);
  std::string out;
  out.reserve(m.text.size());
  std::size_t at = 0;
  for (const HiddenValue& h : m.hidden) {
    out += shapes(std::string_view(m.text).substr(at, h.pos - at));
    out.append(m.text, h.pos, h.size);
    at = h.pos + h.size;
  }
  out += shapes(std::string_view(m.text).substr(at));
  return out;
}

std::string SecretMasker::masked_head(std::string_view text, std::size_t bytes) const {
  if (empty()) return std::string(text.substr(0, bytes));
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
  if (empty()) return std::string(text.substr(text.size() - std::min(text.size(), bytes)));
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
