#include "sandbox/page_storage.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zuvo::sandbox {
namespace {

// The script goes in the document's real head, before anything of the page's own can run, and
// never where it would put the document in quirks mode (before the document type) or inside a
// comment, an attribute value or the page's own text. `at` marks the place with "|" in `html`.
TEST(PageStorageTest, TheScriptGoesInTheRealHead) {
  const std::string script(page_storage_script());
  struct Case {
    const char* name;
    std::string html;  // "|" where the script goes
  };
  const Case cases[] = {
      {"after the head tag", "<!DOCTYPE html><html><head>|<meta charset=\"utf-8\"><script src=a.js></script>"},
      {"upper case, with attributes", "<HTML lang=en><HEAD id=\"h\">|<title>x</title>"},
      {"a self-closed head tag", "<html><head/>|<title>x</title>"},
      {"no head: where it begins, before the body", "<!doctype html><html lang=\"en\">|<body><p>x</p>"},
      {"no head: before the first element that opens it", "<!doctype html><html>|<title>t</title><head>"},
      {"a header element is no head", "<!doctype html>|\n<header>top</header><p>x</p>"},
      {"a headline element is no head", "<html>|<headline><head>"},
      {"only a document type", "<!doctype html>|<p>x</p>"},
      {"a fragment: at the start", "|<h1>app</h1>"},
      {"text first: at the start", "|hello <head>"},
      {"a byte order mark stays first", "\xEF\xBB\xBF|<p>x</p>"},
      {"a head only in a script's text", "|<script>var s = '<head>';</script><head>"},
      {"a head only in a style's text", "<!doctype html>|<style>/* <head> */ p {}</style><head>"},
      {"a head only in a title's text", "<html>|<title><head></title>"},
      {"a head only in the body's text", "<html>|<body><p>&lt;head&gt;</p><code><head></code>"},
      // Comments, also those that end early or oddly, as browsers end them.
      {"a comment that mentions the head", "<!DOCTYPE html><!-- the <head> comes next --><html><head>|<title>"},
      {"a comment that mentions the head, after it", "<html><head>|<!-- <head> --><title>"},
      {"a comment ended by --!>", "<!-- <head> --!><head lang=x>|<title>"},
      {"a comment that ends where it begins", "<!--><head>|<title>"},
      {"a comment of one dash that ends where it begins", "<!---><head>|<title>"},
      {"a comment with dashes inside", "<!-- a -- b ---><head>|"},
      {"an unclosed comment", "<!doctype html>|<!-- <head>"},
      // Quoted attribute values: a ">" inside one does not end the tag.
      {"a \">\" in a quoted value of the head", "<head data-x=\"a>b\" class=\"x\">|<title>"},
      {"a \">\" in a single-quoted value of the head", "<head data-x='a>\"b' class=x>|<title>"},
      {"a \">\" in a quoted value of the html tag", "<html data-x=\"<head>\"><head>|"},
      {"a quote in a name is no value", "<html a\"b><head>|"},
      {"a quote inside an unquoted value is no value", "<html a=b\"c><head>|"},
      {"a value after spaces around \"=\"", "<html a = \"<head> >\" ><head>|"},
      {"an unclosed quoted value", "<!doctype html>|<head data-x=\"a>b"},
      {"an end tag with a quoted value", "</p title=\"<head>\"><head>|"},
      // What an HTML page reads as a bogus comment: up to its first ">" (the text after the one in
      // the CDATA opens the body; the page's own head tag comes too late).
      {"CDATA", "<!doctype html><![CDATA[ a <head>|]]><head>"},
      {"a processing instruction", "<?xml version=\"1.0\"?><html><head>|"},
      {"an end tag without a name", "</><head>|"},
      {"an unclosed head tag", "<!doctype html>|<head"},
      {"empty", "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t at = c.html.find('|');
    ASSERT_NE(at, std::string::npos);
    std::string page = c.html;
    page.erase(at, 1);
    std::string want = page;
    want.insert(at, script);
    EXPECT_EQ(with_page_storage(page), want);
  }
}

// Collects what a streamed answer writes.
class CollectingWriter final : public net::ResponseWriter {
 public:
  Status write(std::string_view data) override {
    out += data;
    largest_write = std::max(largest_write, data.size());
    return ok();
  }
  void abort() override { aborted = true; }
  const Context& context() const override { return ctx_; }
  std::string out;
  std::size_t largest_write = 0;  // the most written at once: what the writer held back before
  bool aborted = false;

 private:
  Context ctx_ = Context::background();
};

// A page too large to hold in memory is streamed; the script goes in at the same place as in the
// whole page, however the page arrives in pieces, and the announced length grows by it.
TEST(PageStorageTest, StreamedPagesGetTheScriptAtTheSamePlace) {
  const std::string big = "<p>" + std::string(100000, 'x') + "</p>";
  const std::string pages[] = {
      "<!DOCTYPE html><html><head><title>t</title></head><body>" + big,
      "<!-- a long comment that mentions <head> " + std::string(5000, '-') + " --><html><head>" + big,
      "\xEF\xBB\xBF<!doctype html>\n<head data-x=\"a>b\">" + big,
      "<!doctype html>",
      "<h1>app</h1>",
      "",
      "<!doctype html><html><body",
  };
  for (const std::string& page : pages) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, page.size() + 1}) {
      SCOPED_TRACE(page.substr(0, 40) + " in pieces of " + std::to_string(piece));
      net::Response res;
      res.headers.set("Content-Type", "text/html; charset=utf-8");
      res.content_length = page.size();
      res.producer = [&page, piece](net::ResponseWriter& w) {
        for (std::size_t at = 0; at < page.size(); at += piece) (void)w.write(std::string_view(page).substr(at, piece));
      };
      add_page_storage(res);
      CollectingWriter w;
      res.producer(w);
      EXPECT_FALSE(w.aborted);
      EXPECT_EQ(w.out, with_page_storage(page));
      EXPECT_EQ(res.content_length, w.out.size());
    }
  }
  // A start that never settles (a comment never closed) is not held whole: the script goes where a
  // page of that start takes it, and the rest streams on.
  const std::string unsettled = "<!-- " + std::string(3u << 20, '-');
  net::Response res;
  res.headers.set("Content-Type", "text/html");
  res.content_length = unsettled.size();
  res.producer = [&unsettled](net::ResponseWriter& w) {
    for (std::size_t at = 0; at < unsettled.size(); at += 65536) (void)w.write(std::string_view(unsettled).substr(at, 65536));
  };
  add_page_storage(res);
  CollectingWriter w;
  res.producer(w);
  EXPECT_EQ(w.out, with_page_storage(unsettled));
  EXPECT_EQ(res.content_length, w.out.size());
  EXPECT_LT(w.largest_write, std::size_t{2u << 20}) << "the start was held whole";
}

TEST(PageStorageTest, OnlyHtmlAnswersGetTheScript) {
  struct Case {
    const char* name;
    int status;
    const char* type;
    bool streamed;
    bool added;
  };
  const Case cases[] = {
      {"an HTML page", 200, "text/html; charset=utf-8", false, true},
      {"upper-case type", 200, "Text/HTML", false, true},
      {"a style sheet", 200, "text/css; charset=utf-8", false, false},
      {"a script", 200, "text/javascript; charset=utf-8", false, false},
      {"a part of a page", 206, "text/html; charset=utf-8", false, false},
      {"an error page", 404, "text/html; charset=utf-8", false, false},
      {"an XHTML page", 200, "application/xhtml+xml", false, true},
      {"an XML file", 200, "text/xml; charset=utf-8", false, false},
      {"a streamed style sheet", 200, "text/css; charset=utf-8", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response res;
    res.status = c.status;
    res.headers.set("Content-Type", c.type);
    res.body = "<p>x</p>";
    if (c.streamed) res.producer = [](net::ResponseWriter& w) { (void)w.write("<p>x</p>"); };
    add_page_storage(res);
    EXPECT_EQ(res.body, c.added ? with_page_storage("<p>x</p>") : "<p>x</p>");
  }
}

}  // namespace
}  // namespace zuvo::sandbox
