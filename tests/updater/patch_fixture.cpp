/*
 * Builds repeatable program images and runs the bsdiff tool to make a real patch between two of
 * them. The same size and seed give the same bytes, so results do not vary between runs.
 */
#include "updater/patch_fixture.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "platform/process.h"

namespace zuvo::updater::testing {

std::string program_bytes(std::size_t size, int seed) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; out.size() < size; ++i) {
    out += "record " + std::to_string(i * 7 + static_cast<std::size_t>(seed)) + " \x01\x02";
    out += static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) & 0xff);
  }
  out.resize(size);
  return out;
}

std::string edited(const std::string& old_data) {
  std::string out = old_data;
  // XOR with a nonzero value changes the byte at 100, 1097, 2094 and so on. A 65536-byte input
  // then grows by 28 and 4096 bytes to 69660.
  for (std::size_t i = 100; i < out.size(); i += 997) out[i] = static_cast<char>(out[i] ^ 0x5a);
  out.insert(out.size() / 3, "a new function in the middle");
  out += program_bytes(4096, 99);
  return out;
}

std::string bsdiff_patch(const std::filesystem::path& dir, const std::string& old_data, const std::string& new_data) {
  const auto old_path = dir / "old.bin";
  const auto new_path = dir / "new.bin";
  const auto patch_path = dir / "bin.patch";
  EXPECT_TRUE(write_file(old_path, old_data));
  EXPECT_TRUE(write_file(new_path, new_data));
  auto r = platform::run(Context::background(), {"bsdiff", old_path.string(), new_path.string(), patch_path.string()});
  EXPECT_TRUE(r && r->success()) << "bsdiff (Debian's bsdiff package) must be installed";
  // The expectations above do not stop the function, so an unreadable patch comes back as an empty
  // string.
  return read_file(patch_path).value_or("");
}

}  // namespace zuvo::updater::testing
