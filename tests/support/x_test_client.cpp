/*
 * Shows a real X11 window for tests and records the input it receives. open() sets the properties,
 * maps the window, gives a window manager time to take it over and then starts the thread that
 * runs loop(). That thread turns X events into Event records and typed text under mu_, while
 * events(), typed() and clear() reach them from the test's side. The destructor joins the thread
 * before it destroys the window and closes the display.
 */
#include "support/x_test_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace zuvo::testing {
namespace {

Display* xtw_dpy(void* p) { return static_cast<Display*>(p); }

void xtw_append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three-byte example: U+20AC gives 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C, which are the
    // bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The character a keysym types: Latin-1 keysyms are their code points, Unicode keysyms carry
// theirs; keys that type nothing give 0.
unsigned long xtw_code_point(unsigned long sym) {
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return sym;
  // The low 24 bits are the code point: keysym 0x010020AC gives 0x20AC.
  if ((sym & 0xff000000UL) == 0x01000000UL) return sym & 0x00ffffffUL;
  return 0;
}

void xtw_set_text_prop(Display* dpy, Window w, const char* prop, const std::string& value) {
  XChangeProperty(dpy, w, XInternAtom(dpy, prop, False), XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

// UTF-8 text of Latin-1 characters as Latin-1 bytes (other characters become '?').
std::string xtw_latin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size()) {
      // The lead byte supplies the top two bits. For C3 A9 that is (3 << 6) | 0x29 = 0xE9; ++i
      // steps over the second byte.
      out += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      // The continuation bytes are skipped below, so E2 82 AC becomes one '?' and not three.
      out += '?';
      while (i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<XTestWindow> XTestWindow::open(const Options& options) {
  // Has to precede other Xlib calls when several threads use Xlib: the window is made on the
  // caller's thread and served by another.
  XInitThreads();
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return nullptr;
  std::unique_ptr<XTestWindow> w(new XTestWindow());
  w->dpy_ = dpy;
  w->options_ = options;
  const int screen = DefaultScreen(dpy);
  Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), options.x, options.y,
                                   static_cast<unsigned>(options.width), static_cast<unsigned>(options.height), 0,
                                   BlackPixel(dpy, screen), options.fill_rgb);
  w->window_ = win;
  switch (options.title_as) {
    case Options::Title::kUtf8:
      // XStoreName sets the older WM_NAME and the next line the UTF-8 _NET_WM_NAME. The legacy
      // cases set WM_NAME alone, so a reader has to decode that one.
      XStoreName(dpy, win, options.title.c_str());
      xtw_set_text_prop(dpy, win, "_NET_WM_NAME", options.title);
      break;
    case Options::Title::kLegacyLatin1:
    case Options::Title::kLegacyCompound: {
      // Compound text starts in Latin-1, so a Latin-1 title is the same bytes under either type.
      const std::string latin1 = xtw_latin1(options.title);
      const char* type = options.title_as == Options::Title::kLegacyLatin1 ? "STRING" : "COMPOUND_TEXT";
      XChangeProperty(dpy, win, XA_WM_NAME, XInternAtom(dpy, type, False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
      break;
    }
  }
  if (options.pid != 0) {
    // Xlib takes format 32 data as an array of longs, even where a long has 64 bits, hence this
    // type.
    unsigned long pid = options.pid;
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  XClassHint hint{};
  // Named strings, because XClassHint wants writable char pointers that are valid during the
  // XSetClassHint call.
  std::string res_name = "zuvotest", res_class = options.class_name;
  hint.res_name = res_name.data();
  hint.res_class = res_class.data();
  XSetClassHint(dpy, win, &hint);
  XSizeHints size{};
  // These flags mark position and size as chosen by the user, which window managers tend to
  // respect more than a program's own wish.
  size.flags = USPosition | USSize;
  size.x = options.x;
  size.y = options.y;
  size.width = options.width;
  size.height = options.height;
  XSetWMNormalHints(dpy, win, &size);
  // Announcing this protocol makes a close request arrive as a ClientMessage, which loop()
  // records, and not as a forced disconnect.
  Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(dpy, win, &del, 1);
  // Selected before mapping, so the first Expose is not missed.
  XSelectInput(dpy, win,
               ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | ExposureMask |
                   StructureNotifyMask);
  XMapRaised(dpy, win);
  XSync(dpy, False);
  // Managed once the window manager set its frame extents or the window state.
  const Atom extents = XInternAtom(dpy, "_NET_FRAME_EXTENTS", False);
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  // The result is ignored: without a window manager the wait runs its 5 seconds and the window is
  // returned all the same.
  wait_until(
      [&] {
        for (Atom a : {extents, wm_state}) {
          Atom type = None;
          int format = 0;
          unsigned long n = 0, after = 0;
          unsigned char* data = nullptr;
          if (XGetWindowProperty(dpy, win, a, 0, 4, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                  Success &&
              data != nullptr) {
            XFree(data);
            if (type != None) return true;
          }
        }
        return false;
      },
      std::chrono::seconds(5));
  // Started last, when the setup calls on this display are done; from here on loop() handles its
  // events.
  w->thread_ = std::thread([p = w.get()] { p->loop(); });
  return w;
}

XTestWindow::~XTestWindow() {
  // loop() sees the flag after its current poll of at most 20 ms. The join must come first,
  // because the thread still uses the window and display.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  Display* dpy = xtw_dpy(dpy_);
  if (dpy != nullptr) {
    XDestroyWindow(dpy, window_);
    XCloseDisplay(dpy);
  }
}

void XTestWindow::loop() {
  Display* dpy = xtw_dpy(dpy_);
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  XFontStruct* font = nullptr;
  if (!options_.text.empty()) {
    // Tries a bold 72-pixel font, then medium, then any of that size, then "fixed". If none loads,
    // the graphics context keeps its default font.
    for (const char* name : {"-*-*-bold-r-normal--72-*-*-*-*-*-iso8859-1", "-*-*-medium-r-normal--72-*-*-*-*-*-iso8859-1",
                             "-*-*-*-*-*--72-*-*-*-*-*-*-*", "fixed"}) {
      font = XLoadQueryFont(dpy, name);
      if (font != nullptr) break;
    }
  }
  GC gc = XCreateGC(dpy, window_, 0, nullptr);
  XSetForeground(dpy, gc, BlackPixel(dpy, DefaultScreen(dpy)));
  if (font != nullptr) XSetFont(dpy, gc, font->fid);
  while (!stop_) {
    // Drains events before polling, since Xlib may already have read some into its own queue,
    // where the socket no longer shows them.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      Event rec{};
      // In this switch, `break` leads to recording the event below, while `continue` skips that
      // and takes the next one.
      switch (ev.type) {
        case Expose:
          // `count` tells how many Expose events still follow, so the text is drawn once, on the
          // last.
          if (!options_.text.empty() && ev.xexpose.count == 0) {
            XDrawString(dpy, window_, gc, 20, options_.height / 2 + 30, options_.text.c_str(),
                        static_cast<int>(options_.text.size()));
          }
          continue;
        case MappingNotify:
          // Without this, later key presses would be looked up in an outdated keyboard map.
          XRefreshKeyboardMapping(&ev.xmapping);
          continue;
        case ButtonPress:
        case ButtonRelease:
          rec.kind = ev.type == ButtonPress ? Event::Kind::kPress : Event::Kind::kRelease;
          // Root coordinates, so positions are relative to the screen and not to the window.
          rec.x = ev.xbutton.x_root;
          rec.y = ev.xbutton.y_root;
          rec.button = ev.xbutton.button;
          rec.state = ev.xbutton.state;
          break;
        case MotionNotify:
          rec.kind = Event::Kind::kMotion;
          rec.x = ev.xmotion.x_root;
          rec.y = ev.xmotion.y_root;
          rec.state = ev.xmotion.state;
          break;
        case KeyPress: {
          rec.kind = Event::Kind::kKey;
          rec.state = ev.xkey.state;
          char buf[32];
          KeySym sym = NoSymbol;
          // The lookup takes modifiers such as Shift into account. Only the keysym is used; the
          // text comes from xtw_code_point(), not from `buf`.
          XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
          rec.keysym = sym;
          if (unsigned long cp = xtw_code_point(sym); cp != 0) xtw_append_utf8(rec.text, cp);
          break;
        }
        case ClientMessage:
          if (ev.xclient.message_type == protocols && static_cast<Atom>(ev.xclient.data.l[0]) == del) {
            close_requested_ = true;
          }
          continue;
        default:
          continue;
      }
      std::lock_guard lock(mu_);
      // Must come before the move on the next line. For events other than keys the text is empty
      // and adds nothing.
      typed_ += rec.text;
      events_.push_back(std::move(rec));
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  XFreeGC(dpy, gc);
  if (font != nullptr) XFreeFont(dpy, font);
}

std::vector<XTestWindow::Event> XTestWindow::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::string XTestWindow::typed() const {
  std::lock_guard lock(mu_);
  return typed_;
}

// Forgets events and text together under one lock; close_requested_ keeps its value.
void XTestWindow::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  typed_.clear();
}

bool XTestWindow::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is checked at least once even with a zero
  // limit. No lock is held, so `done` may call events() or typed().
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zuvo::testing
