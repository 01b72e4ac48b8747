// Shared set-up of the tool tests: a temporary folder holding a workspace and a data folder, file
// helpers, and a runner that calls a tool and expects result text (not an error).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/context.h"
#include "support/temp_dir.h"
#include "tools/tool.h"

namespace zuvo::tools::testing {

namespace fs = std::filesystem;

inline void put_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

inline std::string get_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a file's modification time to `seconds` after the epoch.
inline void set_mtime(const fs::path& p, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The tool's result text; a returned error fails the test and gives its text.
inline std::string run_tool(const Tool& tool, std::string_view args, const Context& ctx = Context::background()) {
  auto r = tool.execute(ctx, args);
  EXPECT_TRUE(r.has_value()) << "unexpected error: " << (r ? std::string() : r.error().text());
  return r ? *r : "ERROR: " + r.error().text();
}

class ToolsTest : public zuvo::testing::TempDirTest {
 protected:
  void SetUp() override {
    workspace_ = dir_.path() / "ws";
    data_ = dir_.path() / "data";
    fs::create_directories(workspace_);
    fs::create_directories(data_);
  }

  fs::path workspace_;
  fs::path data_;
};

}  // namespace zuvo::tools::testing
