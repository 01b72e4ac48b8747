#include "sandbox/page_storage.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace zuvo::sandbox {

namespace {

// Each area is a Proxy over a Map, so that both `localStorage.getItem("k")` and `localStorage.k`
// work, Object.keys and JSON.stringify see the items, and values are kept as strings. The
// browser's own area is kept wherever it works (the page was not sandboxed after all). A quota of
// 5 million characters per area, as browsers have, answers a runaway page with the browser's
// QuotaExceededError instead of growing without end.
constexpr std::string_view kStorageScript = R"(<script>(function () {
  function makeArea() {
    var items = new Map(), used = 0, quota = 5000000;
    var api = {
      get length() { return items.size; },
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
    return new Proxy(api, {
      get: function (t, p) {
        if (typeof p === "symbol" || p in t) return t[p];
        return items.has(p) ? items.get(p) : undefined;
      },
      set: function (t, p, v) {
        if (typeof p === "symbol" || p in t) return false;
        t.setItem(p, v);
        return true;
      },
      deleteProperty: function (t, p) { if (typeof p !== "symbol") t.removeItem(p); return true; },
      has: function (t, p) { return p in t || items.has(p); },
      ownKeys: function () { return Array.from(items.keys()); },
      getOwnPropertyDescriptor: function (t, p) {
        if (typeof p === "symbol" || !items.has(p)) return undefined;
        return { value: items.get(p), writable: true, enumerable: true, configurable: true };
      }
    });
  }
  ["localStorage", "sessionStorage"].forEach(function (name) {
    try { if (window[name]) { window[name].getItem("zuvo"); return; } } catch (e) {}
    try {
      Object.defineProperty(window, name, { value: makeArea(), configurable: true, enumerable: true });
    } catch (e) {}
  });
})();</script>
)";

// The end of the opening tag `<name ...>` found at or after `from` in `lower` (the page in lower
// case), just past its ">"; nullopt when there is none.
std::optional<std::size_t> storage_after_tag(std::string_view lower, std::string_view name, std::size_t from = 0) {
  const std::string open = "<" + std::string(name);
  for (std::size_t at = lower.find(open, from); at != std::string_view::npos; at = lower.find(open, at + 1)) {
    const std::size_t next = at + open.size();
    if (next >= lower.size()) return std::nullopt;
    const char c = lower[next];
    if (c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') continue;
    const std::size_t close = lower.find('>', next);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view page_storage_script() { return kStorageScript; }

std::string with_page_storage(std::string_view html) {
  // Tags are looked for only before the first body or script, so that a "<head>" inside the text
  // of a script or a paragraph is never taken for the page's own.
  std::string lower = to_lower(html);
  lower.resize(std::min({lower.size(), lower.find("<body"), lower.find("<script")}));
  std::size_t at = 0;
  if (auto head = storage_after_tag(lower, "head")) {
    at = *head;
  } else if (auto root = storage_after_tag(lower, "html")) {
    at = *root;
  } else if (auto doctype = storage_after_tag(lower, "!doctype")) {
    at = *doctype;
  }
  std::string out;
  out.reserve(html.size() + kStorageScript.size());
  out.append(html.substr(0, at));
  out.append(kStorageScript);
  out.append(html.substr(at));
  return out;
}

void add_page_storage(net::Response& res) {
  if (res.status != 200 || res.producer) return;
  const std::string type = to_lower(trim_space(res.headers.value("Content-Type")));
  if (!type.starts_with("text/html")) return;
  res.body = with_page_storage(res.body);
}

}  // namespace zuvo::sandbox
