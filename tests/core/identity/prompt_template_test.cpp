/*
 * Checks the template renderer by running small templates against known field values and comparing
 * either the rendered text or part of the error message. Most tests are tables of cases looped
 * over one shared sample record. The rest build their own data, to cover mapping lookups, number
 * formatting and the conversion of PromptData into template fields. A result is tested for success
 * before its value or error is read, and that order must be kept because only one of the two is
 * present.
 */
#include "core/identity/prompt_template.h"

#include <gtest/gtest.h>

#include "core/identity/prompt_data.h"

namespace zuvo::core {
namespace {

// Pairs set values with unset ones of the same kind: Name with Empty, Tier with Zero, Score with
// ZeroScore. The conditional cases need both sides. The kind is left at its default, under which
// an unknown field is an error.
TemplateData tpl_sample_data() {
  TemplateData d;
  // This name is quoted in the unknown-field errors, so changing it breaks the expected "in type
  // PromptData" texts.
  d.type_name = "PromptData";
  d.fields = {
      {"Name", std::string("Zuvo")},  {"Empty", std::string()},   {"Tier", int64_t{3}},
      {"Zero", int64_t{0}},           {"Score", 85.5},            {"ZeroScore", 0.0},
      {"Multi", std::string("a\nb")},
  };
  return d;
}

TEST(PromptTemplateTest, RendersFieldsAndConditionals) {
  struct Case {
    const char* name;
    const char* tpl;
    const char* want;
  };
  // A zero still prints as "0" when used as a field, yet counts as unset in a condition.
  // Whitespace and newlines outside actions pass through untouched.
  const Case cases[] = {
      {"plain text kept with newlines", "a\n  b\n", "a\n  b\n"},
      {"text field", "Hi {{.Name}}!", "Hi Zuvo!"},
      {"spaces inside braces", "{{ .Name }}", "Zuvo"},
      {"integer field", "Tier {{.Tier}}", "Tier 3"},
      {"zero integer prints", "{{.Zero}}", "0"},
      {"real field", "{{.Score}}", "85.5"},
      {"multi-line value", "[{{.Multi}}]", "[a\nb]"},
      {"if on set text", "{{if .Name}}yes{{end}}", "yes"},
      {"if on empty text", "x{{if .Empty}}yes{{end}}y", "xy"},
      {"if on non-zero integer", "{{if .Tier}}T{{.Tier}}{{end}}", "T3"},
      {"if on zero integer", "{{if .Zero}}no{{end}}", ""},
      {"if on zero real", "{{if .ZeroScore}}no{{end}}", ""},
      {"if on non-zero real", "{{if .Score}}s{{end}}", "s"},
      {"nested sections", "{{if .Name}}A{{if .Empty}}B{{end}}C{{if .Tier}}D{{end}}{{end}}", "ACD"},
      {"unknown field in a section left out is not evaluated", "{{if .Empty}}{{.Mood}}{{end}}ok", "ok"},
      {"lone braces are text", "a } b { c }}", "a } b { c }}"},
  };
  const TemplateData data = tpl_sample_data();
  for (const Case& c : cases) {
    auto got = render_template(c.tpl, data);
    // The error text is streamed only when the assertion fails, which is exactly when an error
    // exists.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PromptTemplateTest, RejectsWhatItCannotRender) {
  struct Case {
    const char* name;
    const char* tpl;
    const char* error_part;
  };
  // An unclosed section is reported at the line of its opening action, not at the end of the text.
  // In the nested case the single end closes the inner section, so the outer one is named.
  const Case cases[] = {
      {"unknown field", "Mood: {{.Mood}}", "line 1: can't evaluate field Mood in type PromptData"},
      {"unknown field in a condition", "{{if .Mood}}x{{end}}", "can't evaluate field Mood"},
      {"unclosed if", "a\n{{if .Name}}never closed", "line 2: {{if .Name}} has no {{end}}"},
      {"unclosed nested if", "{{if .Name}}{{if .Tier}}x{{end}}", "line 1: {{if .Name}} has no {{end}}"},
      {"stray end", "x{{end}}", "unexpected {{end}}"},
      {"unclosed action", "x\n\n{{.Name", "line 3: unclosed action"},
      {"else is not supported", "{{if .Name}}a{{else}}b{{end}}", "unsupported action {{else}}"},
      {"range is not supported", "{{range .Name}}{{end}}", "unsupported action {{range .Name}}"},
      {"dot alone", "{{.}}", "unsupported action"},
      {"condition on an expression", "{{if eq .Tier 3}}x{{end}}", "unsupported condition"},
      {"trim marker", "{{- .Name}}", "unsupported action"},
      {"comment", "{{/* note */}}", "unsupported action"},
  };
  const TemplateData data = tpl_sample_data();
  for (const Case& c : cases) {
    auto got = render_template(c.tpl, data);
    ASSERT_FALSE(got) << c.name << " rendered: " << *got;
    EXPECT_NE(got.error().text().find(c.error_part), std::string::npos) << c.name << ": " << got.error().text();
    EXPECT_TRUE(got.error().text().starts_with("template: ")) << c.name;
  }
}

// Contrast with an unknown field in a skipped section, which renders without error: field names
// are looked up during evaluation, but unsupported actions are refused beforehand.
TEST(PromptTemplateTest, ParseErrorsWinEvenInsideSectionsLeftOut) {
  // The whole text is parsed first, as a template engine must, so a broken section is noticed even
  // when its condition is unset.
  auto got = render_template("{{if .Empty}}{{range .X}}{{end}}", tpl_sample_data());
  EXPECT_FALSE(got);
}

TEST(PromptTemplateTest, LineNumbersHoldDeepInALargeTemplate) {
  // Lines are counted once while parsing goes forward; errors far down a long template, inside
  // and after sections, still name their own line.
  std::string body;
  for (int i = 0; i < 2000; ++i) body += i % 2 == 0 ? "{{.Name}} line\n" : "{{if .Tier}}\n{{.Tier}}{{end}}\n";
  struct Case {
    std::string tail;
    std::string want;
  };
  const Case cases[] = {
      {"{{.Mood}}", "line 3001: can't evaluate field Mood in type PromptData"},
      {"x\n{{if .Name}}\n\n{{.Mood}}{{end}}", "line 3004: can't evaluate field Mood in type PromptData"},
      {"\n{{if .Name}}open", "line 3002: {{if .Name}} has no {{end}}"},
  };
  for (const Case& c : cases) {
    auto got = render_template(body + c.tail, tpl_sample_data());
    ASSERT_FALSE(got) << c.tail;
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
  }
  auto got = render_template(body, tpl_sample_data());
  ASSERT_TRUE(got) << got.error().text();
  // Each pair of rounds renders to 10 + 3 = 13 characters, 13000 in total. Only the length is
  // compared.
  EXPECT_EQ(got->size(), 1000 * std::string("Zuvo line\n3\n\n").size());
}

TEST(PromptTemplateTest, MappingPrintsNoValueForMissingKeys) {
  TemplateData d;
  // With this kind a missing key is no error: it prints as "<no value>" and counts as unset in a
  // condition, so the text after the last slash is empty.
  d.kind = TemplateData::Kind::kMapping;
  d.fields = {{"Name", std::string("Tom")}};
  auto got = render_template("{{.Name}}/{{.Mood}}/{{if .Mood}}x{{end}}", d);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "Tom/<no value>/");
}

TEST(PromptTemplateTest, RealsPrintInShortestForm) {
  struct Case {
    double value;
    const char* want;
  };
  // The values straddle both switches to exponent form: 0.0001 stays plain while 1e-05 does not,
  // and 1e20 is written out in full while 1e21 is not.
  const Case cases[] = {
      {100.0, "100"},   {85.5, "85.5"},   {0.1, "0.1"},       {-2.25, "-2.25"},   {0.0001, "0.0001"},
      {1e-05, "1e-05"}, {1e6, "1000000"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1.5e22, "1.5e+22"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(template_value_text(TemplateValue{c.value}), c.want) << c.value;
  }
}

TEST(PromptTemplateTest, PromptDataExposesEveryFieldInOrder) {
  PromptData p;
  p.name = "N";
  p.tier = 2;
  p.score = 7.5;
  p.media_capabilities = "M";
  const TemplateData d = prompt_template_data(p);
  // Adding or removing an exposed field means updating this count. It must stop the test on
  // failure, since front and back need a non-empty list.
  ASSERT_EQ(d.fields.size(), 29u);
  EXPECT_EQ(d.fields.front().name, "Name");
  EXPECT_EQ(d.fields.back().name, "MediaCapabilities");
  // CPU and MessageCount were never assigned above, so they show how defaults render: empty
  // brackets and a skipped section.
  auto got = render_template("{{.Name}} {{.Tier}} {{.Score}} {{.MediaCapabilities}} [{{.CPU}}]{{if .MessageCount}}x{{end}}", d);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "N 2 7.5 M []");
}

}  // namespace
}  // namespace zuvo::core
