// Updater: the program's client of the update service. It asks whether a newer release exists for
// this platform, fetches it whole or as a BSDIFF40 patch against the running executable, verifies
// it by SHA-256, stages it in the data folder's `updates` folder, and installs a staged executable
// in place of the running one (keeping the old one as "<exe>.old"). A background checker repeats
// the check on an interval, announces or installs what it finds, and asks for a restart through a
// one-slot queue that the start command watches.
//
// The service address is a setting that defaults to empty: then nothing is fetched and every
// operation says plainly that the update service is not configured. Only https addresses (http on
// loopback, for a local service) are fetched; a release not newer than the running version is never
// installed; one lock serialises downloads and installs. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/task_group.h"
#include "updater/update_info.h"

namespace zuvo::net {
class HttpClient;
}

namespace zuvo::updater {

struct UpdaterOptions {
  // The executable to replace; empty: the running program.
  std::filesystem::path executable{};
  // The whole check or full download; the patch has its own, longer limit.
  Duration http_timeout = std::chrono::seconds(30);
  Duration patch_timeout = std::chrono::seconds(180);
  std::size_t max_download = std::size_t{1} << 30;
  // Called before each step of an install ("backup", "verify", "write", "keep-old", "install").
  std::function<void(std::string_view step)> on_apply_step{};
  // The memory database the settings name (memory.db_path), which the pre-update backup copies;
  // empty: memory.db in the data folder. False `memory_in_file`: the memory lives in PostgreSQL.
  std::filesystem::path db_path{};
  bool memory_in_file = true;
  // The first background check comes this long after the start.
  Duration first_check_delay = std::chrono::seconds(30);
  // The pause between a silent install and the restart request.
  Duration restart_delay = std::chrono::seconds(3);
};

class Updater {
 public:
  // Creates the data folder's `updates` folder (0750; a failure shows later, at the first download)
  // and fills an empty channel with "stable" and a non-positive interval with 6 hours. `out` takes
  // the owner-facing progress lines; it must outlive the updater.
  Updater(UpdaterConfig cfg, std::string version, std::filesystem::path data_dir, const Env& env, std::ostream& out,
          UpdaterOptions options = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const UpdaterConfig& config() const { return cfg_; }
  const std::string& version() const { return version_; }
  bool configured() const { return !cfg_.soft_url.empty(); }
  const std::filesystem::path& updates_dir() const { return updates_dir_; }

  // Asks the service; an offered release is stored (latest) and returned with has_update set, else
  // an empty record. Errors: "update service not configured", "check request failed: ...", "check
  // returned status %d", "decode response: ...", "server returned success=false".
  Result<UpdateInfo> check(const Context& ctx);
  // The whole executable, streamed to disk and hashed at once. Errors: "no download URL", "release
  // has no SHA-256", "release v%s is not newer than v%s", "download failed: ...", "download returned
  // status %d", "create stage file: ...", "download write failed: ...", "SHA256 mismatch: ...".
  Result<std::filesystem::path> download(const Context& ctx, const UpdateInfo& info);
  // The patch applied to the running executable. Errors: "no delta patch info", "delta patch is from
  // v%s, current is v%s", "delta patch URL is empty", ..., "bspatch failed: ...".
  Result<std::filesystem::path> download_delta(const Context& ctx, const UpdateInfo& info);
  // The patch when it fits the running version, else (or after its failure) the whole executable.
  Result<std::filesystem::path> smart_download(const Context& ctx, const UpdateInfo& info);
  // Backs up the data folder, checks the staged file's SHA-256 once more, and puts it in place of
  // the executable (mode 0755, written and synced under a temporary name, then renamed; the old one
  // kept as "<exe>.old"). At every moment the executable's path holds the old or the new program.
  Status apply(const Context& ctx, const std::filesystem::path& staged, std::string_view sha256);

  std::optional<UpdateInfo> latest() const;
  Time last_check() const;

  // Set before start_background, never changed afterwards.
  void set_on_update_found(std::function<void(const UpdateInfo&)> hook) { on_update_found_ = std::move(hook); }
  void set_on_restart(std::function<void()> hook) { on_restart_ = std::move(hook); }

  // Puts one restart request on the queue without waiting; a second one while one waits is dropped.
  void trigger_restart();
  // Waits for a restart request; false when `ctx` ends first.
  bool wait_restart(const Context& ctx);

  // With auto_check on (and the service configured), starts the checker: first pass after
  // first_check_delay, then every check_interval counted from the end of a pass.
  void start_background(const Context& ctx);
  // Ends the checker and waits for it (bounded); nothing when none runs.
  void stop();

  // Removes "<exe>.old" left by an earlier install; failures are silent.
  static void cleanup_old_binary(const std::filesystem::path& executable = {});

 private:
  void background_pass(const Context& ctx);
  // Writes one notice for the owner to the output and flushes it.
  void notify(std::string_view text) const;
  Result<std::filesystem::path> running_executable() const;

  UpdaterConfig cfg_;
  const std::string version_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path updates_dir_;
  Env env_;
  std::ostream& out_;
  UpdaterOptions options_;
  std::unique_ptr<net::HttpClient> http_;

  mutable std::shared_mutex mu_;  // guards latest_ and last_check_
  std::optional<UpdateInfo> latest_;
  Time last_check_{};

  std::mutex install_mu_;  // one download or install at a time
  std::function<void(const UpdateInfo&)> on_update_found_;
  std::function<void()> on_restart_;
  BoundedQueue<int> restart_queue_{1};
  std::unique_ptr<TaskGroup> checker_;
};

// "zuvolant/<version> (linux/<arch>)": the User-Agent of every request to the service.
std::string user_agent(std::string_view version);

// The SHA-256 of a file as 64 lower-case hexadecimal characters.
Result<std::string> file_sha256(const std::filesystem::path& path);

// The temporary name an install writes the new program to beside `executable`.
std::filesystem::path install_temporary_path(const std::filesystem::path& executable);
// Removes the temporary copies of the program (install_temporary_path) that a kill during an
// install left beside `executable`, when last changed before `older_than`. Gives the count.
std::size_t sweep_install_leftovers(const std::filesystem::path& executable, Time older_than);

}  // namespace zuvo::updater
