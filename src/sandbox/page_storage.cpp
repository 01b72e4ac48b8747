#include "sandbox/page_storage.h"

#include <algorithm>

#include "base/text.h"

namespace zuvo::sandbox {

namespace {

// Each area is an object of the browser's own `Storage` type (so `instanceof Storage`, additions
// to `Storage.prototype` such as a `setObject` helper, and hooks on its methods apply to it as to
// the browser's areas) behind a Proxy for property access: `localStorage.k` reads and sets items,
// Object.keys and JSON.stringify see them, and the prototype's members win over items of the same
// name, as they do on the browser's areas. The methods of `Storage.prototype` are replaced by ones
// that serve these areas from a Map and hand every other `this` to the browser's own, so a page's
// hook that calls the method it replaced works on both. Values are kept as strings; a quota of 5
// million characters per area, as browsers have, answers a runaway page with the browser's
// QuotaExceededError instead of growing without end. The browser's own area is kept wherever it
// works (the page was not sandboxed after all), and nothing is changed then.
constexpr std::string_view kStorageScript = R"(<script>(function () {
  var missing = ["localStorage", "sessionStorage"].filter(function (name) {
    try { if (window[name]) { window[name].getItem("zuvo"); return false; } } catch (e) {}
    return true;
  });
  if (!missing.length || typeof Storage !== "function") return;
  var proto = Storage.prototype, areas = new WeakMap();
  function makeItems() {
    var items = new Map(), used = 0, quota = 5000000;
    return {
      items: items,
      length: function () { return items.size; },
      key: function (i) { var k = Array.from(items.keys())[i]; return k === undefined ? null : k; },
      getItem: function (k) { k = String(k); return items.has(k) ? items.get(k) : null; },
      setItem: function (k, v) {
        k = String(k); v = String(v);
        var old = items.has(k) ? k.length + items.get(k).length : 0;
        if (used - old + k.length + v.length > quota) {
          throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
        }
        used += k.length + v.length - old;
        items.set(k, v);
      },
      removeItem: function (k) {
        k = String(k);
        if (items.has(k)) { used -= k.length + items.get(k).length; items.delete(k); }
      },
      clear: function () { items.clear(); used = 0; }
    };
  }
  var own = {
    key: proto.key, getItem: proto.getItem, setItem: proto.setItem, removeItem: proto.removeItem, clear: proto.clear
  };
  var ownLength = Object.getOwnPropertyDescriptor(proto, "length");
  var methods = {
    key(i) { var a = areas.get(this); return a ? a.key(i) : own.key.apply(this, arguments); },
    getItem(k) { var a = areas.get(this); return a ? a.getItem(k) : own.getItem.apply(this, arguments); },
    setItem(k, v) { var a = areas.get(this); return a ? a.setItem(k, v) : own.setItem.apply(this, arguments); },
    removeItem(k) { var a = areas.get(this); return a ? a.removeItem(k) : own.removeItem.apply(this, arguments); },
    clear() { var a = areas.get(this); return a ? a.clear() : own.clear.apply(this, arguments); }
  };
  Object.keys(methods).forEach(function (m) { proto[m] = methods[m]; });
  Object.defineProperty(proto, "length", {
    get: function () { var a = areas.get(this); return a ? a.length() : ownLength.get.call(this); },
    enumerable: true, configurable: true
  });
  function makeArea() {
    var store = makeItems(), items = store.items;
    // An item is a property where the prototype has no member of its name.
    function isItem(t, p) { return typeof p === "string" && !(p in t) && items.has(p); }
    var area = new Proxy(Object.create(proto), {
      get: function (t, p, receiver) { return isItem(t, p) ? items.get(p) : Reflect.get(t, p, receiver); },
      set: function (t, p, v, receiver) {
        if (typeof p === "symbol") return Reflect.set(t, p, v, receiver);
        store.setItem(p, v);
        return true;
      },
      deleteProperty: function (t, p) {
        if (isItem(t, p)) { store.removeItem(p); return true; }
        return Reflect.deleteProperty(t, p);
      },
      has: function (t, p) { return p in t || isItem(t, p); },
      ownKeys: function (t) { return Array.from(items.keys()).filter(function (k) { return !(k in t); }); },
      getOwnPropertyDescriptor: function (t, p) {
        if (!isItem(t, p)) return undefined;
        return { value: items.get(p), writable: true, enumerable: true, configurable: true };
      }
    });
    areas.set(area, store);
    return area;
  }
  missing.forEach(function (name) {
    try {
      Object.defineProperty(window, name, { value: makeArea(), configurable: true, enumerable: true });
    } catch (e) {}
  });
})();</script>
)";

bool storage_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool storage_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the tag name that begins at `from`.
std::size_t storage_name_end(std::string_view html, std::size_t from) {
  std::size_t i = from;
  while (i < html.size() && !storage_space(html[i]) && html[i] != '/' && html[i] != '>') ++i;
  return i;
}

// Just past the ">" that ends the tag whose name begins at `from`, read as a browser reads a tag:
// a ">" inside a quoted attribute value does not end it, a quote elsewhere than at the start of a
// value is an ordinary character. npos when the page ends first (the browser drops such a tag).
std::size_t storage_tag_end(std::string_view html, std::size_t from) {
  std::size_t i = storage_name_end(html, from);
  enum class State { kBeforeName, kName, kAfterName, kBeforeValue, kQuoted, kUnquoted };
  State state = State::kBeforeName;
  char quote = 0;
  for (; i < html.size(); ++i) {
    const char c = html[i];
    if (state == State::kQuoted) {
      if (c == quote) state = State::kBeforeName;
      continue;
    }
    if (c == '>') return i + 1;
    switch (state) {
      case State::kBeforeName:
        if (!storage_space(c) && c != '/') state = State::kName;
        break;
      case State::kName:
        if (storage_space(c)) state = State::kAfterName;
        else if (c == '/') state = State::kBeforeName;
        else if (c == '=') state = State::kBeforeValue;
        break;
      case State::kAfterName:
        if (c == '=') state = State::kBeforeValue;
        else if (c == '/') state = State::kBeforeName;
        else if (!storage_space(c)) state = State::kName;
        break;
      case State::kBeforeValue:
        if (c == '"' || c == '\'') {
          quote = c;
          state = State::kQuoted;
        } else if (!storage_space(c)) {
          state = State::kUnquoted;
        }
        break;
      case State::kUnquoted:
        if (storage_space(c)) state = State::kBeforeName;
        break;
      case State::kQuoted:
        break;
    }
  }
  return std::string_view::npos;
}

// What a page holds at a position, as far as the storage script's place is concerned.
enum class Markup {
  kSpace,     // white space
  kPrologue,  // a comment, the document type, a bogus comment, an end tag, the opening html tag
  kHead,      // the opening head tag
  kContent,   // any other element, or text: the head (or the body) begins here
  kUnended,   // a tag or comment the page ends inside
};
struct MarkupSpan {
  Markup kind;
  std::size_t end = 0;  // just past it
};

MarkupSpan storage_markup_at(std::string_view html, std::size_t at) {
  const std::string_view rest = html.substr(at);
  const auto skipped = [](std::size_t end) {
    return end == std::string_view::npos ? MarkupSpan{Markup::kUnended} : MarkupSpan{Markup::kPrologue, end};
  };
  if (storage_space(rest[0])) return {Markup::kSpace, at + 1};
  if (rest.starts_with("<!--")) {
    // "<!-->" and "<!--->" end where they begin; otherwise "-->" (or "--!>") ends the comment.
    if (rest.substr(4).starts_with(">")) return {Markup::kPrologue, at + 5};
    if (rest.substr(4).starts_with("->")) return {Markup::kPrologue, at + 6};
    const std::size_t close = std::min(rest.find("-->", 4), rest.find("--!>", 4));
    if (close == std::string_view::npos) return {Markup::kUnended};
    return {Markup::kPrologue, at + close + (rest[close + 2] == '!' ? 4 : 3)};
  }
  // The document type, and what an HTML page reads as a bogus comment up to the first ">":
  // "<?...>", "<![CDATA[...", "</" not followed by a letter.
  const bool end_tag = rest.starts_with("</");
  if (rest.starts_with("<!") || rest.starts_with("<?") || (end_tag && rest.size() > 2 && !storage_letter(rest[2]))) {
    const std::size_t close = rest.find('>', 2);
    return skipped(close == std::string_view::npos ? close : at + close + 1);
  }
  if (end_tag && rest.size() > 2) return skipped(storage_tag_end(html, at + 2));
  if (rest.size() < 2 || rest[0] != '<' || !storage_letter(rest[1])) return {Markup::kContent};
  const std::size_t end = storage_tag_end(html, at + 1);
  if (end == std::string_view::npos) return {Markup::kUnended};
  const std::string name = to_lower(html.substr(at + 1, storage_name_end(html, at + 1) - at - 1));
  if (name == "html") return {Markup::kPrologue, end};
  if (name == "head") return {Markup::kHead, end};
  return {Markup::kContent};
}

}  // namespace

std::string_view page_storage_script() { return kStorageScript; }

std::string with_page_storage(std::string_view html) {
  // The page is read from its start as a browser reads it, up to the place where its head begins:
  // comments, the document type, quoted attribute values and bogus comments are passed over whole,
  // so a "<head>" or ">" inside one is never taken for the page's own. The text of a script or a
  // style element lies past that place and is never read: such an element opens the head itself.
  std::size_t at = html.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark stays first
  std::size_t insert = at;
  while (at < html.size()) {
    const MarkupSpan span = storage_markup_at(html, at);
    if (span.kind == Markup::kHead) insert = span.end;
    if (span.kind != Markup::kPrologue && span.kind != Markup::kSpace) break;
    at = span.end;
    if (span.kind == Markup::kPrologue) insert = at;
  }
  std::string out;
  out.reserve(html.size() + kStorageScript.size());
  out.append(html.substr(0, insert));
  out.append(kStorageScript);
  out.append(html.substr(insert));
  return out;
}

void add_page_storage(net::Response& res) {
  if (res.status != 200 || res.producer) return;
  const std::string type = to_lower(trim_space(res.headers.value("Content-Type")));
  if (!type.starts_with("text/html")) return;
  res.body = with_page_storage(res.body);
}

}  // namespace zuvo::sandbox
