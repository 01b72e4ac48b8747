// Small documents for the document tests and benchmarks: hand-built PDF files, zip packages from
// given parts, and the folder of committed fixtures.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "documents/zip_archive.h"

namespace zuvo::testing {

#ifdef ZUVO_DOCUMENT_FIXTURES
// tests/documents/fixtures in the source tree.
inline std::filesystem::path document_fixture(const std::string& name) {
  return std::filesystem::path(ZUVO_DOCUMENT_FIXTURES) / name;
}
#endif

// A PDF whose page k shows pages[k] (lines in Helvetica); an empty list of lines gives a blank page.
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects;  // object i+1
  const std::size_t n = pages.size();
  const std::size_t font = 3 + 2 * n;
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 3 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  for (std::size_t i = 0; i < n; ++i) {
    std::string content;
    if (!pages[i].empty()) {
      content = "BT /F1 12 Tf 72 720 Td 14 TL\n";
      for (const auto& line : pages[i]) {
        std::string escaped;
        for (char ch : line) {
          if (ch == '(' || ch == ')' || ch == '\\') escaped += '\\';
          escaped += ch;
        }
        content += fmt::format("({}) Tj T*\n", escaped);
      }
      content += "ET\n";
    }
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R >> >> "
        "/Contents {} 0 R >>",
        font, 4 + 2 * i));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

// A zip archive of the given parts, in order.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  documents::ZipWriter zip;
  for (const auto& [name, data] : parts) {
    if (!zip.add(name, data)) return {};
  }
  auto bytes = zip.finish();
  return bytes ? *bytes : std::string();
}

inline void put_file(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  (void)write_file(path, data);
}

// Output of a shell command, or nothing when it could not run or failed.
inline std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int rc = ::pclose(pipe);
  if (rc != 0) return std::nullopt;
  return out;
}

inline bool have_program(const std::string& name) {
  return command_output("command -v " + name + " >/dev/null 2>&1 && echo yes").has_value();
}

}  // namespace zuvo::testing
