/*
 * Finds a newer release, stages its verified program file in the updates folder and installs it
 * over the running executable's path. check yields an UpdateInfo, smart_download turns that into a
 * staged path by patch or in full, and apply takes the path with the expected hash. The background
 * task runs the same chain and then, after a delay, queues a restart for wait_restart. mu_ guards
 * the results of the last check, while install_mu_ makes downloads and installs take turns. The
 * program is replaced only after the data backup and a fresh hash check have passed.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/crash_guard.h"
#include "base/file_copy.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/ids.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/system_info.h"
#include "updater/bspatch.h"
#include "updater/data_backup.h"

namespace zuvo::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultChannel = "stable";
constexpr Duration kDefaultInterval = std::chrono::hours(6);
constexpr mode_t kUpdatesFolderMode = 0750;
constexpr mode_t kExecutableMode = 0755;
// 1 << 20 bytes, which is 1 MiB.
constexpr std::size_t kCheckAnswerCap = 1 << 20;
constexpr std::string_view kNotConfigured = "update service not configured";

std::string short_hash(const std::string& hex) { return hex.substr(0, 16) + "..."; }

// Only the expected side is lowered, so `got` has to arrive in lowercase hex.
bool same_hash(std::string_view expected, std::string_view got) { return to_lower(expected) == got; }

// Query values escaped, so a setting can never change what the query says.
std::string query_escape(std::string_view s) {
  // Bytes outside the unreserved set become a percent sign and two hex digits: "a b&c" gives
  // "a%20b%26c". The loop variable is unsigned because std::isalnum is undefined for negative
  // values, which a plain char above 127 could be.
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The part of a service-given file name after its last slash or backslash.
std::string staged_name(const UpdateInfo& info) {
  // Cutting at the last separator keeps the staged file directly inside the updates folder:
  // "../bin/app" becomes "app". A name that ends in a slash leaves nothing and takes the default
  // name.
  std::string name = info.filename;
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return default_staged_name(info.version);
  return name;
}

// Refuses equal versions as well as older ones, whatever the record's has_update says. Both
// download methods call it before any request is sent.
Status require_newer(const UpdateInfo& info, const std::string& running) {
  if (compare_versions(info.version, running) <= 0)
    return failf(Errc::kInvalidArgument, "release v{} is not newer than v{}", info.version, running);
  return ok();
}

// A rename is recorded in the folder, so the folder itself has to be synced for the new entry to
// survive a power loss. errno is saved before close, which may overwrite it.
Status sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(file_error("open", dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(file_error("sync", dir, err));
  return ok();
}

// Copies `staged` to `tmp` (synced) and gives it the executable mode: the file is streamed, never
// held in memory whole.
Status write_executable(const fs::path& staged, const fs::path& tmp) {
  // On failure a partial `tmp` may remain; removing it is left to the caller.
  if (auto st = copy_file_exact(staged, tmp); !st) return st;
  if (::chmod(tmp.c_str(), kExecutableMode) != 0) return fail(file_error("chmod", tmp, errno));
  return ok();
}

fs::path with_suffix(fs::path p, std::string_view suffix) {
  // += appends to the text without a separator, so "/opt/app" becomes "/opt/app.old"; the /
  // operator would name a child of it instead.
  p += suffix;
  return p;
}

}  // namespace

std::string user_agent(std::string_view version) {
  return fmt::format("zuvolant/{} ({}/{})", version, platform_word(), check_arch_word());
}

// Reads in pieces of 64 KiB, so memory use does not grow with the file. An empty file is no error
// and gives the hash of zero bytes.
Result<std::string> file_sha256(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(file_error("open", path, errno));
  Sha256 h;
  std::array<char, 1 << 16> buf{};
  ssize_t n = 0;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  // Saved before close can change it; the sign of n then tells a failed read from the end of the
  // file.
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail(file_error("read", path, err));
  return h.hex();
}

// updates_dir_ and http_ are built from the members data_dir_ and options_, since the parameters
// have been moved from by then. Members initialise in declaration order, so those two must stay
// declared ahead of the ones that use them.
Updater::Updater(UpdaterConfig cfg, std::string version, fs::path data_dir, const Env& env, std::ostream& out,
                 UpdaterOptions options)
    : cfg_(std::move(cfg)),
      version_(std::move(version)),
      data_dir_(std::move(data_dir)),
      updates_dir_(data_dir_ / "updates"),
      env_(env),
      out_(out),
      options_(std::move(options)),
      http_(std::make_unique<net::HttpClient>(net::HttpOptions{.timeout = options_.http_timeout})) {
  // Defaults are settled once here, so later code uses both settings unchecked. A zero interval
  // left in place would make the background loop check without a pause.
  if (cfg_.channel.empty()) cfg_.channel = kDefaultChannel;
  if (cfg_.check_interval <= Duration::zero()) cfg_.check_interval = kDefaultInterval;
  (void)make_dirs(updates_dir_, kUpdatesFolderMode);
}

// The background task captures `this`, so it has to be stopped before the members are destroyed.
Updater::~Updater() { stop(); }

// An empty UpdateInfo with has_update false means up to date; errors are kept for a check that
// could not be completed. Those return before the lock is taken, so latest() and last_check() go
// on showing the last completed check.
Result<UpdateInfo> Updater::check(const Context& ctx) {
  if (!configured()) return fail(std::string(kNotConfigured), Errc::kInvalidArgument);
  if (auto st = check_fetch_url(cfg_.soft_url); !st) return fail(st.error());
  std::string base = cfg_.soft_url;
  while (base.ends_with('/')) base.pop_back();
  const std::string url = fmt::format("{}/api/v1/update/check?platform={}&arch={}&channel={}&current_version={}", base,
                                      platform_word(), check_arch_word(), query_escape(cfg_.channel),
                                      query_escape(version_));
  env_.log.info("checking for updates", {{"url", net::redact_url(url)}});
  net::HttpRequest req{.method = "GET", .url = url, .headers = {}};
  req.headers.set("User-Agent", user_agent(version_));
  // A copy of the client's defaults, so the smaller cap applies to this request alone.
  net::HttpOptions limits = http_->defaults();
  limits.max_body = kCheckAnswerCap;
  auto resp = http_->send(ctx, req, limits);
  if (!resp) return wrap("check request failed", resp.error());
  if (resp->status != 200) return failf(Errc::kGeneric, "check returned status {}", resp->status);
  auto parsed = parse_check_response(resp->body);
  if (!parsed) return wrap("decode response", parsed.error());
  if (!parsed->success) return fail("server returned success=false");

  UpdateInfo found;
  // Both are required: has_update without a release record counts as no update.
  if (parsed->has_update && parsed->latest) {
    found = *parsed->latest;
    // The answer's outer flag decides, whatever the flag inside the record said.
    found.has_update = true;
    if (compare_versions(found.version, version_) <= 0) {
      env_.log.warn("update service offered a release that is not newer; ignored",
                    {{"current", version_}, {"offered", found.version}});
      found = UpdateInfo{};
    }
  }
  {
    // Both values change under one lock. An up-to-date answer also overwrites latest_, so a
    // release offered earlier is not shown after the service has withdrawn it.
    std::unique_lock lock(mu_);
    last_check_ = env_.clock.now();
    latest_ = found;
  }
  if (!found.has_update) {
    env_.log.info("already up to date", {{"version", version_}});
    return UpdateInfo{};
  }
  env_.log.info("update available", {{"current", version_}, {"latest", found.version}, {"size", found.filesize}});
  return found;
}

// Writes the body to disk as it arrives and hashes it on the way, so the program is never held in
// memory whole. Checks that need no network come first, before the install lock is taken. Once the
// transfer has ended, a failure removes the stage file, so a returned path means that its bytes
// matched the release hash.
Result<fs::path> Updater::download(const Context& ctx, const UpdateInfo& info) {
  if (info.download_url.empty()) return fail("no download URL");
  if (info.sha256.empty()) return fail("release has no SHA-256: it cannot be verified");
  if (auto st = require_newer(info, version_); !st) return fail(st.error());
  if (auto st = check_fetch_url(info.download_url); !st) return fail(st.error());
  std::lock_guard install(install_mu_);
  env_.log.info("downloading update",
                {{"version", info.version}, {"url", net::redact_url(info.download_url)}, {"size", info.filesize}});
  const fs::path path = updates_dir_ / staged_name(info);
  int fd = -1;
  Sha256 hash;
  std::size_t written = 0;
  Status write_status = ok();
  net::HttpRequest req{.method = "GET", .url = info.download_url, .headers = {}};
  req.headers.set("User-Agent", user_agent(version_));
  // Runs for each piece of the body. The file is opened only once a 200 answer brings data, so the
  // text of an error page is never written as a program.
  req.on_body = [&](const net::HttpResponse& head, std::string_view chunk) {
    if (head.status != 200) return false;
    if (fd < 0) {
      // O_NOFOLLOW makes the open fail when the name is a symbolic link, so the data cannot land
      // in the link's target. The staged file stays non-executable here; write_executable sets the
      // mode on the copy that gets installed.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) {
        write_status = wrap("create stage file", Error(file_error("create", path, errno)));
        return false;
      }
    }
    // write may take less than it was offered: if 6 of 10 bytes go through, `done` becomes 6 and
    // the next round offers the last 4. An interrupted call is repeated from the same place.
    for (std::size_t done = 0; done < chunk.size();) {
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_status = wrap("download write failed", Error(file_error("write", path, errno)));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    // Hashed only after the whole chunk was written, so the hash and the byte count describe what
    // the file holds.
    hash.update(chunk);
    written += chunk.size();
    return true;
  };
  net::HttpOptions limits = http_->defaults();
  limits.max_body = options_.max_download;
  auto resp = http_->send(ctx, req, limits);
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  const auto discard = [&] { fs::remove(path, ec); };
  // Tested before the response because it names the local cause when the callback itself stopped
  // the transfer.
  if (!write_status) {
    discard();
    return fail(write_status.error());
  }
  if (!resp) {
    discard();
    // The descriptor is closed by now, but its number still tells whether the stage file had been
    // created.
    return wrap(fd >= 0 ? "download write failed" : "download failed", resp.error());
  }
  if (resp->status != 200) {
    discard();
    return failf(Errc::kGeneric, "download returned status {}", resp->status);
  }
  if (resp->body_truncated) {
    discard();
    return failf(Errc::kInvalidArgument, "download write failed: larger than {} bytes", options_.max_download);
  }
  if (fd < 0) {
    // An empty body: nothing was written yet.
    int empty = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (empty < 0) return wrap("create stage file", Error(file_error("create", path, errno)));
    ::close(empty);
  }
  // For an empty body this is the hash of zero bytes, so the comparison below decides that case
  // too.
  const std::string got = hash.hex();
  if (!same_hash(info.sha256, got)) {
    discard();
    return failf(Errc::kCorrupt, "SHA256 mismatch: expected {}, got {}", info.sha256, got);
  }
  env_.log.info("SHA256 verified", {{"hash", short_hash(got)}});
  env_.log.info("download complete", {{"path", path.string()}, {"bytes", written}});
  return path;
}

// Rebuilds the new program in memory from the running one and a patch, then holds it to the same
// release hash as a full download. The file is written only after that match, so a wrongly patched
// program is never staged. Its name comes from the version, not from the file name the service
// gave.
Result<fs::path> Updater::download_delta(const Context& ctx, const UpdateInfo& info) {
  if (!info.delta_patch) return fail("no delta patch info");
  const DeltaPatch& patch = *info.delta_patch;
  if (patch.from_version != version_)
    return failf(Errc::kGeneric, "delta patch is from v{}, current is v{}", patch.from_version, version_);
  if (patch.patch_url.empty()) return fail("delta patch URL is empty");
  if (info.sha256.empty()) return fail("release has no SHA-256: it cannot be verified");
  if (auto st = require_newer(info, version_); !st) return fail(st.error());
  if (auto st = check_fetch_url(patch.patch_url); !st) return fail(st.error());
  std::lock_guard install(install_mu_);
  env_.log.info("downloading delta patch", {{"from", patch.from_version},
                                            {"to", info.version},
                                            {"patch_size", patch.patch_size},
                                            {"full_size", info.filesize}});
  notify(fmt::format("⚡ 增量更新: v{} → v{} (patch {:.1f} MB vs full {:.1f} MB)\n", patch.from_version, info.version,
                      static_cast<double>(patch.patch_size) / 1048576.0, static_cast<double>(info.filesize) / 1048576.0));
  net::HttpRequest req{.method = "GET", .url = patch.patch_url, .headers = {}};
  req.headers.set("User-Agent", user_agent(version_));
  const BspatchLimits caps;
  net::HttpOptions limits = http_->defaults();
  limits.timeout = options_.patch_timeout;
  limits.max_body = caps.max_patch + 1;
  // One time limit for the download and the application: a patch that never progresses must not
  // hold the install lock for longer.
  const Context patch_ctx = ctx.with_timeout(options_.patch_timeout);
  auto resp = http_->send(patch_ctx, req, limits);
  if (!resp) return wrap("download patch failed", resp.error());
  if (resp->status != 200) return failf(Errc::kGeneric, "patch download returned status {}", resp->status);
  if (resp->body_truncated) return failf(Errc::kInvalidArgument, "read patch data: larger than {} bytes", caps.max_patch);
  // A patch without its own hash may go on, because the rebuilt program must still match the
  // release hash. When the hash is given, a damaged patch is caught before the work of applying
  // it.
  if (!patch.sha256.empty()) {
    const std::string got = sha256_hex(resp->body);
    if (!same_hash(patch.sha256, got))
      return failf(Errc::kCorrupt, "patch SHA256 mismatch: expected {}, got {}", patch.sha256, got);
    env_.log.info("patch SHA256 verified", {{"hash", short_hash(got)}});
  }
  // The running image, even after an earlier install without a restart.
  auto exe = options_.executable.empty() ? Result<fs::path>(fs::path("/proc/self/exe")) : running_executable();
  if (!exe) return wrap("get executable", exe.error());
  // /proc/self/exe leads to the image this process started from, even when its path already holds
  // a newer program. That matters because the patch fits only the bytes of from_version.
  auto old_data = read_regular_file(*exe, caps.max_output);
  if (!old_data) return wrap("read current binary", old_data.error());
  env_.log.info("applying bspatch", {{"old_size", old_data->size()}, {"patch_size", resp->body.size()}});
  auto patched = apply_bspatch(patch_ctx, *old_data, resp->body, caps);
  if (!patched) return wrap("bspatch failed", patched.error());
  env_.log.info("bspatch complete", {{"new_size", patched->size()}});
  const std::string got = sha256_hex(*patched);
  if (!same_hash(info.sha256, got))
    return failf(Errc::kCorrupt, "patched binary SHA256 mismatch: expected {}, got {}", info.sha256, got);
  env_.log.info("patched binary SHA256 verified", {{"hash", short_hash(got)}});
  const fs::path path = updates_dir_ / default_staged_name(info.version);
  if (auto st = write_file_atomic(path, *patched, kExecutableMode); !st) return wrap("write patched binary", st.error());
  // With a full size of 20971520 and a patch of 1048576 bytes the difference is 19922944, shown as
  // 19.0 MB. Both sizes are the service's figures, not measured ones.
  const double saved = static_cast<double>(info.filesize - patch.patch_size) / 1048576.0;
  env_.log.info("delta update staged",
                {{"path", path.string()}, {"bytes", patched->size()}, {"saved_mb", fmt::format("{:.1f}", saved)}});
  notify(fmt::format("✅ 增量更新完成，节省下载 {:.1f} MB\n", saved));
  return path;
}

Result<fs::path> Updater::smart_download(const Context& ctx, const UpdateInfo& info) {
  // Repeats two of download_delta's own checks, so a patch meant for another version leads
  // straight to the full download without a failure warning.
  if (info.delta_patch && info.delta_patch->from_version == version_ && !info.delta_patch->patch_url.empty()) {
    env_.log.info("attempting delta update", {{"from", info.delta_patch->from_version},
                                              {"to", info.version},
                                              {"patch_size", info.delta_patch->patch_size},
                                              {"full_size", info.filesize}});
    // download_delta releases the install lock when it returns, so the full download below can
    // take it in turn.
    auto staged = download_delta(ctx, info);
    if (staged) return staged;
    env_.log.warn("delta update failed, falling back to full download", {{"error", staged.error()}});
    notify(fmt::format("⚠️  增量更新失败 ({})，回退到完整下载\n", staged.error().text()));
  }
  return download(ctx, info);
}

// Symbolic links are resolved because apply renames over this path: renaming over a link would
// replace the link and leave the real program as it was.
Result<fs::path> Updater::running_executable() const {
  const fs::path exe = options_.executable.empty() ? platform::running_executable_path() : options_.executable;
  if (exe.empty()) return fail("/proc/self/exe cannot be read", Errc::kIo);
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) return wrap("eval symlinks", Error(file_error("resolve", exe, ec.value())));
  return resolved;
}

// The order is what protects the installation: backup, verify, copy, keep the old program, rename.
// Until the rename the target path still holds the old program, and a failure after the copy has
// begun also removes the temporary file. Success only changes the file on disk; this process runs
// the old image until a restart.
Status Updater::apply(const Context& ctx, const fs::path& staged, std::string_view sha256) {
  const auto step = [this](std::string_view name) {
    if (options_.on_apply_step) options_.on_apply_step(name);
  };
  std::lock_guard install(install_mu_);
  step("backup");
  // Without a complete backup of the data the program is not replaced.
  const fs::path db = !options_.memory_in_file ? fs::path()
                      : options_.db_path.empty() ? data_dir_ / "memory.db"
                                                 : options_.db_path;
  if (auto backup = backup_data(ctx, {.data_dir = data_dir_, .db_path = db}, env_); !backup) {
    env_.log.warn("pre-update backup failed, update not applied", {{"error", backup.error()}});
    return wrap("pre-update backup failed", backup.error());
  }
  auto target = running_executable();
  if (!target) return wrap("get executable path", target.error());
  // The file may have changed on disk since it was downloaded: it is checked right before use.
  step("verify");
  auto got = file_sha256(staged);
  if (!got) return wrap("copy staged binary", got.error());
  // An empty expected hash is refused outright, so verification cannot be skipped by leaving it
  // out.
  if (sha256.empty() || !same_hash(sha256, *got))
    return failf(Errc::kCorrupt, "SHA256 mismatch: expected {}, got {}", sha256, *got);
  env_.log.info("applying update", {{"staged", staged.string()}, {"target", target->string()}});

  const fs::path dir = target->parent_path();
  // Placed beside the target because rename works only within one filesystem, and the updates
  // folder may lie on another.
  const fs::path tmp = install_temporary_path(*target);
  const fs::path old = with_suffix(*target, ".old");
  std::error_code ec;
  step("write");
  if (auto st = write_executable(staged, tmp); !st) {
    fs::remove(tmp, ec);
    return wrap("copy staged binary", st.error());
  }
  // The old program stays at its path until the rename: a hard link keeps it as "<exe>.old" too.
  step("keep-old");
  // link fails when its new name already exists, so the ".old" of an earlier install has to go
  // first. The error is ignored: a missing file is normal, and one that could not be removed makes
  // the link below fail.
  fs::remove(old, ec);
  if (::link(target->c_str(), old.c_str()) != 0) {
    const int err = errno;
    fs::remove(tmp, ec);
    return wrap("rename current binary", Error(file_error("link", old, err)));
  }
  step("install");
  // rename swaps the entry in one step, so whoever opens the path gets either the old program or
  // the complete new one. If it fails, ".old" remains as a second name for the unchanged program.
  // The folder sync that follows cannot fail the update, as the new program is already in place.
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    const int err = errno;
    fs::remove(tmp, ec);
    return wrap("copy staged binary", Error(file_error("rename", *target, err)));
  }
  (void)sync_folder(dir);
  env_.log.info("update applied, restart to use new version");
  return ok();
}

// "/opt/app" gives "/opt/.app.tmp-" followed by an id. sweep_install_leftovers finds these files
// by the same prefix, so the two must be changed together.
fs::path install_temporary_path(const fs::path& executable) {
  return executable.parent_path() / ("." + executable.filename().string() + ".tmp-" + short_id());
}

// Clears temporary files left by installs that were cut short, and returns how many it removed.
// The age limit is there to spare a file that another install is still writing. A folder that
// cannot be opened gives 0.
std::size_t sweep_install_leftovers(const fs::path& executable, Time older_than) {
  const std::string prefix = "." + executable.filename().string() + ".tmp-";
  std::size_t removed = 0;
  std::error_code ec;
  // `ec` belongs to the iteration and ends the loop; each entry has its own `info_ec`, so one
  // unreadable file does not stop the sweep.
  for (fs::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code info_ec;
    // is_regular_file follows links, so a link to a regular file would pass it; the separate
    // is_symlink test excludes that case.
    if (!name.starts_with(prefix) || !is_temporary_file_name(name) || !it->is_regular_file(info_ec) ||
        it->is_symlink(info_ec))
      continue;
    const auto changed = it->last_write_time(info_ec);
    // File times use their own clock and are converted to system time before comparing. A file
    // whose age cannot be read, or that is exactly at the limit, stays.
    if (info_ec || fs::file_time_type::clock::to_sys(changed) >= older_than) continue;
    if (fs::remove(it->path(), info_ec)) ++removed;
  }
  return removed;
}

// Returns a copy, so the caller can go on using it while a later check replaces latest_.
std::optional<UpdateInfo> Updater::latest() const {
  std::shared_lock lock(mu_);
  return latest_;
}

Time Updater::last_check() const {
  std::shared_lock lock(mu_);
  return last_check_;
}

void Updater::trigger_restart() { (void)restart_queue_.try_push(1); }

// False means the wait ended without a queued restart.
bool Updater::wait_restart(const Context& ctx) { return restart_queue_.pop(ctx).has_value(); }

// Does nothing while a checker exists, so repeated calls cannot start two loops. After stop() has
// cleared checker_, it can be started again.
void Updater::start_background(const Context& ctx) {
  if (!cfg_.auto_check) {
    env_.log.info("auto-update check disabled");
    return;
  }
  if (!configured()) {
    env_.log.info("auto-update check off: update service not configured");
    return;
  }
  if (checker_) return;
  checker_ = std::make_unique<TaskGroup>(ctx, env_.log);
  env_.log.info("background update checker started", {{"interval", cfg_.check_interval},
                                                       {"channel", cfg_.channel},
                                                       {"soft_url", net::redact_url(cfg_.soft_url)},
                                                       {"auto_apply", cfg_.auto_apply}});
  checker_->spawn("update-checker", [this](const Context& task) {
    // The first wait is the start-up delay, later ones the check interval. Each wait starts after
    // the previous pass has returned, so passes of this loop never overlap, and a sleep that
    // reports false ends the task.
    Duration wait = options_.first_check_delay;
    while (env_.clock.sleep_for(task, wait)) {
      background_pass(task);
      wait = cfg_.check_interval;
    }
  });
}

// Failures are logged and end only this pass; the loop in start_background tries again after the
// next interval.
void Updater::background_pass(const Context& ctx) {
  auto info = check(ctx);
  if (!info) {
    env_.log.warn("background update check failed", {{"error", info.error()}});
    return;
  }
  if (!info->has_update) return;
  // Called on each pass that finds a release, with or without auto_apply, so a handler may see the
  // same release repeatedly.
  if (on_update_found_) on_update_found_(*info);
  if (!cfg_.auto_apply) {
    notify(fmt::format("\n🔔 新版本可用: v{} (当前: {})\n", info->version, version_));
    notify("   运行 `zuvolant update` 或访问 WebUI 进行更新\n\n");
    return;
  }
  env_.log.info("silent upgrade starting", {{"version", info->version}});
  notify(fmt::format("\n⬇️  静默升级: 正在下载 v{} ...\n", info->version));
  auto staged = smart_download(ctx, *info);
  if (!staged) {
    env_.log.warn("silent download failed", {{"error", staged.error()}});
    notify(fmt::format("❌ 静默下载失败: {}\n", staged.error().text()));
    return;
  }
  // The hash comes from the check answer, not from the staged file, so apply compares the file
  // with what the service announced.
  if (auto st = apply(ctx, *staged, info->sha256); !st) {
    env_.log.warn("silent apply failed", {{"error", st.error()}});
    notify(fmt::format("❌ 静默安装失败: {}\n", st.error().text()));
    return;
  }
  notify(fmt::format("✅ 静默升级完成: v{} → v{}\n", version_, info->version));
  notify("🔄 3 秒后自动重启...\n");
  if (on_restart_) on_restart_();
  // A sleep that is cut short skips the trigger, so stopping during the delay does not turn into a
  // restart.
  if (env_.clock.sleep_for(ctx, options_.restart_delay)) trigger_restart();
}

void Updater::notify(std::string_view text) const {
  // The owner reads these as they happen, also when standard output is a file or a pipe (a service).
  out_ << text << std::flush;
}

// Harmless to call twice, as the destructor may do after an explicit stop. Cancelling comes first
// to end the loop's sleep, so that close need not sit through an interval of hours.
void Updater::stop() {
  if (!checker_) return;
  checker_->cancel();
  (void)checker_->close(std::chrono::seconds(5));
  checker_.reset();
}

// Drops the previous program that apply kept, after which it can no longer be restored from there;
// a missing file is ignored. A given path is used as it stands, while apply puts ".old" beside the
// resolved file, so pass a path with its links resolved.
void Updater::cleanup_old_binary(const fs::path& executable) {
  const fs::path exe = executable.empty() ? platform::running_executable_path() : executable;
  if (exe.empty()) return;
  std::error_code ec;
  fs::remove(with_suffix(exe, ".old"), ec);
}

}  // namespace zuvo::updater
