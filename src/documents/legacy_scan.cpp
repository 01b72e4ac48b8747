/*
 * Salvages readable text from binary Word and Excel files by collecting runs of printable bytes.
 * Both scanners grow one run until a byte that does not fit ends it, then let flush_run decide
 * whether it is long enough to keep. read_legacy_file supplies the bytes after a size check, and
 * has_ole2_magic is a separate test of the first bytes.
 */
#include "documents/legacy_scan.h"

#include "base/files.h"
#include "base/text.h"
#include "documents/input_file.h"

namespace zuvo::documents {

namespace {

bool printable_byte(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E); }

// Appends the trimmed run when it is longer than `min_len`, then `sep`; `at_end` drops `sep`.
void flush_run(std::string& run, std::string& out, std::size_t min_len, std::string_view sep, bool at_end) {
  std::string_view trimmed = trim_space(run);
  // The limit is exclusive: with 3, "abc" is dropped and "abcd" kept. The run is cleared either
  // way, ready for the next one.
  if (trimmed.size() > min_len) {
    out.append(trimmed);
    if (!at_end) out.append(sep);
  }
  run.clear();
}

}  // namespace

bool has_ole2_magic(std::string_view b) {
  return b.size() >= 8 && static_cast<unsigned char>(b[0]) == 0xD0 && static_cast<unsigned char>(b[1]) == 0xCF &&
         static_cast<unsigned char>(b[2]) == 0x11 && static_cast<unsigned char>(b[3]) == 0xE0;
}

std::string scan_doc_runs(std::string_view bytes) {
  std::string out;
  std::string run;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t i = 0; i < n;) {
    unsigned char b = at(i);
    if (printable_byte(b)) {
      run += static_cast<char>(b);
      i += 1;
    } else if (b >= 0xC0 && b <= 0xDF && i + 1 < n && at(i + 1) >= 0x80 && at(i + 1) <= 0xBF) {
      // Both bytes go in together, so C3 A9 stays one "é". The lead byte of a four-byte sequence
      // matches no branch and ends the run.
      run.append(bytes.substr(i, 2));
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n && at(i + 1) >= 0x80 && at(i + 2) >= 0x80) {
      run.append(bytes.substr(i, 3));
      i += 3;
    } else {
      flush_run(run, out, 10, "\n", false);
      i += 1;
    }
  }
  // The data may end inside a run, which would be lost without this flush.
  flush_run(run, out, 10, "\n", true);
  return out;
}

std::string scan_xls_runs(std::string_view bytes) {
  std::string out;
  std::string run;
  for (char ch : bytes) {
    if (printable_byte(static_cast<unsigned char>(ch))) {
      run += ch;
    } else {
      flush_run(run, out, 3, " | ", false);
    }
  }
  flush_run(run, out, 3, " | ", true);
  return out;
}

Result<std::string> read_legacy_file(const std::filesystem::path& path) {
  if (auto s = check_input_file(path, kMaxLegacyFileBytes); !s) return wrap("read file", s.error());
  auto bytes = read_file(path);
  if (!bytes) return wrap("read file", bytes.error());
  return bytes;
}

}  // namespace zuvo::documents
