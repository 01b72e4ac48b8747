// The storage a sandboxed page gets in place of the browser's. A page in a CSP sandbox (a project's
// preview, an instant page) runs in an opaque origin, where the browser refuses localStorage and
// sessionStorage with a SecurityError, so the usual small site (a to-do list, a high score, a theme
// switch) would stop at its first storage line. The server puts a small script at the top of every
// HTML answer of such a page that installs both areas in the page's memory: they are `Storage`
// objects to the page's code and work as the browser's do (methods, property access, keys, the
// page's own additions to `Storage.prototype` and hooks on its methods) for the life of the page,
// and are shared with nothing, neither the console nor another page. The same script saves the
// page's own files its `download` links name, which the browser would otherwise open: to an opaque
// origin they are another site's.
//
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "net/http_message.h"

namespace zuvo::sandbox {

// The script element, as it is inserted.
std::string_view page_storage_script();

// `html` with the script inserted before anything of the page's own can run, in the document's
// head: right after the page's opening head tag; without one, where the head begins, just before
// the first other element or text (after the document type, comments and the opening html tag,
// so the page keeps its standards mode). The page is read as a browser reads it: nothing inside
// a comment, a quoted attribute value, a bogus comment ("<![CDATA[...>", "<?...>") or the text of
// a script or style is taken for a tag.
std::string with_page_storage(std::string_view html);

// Adds the script to an HTML or XHTML page answered whole (status 200): in its body, or on the
// way for a page streamed from disk (its length grows by the script's); leaves any other answer as
// it is.
void add_page_storage(net::Response& res);

}  // namespace zuvo::sandbox
