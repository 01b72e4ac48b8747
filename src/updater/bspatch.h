// The BSDIFF40 patch format of bsdiff 4: a 32-byte header ("BSDIFF40", the compressed lengths of
// the control and difference blocks, the new file's size) followed by three bzip2 streams
// (control triples, difference bytes, extra bytes). Patches come from the network, so every value
// is checked against the sizes before it is used: a hostile patch is an error, never a crash, an
// endless loop or unbounded memory. A patch whose control entries make no progress still ends:
// the applier checks its Context between entries. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zuvo::updater {

struct BspatchLimits {
  std::size_t max_patch = std::size_t{256} << 20;   // bytes of patch accepted
  std::size_t max_output = std::size_t{512} << 20;  // bytes of new file the header may ask for
};

// Turns `old_data` into the new file. Errors (Errc::kCorrupt, or kInvalidArgument for a patch over
// the caps): "corrupt patch: ..."; the context's own error once it ends (its deadline is the time
// limit of the whole application).
Result<std::string> apply_bspatch(const Context& ctx, std::string_view old_data, std::string_view patch,
                                  const BspatchLimits& limits = {});

}  // namespace zuvo::updater
