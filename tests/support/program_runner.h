// Runs a program the way a person does from a shell: a clean environment (only what the test
// gives), a chosen working folder, standard input from a given text, both outputs captured.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zuvo::testing {

struct ProgramRun {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out{};
  std::string err{};
};

struct ProgramSpec {
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};  // the whole environment
  std::filesystem::path cwd{};
  std::string input{};  // standard input; empty reads as end of input at once
};

ProgramRun run_program(const std::string& binary, const ProgramSpec& spec);

}  // namespace zuvo::testing
