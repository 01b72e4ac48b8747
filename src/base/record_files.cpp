#include "base/record_files.h"

#include <algorithm>
#include <vector>

#include "base/file_system.h"
#include "base/files.h"
#include "base/state_file_writer.h"

namespace zuvo {
namespace {

bool plain_record_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

RecordFiles::RecordFiles(RecordFilesOptions options, const Env& env)
    : options_(std::move(options)), clock_(env.clock), log_(env.log), fs_(env.fs) {}

Result<std::filesystem::path> RecordFiles::path_of(std::string_view name) const {
  if (!plain_record_name(name)) {
    return failf(Errc::kInvalidArgument, "{}: invalid record name {:?}", options_.what, std::string(name));
  }
  return options_.dir / (std::string(name) + options_.suffix);
}

Status RecordFiles::write(std::string_view name, std::string_view text, ReplaceSync sync) {
  auto path = path_of(name);
  if (!path) return fail(path.error());
  if (!fs_.exists(options_.dir)) {
    if (auto st = fs_.make_dirs(options_.dir, options_.dir_mode); !st) return wrap("create " + options_.what, st.error());
  }
  if (auto replaced = replace_file(fs_, *path, text, options_.mode, sync); !replaced) {
    return wrap("write " + options_.what, replaced.error().error);
  }
  return ok();
}

Status RecordFiles::sync(std::span<const std::string> names) {
  // Beyond this many, one flush of the file system costs less than a sync per record.
  constexpr std::size_t kMostSyncedOneByOne = 4;
  if (names.size() > kMostSyncedOneByOne) {
    for (const std::string& name : names) {
      if (auto path = path_of(name); !path) return fail(path.error());
    }
    if (!fs_.exists(options_.dir)) return ok();
    if (auto st = fs_.sync_all(options_.dir); !st) return wrap("sync " + options_.what + "s", st.error());
    return ok();
  }
  bool synced = false;
  for (const std::string& name : names) {
    auto path = path_of(name);
    if (!path) return fail(path.error());
    if (auto st = fs_.sync(*path); !st) {
      if (st.error().is(Errc::kNotFound)) continue;
      return wrap("sync " + options_.what, st.error());
    }
    synced = true;
  }
  if (!synced) return ok();
  if (auto st = fs_.sync(options_.dir); !st) return wrap("sync " + options_.what + "s", st.error());
  return ok();
}

Status RecordFiles::remove(std::string_view name) {
  auto path = path_of(name);
  if (!path) return fail(path.error());
  if (auto st = fs_.remove(*path); !st && !st.error().is(Errc::kNotFound)) {
    return wrap("remove " + options_.what, st.error());
  }
  return ok();
}

Result<std::optional<std::string>> RecordFiles::read(std::string_view name) {
  auto path = path_of(name);
  if (!path) return fail(path.error());
  auto text = fs_.read(*path);
  if (!text) {
    if (text.error().is(Errc::kNotFound)) return std::optional<std::string>{};
    return wrap("read " + options_.what, text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

RecordFilesLoad RecordFiles::load(
    const std::function<Status(std::string_view name, std::string_view text)>& decode) {
  RecordFilesLoad result;
  auto names = fs_.list_files(options_.dir);
  if (!names) {
    // A missing folder holds no records; anything else standing there (a file) is an error.
    if (!names.error().is(Errc::kNotFound) || fs_.exists(options_.dir)) {
      log_.warn("cannot list " + options_.what + "s", {{"error", names.error()}});
      result.list_error = names.error();
    }
    return result;
  }
  std::ranges::sort(*names);
  for (const std::string& file : *names) {
    if (file.size() <= options_.suffix.size() || !file.ends_with(options_.suffix)) continue;
    const std::string_view name = std::string_view(file).substr(0, file.size() - options_.suffix.size());
    if (!plain_record_name(name)) continue;
    const std::filesystem::path path = options_.dir / file;
    auto text = fs_.read(path);
    Status decoded = text ? decode(name, *text) : Status(fail(text.error()));
    if (decoded) {
      ++result.loaded;
    } else if (set_aside_unparsable(fs_, path, options_.what, decoded.error(), log_, clock_.now())) {
      ++result.set_aside;
    } else {
      ++result.kept;
      result.kept_records.emplace_back(name);
    }
  }
  return result;
}

std::size_t RecordFiles::sweep_leftovers(Time older_than) const {
  const std::string& suffix = options_.suffix;
  SweepRule rule{.stem = [&suffix](std::string_view stem) {
    return stem.size() > suffix.size() && stem.ends_with(suffix) && stem.find('/') == std::string_view::npos;
  }};
  return sweep_temporary_files(options_.dir, older_than, rule);
}

std::size_t RecordFiles::sweep_set_aside(Time older_than) const {
  const std::string& suffix = options_.suffix;
  return sweep_set_aside_files(options_.dir, older_than, [&suffix](std::string_view stem) {
    return stem.size() > suffix.size() && stem.ends_with(suffix) && !stem.starts_with('.');
  });
}

}  // namespace zuvo
