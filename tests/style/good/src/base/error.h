#pragma once
#include <expected>
#include <fmt/core.h>
// std::unexpected(e) is what fail() builds; only base spells it out.
inline std::unexpected<int> fail(int e) { return std::unexpected(e); }
using Status = std::expected<void, int>;
// The success value of a Status, the one place that spells it out.
inline Status ok() { return {}; }
