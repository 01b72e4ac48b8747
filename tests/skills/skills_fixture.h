// A skill folder per test, a fake clock and a logger that keeps its lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/logger.h"
#include "skills/registry.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::skills {

class SkillsTest : public zuvo::testing::TempDirTest {
 protected:
  // Each call builds a separate Registry over the same folder, so a test can open a second one to
  // see what the first left on disk.
  std::unique_ptr<Registry> open() { return std::make_unique<Registry>(dir_.path(), zuvo::testing::test_env(clock_, log_)); }
  std::filesystem::path skill_dir() const { return dir_.path() / "skills"; }
  std::filesystem::path skill_file(const std::string& id) const { return skill_dir() / (id + ".json"); }
  // A failed ASSERT_TRUE returns from this helper only; the failure is recorded and the calling
  // test goes on.
  void put_file(const std::string& name, const std::string& text) {
    ASSERT_TRUE(make_dirs(skill_dir(), 0755));
    ASSERT_TRUE(write_file(skill_dir() / name, text));
  }
  static Skill make(std::string id, std::string name = "Name", bool enabled = true) {
    Skill s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.enabled = enabled;
    return s;
  }
  // Sorted because directory_iterator promises no order. It throws when the folder does not exist,
  // so something must have created it first.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(skill_dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts lines, not matches: a line that holds `part` twice adds one.
  std::size_t logged(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

  FakeClock clock_;
  std::vector<std::string> lines_;
  // The sink appends to lines_, which is declared before the logger and therefore outlives it.
  Logger log_{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view line) { lines_.emplace_back(line); }};
};

}  // namespace zuvo::skills
