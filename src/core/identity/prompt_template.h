// The small template language of persona prompts and greetings.
//
// Two constructs exist besides plain text, which is copied unchanged (newlines included):
//   {{.Field}}                 inserts the named field of the data;
//   {{if .Field}} ... {{end}}  keeps its body only when the field is set (a non-empty text, a
//                              non-zero number); sections may nest.
// Spaces inside the braces are allowed. Anything else between "{{" and "}}" is an error, as are an
// action without "}}", an {{if}} without {{end}} and an {{end}} without {{if}}: the whole text is
// parsed before rendering starts. Fields are looked up only when rendering reaches them, so an
// unknown field inside a section that is left out does no harm.
// Pure functions over immutable inputs; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zuvo::core {

using TemplateValue = std::variant<std::string, int64_t, double>;

struct TemplateField {
  std::string name;
  TemplateValue value;
};

// The values a template is rendered over.
struct TemplateData {
  enum class Kind {
    kRecord,   // a field the record lacks is an error ("can't evaluate field ...")
    kMapping,  // a missing key prints "<no value>" and counts as unset
  };
  std::string type_name;  // named in errors, e.g. "PromptData"
  std::vector<TemplateField> fields;
  Kind kind = Kind::kRecord;

  // Null when absent.
  const TemplateValue* find(std::string_view name) const;
};

// True for a non-empty text or a non-zero number.
bool template_value_set(const TemplateValue& value);
// The value as the template prints it (numbers in their shortest form: 3, 85.5, 1e+21).
std::string template_value_text(const TemplateValue& value);

// Renders `text` over `data`. Errors read "template: line N: ..." and name the construct.
Result<std::string> render_template(std::string_view text, const TemplateData& data);

}  // namespace zuvo::core
