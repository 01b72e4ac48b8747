/*
 * Turns plain text into a PowerPoint package with one master, one layout, one theme and a slide
 * part for each section that has a title. write_pptx_file drives it: parse_slides_content cuts the
 * text into titles and bodies, the build functions return the XML of the parts as strings, and
 * write_package receives them as name and content pairs. The builders share no state, only a
 * numbering rule: slide i is slide{i}.xml and relationship rId{i+2}. Content types, presentation
 * and relationships repeat these names, so a change in one has to be made in the others.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "documents/office_writers.h"
#include "documents/package_writer.h"

namespace zuvo::documents {

namespace {

// A root element must declare the prefixes used below it, or a namespace-aware parser rejects the
// part. The presentation, slide, layout and master share this string; the theme declares only the
// a prefix itself.
constexpr std::string_view kNamespaces =
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
constexpr std::string_view kRelsOpen = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
constexpr std::string_view kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kEmptyShapeTree =
    R"(<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree>)";

// The type is the last word of the full name, so "slide" is appended to kRelType. Nothing is
// escaped, so the arguments must be free of XML special characters, as the fixed names and
// numbered ids passed here are.
std::string pptx_relationship(std::string_view id, std::string_view type, std::string_view target) {
  return fmt::format("  <Relationship Id=\"{}\" Type=\"{}{}\" Target=\"{}\"/>\n", id, kRelType, type, target);
}

std::string pptx_rels(std::string_view body) {
  return std::string(kXmlDeclaration) + std::string(kRelsOpen) + "\n" + std::string(body) + "</Relationships>";
}

// A leading run of "-", "*", "•" and blanks removed.
std::string_view pptx_strip_bullet(std::string_view line) {
  // Runs until the first character is none of the signs, so "- * Goal" becomes "Goal" in one call.
  // The result is a view into the argument's text; a line of signs alone gives an empty view.
  for (;;) {
    if (line.starts_with("-") || line.starts_with("*") || line.starts_with(" ")) {
      line.remove_prefix(1);
    } else if (line.starts_with("\u2022")) {
      // U+2022 takes three bytes in UTF-8; removing fewer would leave a broken character at the
      // start.
      line.remove_prefix(3);
    } else {
      return line;
    }
  }
}

std::string build_pptx_content_types(std::size_t slides) {
  std::string out = std::string(kXmlDeclaration) +
                    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>
  <Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>
  <Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>
  <Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>
)";
  // The default for "xml" above gives only the generic type, so each slide needs its own override
  // to be known as a slide. Part names start with a slash here, unlike the entry names in
  // write_pptx_file.
  for (std::size_t i = 1; i <= slides; ++i) {
    out += fmt::format(
        "  <Override PartName=\"/ppt/slides/slide{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>\n",
        i);
  }
  return out + "</Types>";
}

std::string build_presentation_xml(std::size_t slides) {
  std::string out = std::string(kXmlDeclaration) + fmt::format("<p:presentation {}>\n", kNamespaces);
  // Master ids start at 2147483648 (2^31) and share one number space with layout ids, so the
  // layout listed in build_slide_master takes the next number, 2147483649.
  out += "  <p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>\n";
  out += "  <p:sldIdLst>\n";
  for (std::size_t i = 1; i <= slides; ++i) {
    // Slide ids must be at least 256, so slide 1 gets 255 + 1. Its relationship is rId3, because
    // rId1 and rId2 are the master and the layout. The order of these entries is the order of the
    // show.
    out += fmt::format("    <p:sldId id=\"{}\" r:id=\"rId{}\"/>\n", 255 + i, i + 2);
  }
  out += "  </p:sldIdLst>\n";
  out += "  <p:sldSz cx=\"12192000\" cy=\"6858000\"/>\n";
  out += "  <p:notesSz cx=\"6858000\" cy=\"9144000\"/>\n";
  return out + "</p:presentation>";
}

std::string build_presentation_rels(std::size_t slides) {
  std::string body = pptx_relationship("rId1", "slideMaster", "slideMasters/slideMaster1.xml") +
                     pptx_relationship("rId2", "slideLayout", "slideLayouts/slideLayout1.xml");
  // Must use the same i + 2 as build_presentation_xml: with three slides, they take rId3 to rId5
  // and the theme takes rId6.
  for (std::size_t i = 1; i <= slides; ++i) {
    body += pptx_relationship(fmt::format("rId{}", i + 2), "slide", fmt::format("slides/slide{}.xml", i));
  }
  // The theme goes last so that slide relationship ids stay rId3, rId4, ...
  body += pptx_relationship(fmt::format("rId{}", slides + 3), "theme", "theme/theme1.xml");
  return pptx_rels(body);
}

std::string build_slide_layout() {
  return std::string(kXmlDeclaration) + fmt::format("<p:sldLayout {} type=\"obj\" preserve=\"1\">\n", kNamespaces) +
         "  <p:cSld name=\"Title and Content\">" + std::string(kEmptyShapeTree) + "</p:cSld>\n" +
         "  <p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>\n</p:sldLayout>";
}

std::string build_slide_master() {
  // The colour map ties roles such as bg1 and tx1 to the colour names defined in build_theme, so
  // renaming one there means changing it here. The layout's rId1 is looked up in the master's own
  // relationships, not in the presentation's.
  return std::string(kXmlDeclaration) + fmt::format("<p:sldMaster {}>\n", kNamespaces) +
         "  <p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"FFFFFF\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>" +
         std::string(kEmptyShapeTree) + "</p:cSld>\n" +
         "  <p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
         "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
         "folHlink=\"folHlink\"/>\n"
         "  <p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst>\n</p:sldMaster>";
}

// The smallest theme office suites accept: colour, font and format schemes.
std::string build_theme() {
  std::string colours;
  // The colour scheme has a fixed order: the four dark and light colours written further down come
  // first, then these eight as listed.
  const std::pair<std::string_view, std::string_view> accents[] = {
      {"accent1", "4472C4"}, {"accent2", "ED7D31"}, {"accent3", "A5A5A5"}, {"accent4", "FFC000"},
      {"accent5", "5B9BD5"}, {"accent6", "70AD47"}, {"hlink", "0563C1"},   {"folHlink", "954F72"}};
  for (const auto& [name, rgb] : accents) colours += fmt::format("<a:{0}><a:srgbClr val=\"{1}\"/></a:{0}>", name, rgb);
  std::string fill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  // A format scheme needs at least three entries in each of its style lists, hence the repeated
  // fills, lines and effects. phClr stands for the colour of the shape that uses the style.
  std::string fills = fill + fill + fill;
  std::string lines;
  // Widths are in EMU, 12700 to a point: 0.5, 1 and 1.5 points.
  for (int w : {6350, 12700, 19050}) lines += fmt::format("<a:ln w=\"{}\">{}</a:ln>", w, fill);
  std::string effect = "<a:effectStyle><a:effectLst/></a:effectStyle>";
  return std::string(kXmlDeclaration) +
         "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"Office Theme\">"
         "<a:themeElements><a:clrScheme name=\"Office\">"
         "<a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1>"
         "<a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1>"
         "<a:dk2><a:srgbClr val=\"44546A\"/></a:dk2><a:lt2><a:srgbClr val=\"E7E6E6\"/></a:lt2>" +
         colours +
         "</a:clrScheme><a:fontScheme name=\"Office\">"
         "<a:majorFont><a:latin typeface=\"Calibri Light\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont>"
         "<a:minorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont>"
         "</a:fontScheme><a:fmtScheme name=\"Office\"><a:fillStyleLst>" +
         fills + "</a:fillStyleLst><a:lnStyleLst>" + lines + "</a:lnStyleLst><a:effectStyleLst>" + effect + effect +
         effect + "</a:effectStyleLst><a:bgFillStyleLst>" + fills +
         "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
}

}  // namespace

std::vector<SlideContent> parse_slides_content(std::string_view text) {
  std::vector<SlideContent> slides;
  std::string title;
  std::string body;
  auto finish = [&] { slides.push_back({title, std::string(trim_space(body))}); };
  for (const auto& line : split(text, "\n")) {
    std::string_view trimmed = trim_space(line);
    if (trimmed == "---" || trimmed.starts_with("--- Slide")) {
      // A section without a title is dropped, so a separator at the start or two in a row give no
      // empty slide. No body text is lost by this, since lines are collected only once a title is
      // set.
      if (!title.empty()) finish();
      body.clear();
      title.clear();
      continue;
    }
    if (trimmed.empty()) continue;
    if (title.empty()) {
      // The first non-blank line becomes the title without its heading signs: "## Plan" gives
      // "Plan". A line of signs alone leaves the title empty, and the next line is tried.
      auto start = trimmed.find_first_not_of("# ");
      if (start != std::string_view::npos) title = std::string(trimmed.substr(start));
      continue;
    }
    body += line;
    body += '\n';
  }
  if (!title.empty()) finish();
  return slides;
}

std::string build_slide_xml(const SlideContent& slide) {
  std::string paragraphs;
  for (const auto& line : split(slide.body, "\n")) {
    std::string_view trimmed = trim_space(line);
    if (trimmed.empty()) continue;
    // The paragraph draws its own bullet, so a typed one is stripped first or two would show. The
    // negative indent equals the left margin, which hangs the bullet at the edge and lines wrapped
    // text up behind it. Font sizes are in hundredths of a point, so 1800 is 18 points.
    paragraphs += fmt::format(
        "          <a:p><a:pPr marL=\"342900\" indent=\"-342900\"><a:buChar char=\"&#x2022;\"/></a:pPr>"
        "<a:r><a:rPr lang=\"zh-CN\" sz=\"1800\" dirty=\"0\"/><a:t>{}</a:t></a:r></a:p>\n",
        xml_escape(pptx_strip_bullet(trimmed)));
  }
  // A text body must hold at least one paragraph, so a slide with only a title gets an empty one.
  if (paragraphs.empty()) paragraphs = "          <a:p><a:endParaRPr lang=\"zh-CN\"/></a:p>\n";
  std::string out = std::string(kXmlDeclaration) + fmt::format("<p:sld {}>\n", kNamespaces);
  out += "  <p:cSld>\n    <p:spTree>\n";
  // Shape ids must be unique within a slide: 1 is the tree itself, 2 the title and 3 the content.
  out += "      <p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>\n";
  out += "      <p:grpSpPr/>\n";
  out += "      <p:sp>\n";
  out += "        <p:nvSpPr><p:cNvPr id=\"2\" name=\"Title\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr>"
         "<p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr>\n";
  out += "        <p:spPr><a:xfrm><a:off x=\"457200\" y=\"274638\"/><a:ext cx=\"8229600\" cy=\"1143000\"/></a:xfrm></p:spPr>\n";
  out += fmt::format(
      "        <p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang=\"zh-CN\" sz=\"3600\" b=\"1\" dirty=\"0\"/>"
      "<a:t>{}</a:t></a:r></a:p></p:txBody>\n",
      xml_escape(slide.title));
  out += "      </p:sp>\n      <p:sp>\n";
  out += "        <p:nvSpPr><p:cNvPr id=\"3\" name=\"Content\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr>"
         "<p:nvPr><p:ph idx=\"1\"/></p:nvPr></p:nvSpPr>\n";
  out += "        <p:spPr><a:xfrm><a:off x=\"457200\" y=\"1600200\"/><a:ext cx=\"8229600\" cy=\"4525963\"/></a:xfrm></p:spPr>\n";
  out += "        <p:txBody>\n          <a:bodyPr/>\n          <a:lstStyle/>\n" + paragraphs + "        </p:txBody>\n";
  out += "      </p:sp>\n    </p:spTree>\n  </p:cSld>\n</p:sld>";
  return out;
}

Status write_pptx_file(const std::filesystem::path& path, std::string_view text) {
  auto slides = parse_slides_content(text);
  // Checked before the package is written, so text without any title leaves the target path alone.
  if (slides.empty()) return fail("no slide content to write");
  const std::size_t n = slides.size();
  std::vector<std::pair<std::string, std::string>> parts;
  parts.emplace_back("[Content_Types].xml", build_pptx_content_types(n));
  parts.emplace_back("_rels/.rels", pptx_rels(pptx_relationship("rId1", "officeDocument", "ppt/presentation.xml")));
  parts.emplace_back("ppt/presentation.xml", build_presentation_xml(n));
  parts.emplace_back("ppt/_rels/presentation.xml.rels", build_presentation_rels(n));
  parts.emplace_back("ppt/slideLayouts/slideLayout1.xml", build_slide_layout());
  // Targets are relative to the folder of the part that owns the relationships, hence the "../"
  // here. Layout and master point at each other.
  parts.emplace_back("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                     pptx_rels(pptx_relationship("rId1", "slideMaster", "../slideMasters/slideMaster1.xml")));
  parts.emplace_back("ppt/slideMasters/slideMaster1.xml", build_slide_master());
  parts.emplace_back("ppt/slideMasters/_rels/slideMaster1.xml.rels",
                     pptx_rels(pptx_relationship("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
                               pptx_relationship("rId2", "theme", "../theme/theme1.xml")));
  parts.emplace_back("ppt/theme/theme1.xml", build_theme());
  // Part names count from 1 while the vector counts from 0. Each slide can use rId1 again, because
  // relationship ids need to be unique only within one relationships part.
  for (std::size_t i = 0; i < n; ++i) {
    parts.emplace_back(fmt::format("ppt/slides/slide{}.xml", i + 1), build_slide_xml(slides[i]));
    parts.emplace_back(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1),
                       pptx_rels(pptx_relationship("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml")));
  }
  return write_package(path, parts);
}

}  // namespace zuvo::documents
