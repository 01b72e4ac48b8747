/*
 * Stands in for a real desktop by storing requests and replying with preset values, all under one
 * mutex. Operations that return a result first check the error set by fail_all(), so a call
 * refused that way leaves no record. Input batches go to one list and window and capture calls to
 * another, so the relative order of the two kinds isn't kept. The readers return copies, which
 * later calls don't change.
 */
#include "platform/desktop/recording_desktop.h"

namespace zuvo::platform {

void RecordingDesktop::ensure_dpi_aware() {
  std::lock_guard lock(mu_);
  ++dpi_requests_;
}

Result<ScreenSize> RecordingDesktop::screen_size() {
  std::lock_guard lock(mu_);
  if (auto e = failure_locked()) return fail(*e);
  return screen_;
}

Status RecordingDesktop::send_inputs(std::span<const InputEvent> events) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (auto e = failure_locked()) return fail(*e);
    // An empty batch succeeds without using up an index, being recorded or running the hook.
    if (events.empty()) return ok();
    // The index advances even for a send that then fails, while sends() keeps only successes: with
    // fail_send(1, e), three batches leave two entries, and the third batch sits at position 1.
    const int index = send_count_++;
    if (fail_send_ && fail_send_->first == index) return fail(fail_send_->second);
    sends_.emplace_back(events.begin(), events.end());
    hook = after_send_;
  }
  // Called on a copy after the lock is released, because the mutex isn't recursive and a hook that
  // calls back into this object would otherwise deadlock.
  if (hook) hook();
  return ok();
}

void RecordingDesktop::after_send(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  after_send_ = std::move(hook);
}

Result<std::vector<WindowInfo>> RecordingDesktop::enum_windows() {
  std::lock_guard lock(mu_);
  if (auto e = failure_locked()) return fail(*e);
  return windows_;
}

Status RecordingDesktop::show(uint64_t handle, ShowCommand command) {
  std::lock_guard lock(mu_);
  if (auto e = failure_locked()) return fail(*e);
  calls_.push_back(Call{.op = "show", .handle = handle, .command = command});
  return ok();
}

Status RecordingDesktop::move(uint64_t handle, int x, int y, int width, int height) {
  std::lock_guard lock(mu_);
  if (auto e = failure_locked()) return fail(*e);
  calls_.push_back(Call{.op = "move", .handle = handle, .x = x, .y = y, .width = width, .height = height});
  return ok();
}

Status RecordingDesktop::set_foreground(uint64_t handle) {
  std::lock_guard lock(mu_);
  if (auto e = failure_locked()) return fail(*e);
  calls_.push_back(Call{.op = "set_foreground", .handle = handle});
  // Checked after recording, so calls() shows the attempt even when activation fails.
  if (fail_foreground_) return fail(*fail_foreground_);
  return ok();
}

Status RecordingDesktop::post_close(uint64_t handle) {
  std::lock_guard lock(mu_);
  if (auto e = failure_locked()) return fail(*e);
  calls_.push_back(Call{.op = "post_close", .handle = handle});
  return ok();
}

Result<Image> RecordingDesktop::capture(int x, int y, int width, int height) {
  std::lock_guard lock(mu_);
  if (auto e = failure_locked()) return fail(*e);
  calls_.push_back(Call{.op = "capture", .x = x, .y = y, .width = width, .height = height});
  Image img;
  img.width = width;
  img.height = height;
  // Every byte is 255, giving opaque white; a 2 by 3 capture holds 24 bytes. The cast comes first
  // so the product is computed in size_t, not int.
  img.rgba.assign(static_cast<std::size_t>(width) * height * 4, 255);
  return img;
}

void RecordingDesktop::set_screen(ScreenSize size) {
  std::lock_guard lock(mu_);
  screen_ = size;
}

void RecordingDesktop::set_windows(std::vector<WindowInfo> windows) {
  std::lock_guard lock(mu_);
  windows_ = std::move(windows);
}

void RecordingDesktop::fail_send(int index, Error error) {
  std::lock_guard lock(mu_);
  // Holds one planned failure; a later call replaces it, and an index already passed never
  // triggers.
  fail_send_.emplace(index, std::move(error));
}

void RecordingDesktop::fail_all(Error error) {
  std::lock_guard lock(mu_);
  fail_all_ = std::move(error);
}

void RecordingDesktop::fail_foreground(Error error) {
  std::lock_guard lock(mu_);
  fail_foreground_ = std::move(error);
}

std::vector<std::vector<InputEvent>> RecordingDesktop::sends() const {
  std::lock_guard lock(mu_);
  return sends_;
}

std::vector<RecordingDesktop::Call> RecordingDesktop::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int RecordingDesktop::dpi_requests() const {
  std::lock_guard lock(mu_);
  return dpi_requests_;
}

}  // namespace zuvo::platform
