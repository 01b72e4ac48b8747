/*
 * Joins fixed pieces of text and a caller's values into the HTML of an instant page, and turns a
 * page record into JSON. The pieces are cut exactly where a value goes, several of them inside an
 * open element or a script string, so they make a valid document only in the order
 * build_ephemeral_html appends them. In the browser, the script in the last pieces posts each
 * answer with the page id in the JSON body and the key in a header. A reply whose status is "ok"
 * swaps the page's content for the success screen and, three seconds later, asks the window to
 * close.
 */
#include "sandbox/ephemeral_page.h"

#include "base/json.h"

namespace zuvo::sandbox {

namespace {

// The frame of every page, around: title, title again, body, page id.
constexpr std::string_view kEphHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "<title>";

// Begins inside the title element and ends inside the header's title span, so the title must
// follow it directly. The `.hidden` rule needs its `!important`: the script hides and shows parts
// only through that class, and a display rule in the body's own styles could otherwise win over
// it.
constexpr std::string_view kEphAfterWindowTitle =
    " — ZUVOLANT</title>\n"
    "<style>\n"
    ":root {\n"
    "  --bg: #0f172a;\n"
    "  --bg2: #1e293b;\n"
    "  --text: #e2e8f0;\n"
    "  --accent: #6366f1;\n"
    "  --accent-light: #818cf8;\n"
    "  --border: #334155;\n"
    "  --success: #22c55e;\n"
    "  --radius: 12px;\n"
    "}\n"
    "* { box-sizing: border-box; }\n"
    "body {\n"
    "  margin: 0; min-height: 100vh; display: flex; flex-direction: column;\n"
    "  font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", Roboto, \"Helvetica Neue\", Arial, sans-serif;\n"
    "  background: var(--bg); color: var(--text);\n"
    "}\n"
    ".eph-header, .eph-footer { background: var(--bg2); padding: 12px 24px; }\n"
    ".eph-header { display: flex; align-items: center; gap: 16px; border-bottom: 1px solid var(--border); }\n"
    ".eph-footer { border-top: 1px solid var(--border); text-align: center; font-size: 12px; color: #94a3b8; }\n"
    ".eph-logo { font-size: 14px; font-weight: 700; color: var(--accent); letter-spacing: 2px; }\n"
    ".eph-title { font-size: 18px; font-weight: 600; }\n"
    ".eph-badge { font-size: 11px; padding: 2px 10px; border-radius: 999px; background: var(--accent); color: #fff; }\n"
    ".eph-body { flex: 1; width: 100%; max-width: 800px; margin: 0 auto; padding: 24px; }\n"
    "button, .btn {\n"
    "  background: var(--accent); color: #fff; border: none; padding: 10px 24px;\n"
    "  border-radius: var(--radius); font-size: 14px; cursor: pointer; transition: all 0.15s;\n"
    "}\n"
    "button:hover, .btn:hover { background: var(--accent-light); transform: translateY(-1px); }\n"
    ".btn-secondary { background: var(--bg2); border: 1px solid var(--border); color: var(--text); }\n"
    ".btn-success { background: var(--success); }\n"
    "input, select, textarea {\n"
    "  width: 100%; background: var(--bg2); border: 1px solid var(--border); color: var(--text);\n"
    "  padding: 10px 14px; border-radius: var(--radius); font-size: 14px;\n"
    "}\n"
    "input:focus, select:focus, textarea:focus { outline: none; border-color: var(--accent); }\n"
    ".card {\n"
    "  background: var(--bg2); border: 1px solid var(--border); border-radius: var(--radius);\n"
    "  padding: 20px; margin-bottom: 16px; transition: border-color 0.15s;\n"
    "}\n"
    ".card:hover { border-color: var(--accent); }\n"
    ".grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(220px, 1fr)); gap: 16px; }\n"
    "h1, h2, h3 { margin: 0 0 16px; }\n"
    "p { line-height: 1.6; margin: 0 0 12px; }\n"
    ".success-screen { text-align: center; padding: 60px 20px; }\n"
    ".success-screen .icon { font-size: 64px; }\n"
    ".hidden { display: none !important; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<header class=\"eph-header\">\n"
    "  <span class=\"eph-logo\">ZUVOLANT</span>\n"
    "  <span class=\"eph-title\">";

// The main element stays open here and is closed by kEphAfterBody. Its id is the one the script
// looks up to hide the content after an accepted answer, so both must change together.
constexpr std::string_view kEphAfterHeaderTitle =
    "</span>\n"
    "  <span class=\"eph-badge\">Instant Page</span>\n"
    "</header>\n"
    "<main class=\"eph-body\" id=\"page-content\">\n";

// The success screen stands outside the main element because the script hides that element whole;
// inside it, the message would vanish too. The piece ends within an open JavaScript string, which
// the id completes: "eph-1a2b3c4d" gives `const PAGE_ID = "eph-1a2b3c4d";`. An id must therefore
// hold no quote, backslash or line break.
constexpr std::string_view kEphAfterBody =
    "\n</main>\n"
    "<div class=\"success-screen hidden\" id=\"success-screen\">\n"
    "  <div class=\"icon\">✅</div>\n"
    "  <h2>Done!</h2>\n"
    "  <p>Your response has been sent to Zuvo. This page will close automatically.</p>\n"
    "</div>\n"
    "<footer class=\"eph-footer\">Powered by ZUVOLANT · This is an instant page that will auto-expire</footer>\n"
    "<script>\n"
    "(function () {\n"
    "  const PAGE_ID = \"";

// The page runs in a sandbox (an opaque origin, like any other site's sandboxed page): the page key
// marks its answers as its own.
constexpr std::string_view kEphAfterId =
    "\";\n"
    "  const PAGE_KEY = \"";

// Answers go to the server that served the page: the path is relative to it.
constexpr std::string_view kEphTail =
    "\";\n"
    "  const CALLBACK_URL = \"/api/ephemeral/callback\";\n"
    "\n"
    "  async function zuvoSubmit(data) {\n"
    "    const payload = { page_id: PAGE_ID };\n"
    "    if (data) Object.assign(payload, data);\n"
    "    try {\n"
    "      const res = await fetch(CALLBACK_URL, {\n"
    "        method: \"POST\",\n"
    "        headers: { \"Content-Type\": \"application/json\", \"X-Zuvo-Page-Key\": PAGE_KEY },\n"
    "        body: JSON.stringify(payload),\n"
    "      });\n"
    "      const answer = await res.json();\n"
    "      if (answer && answer.status === \"ok\") {\n"
    "        document.getElementById(\"page-content\").classList.add(\"hidden\");\n"
    "        document.getElementById(\"success-screen\").classList.remove(\"hidden\");\n"
    "        setTimeout(function () { window.close(); }, 3000);\n"
    "      }\n"
    "    } catch (err) {\n"
    "      alert(\"Error: \" + err.message);\n"
    "    }\n"
    "  }\n"
    "\n"
    "  window.zuvoSubmit = zuvoSubmit;\n"
    "  window.zuvoSelect = function (key, value) {\n"
    "    const data = {};\n"
    "    data[key] = value;\n"
    "    return zuvoSubmit(data);\n"
    "  };\n"
    "\n"
    "  document.addEventListener(\"DOMContentLoaded\", function () {\n"
    "    document.querySelectorAll(\"[data-zuvo-form]\").forEach(function (form) {\n"
    "      form.addEventListener(\"submit\", function (event) {\n"
    "        event.preventDefault();\n"
    "        const data = {};\n"
    "        new FormData(form).forEach(function (value, name) { data[name] = value; });\n"
    "        zuvoSubmit(data);\n"
    "      });\n"
    "    });\n"
    "  });\n"
    "})();\n"
    "</script>\n"
    "</body>\n"
    "</html>\n";

}  // namespace

std::string build_ephemeral_html(std::string_view id, std::string_view title, std::string_view body,
                                 std::string_view key) {
  std::string out;
  // The sum is the exact length of the result, with the title counted twice because it is appended
  // twice, so the appends below never have to grow the string. A new piece belongs in this sum as
  // well as in the appends.
  out.reserve(kEphHead.size() + kEphAfterWindowTitle.size() + kEphAfterHeaderTitle.size() + kEphAfterBody.size() +
              kEphAfterId.size() + kEphTail.size() + 2 * title.size() + body.size() + id.size() + key.size());
  out += kEphHead;
  out += title;
  out += kEphAfterWindowTitle;
  out += title;
  out += kEphAfterHeaderTitle;
  // The body can answer through zuvoSubmit, zuvoSelect or a form marked data-zuvo-form;
  // zuvoSelect("size", "L") posts the page id together with "size": "L". Both functions are
  // defined by the script after the body, so they exist for click handlers but not yet while an
  // inline script of the body is being parsed.
  out += body;
  out += kEphAfterBody;
  out += id;
  out += kEphAfterId;
  // The key lands in a JavaScript string and is then sent as a header value, so it has to be plain
  // text that fits both.
  out += key;
  out += kEphTail;
  return out;
}

void to_json(Json& j, const EphemeralPage& page) {
  // Starts from a fresh object, so nothing that `j` held before survives. The order of the
  // assignments below is the order of the keys in the output.
  j = Json::object();
  j["id"] = page.id;
  j["title"] = page.title;
  if (!page.html_body.empty()) j["html_body"] = page.html_body;
  j["status"] = to_text(page.status);
  // Port 0 marks a closed page, so a reader tells it by the missing key and never sees a zero.
  if (page.port != 0) j["port"] = page.port;
  if (!page.url.empty()) j["url"] = page.url;
  if (!page.dir.empty()) j["dir"] = page.dir;
  j["created_at"] = json_time(page.created_at);
  // A bare number without its unit: a page with the default 600 seconds gives 600000000000.
  j["ttl"] = page.ttl.count();
  // The key appears only once an answer with at least one field is stored, so an empty answer
  // looks the same as none.
  if (!page.callback_data.empty()) {
    Json data = Json::object();
    for (const auto& [k, v] : page.callback_data) data[k] = v;
    j["callback_data"] = std::move(data);
  }
}

}  // namespace zuvo::sandbox
