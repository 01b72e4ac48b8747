#include "portable/brain_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "base/file_copy.h"
#include "base/files.h"
#include "base/json_fields.h"
#include "base/sha256.h"
#include "base/text.h"
#include "core/identity/identity.h"
#include "memory/deletes_under_way.h"
#include "memory/store/database_file.h"

namespace zuvo::portable {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kBundlePrefix = "zuvolant-brain-";
constexpr std::string_view kStampLayout = "20060102-150405";
constexpr std::string_view kDatabaseName = "memory.db";
constexpr std::string_view kGeneticName = "genetic";
// The vector store's own folder: bundles carry it so that recall works in the new data folder.
constexpr std::string_view kVectorName = "vectors";
constexpr std::array<std::string_view, 2> kIdentityNames = {"identity.json", "identity.yaml"};
constexpr std::size_t kManifestCap = 1 << 20;
constexpr std::size_t kMaxBundleDepth = 32;
constexpr std::size_t kMaxBundleEntries = 200000;
constexpr mode_t kFolderMode = 0750;
constexpr std::string_view kStagedSuffix = ".staged";
constexpr std::string_view kAppliedNextStart = "the imported memory takes effect at the next start";
constexpr std::string_view kMemoryNotImported =
    "the bundle's memory.db was not imported: this program keeps its memory in PostgreSQL, which never reads it";

constexpr JsonField<BundleStats> kStatsFields[] = {
    json_field<&BundleStats::skills>("skills"),       json_field<&BundleStats::genes>("genes"),
    json_field<&BundleStats::episodes>("episodes"),   json_field<&BundleStats::messages>("messages"),
    json_field<&BundleStats::triples>("triples"),     json_field<&BundleStats::procedures>("procedures"),
    json_field<&BundleStats::dna_exported>("dna_exported"),
};

constexpr JsonField<BundleManifest> kManifestFields[] = {
    json_field<&BundleManifest::version>("version"),
    json_field<&BundleManifest::zuvo_id>("zuvo_id"),
    json_field<&BundleManifest::created_at>("created_at"),
    json_field<&BundleManifest::checksum>("checksum"),
    json_field<&BundleManifest::files>("files", JsonOmit::kNullWhenEmpty),
    json_field<&BundleManifest::bundle_type>("bundle_type"),
    json_nested<&BundleManifest::stats, kStatsFields>("stats"),
};

constexpr JsonField<ImportResult> kImportResultFields[] = {
    json_field<&ImportResult::skills_imported>("skills_imported"),
    json_field<&ImportResult::genes_imported>("genes_imported"),
    json_field<&ImportResult::skills_skipped>("skills_skipped"),
    json_field<&ImportResult::genes_skipped>("genes_skipped"),
    json_field<&ImportResult::genetic_imported>("genetic_imported"),
    json_field<&ImportResult::vector_imported>("vector_imported"),
    json_field<&ImportResult::memory_imported>("memory_imported"),
    json_field<&ImportResult::identity_imported>("identity_imported"),
    json_field<&ImportResult::warnings>("warnings", JsonOmit::kWhenEmpty),
};

bool folder_has_entries(const fs::path& dir) {
  std::error_code ec;
  return fs::directory_iterator(dir, ec) != fs::directory_iterator();
}

Status require_absolute_folder(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  if (dir.empty() || !dir.is_absolute() || !fs::is_directory(dir, ec))
    return failf(Errc::kInvalidArgument, "{} {}: must be an existing absolute folder", what, go_quote(dir.string()));
  return ok();
}

// Calls `visit` for every entry below `dir` that is not a folder, depth first in name order, without
// recursion (walk_tree). A folder nested deeper than kMaxBundleDepth, more than kMaxBundleEntries
// entries, or (when `plain_only`) a link or special file ends the walk with an error. `skip_top`
// names an entry of `dir` itself that is passed over.
Status walk_bundle_tree(const fs::path& dir, std::string_view skip_top, bool plain_only,
                        const std::function<void(const fs::directory_entry&)>& visit) {
  std::size_t seen = 0;
  Status st = walk_tree(dir, kMaxBundleDepth, [&](const fs::directory_entry& e, fs::file_status status) -> Status {
    if (!skip_top.empty() && e.path().parent_path() == dir && e.path().filename() == skip_top) return ok();
    if (++seen > kMaxBundleEntries)
      return failf(Errc::kInvalidArgument, "bundle holds more than {} entries", kMaxBundleEntries);
    if (plain_only && !fs::is_regular_file(status))
      return failf(Errc::kInvalidArgument, "bundle holds a symbolic link or special file: {}",
                   e.path().lexically_relative(dir).string());
    visit(e);
    return ok();
  });
  if (!st && contains(st.error().text(), "folders nested deeper"))
    return failf(Errc::kInvalidArgument, "bundle folders nested deeper than {} levels", kMaxBundleDepth);
  return st;
}

void hash_file(Sha256& digest, const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) digest.update({buf.data(), static_cast<std::size_t>(n)});
  ::close(fd);
}

std::string checksum_of(const fs::path& dir, std::string_view skip_top) {
  Sha256 digest;
  (void)walk_bundle_tree(dir, skip_top, false, [&](const fs::directory_entry& e) {
    std::error_code ec;
    if (fs::is_regular_file(e.symlink_status(ec))) hash_file(digest, e.path());
  });
  return digest.hex().substr(0, 16);
}

// The agent's id: from identity.json when a bundle carries one, else from identity.yaml, where
// this program keeps it.
std::string read_zuvo_id(const fs::path& data_dir) {
  if (auto text = read_regular_file(data_dir / "identity.json", kManifestCap)) {
    auto j = json_parse(*text);
    std::string id;
    if (j && j->is_object()) json_read(*j, "zuvo_id", id);
    return id;
  }
  auto text = read_regular_file(data_dir / "identity.yaml", kManifestCap);
  if (!text) return {};
  try {
    YAML::Node node = YAML::Load(*text);
    if (node.IsMap() && node["zuvo_id"] && node["zuvo_id"].IsScalar()) return node["zuvo_id"].as<std::string>();
  } catch (const std::exception&) {
  }
  return {};
}

fs::path folder_without_trailing_separator(const fs::path& dir) {
  const fs::path normal = dir.lexically_normal();
  return normal.has_filename() || !normal.has_relative_path() ? normal : normal.parent_path();
}

fs::path staged(const fs::path& p) {
  fs::path s = p;
  s += kStagedSuffix;
  return s;
}

}  // namespace

std::string manifest_json(const BundleManifest& manifest) { return json_dump_pretty(json_object(manifest, kManifestFields)); }

std::string import_result_json(const ImportResult& result) { return json_dump(json_object(result, kImportResultFields)); }

Result<BundleManifest> parse_manifest(std::string_view text) {
  auto j = json_parse(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("manifest is not a JSON object", Errc::kInvalidArgument);
  BundleManifest m;
  if (auto st = read_json_fields(*j, kManifestFields, m, {.mode = JsonRead::kStrict, .where = "manifest"}); !st)
    return fail(st.error());
  return m;
}

std::string compute_dir_checksum(const fs::path& dir) { return checksum_of(dir, {}); }

// An export whose parts were copied while messages were deleted each time.
constexpr std::string_view kDeletesKeptComing =
    "messages were being deleted each of the {} times the parts were copied; try again";

Exporter::Exporter(fs::path data_dir, fs::path db_path, const Env& env)
    : data_dir_(std::move(data_dir)), db_path_(std::move(db_path)), env_(env) {}

Result<BundleManifest> Exporter::export_brain(const Context& ctx, const fs::path& dest_dir) const {
  if (auto st = require_absolute_folder(dest_dir, "export folder"); !st) return fail(st.error());
  const Time now = env_.clock.now();
  const fs::path bundle = dest_dir / (std::string(kBundlePrefix) + format_time(now, kStampLayout));
  std::error_code exists_ec;
  const bool made_here = !fs::exists(fs::symlink_status(bundle, exists_ec));
  if (auto st = make_dirs(bundle, kFolderMode); !st) return wrap("create brain bundle dir", st.error());
  // A bundle without a part it should carry (one the data folder has) is no bundle: the folder made
  // for it goes again, and the answer names the part.
  auto refuse = [&](std::string_view part, const Error& e) -> Result<BundleManifest> {
    std::error_code ec;
    if (made_here) fs::remove_all(bundle, ec);
    env_.log.warn("brain export failed", {{"path", bundle.string()}, {"part", part}, {"error", e.text()}});
    return wrap(fmt::format("export {}", part), e);
  };

  // A delete that ran while the parts were copied may be in them (the database's snapshot began
  // before it, a folder was copied before it went): the parts are copied again, so no bundle holds
  // a message deleted before it was done.
  BundleManifest m;
  for (int attempt = 1;; ++attempt) {
    // A delete under way, in this process or another on the data folder, answers within moments:
    // the copies begin once it has.
    auto mark = memory::wait_for_no_delete(ctx, data_dir_);
    if (!mark) return refuse("parts", mark.error());
    m = BundleManifest{};
    m.version = "1.0.0";
    m.created_at = now;
    m.bundle_type = "brain";

    // The database through the online backup: a consistent snapshot while the agent writes, read
    // through a link the owner put at its name. Its log and shared-memory files are not carried: the
    // snapshot is whole without them. Missing from a data folder the program has started in, or not
    // copied, it fails the export.
    if (!db_path_.empty()) {
      auto kind = kind_through_links(db_path_);
      if (!kind) return refuse(kDatabaseName, kind.error());
      if (*kind == KindThroughLinks::kOther)
        return refuse(kDatabaseName, Error(db_path_.string() + ": not a regular file", Errc::kIo));
      if (*kind == KindThroughLinks::kNothing && memory::database_expected(data_dir_, db_path_))
        return refuse(kDatabaseName, file_error("open", db_path_, ENOENT));
      if (*kind == KindThroughLinks::kRegularFile) {
        if (auto st = memory::snapshot_database(ctx, db_path_, bundle / kDatabaseName); !st)
          return refuse(kDatabaseName, st.error());
        m.files.emplace_back(kDatabaseName);
      }
    }
    // The other parts the data folder has are carried whole, or the export fails naming the part.
    for (std::string_view name : {kGeneticName, kVectorName}) {
      if (!is_plain_folder(data_dir_ / name)) continue;
      if (auto st = copy_tree(data_dir_ / name, bundle / name); !st) return refuse(name, st.error());
      m.files.push_back(std::string(name) + "/");
    }
    m.stats.dna_exported = is_plain_folder(bundle / kGeneticName) && folder_has_entries(bundle / kGeneticName);
    for (std::string_view name : kIdentityNames) {
      if (!is_plain_file(data_dir_ / name)) continue;
      if (auto st = copy_file_exact(data_dir_ / name, bundle / name); !st) return refuse(name, st.error());
      m.files.emplace_back(name);
    }
    auto unchanged = memory::no_delete_since(data_dir_, *mark);
    if (!unchanged) return refuse("parts", unchanged.error());
    if (*unchanged) break;
    for (std::string part : m.files) {
      if (part.ends_with('/')) part.pop_back();
      std::error_code ec;
      fs::remove_all(bundle / part, ec);
    }
    if (attempt == memory::kCopyAttempts) {
      return refuse("parts", Error(fmt::format(kDeletesKeptComing, memory::kCopyAttempts), Errc::kUnavailable));
    }
    env_.log.info("messages were deleted while the brain bundle was made: its parts are copied again", {{"attempt", attempt}});
  }
  m.zuvo_id = read_zuvo_id(data_dir_);
  // A second export in the same second writes into the same folder: its older manifest is not content.
  m.checksum = checksum_of(bundle, kManifestName);
  // Without its manifest a bundle cannot be imported: a failed write fails the export.
  if (auto st = write_file(bundle / kManifestName, manifest_json(m), 0644); !st) return wrap("write manifest", st.error());
  env_.log.info("brain export complete", {{"path", bundle.string()}, {"files", std::to_string(m.files.size())}});
  return m;
}

Importer::Importer(fs::path data_dir, fs::path db_path, const Env& env)
    : data_dir_(std::move(data_dir)), db_path_(std::move(db_path)), env_(env) {}

Result<ImportResult> Importer::import_brain(const Context& ctx, const fs::path& given_dir) const {
  if (auto st = require_absolute_folder(given_dir, "bundle folder"); !st) return fail(st.error());
  // "/x/bundle/" names the folder "/x/bundle": the walks below compare their entries' folders with it.
  const fs::path bundle_dir = folder_without_trailing_separator(given_dir);
  auto text = read_regular_file(bundle_dir / kManifestName, kManifestCap);
  if (!text) return wrap("manifest not found", text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return wrap("invalid manifest", manifest.error());
  if (auto st = walk_bundle_tree(bundle_dir, {}, true, [](const fs::directory_entry&) {}); !st) return fail(st.error());
  if (manifest->checksum.empty() || manifest->checksum != checksum_of(bundle_dir, kManifestName))
    return fail("bundle checksum mismatch: the bundle was changed after its export", Errc::kCorrupt);
  // An identity the next start could not load would stop it: refused before anything is written.
  if (is_plain_file(bundle_dir / "identity.yaml")) {
    auto text = read_regular_file(bundle_dir / "identity.yaml", kManifestCap);
    Status st = text ? core::check_identity_text(*text) : fail(text.error());
    if (!st) return wrap("bundle identity.yaml cannot be loaded", st.error());
  }

  ImportResult result;
  const fs::path& db = db_path_;
  // The bundle's database is checked first (the store opens a copy of it) and the owner's one is
  // copied aside, finished, before anything is written; it is staged last, once everything else is
  // in place, so an import that stops half-way replaces no history.
  std::unique_ptr<memory::PreparedDatabase> database;
  if (db.empty() && is_plain_file(bundle_dir / kDatabaseName)) {
    // The memory lives in PostgreSQL: a database file put in place would never be read.
    result.warnings.emplace_back(kMemoryNotImported);
  } else if (is_plain_file(bundle_dir / kDatabaseName)) {
    auto prepared = memory::prepare_database(ctx, db, bundle_dir / kDatabaseName, env_.clock);
    if (!prepared) return wrap("import memory.db", prepared.error());
    database = std::move(*prepared);
    // The owner's database is kept whether it stands at its name or a link there leads to it; the
    // copy lies beside the file it copies, where the import replaces it.
    auto kind = kind_through_links(db);
    if (!kind) return wrap("import memory.db: the current memory database could not be kept", kind.error());
    if (*kind == KindThroughLinks::kRegularFile) {
      fs::path backup = memory::database_file_of(db);
      backup += ".bak." + format_time(env_.clock.now(), kStampLayout);
      if (auto st = memory::snapshot_database(ctx, db, backup); !st)
        return wrap("import memory.db: the current memory database could not be kept", st.error());
      env_.log.info("existing memory.db backed up", {{"path", backup.string()}});
    }
  }
  if (is_plain_folder(bundle_dir / kGeneticName)) {
    // The whole folder, sub-folders included: the DNA registry keeps its records one level down.
    // The walk above bounded its depth and size.
    const fs::path from = bundle_dir / kGeneticName;
    (void)make_dirs(data_dir_ / kGeneticName, kFolderMode);
    (void)walk_bundle_tree(from, {}, true, [&](const fs::directory_entry& e) {
      const fs::path target = data_dir_ / kGeneticName / e.path().lexically_relative(from);
      if (make_dirs(target.parent_path(), kFolderMode) && copy_file_exact(e.path(), target)) ++result.genetic_imported;
    });
  }
  if (is_plain_folder(bundle_dir / kVectorName)) {
    const fs::path target = staged(data_dir_ / kVectorName);
    std::error_code ec;
    fs::remove_all(target, ec);
    if (auto st = copy_tree(bundle_dir / kVectorName, target); !st) {
      fs::remove_all(target, ec);
      result.warnings.push_back("failed to import vector store: " + st.error().text());
    } else {
      result.vector_imported = true;
    }
  }
  for (std::string_view name : kIdentityNames) {
    if (is_plain_file(bundle_dir / name) && copy_file_exact(bundle_dir / name, data_dir_ / name))
      result.identity_imported = true;
  }
  if (database) {
    if (auto st = database->commit(); !st) return wrap("import memory.db", st.error());
    result.memory_imported = true;
  }
  if (result.memory_imported || result.vector_imported) result.warnings.emplace_back(kAppliedNextStart);
  env_.log.info("brain import complete", {{"memory_imported", result.memory_imported ? "true" : "false"},
                                      {"genetic_imported", std::to_string(result.genetic_imported)},
                                      {"vector_imported", result.vector_imported ? "true" : "false"},
                                      {"identity_imported", result.identity_imported ? "true" : "false"}});
  return result;
}

Result<bool> apply_staged_brain(const fs::path& data_dir, const fs::path& db_path, const Env& env) {
  auto db = memory::apply_staged_database(db_path, env.clock, env.log);
  if (!db) return fail(db.error());
  bool applied = *db;
  const fs::path vectors = data_dir / kVectorName;
  fs::path kept = vectors;
  kept += ".replaced";
  if (!is_plain_folder(staged(vectors)) && is_plain_folder(kept)) {
    // An apply that a kill interrupted: the kept folder comes back when nothing took its place.
    std::error_code ec;
    if (is_plain_folder(vectors)) {
      fs::remove_all(kept, ec);
      env.log.info("vector folder an interrupted import had replaced removed", {{"folder", kept.string()}});
    } else {
      fs::rename(kept, vectors, ec);
      env.log.info("vector folder put back after an interrupted import", {{"folder", vectors.string()}});
    }
  }
  if (is_plain_folder(staged(vectors))) {
    // The folder it replaces stays aside until the new one is in place, and comes back otherwise.
    std::error_code ec;
    fs::remove_all(kept, ec);
    if (is_plain_folder(vectors)) fs::rename(vectors, kept, ec);
    if (!ec) fs::rename(staged(vectors), vectors, ec);
    if (ec) {
      const Error err = file_error("rename", vectors, ec.value());
      if (is_plain_folder(kept) && !is_plain_folder(vectors)) fs::rename(kept, vectors, ec);
      return wrap("apply staged vectors", err);
    }
    fs::remove_all(kept, ec);
    applied = true;
  }
  if (applied) env.log.info("imported memory applied", {{"data_dir", data_dir.string()}});
  return applied;
}

}  // namespace zuvo::portable
