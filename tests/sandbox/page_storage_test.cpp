#include "sandbox/page_storage.h"

#include <gtest/gtest.h>

namespace zuvo::sandbox {
namespace {

// The script goes in before anything of the page's own can run, and never where it would put the
// document in quirks mode (before the document type) or inside the page's own text.
TEST(PageStorageTest, TheScriptGoesInBeforeThePagesOwn) {
  const std::string script(page_storage_script());
  struct Case {
    const char* name;
    std::string html;
    std::size_t at;  // where the script is inserted
  };
  const Case cases[] = {
      {"after the head tag", "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script src=a.js></script>", 27},
      {"upper case, with attributes", "<HTML lang=en><HEAD id=\"h\"><title>x</title>", 27},
      {"no head: after the html tag", "<!doctype html><html lang=\"en\"><body><p>x</p>", 31},
      {"a header element is no head", "<!doctype html>\n<header>top</header><p>x</p>", 15},
      {"only a document type", "<!doctype html><p>x</p>", 15},
      {"a fragment: at the start", "<h1>app</h1>", 0},
      {"a head only in a script's text", "<script>var s = '<head>';</script>", 0},
      {"a head only in the body's text", "<html><body><p>&lt;head&gt;</p><code><head></code>", 6},
      {"an unclosed head tag", "<!doctype html><head", 15},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.html;
    want.insert(c.at, script);
    EXPECT_EQ(with_page_storage(c.html), want);
  }
}

TEST(PageStorageTest, OnlyWholeHtmlAnswersGetTheScript) {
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
      {"a page streamed from disk", 200, "text/html; charset=utf-8", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response res;
    res.status = c.status;
    res.headers.set("Content-Type", c.type);
    res.body = "<p>x</p>";
    if (c.streamed) res.producer = [](net::ResponseWriter&) {};
    add_page_storage(res);
    EXPECT_EQ(res.body, c.added ? with_page_storage("<p>x</p>") : "<p>x</p>");
  }
}

}  // namespace
}  // namespace zuvo::sandbox
