// Command: how a command of the command line is described, without the parser.
//
// Each command file builds a CommandSpec (its name and argument words, help texts, options, the
// rule for its positional arguments, its action and its subcommands); the root command turns the
// specs into the parser's commands in one place. Specs are plain data built on the main thread;
// an action runs on the main thread with a CommandContext that lives for the call.
#pragma once

#include <functional>
#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace zuvo::cli {

// The options every command shares, set by the parser before any command runs.
struct GlobalOptions {
  std::string config_path;  // --config; empty searches for the settings file
  bool verbose = false;     // --verbose / -v
};

// How many positional arguments a command takes; max < 0 means no upper bound.
struct ArgRule {
  int min = 0;
  int max = -1;

  static ArgRule exact(int n) { return {n, n}; }
  static ArgRule any() { return {0, -1}; }
  static ArgRule none() { return {0, 0}; }
  static ArgRule range(int lo, int hi) { return {lo, hi}; }
  static ArgRule at_most(int n) { return {0, n}; }

  // Ok, or the parser's error text ("accepts 1 arg(s), received 0").
  Status check(const std::vector<std::string>& args, std::string_view command_path) const;
};

// A boolean option ("--check"); `shorthand` is 0 or one letter.
struct FlagSpec {
  std::string name;
  char shorthand = 0;
  std::string help;
  bool fallback = false;  // the value when the flag is not given
};

// A text option ("--dir path").
struct OptionSpec {
  std::string name;
  char shorthand = 0;
  std::string help;
  std::string fallback;  // default value
};

struct CommandContext {
  const GlobalOptions& global;
  std::vector<std::string> args;
  std::map<std::string, bool> flags;          // by long name, every declared flag
  std::map<std::string, std::string> options;  // by long name, every declared option
  std::ostream& out;
  std::ostream& err;
  Clock& clock;    // the program's, from its entry
  FileSystem& fs;  // the program's, from its entry
  std::istream& in = std::cin;  // answers to questions (onboard)

  // The clock and file system with the command's logger.
  Env env(Logger& log) const { return Env{.clock = clock, .log = log, .fs = fs}; }

  bool flag(const std::string& name) const {
    auto it = flags.find(name);
    return it != flags.end() && it->second;
  }
  std::string option(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

struct CommandSpec {
  std::string use;         // the name, then how its arguments read: "get [key]"
  std::string short_help;  // one line
  std::string long_help;   // empty: the one-line help is shown
  ArgRule args = ArgRule::any();
  std::vector<FlagSpec> flags;
  std::vector<OptionSpec> options;
  std::function<Status(CommandContext&)> run;  // empty: the command prints its help
  std::vector<CommandSpec> subcommands;

  // The first word of `use`.
  std::string name() const { return use.substr(0, use.find(' ')); }
};

}  // namespace zuvo::cli
