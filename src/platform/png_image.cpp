/*
 * Converts between RGBA pixels in memory and PNG. Encoding goes through libpng's row interface
 * into a string, which write_png then writes out; reading uses libpng's simplified interface.
 * Alpha is dropped on writing, so an image written and read back is fully opaque.
 */
#include "platform/png_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <png.h>
#include <zlib.h>

#include <fmt/format.h>

#include "base/files.h"

namespace zuvo::platform {
namespace {

// Both members are reached by libpng through raw pointers: out through the write callback, error
// through the error callback. The sink must therefore outlive the write struct.
struct PngSink {
  std::string out;
  std::string error;
};

void png_sink_write(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out.append(reinterpret_cast<const char*>(data), n);
}
void png_sink_flush(png_structp) {}

// libpng requires that an error handler does not return. The message is copied out first, then
// control jumps to the setjmp in encode_png.
void png_on_error(png_structp png, png_const_charp msg) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text != nullptr) *text = msg;
  png_longjmp(png, 1);
}
// Replaces libpng's default handler, which would print warnings to standard error.
void png_on_warning(png_structp, png_const_charp) {}

}  // namespace

Result<std::string> encode_png(const Image& image) {
  // Four bytes per pixel with no padding: 2 x 3 needs exactly 24. The encoding loop walks the
  // buffer without further checks and relies on this.
  if (image.width < 1 || image.height < 1 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return fail(Error("image size does not match its pixels"));
  }
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink.error, png_on_error, png_on_warning);
  if (png == nullptr) return fail(Error("png_create_write_struct failed"));
  png_infop info = png_create_info_struct(png);
  // One row of RGB, converted from RGBA as it is written.
  std::vector<png_byte> row(static_cast<std::size_t>(image.width) * 3);
  // An error in any libpng call below comes back here with a non-zero result, and the structs are
  // freed in this one place. The row buffer is made before this point, so the jump does not skip
  // its destructor.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(Error(sink.error.empty() ? "png write failed" : sink.error));
  }
  png_set_write_fn(png, &sink, png_sink_write, png_sink_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The fastest compression and no row filter trade a larger file for less time.
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  const uint8_t* in = image.rgba.data();
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x, in += 4) {
      // Copies red, green and blue; the input then steps over the fourth byte, alpha.
      std::memcpy(&row[static_cast<std::size_t>(x) * 3], in, 3);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.out);
}

Status write_png(const std::filesystem::path& path, const Image& image) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // The file is created or emptied before encoding starts.
  if (fd < 0) return wrap("create file", file_error("open", path, errno));
  auto bytes = encode_png(image);
  if (!bytes) {
    ::close(fd);
    return wrap("encode PNG", bytes.error());
  }
  std::size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    // An interrupted write is simply repeated; done has not moved, so no byte is lost or doubled.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return wrap("encode PNG", file_error("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // A write failure may show only at close, so its result counts too.
  if (::close(fd) != 0) return wrap("encode PNG", file_error("close", path, errno));
  return ok();
}

Result<Image> read_png(const std::filesystem::path& path) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&pi, path.c_str())) return fail(Error(fmt::format("read PNG: {}", pi.message)));
  // Set before the size is computed, since PNG_IMAGE_SIZE depends on the format: 2 x 3 in RGBA
  // gives 24 bytes, the layout encode_png expects.
  pi.format = PNG_FORMAT_RGBA;
  Image img;
  img.width = static_cast<int>(pi.width);
  img.height = static_cast<int>(pi.height);
  img.rgba.resize(PNG_IMAGE_SIZE(pi));
  // A row stride of 0 means tightly packed rows. No background is needed because the alpha channel
  // is kept.
  if (!png_image_finish_read(&pi, nullptr, img.rgba.data(), 0, nullptr)) {
    png_image_free(&pi);
    // The message is an array inside pi itself, so it can still be read after the free.
    return fail(Error(fmt::format("read PNG: {}", pi.message)));
  }
  return img;
}

}  // namespace zuvo::platform
