// Text helpers with the exact behaviour of the forms the system shows and stores, in two
// components: time as text (time_text.h: durations, layouts, RFC 3339, the local calendar) and
// UTF-8 text (unicode_text.h: validity, cuts, Unicode-aware helpers, quoting). Including this
// header gives both; a file that needs one includes that one.
#pragma once

#include "base/time_text.h"
#include "base/unicode_text.h"
