// Shared helpers of the fuzz targets: a cursor over the input bytes and an invariant check.
//
// Each target is a libFuzzer entry point (LLVMFuzzerTestOneInput). Built with the fuzz preset it
// links libFuzzer; built with the normal presets it links replay_main.cpp, which runs it over the
// seed corpus so the targets keep compiling and their invariants keep holding on known inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Stops the process with a message when an invariant does not hold; the fuzzer records the input.
#define FUZZ_CHECK(cond)                                                                    \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace zuvo::fuzz {

// Takes small parameters off the front of the input; what is left is the text under test.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, 0 when the input is used up.
  std::uint8_t take_byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // The next eight bytes as a little-endian number (missing bytes count as 0).
  std::uint64_t take_u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{take_byte()} << (8 * i);
    return v;
  }
  // Text up to the first line feed (which is dropped); the whole rest when there is none.
  std::string_view take_line() {
    const std::size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    return line;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace zuvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
