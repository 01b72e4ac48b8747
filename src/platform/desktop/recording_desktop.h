// RecordingDesktop: a Desktop that records what it is asked and answers from what a test set:
// the screen size, the windows, an image to capture, failures to return. For the tools' tests:
// every sequence, timing-independent rule and reply can be checked without a display.
// Thread-safe: one lock guards everything.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"

namespace zuvo::platform {

class RecordingDesktop final : public Desktop {
 public:
  struct Call {
    std::string op;  // "show", "move", "set_foreground", "post_close", "capture"
    uint64_t handle = 0;
    ShowCommand command = ShowCommand::kRestore;
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Call&) const = default;
  };

  void ensure_dpi_aware() override;
  Result<ScreenSize> screen_size() override;
  Status send_inputs(std::span<const InputEvent> events) override;
  uint16_t scan_code(uint16_t vk) override { return static_cast<uint16_t>(vk + 1000); }
  Result<std::vector<WindowInfo>> enum_windows() override;
  Status show(uint64_t handle, ShowCommand command) override;
  Status move(uint64_t handle, int x, int y, int width, int height) override;
  Status set_foreground(uint64_t handle) override;
  Status post_close(uint64_t handle) override;
  Result<Image> capture(int x, int y, int width, int height) override;
  std::string capture_method() const override { return "Recording"; }
  std::string platform_word() const override { return "test"; }

  // ---- set by the test ----
  void set_screen(ScreenSize size);
  void set_windows(std::vector<WindowInfo> windows);
  // The send with this index (0-based, counted over all sends) fails with `error`.
  void fail_send(int index, Error error);
  // Every operation fails with `error` (as with no display).
  void fail_all(Error error);
  void fail_foreground(Error error);
  // Runs after every recorded send (outside the lock).
  void after_send(std::function<void()> hook);

  // ---- read by the test ----
  std::vector<std::vector<InputEvent>> sends() const;
  std::vector<Call> calls() const;
  int dpi_requests() const;

 private:
  std::optional<Error> failure_locked() const { return fail_all_; }

  mutable std::mutex mu_;
  ScreenSize screen_{1920, 1080};
  std::vector<WindowInfo> windows_;
  std::vector<std::vector<InputEvent>> sends_;
  std::vector<Call> calls_;
  int send_count_ = 0;
  std::optional<std::pair<int, Error>> fail_send_;
  std::optional<Error> fail_all_;
  std::optional<Error> fail_foreground_;
  int dpi_requests_ = 0;
  std::function<void()> after_send_;
};

}  // namespace zuvo::platform
