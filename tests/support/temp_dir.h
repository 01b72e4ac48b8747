// A temporary folder for one test, removed with everything in it when the fixture ends.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace zuvo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Fixture base: `dir_` is a fresh folder per test.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

}  // namespace zuvo::testing
