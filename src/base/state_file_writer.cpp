#include "base/state_file_writer.h"

#include <utility>
#include <vector>

#include "base/text.h"

namespace zuvo {

bool set_aside_unparsable(FileSystem& fs, const std::filesystem::path& path, std::string_view what,
                          const Error& why, Logger& log, Time now) {
  const std::string stamp = format_time(now, "20060102-150405");
  std::filesystem::path target = path;
  target += ".corrupt-" + stamp;
  for (int i = 1; fs.exists(target); ++i) {
    target = path;
    target += fmt::format(".corrupt-{}-{}", stamp, i);
  }
  auto moved = fs.rename(path, target);
  if (moved) {
    log.warn(fmt::format("{} is unreadable; set aside", what),
             {{"path", path.string()}, {"moved_to", target.string()}, {"error", why}});
    return true;
  }
  if (!fs.exists(path)) return true;
  log.warn(fmt::format("{} is unreadable and could not be set aside", what),
           {{"path", path.string()}, {"error", why}, {"rename_error", moved.error()}});
  return false;
}

namespace {

struct UnreadableRecord {
  std::string record;
  std::string why;
};
// The records the decoder of the load running on this thread left out; null outside a load.
thread_local std::vector<UnreadableRecord>* t_unreadable_records = nullptr;

}  // namespace

void note_unreadable_record(std::string record, std::string_view why) {
  if (t_unreadable_records != nullptr) t_unreadable_records->push_back({std::move(record), std::string(why)});
}

StateFileLoad load_state_file(FileSystem& fs, const std::filesystem::path& path, std::string_view what,
                              Logger& log, Time now, const std::function<Status(std::string_view text)>& decode) {
  StateFileLoad result;
  std::vector<UnreadableRecord> unreadable;
  auto text = fs.read(path);
  Status usable = ok();
  if (!text) {
    if (text.error().is(Errc::kNotFound)) return result;
    usable = fail(text.error());
  } else if (trim_space(*text).empty()) {
    return result;
  } else {
    std::vector<UnreadableRecord>* outer = std::exchange(t_unreadable_records, &unreadable);
    usable = decode(*text);
    t_unreadable_records = outer;
    // Whatever the decoder met, to the store's callers the file is stored data that does not decode.
    if (!usable) usable = fail(usable.error().with_code(Errc::kCorrupt));
  }
  if (usable) {
    result.present = true;
    if (unreadable.empty()) return result;
    result.records_left_out = true;
    for (const UnreadableRecord& r : unreadable)
      log.warn(fmt::format("{} holds a record that cannot be read; left out", what),
               {{"path", path.string()}, {"record", r.record}, {"error", r.why}});
    // The next save would drop those records for good: the file as it is goes aside first.
    result.save_allowed = set_aside_unparsable(
        fs, path, what, Error(fmt::format("{} record(s) cannot be read", unreadable.size())), log, now);
    return result;
  }
  result.error = usable.error();
  result.save_allowed = set_aside_unparsable(fs, path, what, usable.error(), log, now);
  return result;
}

StateFileWriter::StateFileWriter(StateFileOptions options, StateSnapshot snapshot, const Env& env)
    : options_(std::move(options)), snapshot_(std::move(snapshot)), clock_(env.clock), log_(env.log), fs_(env.fs),
      path_(options_.path) {
  if (options_.save_delay > Duration::zero()) {
    timer_ = std::make_unique<DelayTimer>(clock_, options_.save_delay, [this] { (void)flush(); },
                                          "state-file-save", log_, options_.save_ceiling);
  }
}

StateFileWriter::~StateFileWriter() { close(); }

void StateFileWriter::set_path(std::filesystem::path path) {
  std::lock_guard lock(state_mu_);
  path_ = std::move(path);
  blocked_ = false;
  dirty_ = false;
  file_holds_ = -1;  // until a load reads the new file
}

std::filesystem::path StateFileWriter::path() const {
  std::lock_guard lock(state_mu_);
  return path_;
}

StateFileLoad StateFileWriter::load(const std::function<Status(std::string_view text)>& decode) {
  const std::filesystem::path path = this->path();
  if (path.empty()) return {};
  StateFileLoad load = load_state_file(fs_, path, options_.what, log_, clock_.now(), decode);
  // Only a file read whole holds what the store now holds; after any other load memory stands.
  file_holds_ = !load.error && !load.records_left_out ? changes_.load() : -1;
  if (!load.save_allowed) {
    std::lock_guard lock(state_mu_);
    blocked_ = true;
    log_.warn(fmt::format("{} kept in place; changes will not be saved", options_.what), {{"path", path.string()}});
  }
  return load;
}

bool StateFileWriter::blocked() const {
  std::lock_guard lock(state_mu_);
  return blocked_;
}

Status StateFileWriter::reread_for_change(const std::function<Status(std::string_view text)>& decode,
                                          const std::function<void()>& take) {
  const std::filesystem::path path = this->path();
  if (path.empty() || blocked() || file_holds_.load() != changes_.load()) return ok();
  auto text = fs_.read(path);
  if (!text && !text.error().is(Errc::kNotFound)) return fail(text.error());
  if (text && !trim_space(*text).empty()) {
    std::vector<UnreadableRecord> unreadable;
    std::vector<UnreadableRecord>* outer = std::exchange(t_unreadable_records, &unreadable);
    Status decoded = decode(*text);
    t_unreadable_records = outer;
    if (!decoded) return fail(decoded.error().with_code(Errc::kCorrupt));
    // Taking the rest would drop those records from the file at the save that follows.
    if (!unreadable.empty()) {
      return failf(Errc::kCorrupt, "{} holds a record that cannot be read ({}: {})", options_.what,
                   unreadable.front().record, unreadable.front().why);
    }
  }
  take();
  return ok();
}

void StateFileWriter::mark_changed() {
  ++changes_;
  {
    std::lock_guard lock(state_mu_);
    if (path_.empty() || blocked_) return;
  }
  dirty_ = true;
  if (timer_) timer_->reset();
}

Status StateFileWriter::flush() {
  if (timer_) timer_->cancel();
  std::lock_guard save(save_mu_);
  std::filesystem::path path;
  {
    std::lock_guard lock(state_mu_);
    if (path_.empty() || blocked_) return ok();
    path = path_;
  }
  // Cleared before the snapshot: a change made while this write runs stays pending.
  if (!dirty_.exchange(false)) return ok();
  // Counted before the snapshot: a change made meanwhile counts as one the file may not hold.
  const int64_t taken = changes_.load();
  const std::string text = snapshot_();

  // A folder that cannot be made shows as a failed write.
  (void)fs_.make_dirs(path.parent_path(), options_.dir_mode);
  auto written = replace_file(fs_, path, text, options_.mode);
  if (!written) {
    dirty_ = true;  // the next change or flush tries again
    const bool renaming = written.error().step == ReplaceStep::kRename;
    std::string message = renaming ? options_.rename_failed_log : options_.write_failed_log;
    if (message.empty()) message = fmt::format("{} {}", renaming ? "failed to rename" : "failed to write", options_.what);
    log_.warn(message, {{"path", path.string()}, {"error", written.error().error}});
    return fail(written.error().error);
  }
  for (int64_t held = file_holds_.load(); held >= 0 && !file_holds_.compare_exchange_weak(held, taken);) {
  }
  {
    std::lock_guard lock(state_mu_);
    ++saves_;
  }
  state_cv_.notify_all();
  return ok();
}

void StateFileWriter::close() {
  if (timer_) timer_->stop();
  (void)flush();
}

int64_t StateFileWriter::saves_completed() const {
  std::lock_guard lock(state_mu_);
  return saves_;
}

bool StateFileWriter::wait_for_saves(int64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_mu_);
  return state_cv_.wait_for(lock, timeout, [&] { return saves_ >= count; });
}

}  // namespace zuvo
