// Equality of secrets (access tokens, keys, signatures) in a time that does not depend on where
// two texts of one length differ, so that the answer's timing tells nothing of a secret's bytes.
#pragma once

#include <string_view>

namespace zuvo {

bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zuvo
