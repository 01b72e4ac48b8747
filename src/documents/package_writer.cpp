/*
 * Builds the whole zip in memory before it touches the disk, so a part the archive refuses leaves
 * neither folder nor file behind.
 */
#include "documents/package_writer.h"

#include "base/files.h"
#include "documents/zip_archive.h"

namespace zuvo::documents {

Status make_parent_folder(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // A bare name such as "a.docx" has no parent and lands in the working folder.
  if (parent.empty()) return ok();
  if (auto s = make_dirs(parent, 0755); !s) return wrap("mkdir", s.error());
  return ok();
}

Status write_package(const std::filesystem::path& path,
                     const std::vector<std::pair<std::string, std::string>>& parts) {
  ZipWriter zip;
  for (const auto& [name, data] : parts) {
    if (auto s = zip.add(name, data); !s) return s;
  }
  auto bytes = zip.finish();
  if (!bytes) return fail(bytes.error());
  if (auto s = make_parent_folder(path); !s) return s;
  return write_file_atomic(path, *bytes, 0644);
}

}  // namespace zuvo::documents
