// Full-screen capture of a 1920x1080 screen to a PNG file, as screen_capture makes it: XGetImage,
// conversion to RGB and PNG encoding, written to disk. The benchmark runs its own Xvfb of that
// size, with a screen-like picture (gradients, text-sized noise blocks, flat areas) in a window
// covering it, so the encoder sees realistic content. Figures: p50 and p95 per capture, and the split
// between grabbing and encoding.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_stats.h"
#include "platform/desktop/x11_desktop.h"
#include "platform/png_image.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// An Xvfb of 1920x1080 on a free display, stopped with the object.
class BenchDisplay {
 public:
  BenchDisplay() {
    int num = 150;
    while (fs::exists(fmt_socket(num)) || fs::exists("/tmp/.X" + std::to_string(num) + "-lock")) ++num;
    name_ = ":" + std::to_string(num);
    std::vector<std::string> args = {"Xvfb", name_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0 && !fs::exists(fmt_socket(num)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ok_ = pid_ > 0 && fs::exists(fmt_socket(num));
  }
  ~BenchDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  static std::string fmt_socket(int num) { return "/tmp/.X11-unix/X" + std::to_string(num); }
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string name_;
};

// A full-screen window showing a screen-like picture, for as long as the object lives.
class ScreenPicture {
 public:
  explicit ScreenPicture(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    const int screen = DefaultScreen(dpy_);
    const unsigned depth = static_cast<unsigned>(DefaultDepth(dpy_, screen));
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, screen), depth, ZPixmap, 0, nullptr, kWidth, kHeight, 32, 0);
    img->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * kHeight));
    std::mt19937 rng(42);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        unsigned long pixel;
        if (y < 40) {
          pixel = 0x2b2b2b;  // a title bar
        } else if (x < 300) {
          pixel = (static_cast<unsigned long>(x * 255 / 300) << 16) | (static_cast<unsigned long>(y * 255 / kHeight) << 8) | 0x80;
        } else if ((y / 20) % 2 == 0 && (x / 8) % 3 != 0) {
          pixel = (rng() & 1) ? 0x000000 : 0xffffff;  // lines of "text"
        } else {
          pixel = 0xf0f0f0;  // page background
        }
        XPutPixel(img, x, y, pixel);
      }
    }
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect, &attrs);
    Pixmap pm = XCreatePixmap(dpy_, win_, kWidth, kHeight, depth);
    GC gc = XCreateGC(dpy_, pm, 0, nullptr);
    XPutImage(dpy_, pm, gc, img, 0, 0, 0, 0, kWidth, kHeight);
    XSetWindowBackgroundPixmap(dpy_, win_, pm);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XFreeGC(dpy_, gc);
    XFreePixmap(dpy_, pm);
    XDestroyImage(img);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~ScreenPicture() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

void BM_FullScreenCaptureToPng(benchmark::State& state) {
  BenchDisplay display;
  if (!display.ok()) {
    state.SkipWithError("Xvfb did not start (scripts/deps.sh installs it)");
    return;
  }
  ScreenPicture picture(display.name());
  zuvo::platform::X11Desktop desktop(display.name());
  const fs::path out = fs::temp_directory_path() / "zuvo_capture_bench.png";
  std::vector<double> total_ms, grab_ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto image = desktop.capture(0, 0, kWidth, kHeight);
    const auto t1 = std::chrono::steady_clock::now();
    if (!image || !zuvo::platform::write_png(out, *image)) {
      state.SkipWithError("capture failed");
      break;
    }
    const auto t2 = std::chrono::steady_clock::now();
    grab_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    total_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    bytes = fs::file_size(out);
  }
  if (std::getenv("ZUVO_BENCH_KEEP") == nullptr) fs::remove(out);
  state.counters["p50_ms"] = zuvo::bench::percentile(total_ms, 0.50);
  state.counters["p95_ms"] = zuvo::bench::percentile(total_ms, 0.95);
  state.counters["grab_p50_ms"] = zuvo::bench::percentile(grab_ms, 0.50);
  state.counters["png_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_FullScreenCaptureToPng)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
