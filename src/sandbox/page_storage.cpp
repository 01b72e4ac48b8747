#include "sandbox/page_storage.h"

#include <algorithm>
#include <optional>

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
//
// The same script makes a link's `download` attribute work for the page's own files: in an opaque
// origin the browser takes them for another site's and opens them instead of saving them, so a
// click on such a link fetches the file (the preview's answers allow its opaque origin) and saves
// it from the page's own memory under the link's name; a file that cannot be fetched opens as
// the browser would have opened it. The text sits in a CDATA section behind line comments, so an
// XHTML page reads it as the same script.
constexpr std::string_view kStorageScript = R"(<script>//<![CDATA[
(function () {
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
})();
(function () {
  if (self.origin !== "null" || typeof fetch !== "function" || !window.URL || !URL.createObjectURL) return;
  document.addEventListener("click", function (e) {
    var a = e.target && e.target.closest ? e.target.closest("a[download]") : null;
    if (!a || e.defaultPrevented || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (x) { return; }
    if (url.origin !== new URL(document.baseURI).origin) return;
    e.preventDefault();
    var last = url.pathname.split("/").pop();
    var name = a.getAttribute("download");
    if (!name) { try { name = decodeURIComponent(last); } catch (x) { name = last; } }
    fetch(url.href).then(function (r) {
      if (!r.ok) throw new Error(String(r.status));
      return r.blob();
    }).then(function (blob) {
      var save = document.createElement("a");
      save.href = URL.createObjectURL(blob);
      save.download = name || "download";
      save.style.display = "none";
      (document.body || document.documentElement).appendChild(save);
      save.click();
      save.remove();
      setTimeout(function () { URL.revokeObjectURL(save.href); }, 60000);
    }).catch(function () { location.href = url.href; });
  });
})();
//]]></script>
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

// Where the script goes in `html`: read from its start as a browser reads it, up to the place where
// its head begins: comments, the document type, quoted attribute values and bogus comments are
// passed over whole, so a "<head>" or ">" inside one is never taken for the page's own. The text
// of a script or a style element lies past that place and is never read: such an element opens
// the head itself. `whole` false: `html` is only the beginning of the page, and nullopt tells that
// the place lies beyond it (or so near its end that what follows could change it).
std::optional<std::size_t> storage_place(std::string_view html, bool whole) {
  // What follows a place this near the end may still change it ("<", "</", "<!", a mark's bytes).
  constexpr std::size_t kUnsure = 4;
  std::size_t at = html.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark stays first
  std::size_t insert = at;
  while (at < html.size()) {
    const MarkupSpan span = storage_markup_at(html, at);
    if (!whole && (span.kind == Markup::kUnended || at + kUnsure >= html.size())) return std::nullopt;
    if (span.kind == Markup::kHead) insert = span.end;
    if (span.kind != Markup::kPrologue && span.kind != Markup::kSpace) return insert;
    at = span.end;
    if (span.kind == Markup::kPrologue) insert = at;
  }
  if (!whole) return std::nullopt;
  return insert;
}

// Writes a streamed page on with the script at its place: what comes before the place is held
// until the place is known (or the page ends), but never more than kMostHeld: a start that has not
// settled by then (a comment never closed) gets the script where a page of just that start would.
class StorageInserter final : public net::ResponseWriter {
 public:
  explicit StorageInserter(net::ResponseWriter& out) : out_(out) {}
  Status write(std::string_view data) override {
    if (placed_) return out_.write(data);
    held_.append(data);
    if (held_.size() >= kMostHeld) return release(*storage_place(held_, true));
    if (const auto place = storage_place(held_, false)) return release(*place);
    return ok();
  }
  void abort() override {
    aborted_ = true;
    out_.abort();
  }
  const Context& context() const override { return out_.context(); }
  // The page ended: what is still held goes out with the script.
  void finish() {
    if (placed_ || aborted_) return;
    if (!release(*storage_place(held_, true))) out_.abort();
  }

 private:
  Status release(std::size_t place) {
    placed_ = true;
    std::string first = held_.substr(0, place);
    first.append(kStorageScript);
    first.append(std::string_view(held_).substr(place));
    held_.clear();
    held_.shrink_to_fit();
    return out_.write(first);
  }

  static constexpr std::size_t kMostHeld = 1u << 20;

  net::ResponseWriter& out_;
  std::string held_;
  bool placed_ = false;
  bool aborted_ = false;
};

}  // namespace

std::string_view page_storage_script() { return kStorageScript; }

std::string with_page_storage(std::string_view html) {
  const std::size_t insert = *storage_place(html, true);
  std::string out;
  out.reserve(html.size() + kStorageScript.size());
  out.append(html.substr(0, insert));
  out.append(kStorageScript);
  out.append(html.substr(insert));
  return out;
}

void add_page_storage(net::Response& res) {
  if (res.status != 200) return;
  const std::string type = to_lower(trim_space(res.headers.value("Content-Type")));
  if (!type.starts_with("text/html") && !type.starts_with("application/xhtml+xml")) return;
  if (!res.producer) {
    res.body = with_page_storage(res.body);
    return;
  }
  // A page too large to hold is streamed: the script goes in on the way.
  if (res.content_length) *res.content_length += kStorageScript.size();
  res.producer = [inner = std::move(res.producer)](net::ResponseWriter& out) {
    StorageInserter writer(out);
    inner(writer);
    writer.finish();
  };
}

}  // namespace zuvo::sandbox
