/*
 * Checks a command's positional argument count against its rule, testing the narrower cases first
 * so that the first match picks the error text.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::cli {

Status ArgRule::check(const std::vector<std::string>& args, std::string_view command_path) const {
  const int count = static_cast<int>(args.size());
  // Must precede the exact-count test, which would report none() given one word as "accepts 0
  // arg(s), received 1".
  if (max == 0 && count > 0)
    return failf(Errc::kInvalidArgument, "unknown command {} for {}", go_quote(args[0]), go_quote(command_path));
  if (min == max && count != min) return failf(Errc::kInvalidArgument, "accepts {} arg(s), received {}", min, count);
  if (max >= 0 && min > 0 && (count < min || count > max))
    return failf(Errc::kInvalidArgument, "accepts between {} and {} arg(s), received {}", min, max, count);
  if (max >= 0 && count > max)
    return failf(Errc::kInvalidArgument, "accepts at most {} arg(s), received {}", max, count);
  // Only a rule without an upper bound can fail here, such as {2, -1} given one argument.
  if (count < min) return failf(Errc::kInvalidArgument, "requires at least {} arg(s), only received {}", min, count);
  return ok();
}

}  // namespace zuvo::cli
