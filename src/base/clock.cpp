/*
 * Builds the one shared clock on first call, which C++ makes thread-safe.
 */
#include "base/clock.h"

namespace zuvo {

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace zuvo
