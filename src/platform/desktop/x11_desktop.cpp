#include "platform/desktop/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <X11/extensions/Xrandr.h>
// Xlib names its return code type with a macro that would hide ours.
#undef Status

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/unicode_text.h"

namespace zuvo::platform {
namespace {

using std::chrono::milliseconds;

// How long set_foreground waits for the window manager to make the window active.
constexpr milliseconds kActivateWait{500};
constexpr std::size_t kClassBytes = 255;
// How long a changed keyboard map is given to reach the clients before keys that use it.
constexpr milliseconds kMappingSettle{50};

// ---- errors ----

// Every Xlib call of this file runs under this lock. Xlib's extension records (XTest, XShm, RandR)
// are process-wide lists that connections opened and closed on parallel threads corrupt, so the
// desktop keeps one long-lived connection and serialises all work on it.
std::mutex g_x11_mu;

// The last X error of this thread's requests (made under the lock, and reported while the same
// thread syncs); the handler is process-wide, the record per thread.
thread_local std::optional<std::string> tl_x11_error;
thread_local bool tl_x11_lost = false;

int x11_record_error(Display* dpy, XErrorEvent* ev) {
  char text[256] = {};
  XGetErrorText(dpy, ev->error_code, text, sizeof text);
  tl_x11_error = fmt::format("X error: {} (request {}.{})", text, static_cast<int>(ev->request_code),
                            static_cast<int>(ev->minor_code));
  return 0;
}

// A lost connection (the server went away mid-call) ends only the call: Xlib marks the display
// dead and later requests on it do nothing; the default would exit the process. The next call
// opens a new connection.
void x11_connection_lost(Display*, void*) {
  tl_x11_error = "X connection lost";
  tl_x11_lost = true;
}
int x11_io_error(Display*) { return 0; }

void x11_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(x11_record_error);
    XSetIOErrorHandler(x11_io_error);
  });
}

Display* x11_open(const std::string& name) {
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (dpy != nullptr) XSetIOErrorExitHandler(dpy, x11_connection_lost, nullptr);
  return dpy;
}

// The X lock and the connection for one call: `slot` holds the caller's long-lived connection,
// opened here when there is none yet and dropped when the call lost it.
class XConn {
 public:
  XConn(Display*& slot, const std::string& name) : lock_(g_x11_mu), slot_(slot) {
    x11_init_once();
    if (slot_ == nullptr) slot_ = x11_open(name);
    dpy_ = slot_;
    tl_x11_error.reset();
    tl_x11_lost = false;
  }
  ~XConn() {
    if (dpy_ == nullptr) return;
    // Errors of this call stay with it; a dead connection is replaced on the next call.
    if (tl_x11_lost) {
      XCloseDisplay(dpy_);
      slot_ = nullptr;
    }
    tl_x11_error.reset();
  }
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  Display* get() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

  // Waits for the server to handle every request; the first X error since the last check.
  Status sync() {
    XSync(dpy_, False);
    if (tl_x11_error) {
      std::string e = std::move(*tl_x11_error);
      tl_x11_error.reset();
      return fail(Error(std::move(e)));
    }
    return zuvo::ok();
  }

 private:
  std::unique_lock<std::mutex> lock_;
  Display*& slot_;
  Display* dpy_ = nullptr;
};

std::unexpected<Error> x11_no_display() {
  // Under Wayland only XWayland windows can be reached, and only when XWayland runs.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") != nullptr) {
    return fail(Error(fmt::format("{} (a Wayland session without XWayland)", kNoDisplay)));
  }
  return fail(Error(std::string(kNoDisplay)));
}

// ---- properties ----

// The items of a property of `type` (format 32 items as longs, format 8 as bytes).
struct XProp {
  Atom type = None;
  int format = 0;
  std::vector<unsigned long> longs;
  std::string bytes;
};

std::optional<XProp> x11_get_prop(Display* dpy, Window w, Atom prop, Atom type = AnyPropertyType) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 1 << 20, False, type, &actual, &format, &n, &after, &data) != Success ||
      actual == None) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  XProp p;
  p.type = actual;
  p.format = format;
  if (format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    p.longs.assign(items, items + n);
  } else if (format == 8) {
    p.bytes.assign(reinterpret_cast<char*>(data), n);
  }
  XFree(data);
  return p;
}

// Latin-1 bytes as UTF-8.
std::string x11_latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// WM_NAME, which older clients set alone: STRING (Latin-1), COMPOUND_TEXT or UTF8_STRING, as
// UTF-8. Xlib converts; where it cannot (no converter for the locale), Latin-1 is converted by
// hand and anything else is kept with its invalid bytes replaced.
std::string x11_legacy_title(const XConn& c, Window w) {
  XTextProperty prop{};
  if (XGetWMName(c.get(), w, &prop) == 0 || prop.value == nullptr) return {};
  const std::string raw(reinterpret_cast<const char*>(prop.value), prop.nitems);
  std::string out;
  char** list = nullptr;
  int count = 0;
  if (prop.format == 8 && Xutf8TextPropertyToTextList(c.get(), &prop, &list, &count) >= Success && list != nullptr) {
    for (int i = 0; i < count; ++i) out += list[i];
    XFreeStringList(list);
  } else if (prop.encoding == XA_STRING || (prop.encoding == c.atom("COMPOUND_TEXT") && raw.find('\x1b') == std::string::npos)) {
    // Compound text without escape sequences never leaves its initial Latin-1 state.
    out = x11_latin1_to_utf8(raw);
  } else {
    out = to_valid_utf8(raw);
  }
  XFree(prop.value);
  return out;
}

std::string x11_title(const XConn& c, Window w) {
  if (auto p = x11_get_prop(c.get(), w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING")); p && !p->bytes.empty()) {
    return p->bytes;
  }
  return x11_legacy_title(c, w);
}

// WM_STATE: 0 withdrawn, 1 normal, 3 iconic; nullopt when the window has none.
std::optional<long> x11_wm_state(const XConn& c, Window w) {
  Atom wm_state = c.atom("WM_STATE");
  if (auto p = x11_get_prop(c.get(), w, wm_state, wm_state); p && !p->longs.empty()) {
    return static_cast<long>(p->longs[0]);
  }
  return std::nullopt;
}

bool x11_has_wm(const XConn& c) {
  auto p = x11_get_prop(c.get(), c.root(), c.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
  return p && !p->longs.empty();
}

void x11_client_message(const XConn& c, Window w, const char* type, std::initializer_list<long> data) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = c.atom(type);
  ev.xclient.format = 32;
  int i = 0;
  for (long d : data) ev.xclient.data.l[i++] = d;
  XSendEvent(c.get(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// ---- keyboard ----

bool x11_is_character_keysym(KeySym sym) { return sym >= 0x01000100 && sym <= 0x0110FFFF; }

struct X11KeyTable {
  int min_code = 0;
  int per_code = 0;
  std::vector<KeySym> syms;  // per_code keysyms for every code from min_code
  // Codes free for typing: without any keysym, or holding only a character keysym (put there by
  // an earlier typing, of this process or another one).
  std::vector<int> spare;

  // The code and shift level (0 or 1) that give `sym`.
  std::optional<std::pair<KeyCode, int>> find(KeySym sym) const {
    for (int level = 0; level < std::min(per_code, 2); ++level) {
      for (std::size_t i = 0; i * per_code < syms.size(); ++i) {
        if (syms[i * per_code + level] == sym) return std::pair{static_cast<KeyCode>(min_code + i), level};
      }
    }
    return std::nullopt;
  }
  KeySym at(int code) const { return syms[static_cast<std::size_t>((code - min_code) * per_code)]; }
  void set(int code, KeySym sym) {
    for (int l = 0; l < per_code; ++l) syms[static_cast<std::size_t>((code - min_code) * per_code + l)] = l == 0 ? sym : NoSymbol;
  }
};

X11KeyTable x11_key_table(Display* dpy) {
  X11KeyTable t;
  int max_code = 0;
  XDisplayKeycodes(dpy, &t.min_code, &max_code);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(t.min_code), max_code - t.min_code + 1, &per);
  if (syms == nullptr) return t;
  t.per_code = per;
  t.syms.assign(syms, syms + static_cast<std::size_t>(per) * (max_code - t.min_code + 1));
  XFree(syms);
  for (int code = t.min_code; code <= max_code; ++code) {
    const KeySym first = t.at(code);
    bool free = first == NoSymbol || x11_is_character_keysym(first);
    for (int l = 1; l < per && free; ++l) {
      const KeySym other = t.syms[static_cast<std::size_t>((code - t.min_code) * per + l)];
      free = other == NoSymbol || other == first;
    }
    if (free) t.spare.push_back(code);
  }
  return t;
}

// Spare codes are handed out in turn across calls, so a character typed a moment ago keeps its
// code while its receiver reads it.
std::mutex g_x11_spare_mu;
std::size_t g_x11_spare_next = 0;  // guarded by g_x11_spare_mu

KeySym x11_keysym_of(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  switch (cp) {
    case '\n':
    case '\r': return XK_Return;
    case '\t': return XK_Tab;
    case '\b': return XK_BackSpace;
    default: return 0x01000000 | cp;
  }
}

// Puts every character of `cps` that the keyboard map lacks on a spare code, never on a code
// holding another character of `cps`. True when the map changed.
Result<bool> x11_map_characters(Display* dpy, X11KeyTable& table, const std::vector<char32_t>& cps) {
  std::vector<KeySym> needed;
  for (char32_t cp : cps) needed.push_back(x11_keysym_of(cp));
  bool changed = false;
  std::lock_guard lock(g_x11_spare_mu);
  for (KeySym sym : needed) {
    if (table.find(sym)) continue;
    std::optional<int> code;
    for (std::size_t tries = 0; tries < table.spare.size() && !code; ++tries) {
      const int candidate = table.spare[g_x11_spare_next++ % table.spare.size()];
      if (std::find(needed.begin(), needed.end(), table.at(candidate)) == needed.end()) code = candidate;
    }
    if (!code) return fail(Error(fmt::format("no spare key code to type keysym 0x{:x}", sym)));
    // One keysym per code: the server derives a one-level key from it.
    KeySym one = sym;
    XChangeKeyboardMapping(dpy, *code, 1, &one, 1);
    table.set(*code, sym);
    changed = true;
  }
  return changed;
}

// Types one character whose keysym the table holds (Shift for the second level).
void x11_type_mapped(Display* dpy, const X11KeyTable& table, char32_t cp) {
  auto found = table.find(x11_keysym_of(cp));
  if (!found) return;
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  const bool shifted = found->second == 1 && shift != 0;
  if (shifted) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
  XTestFakeKeyEvent(dpy, found->first, True, CurrentTime);
  XTestFakeKeyEvent(dpy, found->first, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
}

// The characters of the Unicode key-down events, surrogate pairs joined. `high` carries an
// unpaired high surrogate in from the previous batch and out to the next one.
std::vector<char32_t> x11_characters(std::span<const InputEvent> events, char16_t& high) {
  std::vector<char32_t> out;
  for (const InputEvent& e : events) {
    if (e.kind != InputEvent::Kind::kUnicode || e.up) continue;
    if (e.unit >= 0xD800 && e.unit <= 0xDBFF) {
      high = e.unit;
    } else if (e.unit >= 0xDC00 && e.unit <= 0xDFFF) {
      if (high != 0) out.push_back(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (e.unit - 0xDC00));
      high = 0;
    } else {
      out.push_back(e.unit);
      high = 0;
    }
  }
  return out;
}

ScreenSize x11_primary_size(const XConn& c) {
  Display* dpy = c.get();
  ScreenSize size{DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base)) return size;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, c.root());
  if (res == nullptr) return size;
  if (RROutput primary = XRRGetOutputPrimary(dpy, c.root()); primary != None) {
    if (XRROutputInfo* out = XRRGetOutputInfo(dpy, res, primary)) {
      if (out->crtc != None) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc)) {
          if (crtc->width > 0 && crtc->height > 0) size = {static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
          XRRFreeCrtcInfo(crtc);
        }
      }
      XRRFreeOutputInfo(out);
    }
  }
  XRRFreeScreenResources(res);
  return size;
}

// The window's outer rectangle: its position on the root and size, widened by the frame.
WindowRect x11_rect(const XConn& c, Window w) {
  XWindowAttributes attrs{};
  WindowRect r;
  if (!XGetWindowAttributes(c.get(), w, &attrs)) return r;
  int x = 0, y = 0;
  Window child = None;
  XTranslateCoordinates(c.get(), w, c.root(), 0, 0, &x, &y, &child);
  r = {x, y, x + attrs.width, y + attrs.height};
  if (auto p = x11_get_prop(c.get(), w, c.atom("_NET_FRAME_EXTENTS"), XA_CARDINAL); p && p->longs.size() == 4) {
    r.left -= static_cast<int32_t>(p->longs[0]);
    r.right += static_cast<int32_t>(p->longs[1]);
    r.top -= static_cast<int32_t>(p->longs[2]);
    r.bottom += static_cast<int32_t>(p->longs[3]);
  }
  return r;
}

std::vector<Window> x11_client_windows(const XConn& c) {
  for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    if (auto p = x11_get_prop(c.get(), c.root(), c.atom(name), XA_WINDOW); p && p->format == 32) {
      std::vector<Window> out(p->longs.rbegin(), p->longs.rend());  // top first
      return out;
    }
  }
  // No window manager: the root's mapped children, top first.
  std::vector<Window> out;
  Window root_ret = None, parent = None;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(c.get(), c.root(), &root_ret, &parent, &children, &n) && children != nullptr) {
    for (unsigned int i = n; i-- > 0;) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(c.get(), children[i], &a) && a.map_state == IsViewable && !a.override_redirect) {
        out.push_back(children[i]);
      }
    }
    XFree(children);
  }
  return out;
}

bool x11_is_iconic(const XConn& c, Window w) { return x11_wm_state(c, w).value_or(1) == IconicState; }

void x11_set_maximized(const XConn& c, Window w, bool on) {
  x11_client_message(c, w, "_NET_WM_STATE",
                     {on ? 1 : 0, static_cast<long>(c.atom("_NET_WM_STATE_MAXIMIZED_VERT")),
                      static_cast<long>(c.atom("_NET_WM_STATE_MAXIMIZED_HORZ")), 2});
}

void x11_activate(const XConn& c, Window w) {
  if (x11_has_wm(c)) {
    x11_client_message(c, w, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
  } else {
    XMapRaised(c.get(), w);
    XSetInputFocus(c.get(), w, RevertToParent, CurrentTime);
  }
}

// One grab of a root rectangle: through a shared memory segment when the server offers it (no
// copy of the pixels through the socket), else a plain XGetImage.
class X11Grab {
 public:
  X11Grab() = default;
  X11Grab(const X11Grab&) = delete;
  X11Grab& operator=(const X11Grab&) = delete;
  ~X11Grab() {
    if (image_ == nullptr) return;
    if (attached_) XShmDetach(dpy_, &shm_);
    XDestroyImage(image_);
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(shm_.shmaddr);
  }

  XImage* take(XConn& c, int x, int y, unsigned w, unsigned h) {
    dpy_ = c.get();
    if (XImage* shared = take_shared(c, x, y, w, h)) return shared;
    image_ = XGetImage(dpy_, c.root(), x, y, w, h, AllPlanes, ZPixmap);
    return image_;
  }

 private:
  XImage* take_shared(XConn& c, int x, int y, unsigned w, unsigned h) {
    if (!XShmQueryExtension(dpy_)) return nullptr;
    const int screen = DefaultScreen(dpy_);
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), static_cast<unsigned>(DefaultDepth(dpy_, screen)),
                             ZPixmap, nullptr, &shm_, w, h);
    if (image_ == nullptr) return nullptr;
    shm_.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid >= 0) {
      shm_.shmaddr = image_->data = static_cast<char*>(::shmat(shm_.shmid, nullptr, 0));
      shm_.readOnly = False;
      // Marked for removal at once: the segment goes when both sides have detached.
      if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
        attached_ = XShmAttach(dpy_, &shm_) && c.sync().has_value();
      }
      ::shmctl(shm_.shmid, IPC_RMID, nullptr);
    }
    if (attached_ && XShmGetImage(dpy_, c.root(), image_, x, y, AllPlanes) && c.sync().has_value()) return image_;
    // Not offered here (a remote display): back to the plain request.
    if (attached_) XShmDetach(dpy_, &shm_);
    attached_ = false;
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
    return nullptr;
  }

  Display* dpy_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
};

}  // namespace

unsigned long keysym_for_vk(uint16_t vk) {
  if (vk >= '0' && vk <= '9') return vk;
  if (vk >= 'A' && vk <= 'Z') return vk - 'A' + 'a';
  if (vk >= 112 && vk <= 123) return XK_F1 + (vk - 112);
  switch (vk) {
    case 8: return XK_BackSpace;
    case 9: return XK_Tab;
    case 13: return XK_Return;
    case 16: return XK_Shift_L;
    case 17: return XK_Control_L;
    case 18: return XK_Alt_L;
    case 20: return XK_Caps_Lock;
    case 27: return XK_Escape;
    case 32: return XK_space;
    case 33: return XK_Prior;
    case 34: return XK_Next;
    case 35: return XK_End;
    case 36: return XK_Home;
    case 37: return XK_Left;
    case 38: return XK_Up;
    case 39: return XK_Right;
    case 40: return XK_Down;
    case 45: return XK_Insert;
    case 46: return XK_Delete;
    case 91: return XK_Super_L;
    case 92: return XK_Super_R;
    default: return 0;
  }
}

bool x11_display_reachable(const std::string& display) {
  Display* probe = nullptr;
  {
    XConn c(probe, display);
    if (!c.ok()) return false;
  }
  std::lock_guard lock(g_x11_mu);
  if (probe != nullptr) XCloseDisplay(probe);
  return true;
}

X11Desktop::~X11Desktop() {
  std::lock_guard lock(g_x11_mu);
  if (display_conn_ != nullptr) XCloseDisplay(display_conn_);
}

int absolute_to_pixel(int32_t absolute, int size) {
  if (size <= 1) return absolute;
  return static_cast<int>(std::lround(static_cast<double>(absolute) * (size - 1) / 65535.0));
}

Result<ScreenSize> X11Desktop::screen_size() {
  XConn c(display_conn_, display_);
  if (!c.ok()) return x11_no_display();
  return x11_primary_size(c);
}

uint16_t X11Desktop::scan_code(uint16_t vk) {
  XConn c(display_conn_, display_);
  if (!c.ok()) return 0;
  const unsigned long sym = keysym_for_vk(vk);
  return sym == 0 ? 0 : XKeysymToKeycode(c.get(), sym);
}

Status X11Desktop::send_inputs(std::span<const InputEvent> events) {
  if (events.empty()) return ok();
  XConn c(display_conn_, display_);
  if (!c.ok()) return x11_no_display();
  Display* dpy = c.get();
  const ScreenSize size = x11_primary_size(c);

  // Characters first get keys; a changed map needs a moment to reach the receiving client before
  // the key events do, or it reads them with its old map.
  // A pair of surrogates may be split between two batches of typing.
  const char16_t carried = pending_high_.exchange(0);
  char16_t trailing = carried;
  const std::vector<char32_t> characters = x11_characters(events, trailing);
  pending_high_.store(trailing);
  X11KeyTable table;
  if (!characters.empty()) {
    table = x11_key_table(dpy);
    auto changed = x11_map_characters(dpy, table, characters);
    if (!changed) return fail(changed.error());
    if (*changed) {
      if (Status st = c.sync(); !st) return st;
      std::this_thread::sleep_for(kMappingSettle);
    }
  }
  std::size_t next_character = 0;
  bool after_high = carried != 0;  // the last Unicode down event was a high surrogate
  for (const InputEvent& e : events) {
    switch (e.kind) {
      case InputEvent::Kind::kMove:
        XTestFakeMotionEvent(dpy, -1, absolute_to_pixel(e.dx, size.width), absolute_to_pixel(e.dy, size.height),
                             CurrentTime);
        break;
      case InputEvent::Kind::kLeftDown:
      case InputEvent::Kind::kLeftUp:
        XTestFakeButtonEvent(dpy, 1, e.kind == InputEvent::Kind::kLeftDown, CurrentTime);
        break;
      case InputEvent::Kind::kRightDown:
      case InputEvent::Kind::kRightUp:
        XTestFakeButtonEvent(dpy, 3, e.kind == InputEvent::Kind::kRightDown, CurrentTime);
        break;
      case InputEvent::Kind::kWheel: {
        const unsigned int button = e.wheel > 0 ? 4 : 5;
        for (int i = 0; i < std::abs(e.wheel) / 120; ++i) {
          XTestFakeButtonEvent(dpy, button, True, CurrentTime);
          XTestFakeButtonEvent(dpy, button, False, CurrentTime);
        }
        break;
      }
      case InputEvent::Kind::kKey: {
        const unsigned long sym = keysym_for_vk(e.vk);
        const KeyCode code = sym == 0 ? 0 : XKeysymToKeycode(dpy, sym);
        if (code == 0) return fail(Error(fmt::format("no key code for virtual key {}", e.vk)));
        XTestFakeKeyEvent(dpy, code, !e.up, CurrentTime);
        break;
      }
      case InputEvent::Kind::kUnicode: {
        // A character is typed whole on the down event of its last code unit; a lone low
        // surrogate types nothing (as x11_characters skipped it).
        if (e.up) break;
        const bool high = e.unit >= 0xD800 && e.unit <= 0xDBFF;
        const bool low = e.unit >= 0xDC00 && e.unit <= 0xDFFF;
        const bool complete = !low || after_high;
        after_high = high;
        if (high || !complete) break;
        if (next_character < characters.size()) x11_type_mapped(dpy, table, characters[next_character++]);
        break;
      }
    }
  }
  return c.sync();
}

Result<std::vector<WindowInfo>> X11Desktop::enum_windows() {
  XConn c(display_conn_, display_);
  if (!c.ok()) return x11_no_display();
  std::vector<WindowInfo> out;
  for (Window w : x11_client_windows(c)) {
    // Withdrawn windows are not shown; minimised (iconic) ones count, as they can be restored.
    if (x11_wm_state(c, w).value_or(NormalState) == WithdrawnState) continue;
    WindowInfo info;
    info.handle = w;
    info.title = x11_title(c, w);
    if (info.title.empty()) continue;
    XClassHint hint{};
    if (XGetClassHint(c.get(), w, &hint)) {
      if (hint.res_class != nullptr) info.class_name = std::string(hint.res_class).substr(0, kClassBytes);
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    if (auto p = x11_get_prop(c.get(), w, c.atom("_NET_WM_PID"), XA_CARDINAL); p && !p->longs.empty()) {
      info.pid = static_cast<uint32_t>(p->longs[0]);
    }
    info.rect = x11_rect(c, w);
    out.push_back(std::move(info));
  }
  if (Status st = c.sync(); !st) return fail(st.error());
  return out;
}

Status X11Desktop::show(uint64_t handle, ShowCommand command) {
  XConn c(display_conn_, display_);
  if (!c.ok()) return x11_no_display();
  const Window w = handle;
  switch (command) {
    case ShowCommand::kRestore:
      x11_set_maximized(c, w, false);
      if (x11_is_iconic(c, w)) x11_activate(c, w);
      break;
    case ShowCommand::kMaximize:
      x11_set_maximized(c, w, true);
      break;
    case ShowCommand::kMinimize:
      XIconifyWindow(c.get(), w, DefaultScreen(c.get()));
      break;
  }
  return c.sync();
}

Status X11Desktop::move(uint64_t handle, int x, int y, int width, int height) {
  XConn c(display_conn_, display_);
  if (!c.ok()) return x11_no_display();
  const Window w = handle;
  // The outer rectangle is given; the client gets what the frame leaves of it.
  long left = 0, right = 0, top = 0, bottom = 0;
  if (auto p = x11_get_prop(c.get(), w, c.atom("_NET_FRAME_EXTENTS"), XA_CARDINAL); p && p->longs.size() == 4) {
    left = static_cast<long>(p->longs[0]);
    right = static_cast<long>(p->longs[1]);
    top = static_cast<long>(p->longs[2]);
    bottom = static_cast<long>(p->longs[3]);
  }
  const long cw = std::max<long>(1, width - left - right);
  const long ch = std::max<long>(1, height - top - bottom);
  if (x11_has_wm(c)) {
    // North-west gravity: x and y place the frame; flags x, y, width, height; source: a tool.
    x11_client_message(c, w, "_NET_MOVERESIZE_WINDOW", {NorthWestGravity | (0xF << 8) | (2 << 12), x, y, cw, ch});
  } else {
    XMoveResizeWindow(c.get(), w, x, y, static_cast<unsigned>(cw), static_cast<unsigned>(ch));
  }
  return c.sync();
}

Status X11Desktop::set_foreground(uint64_t handle) {
  XConn c(display_conn_, display_);
  if (!c.ok()) return x11_no_display();
  const Window w = handle;
  x11_activate(c, w);
  if (Status st = c.sync(); !st) return st;
  const Atom active = c.atom("_NET_ACTIVE_WINDOW");
  const auto until = std::chrono::steady_clock::now() + kActivateWait;
  for (;;) {
    if (x11_has_wm(c)) {
      if (auto p = x11_get_prop(c.get(), c.root(), active, XA_WINDOW); p && !p->longs.empty() && p->longs[0] == w) {
        return ok();
      }
    } else {
      Window focus = None;
      int revert = 0;
      XGetInputFocus(c.get(), &focus, &revert);
      if (focus == w) return ok();
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return fail(Error("the window did not become active"));
}

Status X11Desktop::post_close(uint64_t handle) {
  XConn c(display_conn_, display_);
  if (!c.ok()) return x11_no_display();
  const Window w = handle;
  if (x11_has_wm(c)) {
    x11_client_message(c, w, "_NET_CLOSE_WINDOW", {CurrentTime, 2});
  } else {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = c.atom("WM_PROTOCOLS");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(c.atom("WM_DELETE_WINDOW"));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(c.get(), w, False, NoEventMask, &ev);
  }
  return c.sync();
}

Result<Image> X11Desktop::capture(int x, int y, int width, int height) {
  if (width < 1 || height < 1) return fail(Error("capture region needs a width and height of at least 1"));
  if (static_cast<int64_t>(width) * height > (int64_t{1} << 28)) return fail(Error("capture region too large"));
  XConn c(display_conn_, display_);
  if (!c.ok()) return x11_no_display();
  Display* dpy = c.get();
  Image img;
  img.width = width;
  img.height = height;
  img.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;

  // XGetImage refuses rectangles outside the root: grab the part on screen, the rest stays black.
  const int sw = DisplayWidth(dpy, DefaultScreen(dpy));
  const int sh = DisplayHeight(dpy, DefaultScreen(dpy));
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{x} + width, sw), y1 = std::min<int64_t>(int64_t{y} + height, sh);
  if (x0 >= x1 || y0 >= y1) return img;
  X11Grab grab;
  XImage* xi = grab.take(c, static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
                         static_cast<unsigned>(y1 - y0));
  if (xi == nullptr) {
    Status st = c.sync();
    return fail(st ? Error("XGetImage failed") : st.error());
  }
  const unsigned long rm = xi->red_mask, gm = xi->green_mask, bm = xi->blue_mask;
  const bool fast = xi->bits_per_pixel == 32 && rm == 0xFF0000 && gm == 0xFF00 && bm == 0xFF &&
                    xi->byte_order == LSBFirst;
  auto shift_of = [](unsigned long mask) {
    int s = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++s;
    }
    return s;
  };
  auto scale = [](unsigned long v, unsigned long mask_shifted) -> uint8_t {
    return mask_shifted == 0 ? 0 : static_cast<uint8_t>(v * 255 / mask_shifted);
  };
  const int rs = shift_of(rm), gs = shift_of(gm), bs = shift_of(bm);
  for (int64_t row = 0; row < y1 - y0; ++row) {
    uint8_t* out = img.rgba.data() + ((row + y0 - y) * width + (x0 - x)) * 4;
    if (fast) {
      const auto* in = reinterpret_cast<const uint8_t*>(xi->data + row * xi->bytes_per_line);
      for (int64_t col = 0; col < x1 - x0; ++col, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
      continue;
    }
    for (int64_t col = 0; col < x1 - x0; ++col, out += 4) {
      const unsigned long p = XGetPixel(xi, static_cast<int>(col), static_cast<int>(row));
      out[0] = scale((p & rm) >> rs, rm >> rs);
      out[1] = scale((p & gm) >> gs, gm >> gs);
      out[2] = scale((p & bm) >> bs, bm >> bs);
    }
  }
  return img;
}

}  // namespace zuvo::platform
