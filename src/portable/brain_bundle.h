// Brain bundles: the agent's memory database, agent DNA records, vector store and identity files
// carried from one data folder to another as a plain folder with a `manifest.json`.
//
// An export writes "zuvolant-brain-<stamp>" into an existing absolute folder the owner names; an
// import reads such a folder back. The database goes out through SQLite's online backup (a running
// agent keeps writing) and comes in staged: the memory database and the vector folder are put in
// place by the next start (apply_staged_brain), never under the open store. Symbolic links are never
// followed on export and refuse the whole import; the manifest's checksum must match the contents.
// Exporter and Importer keep no state between calls; each call is independent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace zuvo::portable {

struct BundleStats {
  int64_t skills = 0;
  int64_t genes = 0;
  int64_t episodes = 0;
  int64_t messages = 0;
  int64_t triples = 0;
  int64_t procedures = 0;
  bool dna_exported = false;
};

struct BundleManifest {
  std::string version;
  std::string zuvo_id;
  Time created_at{};
  std::string checksum;
  std::vector<std::string> files;  // the entries copied; null in JSON when none
  std::string bundle_type;
  BundleStats stats;
};

struct ImportResult {
  int64_t skills_imported = 0;
  int64_t genes_imported = 0;
  int64_t skills_skipped = 0;
  int64_t genes_skipped = 0;
  int64_t genetic_imported = 0;
  bool vector_imported = false;
  bool memory_imported = false;
  bool identity_imported = false;
  std::vector<std::string> warnings;  // left out of the JSON when empty
};

// The JSON forms, keys in the record's order (two-space indentation for the manifest file).
std::string manifest_json(const BundleManifest& manifest);
std::string import_result_json(const ImportResult& result);
Result<BundleManifest> parse_manifest(std::string_view text);

// The first 16 hex characters of one SHA-256 over the contents of every file below `dir`, depth
// first, each folder's entries in ascending byte order of their names; names are not hashed.
std::string compute_dir_checksum(const std::filesystem::path& dir);

// `db_path` is the memory database the settings name (memory.db_path), inside the data folder or not,
// a link to it followed; empty when the memory lives in PostgreSQL (no bundle carries it then).
class Exporter {
 public:
  Exporter(std::filesystem::path data_dir, std::filesystem::path db_path, const Env& env);
  // Errors: "export folder ...: must be an existing absolute folder", "create brain bundle dir: ...",
  // "export memory.db: ..." when the database cannot be copied, or is missing from a data folder the
  // program has started in; "export <part>: ..." when a part the data folder has (genetic, vectors,
  // identity.json, identity.yaml) cannot be read or copied. A failed export removes the bundle
  // folder it made.
  Result<BundleManifest> export_brain(const Context& ctx, const std::filesystem::path& dest_dir) const;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path db_path_;
  Env env_;
};

class Importer {
 public:
  Importer(std::filesystem::path data_dir, std::filesystem::path db_path, const Env& env);
  // The bundle's database is checked (another program's SQLite file, or one with an object the
  // store does not make or a damaged full-text index, is refused) and the current one copied aside
  // as "<db>.bak.<stamp>" beside its file (through a link at `db_path`) before anything is written;
  // it is staged last, beside that file, so a link at `db_path` stays a link.
  // Errors (nothing written): "bundle folder ...: must be an existing absolute folder",
  // "manifest not found: ...", "invalid manifest: ...", "bundle holds a symbolic link: ...",
  // "bundle checksum mismatch"; "import memory.db: ..." when the database cannot be checked or the
  // current one cannot be copied aside (and, with the rest written, when it cannot be staged). With an
  // empty `db_path` (the memory lives in PostgreSQL) a bundle's database is not imported and a
  // warning says so.
  Result<ImportResult> import_brain(const Context& ctx, const std::filesystem::path& bundle_dir) const;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path db_path_;
  Env env_;
};

// Puts a staged import in place: the memory database at `db_path` and the vector folder. Called by
// the start-up before the memory store opens. Gives whether anything was applied.
Result<bool> apply_staged_brain(const std::filesystem::path& data_dir, const std::filesystem::path& db_path,
                                const Env& env);

}  // namespace zuvo::portable
