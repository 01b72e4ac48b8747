// A search the store ended at its time limit, told as such with what the owner can do ("the text
// index it needs is still being built ..."), never as a busy database: waiting does not help a
// search that scans a table past the limit. The store fails such a search with
// search_limit_error(); whoever tells the owner reads the text back with search_limit_text().
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zuvo::memory {

// "the search ran past the memory database's time limit (1000 ms): <why>" (Errc::kTimeout), with
// `cause` (the database's own error) attached.
Error search_limit_error(std::chrono::milliseconds limit, std::string_view why, const Error& cause);
// The text of search_limit_error() when `e` (or one of its causes) is one.
std::optional<std::string> search_limit_text(const Error& e);

}  // namespace zuvo::memory
