/*
 * Reads and writes zip archives through libzip. Reading lists the entry names once at open, then
 * decompresses an entry in chunks to a sink while counting bytes against the limits; read collects
 * those chunks into a string. Writing builds the archive in memory: add queues entries, and finish
 * closes the archive, reads its bytes back and blanks the timestamps. In both halves an Impl owns
 * the libzip handles and releases them on destruction.
 */
#include "documents/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "documents/input_file.h"

namespace zuvo::documents {

namespace {

// The message belongs to the error object, so it is copied before zip_error_fini.
std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Builds the number from the highest byte down: the bytes 50 4b 01 02 give 0x02014b50. The
// unsigned cast keeps bytes above 0x7f from sign-extending. Checking bounds is the caller's duty.
uint32_t read_le(const std::string& b, std::size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// libzip always stamps entries with a real date; written packages carry zero date and time fields
// instead, so equal parts give equal bytes. Patches the local and central headers in place.
void zero_entry_times(std::string& b) {
  if (b.size() < 22) return;
  // The end record sits at the tail, with the entry count at offset 10 and the start of the
  // central directory at offset 16. Searching from the back passes over equal bytes in earlier
  // entry data.
  std::size_t eocd = b.rfind(std::string_view("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > b.size()) return;
  std::size_t count = read_le(b, eocd + 10, 2);
  std::size_t at = read_le(b, eocd + 16, 4);
  for (std::size_t i = 0; i < count && at + 46 <= b.size(); ++i) {
    if (read_le(b, at, 4) != 0x02014b50) return;
    std::size_t local = read_le(b, at + 42, 4);
    // Time and date are adjacent 2-byte fields, at offset 12 in the central header and offset 10
    // in the local one, so one fill of 4 clears both.
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, '\0');
    if (local + 30 <= b.size() && read_le(b, local, 4) == 0x04034b50) {
      std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(local + 10), 4, '\0');
    }
    // Name, extra field and comment follow the fixed 46 bytes, with their lengths at 28, 30 and
    // 32. An 11-byte name without the other two puts the next header 57 bytes on.
    at += 46 + read_le(b, at + 28, 2) + read_le(b, at + 30, 2) + read_le(b, at + 32, 2);
  }
}

}  // namespace

// ---- reader ------------------------------------------------------------------------------------

struct ZipReader::Impl {
  zip_t* archive = nullptr;
  ZipLimits limits;
  std::vector<std::string> names;
  std::uint64_t total_read = 0;  // decompressed bytes handed out so far, over all entries

  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(const std::filesystem::path& path, ZipLimits limits) {
  if (auto s = check_input_file(path); !s) return fail(s.error());
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return fail(zip_error_text(code));
  // Impl takes the handle before the checks below, so their early returns close the archive.
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  impl->limits = limits;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return fail("cannot count zip entries");
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    return failf(Errc::kInvalidArgument, "zip archive has {} entries, more than the limit of {}", count,
                 limits.max_entries);
  }
  impl->names.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // A missing name becomes an empty one instead of being skipped, because positions in names
    // double as libzip entry indexes in stream.
    impl->names.emplace_back(name != nullptr ? name : "");
  }
  return ZipReader(std::move(impl));
}

const std::vector<std::string>& ZipReader::names() const { return impl_->names; }

// Exact-match linear search; among duplicate names the first entry wins, and -1 means none.
int64_t ZipReader::find(std::string_view name) const {
  for (std::size_t i = 0; i < impl_->names.size(); ++i) {
    if (impl_->names[i] == name) return static_cast<int64_t>(i);
  }
  return -1;
}

Status ZipReader::stream(std::size_t index, const ChunkSink& sink) {
  if (index >= impl_->names.size()) return fail("zip entry index out of range");
  const std::string& name = impl_->names[index];
  const ZipLimits& limits = impl_->limits;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive, index, 0, &st) != 0) {
    return failf(Errc::kCorrupt, "zip entry {}: {}", name, zip_strerror(impl_->archive));
  }
  // Turns an entry away by its declared size before decompressing. That size may be absent or
  // wrong, so the loop below counts the real bytes as well.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > limits.max_entry_bytes) {
    return failf(Errc::kInvalidArgument, "zip entry {} is too large ({} bytes decompressed, limit {})", name, st.size,
                 limits.max_entry_bytes);
  }
  zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
  if (file == nullptr) return failf(Errc::kCorrupt, "zip entry {}: {}", name, zip_strerror(impl_->archive));
  std::uint64_t entry_read = 0;
  char buffer[64 * 1024];
  Status status;
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      status = failf(Errc::kCorrupt, "zip entry {}: {}", name, zip_file_strerror(file));
      break;
    }
    if (n == 0) break;
    auto got = static_cast<std::uint64_t>(n);
    entry_read += got;
    // Not reset between calls: reading a 30 MB entry twice uses up 60 MB of max_total_bytes.
    impl_->total_read += got;
    if (entry_read > limits.max_entry_bytes) {
      status = failf(Errc::kInvalidArgument, "zip entry {} decompresses to more than {} bytes", name,
                     limits.max_entry_bytes);
      break;
    }
    if (impl_->total_read > limits.max_total_bytes) {
      status = failf(Errc::kInvalidArgument, "zip archive decompresses to more than {} bytes", limits.max_total_bytes);
      break;
    }
    // The view points into buffer, which the next pass overwrites, so a sink must copy what it
    // keeps. The limits are tested first, so a chunk that crosses one is not passed on. A sink
    // returning false ends the loop without an error.
    if (!sink(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
  }
  zip_fclose(file);
  return status;
}

Result<std::string> ZipReader::read(std::size_t index) {
  std::string out;
  auto status = stream(index, [&out](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  if (!status) return fail(status.error());
  return out;
}

// ---- writer ------------------------------------------------------------------------------------

struct ZipWriter::Impl {
  zip_source_t* buffer = nullptr;  // the archive's bytes; kept alive past zip_close
  zip_t* archive = nullptr;
  std::string open_error;

  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
    if (buffer != nullptr) zip_source_free(buffer);
  }
};

ZipWriter::ZipWriter() : impl_(std::make_unique<Impl>()) {
  zip_error_t error;
  zip_error_init(&error);
  impl_->buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (impl_->buffer != nullptr) {
    impl_->archive = zip_open_from_source(impl_->buffer, ZIP_TRUNCATE, &error);
    if (impl_->archive != nullptr) {
      // The archive owns one reference to the buffer and zip_close releases it. This extra one
      // keeps the bytes readable in finish, and ~Impl gives it back.
      zip_source_keep(impl_->buffer);
    }
  }
  if (impl_->archive == nullptr) impl_->open_error = zip_error_strerror(&error);
  zip_error_fini(&error);
}

ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Status ZipWriter::add(std::string_view name, std::string_view data) {
  std::string entry(name);
  // An empty open_error here means finish has already closed the archive; otherwise the
  // constructor failed and its message is reported.
  if (impl_->archive == nullptr) {
    return failf(impl_->open_error.empty() ? Errc::kClosed : Errc::kGeneric, "create {}: {}", entry,
                 impl_->open_error.empty() ? "archive closed" : impl_->open_error);
  }
  // libzip keeps the pointer until zip_close; freep=1 hands it a copy it owns.
  void* copy = nullptr;
  if (!data.empty()) {
    // Must come from malloc, since libzip releases it with free. Empty data leaves copy null,
    // which goes with a length of 0.
    copy = std::malloc(data.size());
    if (copy == nullptr) return failf(Errc::kIo, "create {}: out of memory", entry);
    std::memcpy(copy, data.data(), data.size());
  }
  zip_source_t* source = zip_source_buffer(impl_->archive, copy, data.size(), 1);
  if (source == nullptr) {
    std::free(copy);
    return failf(Errc::kIo, "create {}: {}", entry, zip_strerror(impl_->archive));
  }
  zip_int64_t index = zip_file_add(impl_->archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // The archive takes over the source only when zip_file_add succeeds, so a refused one, for
    // example for a name already present, is freed here.
    zip_source_free(source);
    return failf(Errc::kIo, "create {}: {}", entry, zip_strerror(impl_->archive));
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(impl_->archive, i, ZIP_CM_DEFLATE, 0) != 0) {
    return failf(Errc::kIo, "create {}: {}", entry, zip_strerror(impl_->archive));
  }
  return ok();
}

Result<std::string> ZipWriter::finish() {
  if (impl_->archive == nullptr) {
    return failf(impl_->open_error.empty() ? Errc::kClosed : Errc::kGeneric, "close zip: {}",
                 impl_->open_error.empty() ? "archive closed" : impl_->open_error);
  }
  if (zip_close(impl_->archive) != 0) {
    std::string text = zip_strerror(impl_->archive);
    return failf(Errc::kIo, "close zip: {}", text);
  }
  // A successful zip_close has freed the archive. Clearing the pointer keeps ~Impl from discarding
  // it again and makes later add and finish calls report kClosed; after a failed close it stays
  // set for ~Impl to discard.
  impl_->archive = nullptr;
  zip_source_t* src = impl_->buffer;
  if (zip_source_open(src) != 0) return failf(Errc::kIo, "close zip: {}", zip_error_strerror(zip_source_error(src)));
  std::string out;
  char chunk[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_source_read(src, chunk, sizeof chunk);
    if (n < 0) {
      std::string text = zip_error_strerror(zip_source_error(src));
      zip_source_close(src);
      return failf(Errc::kIo, "close zip: {}", text);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  zip_source_close(src);
  zero_entry_times(out);
  return out;
}

}  // namespace zuvo::documents
