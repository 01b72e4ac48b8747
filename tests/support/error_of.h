// Tables of refusals checked by their code: error_of turns the result of a failed call into a value
// a table can hold (a success gives an error with empty text, which the check reports), and
// expect_codes checks every row.
#pragma once

#include <initializer_list>

#include <gtest/gtest.h>

#include "base/error.h"

namespace zuvo::testing {

template <typename R>
Error error_of(const R& result) {
  return result ? Error("") : result.error();
}

struct CodeCase {
  const char* name;
  Error error;  // error_of(the call)
  Errc want;
};

inline void expect_codes(std::initializer_list<CodeCase> cases) {
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.error.text().empty()) << "the call succeeded";
    EXPECT_EQ(c.error.code(), c.want) << c.error.text();
  }
}

}  // namespace zuvo::testing
