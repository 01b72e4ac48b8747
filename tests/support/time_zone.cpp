/*
 * Swaps the TZ variable and has the C library reread it on entry and exit.
 */
#include "support/time_zone.h"

#include <stdlib.h>
#include <time.h>

namespace zuvo::testing {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  // Copied, because setenv() may invalidate the string getenv() returned.
  if (const char* old = ::getenv("TZ")) saved_ = old;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (saved_) {
    ::setenv("TZ", saved_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace zuvo::testing
