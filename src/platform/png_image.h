// PNG files of desktop images: 8-bit RGB, every pixel opaque (the alpha of an Image is always
// 255, so it is not stored). Fast compression: screenshots are written often and read by people
// and the text recogniser, not archived. Free functions, safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/desktop/desktop.h"

namespace zuvo::platform {

// The PNG bytes of `image`.
Result<std::string> encode_png(const Image& image);
// Creates or truncates `path` (mode 0666 before the umask) and writes the PNG. "create file: ..."
// or "encode PNG: ..." on failure; a failed encoding may leave a partial file.
Status write_png(const std::filesystem::path& path, const Image& image);
// Reads a PNG file into RGBA (any colour type libpng can expand); for tests and checks.
Result<Image> read_png(const std::filesystem::path& path);

}  // namespace zuvo::platform
