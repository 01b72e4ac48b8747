/*
 * Creates a uniquely named temporary folder and removes its whole tree afterwards.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace zuvo::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zuvo-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing in the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zuvo::testing
