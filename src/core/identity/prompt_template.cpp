/*
 * Renders the template language in two passes. render_template has TplParser turn the whole text
 * into a tree of nodes, then TplRenderer walks the tree and appends to one string. Field names are
 * resolved only in the second pass, through TemplateData::find, and the data's kind decides
 * whether an absent name is an error. Values become text in template_value_text, which sends
 * floats through tpl_format_float.
 */
#include "core/identity/prompt_template.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::core {

namespace {

// One piece of the parsed template. For kIf, text is the field tested and body holds the nodes up
// to the matching {{end}}, so nested sections form a tree owned by value.
struct TplNode {
  enum class Kind { kText, kField, kIf };
  Kind kind = Kind::kText;
  std::string text;  // the text, or the field name
  int line = 1;      // where the action starts
  std::vector<TplNode> body;  // kIf only
};

bool tpl_is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool tpl_is_ident_char(char c) { return tpl_is_ident_start(c) || (c >= '0' && c <= '9'); }

// ".Name" -> "Name"; anything else -> empty.
std::string_view tpl_field_ref(std::string_view s) {
  // "." and ".1" give empty because a letter or underscore must follow the dot; ".A.B" does too,
  // since the second dot is no identifier character.
  if (s.size() < 2 || s[0] != '.' || !tpl_is_ident_start(s[1])) return {};
  for (char c : s.substr(1)) {
    if (!tpl_is_ident_char(c)) return {};
  }
  return s.substr(1);
}

// Recursive-descent parser for a single parse() call, as pos_ is not put back to the start. text_
// is a view, so the template must outlive the parser; the nodes copy what they keep.
class TplParser {
 public:
  explicit TplParser(std::string_view text) : text_(text) {}

  Result<std::vector<TplNode>> parse() {
    std::vector<TplNode> out;
    auto st = parse_list(out, nullptr);
    if (!st) return fail(st.error());
    return out;
  }

 private:
  // The line of `pos`. Parsing asks for positions in increasing order, so the count goes on from
  // the last position asked: the whole parse reads the text once.
  int line_at(std::size_t pos) {
    pos = std::min(pos, text_.size());
    // A position before the last one counted starts the count over, so the line is right even when
    // asked out of order.
    if (pos < counted_to_) {
      counted_to_ = 0;
      counted_line_ = 1;
    }
    for (; counted_to_ < pos; ++counted_to_) {
      if (text_[counted_to_] == '\n') ++counted_line_;
    }
    return counted_line_;
  }

  // Parses nodes into `out` until the end of the text (top level) or the {{end}} closing `open`.
  Status parse_list(std::vector<TplNode>& out, const TplNode* open) {
    while (pos_ < text_.size()) {
      std::size_t start = text_.find("{{", pos_);
      if (start == std::string_view::npos) {
        out.push_back(TplNode{TplNode::Kind::kText, std::string(text_.substr(pos_)), line_at(pos_), {}});
        pos_ = text_.size();
        break;
      }
      if (start > pos_) {
        out.push_back(TplNode{TplNode::Kind::kText, std::string(text_.substr(pos_, start - pos_)), line_at(pos_), {}});
      }
      const int line = line_at(start);
      std::size_t close = text_.find("}}", start + 2);
      if (close == std::string_view::npos) {
        return failf(Errc::kInvalidArgument, "template: line {}: unclosed action (\"{{{{\" without \"}}}}\")", line);
      }
      std::string_view raw = text_.substr(start, close + 2 - start);
      std::string_view action = trim_space(text_.substr(start + 2, close - start - 2));
      // Step past the action before looking at it: a nested parse_list then starts at the
      // section's body, and after its {{end}} the outer loop goes on right behind it.
      pos_ = close + 2;

      if (action == "end") {
        // open is null only at the top level, where no section is waiting to be closed.
        if (open == nullptr) return failf(Errc::kInvalidArgument, "template: line {}: unexpected {{{{end}}}}", line);
        return ok();
      }
      if (std::string_view name = tpl_field_ref(action); !name.empty()) {
        out.push_back(TplNode{TplNode::Kind::kField, std::string(name), line, {}});
        continue;
      }
      // White space must follow the "if": "{{if.Name}}" and a bare "{{if}}" fall through to the
      // unsupported action error below.
      if (action.starts_with("if") && action.size() > 2 && is_space(static_cast<unsigned char>(action[2]))) {
        std::string_view name = tpl_field_ref(trim_space(action.substr(2)));
        if (name.empty()) {
          return failf(Errc::kInvalidArgument, "template: line {}: unsupported condition in {} (only {{{{if .Field}}}})", line, raw);
        }
        TplNode node{TplNode::Kind::kIf, std::string(name), line, {}};
        // The inner call shares pos_ and returns at this section's own {{end}}. For "{{if
        // .A}}x{{if .B}}y{{end}}z{{end}}" the A node gets x, the B node and z.
        if (auto st = parse_list(node.body, &node); !st) return st;
        out.push_back(std::move(node));
        continue;
      }
      return failf(Errc::kInvalidArgument, "template: line {}: unsupported action {} (only {{{{.Field}}}}, {{{{if .Field}}}} and {{{{end}}}})",
                   line, raw);
    }
    // The text ran out. That is the normal end at the top level; inside a section it is an error,
    // reported at the line of the {{if}} and not at the end of the text.
    if (open != nullptr) {
      return failf(Errc::kInvalidArgument, "template: line {}: {{{{if .{}}}}} has no {{{{end}}}}", open->line, open->text);
    }
    return ok();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t counted_to_ = 0;  // line_at: the text before this position is counted
  int counted_line_ = 1;
};

// Keeps only a reference to the data, which must outlive it. After an error, out still holds what
// was appended before it; render_template then returns the error and drops that text.
class TplRenderer {
 public:
  explicit TplRenderer(const TemplateData& data) : data_(data) {}

  Status render(const std::vector<TplNode>& nodes, std::string& out) const {
    for (const TplNode& node : nodes) {
      switch (node.kind) {
        case TplNode::Kind::kText:
          out += node.text;
          break;
        case TplNode::Kind::kField: {
          const TemplateValue* v = data_.find(node.text);
          if (v != nullptr) {
            out += template_value_text(*v);
          } else if (data_.kind == TemplateData::Kind::kMapping) {
            out += "<no value>";
          } else {
            return missing(node);
          }
          break;
        }
        case TplNode::Kind::kIf: {
          const TemplateValue* v = data_.find(node.text);
          // Only a record rejects the absent field. For a mapping v stays null, and the next test
          // leaves the body out.
          if (v == nullptr && data_.kind == TemplateData::Kind::kRecord) return missing(node);
          if (v != nullptr && template_value_set(*v)) {
            if (auto st = render(node.body, out); !st) return st;
          }
          break;
        }
      }
    }
    return ok();
  }

 private:
  std::unexpected<Error> missing(const TplNode& node) const {
    return failf(Errc::kInvalidArgument, "template: line {}: can't evaluate field {} in type {}", node.line, node.text,
                 data_.type_name.empty() ? "data" : data_.type_name);
  }

  const TemplateData& data_;
};

// A float the way Go's %v prints it: shortest digits that read back the same, plain notation for
// exponents from -4 to 20, else d.ddde±XX.
std::string tpl_format_float(double v) {
  // The digit handling below needs a finite, non-zero number. Zero takes signbit to tell -0 from
  // 0, as the two compare equal.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string s = fmt::format("{}", v);  // shortest round-trip form, plain or with an exponent
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  int exp10 = 0;
  if (auto e = s.find('e'); e != std::string::npos) {
    exp10 = std::stoi(s.substr(e + 1));
    s.erase(e);
  }
  // Split into a digit string and the position of the decimal point within it.
  std::string digits;
  int point = 0;
  if (auto dot = s.find('.'); dot != std::string::npos) {
    digits = s.substr(0, dot) + s.substr(dot + 1);
    point = static_cast<int>(dot);
  } else {
    digits = s;
    point = static_cast<int>(s.size());
  }
  // The exponent moves the point: 1.5e-07 has digits "15" and point 1, which becomes 1 - 7 = -6.
  point += exp10;
  // Drop leading zeros (0.0001 -> "00001", point 1).
  while (digits.size() > 1 && digits[0] == '0') {
    // Each zero dropped moves the point too: "00001" with point 1 ends as "1" with point -3, so
    // 0.0001 has exponent -4 and stays in plain notation.
    digits.erase(0, 1);
    --point;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp = point - 1;  // exponent of the first digit
  // 1e20 has exponent 20 and is written out in full, 1e21 becomes "1e+21", and 0.00001 with
  // exponent -5 becomes "1e-05".
  if (exp < -4 || exp >= 21) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  std::string out = sign;
  const int n = static_cast<int>(digits.size());
  // The point falls before, behind or within the digits. 300 was cut to "3" with point 3, so two
  // zeros are put back; 85.5 has "855" with point 2 and is split there.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// Linear search in which the first of two equal names wins. The pointer leads into fields, so it
// is good only while the data lives and that vector is unchanged.
const TemplateValue* TemplateData::find(std::string_view name) const {
  for (const TemplateField& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// std::get<double> is reached only once text and integer are ruled out. A NaN counts as set, since
// it compares unequal to 0; -0.0 counts as unset.
bool template_value_set(const TemplateValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return !s->empty();
  if (const auto* i = std::get_if<int64_t>(&value)) return *i != 0;
  return std::get<double>(value) != 0;
}

std::string template_value_text(const TemplateValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&value)) return fmt::to_string(*i);
  return tpl_format_float(std::get<double>(value));
}

Result<std::string> render_template(std::string_view text, const TemplateData& data) {
  // The parser is a temporary; the nodes can outlive it because they own their strings.
  auto nodes = TplParser(text).parse();
  if (!nodes) return fail(nodes.error());
  std::string out;
  out.reserve(text.size());
  if (auto st = TplRenderer(data).render(*nodes, out); !st) return fail(st.error());
  return out;
}

}  // namespace zuvo::core
