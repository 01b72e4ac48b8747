/*
 * Builds multipart/form-data bodies by hand and checks what parse_multipart makes of them: the
 * parts on success, or an error with a telling text on refusal. A shared sample body serves the
 * success test and several refusals, while the boundary tests use small bodies of their own.
 * Results are asserted before they are dereferenced, since the parts exist only on success and the
 * error only on failure. The header tests call header_param directly.
 */
#include "net/multipart.h"

#include <gtest/gtest.h>

namespace zuvo::net {
namespace {

constexpr std::string_view kMultipartType = "multipart/form-data; boundary=----XyZ";

// The boundary parameter has four dashes, and a delimiter line puts two more in front, hence six
// here. The file part carries binary bytes, bare line ends and a line starting with "--", none of
// which may end it. Three parts come out, the last with no data.
std::string multipart_body() {
  return "preamble to ignore\r\n"
         "------XyZ\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n"
         "\r\n"
         "hello world\r\n"
         "------XyZ\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"a;b \\\"q\\\".png\"\r\n"
         "Content-Type: image/png\r\n"
         "\r\n"
         "\x89PNG\r\n\x1a\n\r\n--not-a-boundary\r\n"
         "------XyZ\r\n"
         "Content-Disposition: form-data; name=\"empty\"\r\n"
         "\r\n"
         "\r\n"
         "------XyZ--\r\n"
         "epilogue";
}

TEST(MultipartTest, ParsesFieldsFilesAndBinaryData) {
  // The body is a temporary that is gone after this statement, so the parts read below must own
  // their bytes.
  auto parts = parse_multipart(kMultipartType, multipart_body());
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "title");
  EXPECT_EQ((*parts)[0].filename, "");
  EXPECT_EQ((*parts)[0].data, "hello world");
  const MultipartPart* file = find_part(*parts, "file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "a;b \"q\".png");
  EXPECT_EQ(file->content_type, "image/png");
  // The CRLF before a delimiter belongs to the delimiter, so the expected data stops at
  // "boundary". The literal holds no zero byte, so building a string from it keeps all of it.
  EXPECT_EQ(file->data, std::string("\x89PNG\r\n\x1a\n\r\n--not-a-boundary"));
  EXPECT_EQ((*parts)[2].data, "");
  EXPECT_EQ(find_part(*parts, "missing"), nullptr);
}

TEST(MultipartTest, QuotedBoundaryAndCaseInsensitiveType) {
  // The body starts right at the delimiter and ends without a CRLF after the closing one; both are
  // accepted.
  std::string body = "--b1\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b1--";
  auto parts = parse_multipart("Multipart/Form-Data; boundary=\"b1\"", body);
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].data, "1");
}

TEST(MultipartTest, RefusesBadInputAndLimits) {
  struct Case {
    const char* label;
    std::string content_type;
    std::string body;
    MultipartLimits limits;
    const char* error_part;
  };
  // Each limits case trips one limit and leaves the other roomy: "hello world" is 11 bytes against
  // 10, and three parts exceed 2.
  const Case cases[] = {
      {"not multipart", "application/json", "{}", {}, "isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", multipart_body(), {}, "no multipart boundary"},
      {"boundary absent from body", std::string(kMultipartType), "just text", {}, "no boundary found"},
      {"no closing boundary", std::string(kMultipartType),
       "------XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated", {}, "missing closing boundary"},
      {"data over the limit", std::string(kMultipartType), multipart_body(), {10, 1000}, "too large"},
      {"too many parts", std::string(kMultipartType), multipart_body(), {1u << 20, 2}, "too many parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto parts = parse_multipart(c.content_type, c.body, c.limits);
    ASSERT_FALSE(parts);
    EXPECT_NE(parts.error().text().find(c.error_part), std::string::npos) << parts.error().text();
    EXPECT_TRUE(parts.error().is(Errc::kInvalidArgument));
  }
}

TEST(MultipartTest, BoundaryPrefixInsideDataIsData) {
  // A line that starts with the delimiter but goes on ("--XyZabc") is not a boundary.
  struct Case {
    const char* label;
    std::string body;
    std::string want;
  };
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
  const Case cases[] = {
      {"longer boundary-like line", head + "one\r\n--XyZabc\r\ntwo\r\n--XyZ--\r\n", "one\r\n--XyZabc\r\ntwo"},
      {"delimiter then a dash and text", head + "x\r\n--XyZ-y\r\n--XyZ--", "x\r\n--XyZ-y"},
      {"padding before the line end", head + "v\r\n--XyZ \t\r\n" +
                                          "Content-Disposition: form-data; name=\"b\"\r\n\r\nw\r\n--XyZ--",
       "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto parts = parse_multipart("multipart/form-data; boundary=XyZ", c.body);
    ASSERT_TRUE(parts) << parts.error().text();
    // The padded case yields two parts, a and b, and the others one, so only a minimum is
    // asserted.
    ASSERT_GE(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].name, "a");
    EXPECT_EQ((*parts)[0].data, c.want);
  }
}

TEST(MultipartTest, HeaderParam) {
  // The "?" fallback turns a missing parameter into a plain mismatch instead of a read of an empty
  // optional.
  EXPECT_EQ(header_param("form-data; name=\"a\"; filename=b.txt", "filename").value_or("?"), "b.txt");
  EXPECT_EQ(header_param("form-data; NAME=\"a\"", "name").value_or("?"), "a");
  EXPECT_FALSE(header_param("form-data; name=\"a\"", "filename"));
}

}  // namespace
}  // namespace zuvo::net
