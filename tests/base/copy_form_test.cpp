/*
 * Checks that a text can be recognised after being escaped, wrapped, numbered, indented or
 * upper-cased, by reducing both sides with copy_form. The first test rewrites each sample in each
 * form and looks for the reduced sample inside the reduced rewrite. The second pins the exact
 * result for small inputs, including broken escapes and invalid bytes. Two helpers build the
 * line-based rewrites.
 */
#include "base/copy_form.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "base/html_text.h"
#include "base/json.h"
#include "support/json_dumps.h"
#include "base/unicode_text.h"

namespace zuvo {
namespace {

using zuvo::testing::json_dumps_ascii;

// Calls `line` with a number starting at 1 and ends each result with a line break, so the output
// has one at the end even if the text had none.
std::string lines_of(std::string_view text, const std::function<std::string(std::size_t, std::string_view)>& line) {
  std::string out;
  std::size_t n = 0;
  for (const std::string& l : split(text, "\n")) out += line(++n, l) + "\n";
  return out;
}

// `fold -w width`: a line break every `width` bytes (at a character's start).
std::string folded(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t col = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decode_rune(text, i);
    // The break goes in before a character that would not fit: at width 17, five 3-byte characters
    // take 15 bytes and the sixth would make 18. Line breaks already in the text count as ordinary
    // bytes and do not reset the column.
    if (col + r.size > width) {
      out += '\n';
      col = 0;
    }
    out.append(text.substr(i, r.size));
    col += r.size;
    i += r.size;
  }
  return out;
}

TEST(CopyForm, EveryWrittenFormReducesToTheText) {
  const std::vector<std::string> texts = {
      "我的苍鹭计划：周六早上七点在湖边集合，带上望远镜。",
      "Don’t forget: the heron plan is on Saturday at 7 — bring the <scope> & tea.",
      "def plan(day):\n    return {\"place\": \"north lake\", \"at\": 7}  # 🐦 heron\n",
      "Ünïcode ΣΊΣΥΦΟΣ and Straße meet at the Lake",
  };
  struct Form {
    std::string name;
    std::function<std::string(const std::string&)> write;
  };
  const std::vector<Form> forms = {
      {"as written", [](const std::string& t) { return t; }},
      {"json.dumps (non-ASCII as \\uXXXX)", [](const std::string& t) { return json_dumps_ascii(t); }},
      {"json.dumps twice", [](const std::string& t) { return json_dumps_ascii(json_dumps_ascii(t)); }},
      {"the program's JSON writer, markup escaped",
       [](const std::string& t) { return json_dump(Json(t), {.escape_html = true}); }},
      {"HTML-escaped", [](const std::string& t) { return html_escape(t); }},
      {"HTML-escaped twice", [](const std::string& t) { return html_escape(html_escape(t)); }},
      {"HTML-escaped, then json.dumps", [](const std::string& t) { return json_dumps_ascii(html_escape(t)); }},
      {"upper-cased", [](const std::string& t) { return to_upper(t); }},
      {"wrapped by fold", [](const std::string& t) { return folded(t, 17); }},
      {"numbered by cat -n",
       [](const std::string& t) { return lines_of(t, [](std::size_t n, std::string_view l) { return fmt::format("{:6}\t{}", n, l); }); }},
      {"numbered as grep -n", [](const std::string& t) { return lines_of(t, [](std::size_t n, std::string_view l) { return fmt::format("{}:{}", n, l); }); }},
      {"a markdown table's rows",
       [](const std::string& t) {
         // The header row leaves its own word in front of the text, one reason the check below
         // searches instead of comparing whole strings.
         return "| # | line |\n" + lines_of(t, [](std::size_t n, std::string_view l) { return fmt::format("| {} | {} |", n, l); });
       }},
      {"indented with tabs", [](const std::string& t) { return lines_of(t, [](std::size_t, std::string_view l) { return "\t\t" + std::string(l); }); }},
      {"wrapped, numbered, then json.dumps", [](const std::string& t) {
         // Order matters: wrapping and numbering come first, so their line breaks and tabs end up
         // as \n and \t escapes in the JSON string.
         return json_dumps_ascii(lines_of(folded(t, 23), [](std::size_t n, std::string_view l) { return fmt::format("{:6}\t{}", n, l); }));
       }},
  };
  for (const std::string& text : texts) {
    // Taken from the untouched sample, so every form is measured against the same target.
    const std::string want = copy_form(text);
    for (const Form& form : forms) {
      EXPECT_NE(copy_form(form.write(text)).find(want), std::string::npos) << form.name << ": " << text;
    }
  }
}

TEST(CopyForm, KeepsWhatTellsTextsApart) {
  struct Case {
    std::string text;
    std::string form;
  };
  // In the entity case, `&amp;lt;` is decoded twice, to `&lt;` and then `<`; hex 4E2D and decimal
  // 20013 are the same character, and an unknown entity stays as it is. In the apples case, the
  // `3:` opening the second line is dropped as a line number, leaving `30pm`, while the 12 before
  // a space is kept.
  const std::vector<Case> cases = {
      {"Meet AT  7\n", "meetat7"},
      {"a\\nb", "ab"},                          // an escaped line break is layout too
      {"C:\\work\\out.txt", "c:workout.txt"},   // a backslash never stays
      {"\\u00", "u00"},                         // a broken escape keeps its letters
      {"\\ud83d alone", "alone"},               // a lone surrogate shows nothing
      {"&amp;&amp;lt;&#x4E2D;&#20013;&bogus;", "&<中中&bogus;"},
      {"12 apples\n3:30 pm", "12apples30pm"},   // a number ended by a space is text
      {"x\xff\xfey", "x\uFFFD\uFFFDy"},         // invalid bytes read as U+FFFD
      {"zero\u200bwidth", "zerowidth"},
  };
  for (const Case& c : cases) EXPECT_EQ(copy_form(c.text), c.form) << c.text;
}

}  // namespace
}  // namespace zuvo
