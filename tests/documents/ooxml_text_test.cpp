/*
 * Runs small XML strings through the two text extractors, parse_document_xml for word-processor
 * bodies and extract_xml_text for slides, and compares the exact text that comes back. Tables of
 * cases fix how paragraphs, breaks, tabs and entities turn into characters, and what survives when
 * the markup is damaged. The last test drives the nesting limit, XmlParser::kMaxDepth, through the
 * slide extractor.
 */
#include "documents/ooxml_text.h"

#include <gtest/gtest.h>

#include "documents/xml_tokens.h"

namespace zuvo::documents {
namespace {

// The body is inserted unescaped, so callers pass finished markup and write an ampersand as an
// entity.
std::string wrap_body(const std::string& body) {
  return R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

// A run of empty paragraphs still yields one newline, while a break adds its own: A, a break
// paragraph and B give "A\n\nB". In the malformed case the wrong closing tag after "also" ends the
// parse, so "lost" never appears.
TEST(DocumentXml, ParagraphBreaksTabsAndDamage) {
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
  } cases[] = {
      {"two paragraphs", wrap_body("<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p><w:r><w:t>B</w:t></w:r></w:p>"), "A\nB"},
      {"empty paragraphs collapse",
       wrap_body("<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p/><w:p/><w:p/><w:p/><w:p/><w:p><w:r><w:t>B</w:t></w:r></w:p>"),
       "A\nB"},
      {"a break paragraph adds a line",
       wrap_body("<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p><w:r><w:br/></w:r></w:p><w:p><w:r><w:t>B</w:t></w:r></w:p>"),
       "A\n\nB"},
      {"tab inside and outside text", wrap_body("<w:p><w:r><w:t>x</w:t><w:tab/><w:t>y</w:t></w:r></w:p>"), "x\ty"},
      {"entities resolved, prefixes ignored",
       wrap_body("<w:p><w:r><w:t>a &amp; b &lt;c&gt; &#x4E2D;</w:t></w:r></w:p><w:p><x:t>other prefix</x:t></w:p>"),
       "a & b <c> 中\nother prefix"},
      {"text outside t is ignored", wrap_body("<w:p><w:r><w:instrText>PAGE</w:instrText><w:t>seen</w:t></w:r></w:p>"),
       "seen"},
      {"trimmed when well formed", wrap_body("<w:p><w:r><w:t xml:space=\"preserve\">  padded  </w:t></w:r></w:p>"),
       "padded"},
      {"malformed keeps text so far, untrimmed",
       wrap_body("<w:p><w:r><w:t xml:space=\"preserve\">  kept </w:t></w:r></w:p><w:p><w:t>also</w:x><w:t>lost</w:t>"),
       "  kept \nalso"},
      {"empty input", "", ""},
      {"entity declarations are refused",
       "<!DOCTYPE d [<!ENTITY x \"boom\">]><w:document><w:p><w:t>&x;</w:t></w:p></w:document>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_document_xml(c.xml), c.want) << c.name;
  }
}

TEST(SlideXml, LinesFromParagraphsAndBreaks) {
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
  } cases[] = {
      {"paragraphs and breaks",
       "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:r><a:t>Title</a:t></a:r></a:p><a:p><a:r><a:t>one</a:t></a:r>"
       "<a:br/><a:r><a:t>two</a:t></a:r></a:p></p:sld>",
       "Title\none\ntwo"},
      {"leading empty paragraphs add nothing", "<s><p/><p/><p><t>x</t></p><p/></s>", "x"},
      {"damaged slide keeps its text so far", "<s><p><t> a </t></p><p><t>b</t></s>", " a \nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_xml_text(c.xml), c.want) << c.name;
  }
}

// The opening tags are never closed, so "inner" sits below the depth limit. Text gathered before
// the limit is kept rather than thrown away.
TEST(XmlParser, DeepNestingStopsTheParse) {
  std::string deep;
  for (int i = 0; i < XmlParser::kMaxDepth + 5; ++i) deep += "<p>";
  deep += "<t>inner</t>";
  std::string text = extract_xml_text("<r><t>top</t>" + deep);
  EXPECT_TRUE(text.starts_with("top\n")) << text;
  EXPECT_EQ(text.find("inner"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::documents
