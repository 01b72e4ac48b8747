/*
 * Turns the command line into one action call. A tree of CommandNode is built over the CommandSpec
 * list, find_target walks it to pick a command, parse_words reads the remaining words against that
 * command, and run_root_command answers with the version, help, an error or the result of the
 * spec's run. The nodes point into the spec vectors, so the specs must be complete before
 * attach_command runs and must outlive the tree. The usage texts and the shell completion scripts
 * are generated from the same tree, so a command added to root_commands appears in them too.
 */
#include "cli/root_command.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/config_command.h"
#include "cli/doctor_command.h"
#include "cli/onboard_command.h"
#include "cli/status_command.h"
#include "cli/update_command.h"
#include "cli/start_command.h"

namespace zuvo::cli {

namespace {

constexpr std::string_view kRootName = "zuvolant";
constexpr std::string_view kRootShort = "ZUVOLANT - Self-evolving AI Agent";
constexpr std::string_view kRootLong =
    "ZUVOLANT is a self-evolving AI agent ecosystem platform.\n"
    "A cyber-cat that grows smarter, adapts to any hardware, and creates value.\n\n"
    "Evolution never stops. Intelligence knows no bounds.";
constexpr std::string_view kHelpShort = "Help about any command";
constexpr std::string_view kHelpLong =
    "Help provides help for any command in the application.\n"
    "Simply type zuvolant help [path to command] for full details.";
// Least width of the name column under "Available Commands"; one longer command name widens the
// column for the whole list.
constexpr std::size_t kMinNamePadding = 11;
constexpr std::string_view kConfigOption = "config";

// Function-local storage is constructed on first use, so build_version() gives a valid, empty
// string even before run_root_command has stored a version.
std::string& version_storage() {
  static std::string version;
  return version;
}

// One command of the parsed tree: its spec, its parser node and the values the parser fills.
struct CommandNode {
  // Points at an element of the parent spec's subcommands vector (at root_spec for the root).
  // Adding to that vector after the tree is built could move the elements and leave this pointer
  // dangling.
  const CommandSpec* spec = nullptr;
  CommandNode* parent = nullptr;
  std::string path;  // "zuvolant config get"
  bool help = false;
  bool version = false;  // root only
  std::vector<std::string> args;
  std::map<std::string, bool> flags;
  std::map<std::string, std::string> options;
  // Each child is its own allocation, so its address, which its own children store as `parent`,
  // stays the same when this vector grows.
  std::vector<std::unique_ptr<CommandNode>> children;

  bool is_root() const { return parent == nullptr; }
  bool runnable() const { return static_cast<bool>(spec->run); }
};

// ---- help and usage texts -----------------------------------------------------------------------

struct HelpFlagRow {
  std::string name;
  std::string left;
  std::string help;
};

// Six spaces stand in for a missing short form, so the long names line up: "  -v, --verbose" and "
// --config string". A default is shown only for an option that takes a value and has a non-empty
// fallback.
HelpFlagRow help_flag_row(std::string name, char shorthand, bool takes_value, std::string help, const std::string& fallback) {
  std::string left = shorthand != 0 ? fmt::format("  -{}, --{}", shorthand, name) : fmt::format("      --{}", name);
  if (takes_value) left += " string";
  if (takes_value && !fallback.empty()) help += fmt::format(" (default {})", go_quote(fallback));
  return {std::move(name), std::move(left), std::move(help)};
}

// Sorts by long name, then pads every left part to the widest one. With "      --config string"
// (21 characters) as the widest, "  -h, --help" (12) gets 9 more spaces before the 3 that separate
// the help text.
std::string help_flag_block(std::vector<HelpFlagRow> rows) {
  std::ranges::sort(rows, [](const HelpFlagRow& a, const HelpFlagRow& b) { return a.name < b.name; });
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  std::string out;
  for (const auto& r : rows) out += fmt::format("{:<{}}   {}\n", r.left, width, r.help);
  return out;
}

std::vector<HelpFlagRow> global_flag_rows() {
  return {help_flag_row("config", 0, true, "config file path", ""), help_flag_row("verbose", 'v', false, "verbose output", "")};
}

// The root lists the shared options among its own; for any other command usage_text prints them in
// a separate "Global Flags" block. The help row is added unconditionally, so the result is never
// empty.
std::vector<HelpFlagRow> local_flag_rows(const CommandNode& n) {
  std::vector<HelpFlagRow> rows;
  for (const auto& f : n.spec->flags) rows.push_back(help_flag_row(f.name, f.shorthand, false, f.help, ""));
  for (const auto& o : n.spec->options) rows.push_back(help_flag_row(o.name, o.shorthand, true, o.help, o.fallback));
  rows.push_back(help_flag_row("help", 'h', false, "help for " + n.spec->name(), ""));
  if (n.is_root()) {
    for (auto& r : global_flag_rows()) rows.push_back(std::move(r));
    rows.push_back(help_flag_row("version", 0, false, "version for " + std::string(kRootName), ""));
  }
  return rows;
}

std::string usage_text(const CommandNode& n) {
  std::string out = "Usage:";
  if (n.runnable()) {
    // The parent's path comes before the full `use` text, which keeps the argument hint: for
    // restore under update this gives "zuvolant update restore [backup-dir] [flags]".
    std::string line = n.parent != nullptr ? n.parent->path + " " + n.spec->use : n.spec->use;
    if (!contains(line, "[flags]")) line += " [flags]";
    out += "\n  " + line;
  }
  if (!n.children.empty()) out += "\n  " + n.path + " [command]";
  if (!n.children.empty()) {
    std::vector<const CommandNode*> subs;
    for (const auto& c : n.children) subs.push_back(c.get());
    std::ranges::sort(subs, [](const CommandNode* a, const CommandNode* b) { return a->spec->name() < b->spec->name(); });
    std::size_t pad = kMinNamePadding;
    for (const CommandNode* c : subs) pad = std::max(pad, c->spec->name().size());
    out += "\n\nAvailable Commands:";
    for (const CommandNode* c : subs) out += fmt::format("\n  {:<{}} {}", c->spec->name(), pad, c->spec->short_help);
  }
  out += "\n\nFlags:\n" + help_flag_block(local_flag_rows(n));
  // Drops the newline that ends the flag block, so the sections below can each start with their
  // own blank line. The block has at least the help row, so there is a character to remove.
  out.pop_back();
  if (!n.is_root()) {
    out += "\n\nGlobal Flags:\n" + help_flag_block(global_flag_rows());
    out.pop_back();
  }
  if (!n.children.empty()) out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", n.path);
  return out + "\n";
}

std::string help_text(const CommandNode& n) {
  std::string head = n.spec->long_help.empty() ? n.spec->short_help : n.spec->long_help;
  std::string out;
  if (!head.empty()) out = std::string(trim_space(head)) + "\n\n";
  return out + usage_text(n);
}

// ---- building the tree and parsing ---------------------------------------------------------------

void attach_command(CommandNode& node) {
  // Needs node.spec and node.path to be set already, since each child's path is built from its
  // parent's: "zuvolant" gives "zuvolant config", which in turn gives "zuvolant config get".
  for (const auto& sub : node.spec->subcommands) {
    auto child = std::make_unique<CommandNode>();
    child->spec = &sub;
    child->parent = &node;
    child->path = node.path + " " + sub.name();
    node.children.push_back(std::move(child));
  }
  for (auto& c : node.children) attach_command(*c);
}

CommandNode* child_named(const CommandNode& node, std::string_view name) {
  for (const auto& c : node.children)
    if (c->spec->name() == name) return c.get();
  return nullptr;
}

// Follows the words strictly: one unknown word gives null, unlike find_target, which stops there
// and keeps what it has found. An empty list gives the root, so a bare "help" prints the root's
// help.
const CommandNode* find_command(const CommandNode& root, const std::vector<std::string>& words) {
  const CommandNode* cur = &root;
  for (const auto& w : words) {
    cur = child_named(*cur, w);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

const OptionSpec* option_named(const CommandNode& n, std::string_view name) {
  for (const auto& o : n.spec->options)
    if (o.name == name) return &o;
  return nullptr;
}

const OptionSpec* option_short(const CommandNode& n, char c) {
  for (const auto& o : n.spec->options)
    if (o.shorthand == c) return &o;
  return nullptr;
}

const FlagSpec* flag_named(const CommandNode& n, std::string_view name) {
  for (const auto& f : n.spec->flags)
    if (f.name == name) return &f;
  return nullptr;
}

const FlagSpec* flag_short(const CommandNode& n, char c) {
  for (const auto& f : n.spec->flags)
    if (f.shorthand == c) return &f;
  return nullptr;
}

// Whether the option word `w` (seen while `n` is the current command) takes the next word as its value.
bool takes_next_word(const CommandNode& n, std::string_view w) {
  if (w.starts_with("--")) {
    // With "--name=value" the value is in the same word, so the next word must stay available as a
    // command name.
    if (contains(w, "=")) return false;
    std::string_view name = w.substr(2);
    return name == kConfigOption || option_named(n, name) != nullptr;
  }
  // The first letter that is a value option decides. If it ends the word, the value is the next
  // word; otherwise the rest of the word is the value. With a value option `o`, "-vo" takes the
  // next word and "-ofile" does not.
  for (std::size_t j = 1; j < w.size(); ++j)
    if (option_short(n, w[j]) != nullptr) return j + 1 == w.size();
  return false;
}

// The command the words name: the leading words that are neither options, option values nor
// after "--" pick commands; the first other word starts the arguments, so a later word that
// names a command is an argument ("config set zuvo.name show"). Marks the words used as names.
CommandNode* find_target(CommandNode& root, const std::vector<std::string>& words, std::vector<bool>& is_name) {
  CommandNode* cur = &root;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() > 1 && w.starts_with("-")) {
      // Skips the option's value. Without this, "--config a.yaml status" would take a.yaml for the
      // first argument and never reach status. The extra step may pass the end of the list, which
      // the loop condition handles.
      if (takes_next_word(*cur, w)) ++i;
      continue;
    }
    CommandNode* next = child_named(*cur, w);
    if (next == nullptr) break;
    is_name[i] = true;
    cur = next;
  }
  return cur;
}

// Accepts exactly these spellings; anything else, including the empty text of "--verbose=", gives
// nullopt, which parse_words reports as an invalid boolean.
std::optional<bool> parse_bool_word(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// What the words set for the chosen command.
struct ParsedWords {
  std::vector<std::string> args;
  std::map<std::string, bool> flags;
  std::map<std::string, std::string> options;
  bool help = false;
  bool version = false;
};

// Reads every option word against `cmd` (its own flags and options, the shared ones, --help,
// and --version on the root only). Positional words are kept verbatim; "--" ends the options.
Result<ParsedWords> parse_words(const CommandNode& cmd, const std::vector<std::string>& words,
                                const std::vector<bool>& is_name, GlobalOptions& global) {
  ParsedWords p;
  // Every declared flag and option gets its fallback first, so an action finds an entry for each
  // one, whether or not the user gave it.
  for (const auto& f : cmd.spec->flags) p.flags[f.name] = f.fallback;
  for (const auto& o : cmd.spec->options) p.options[o.name] = o.fallback;

  auto set_bool = [&](std::string_view name, bool value) -> bool {
    // The shared names are tested before the command's own flags, so a command flag called help or
    // verbose would never be set here. "version" is reserved on the root only; elsewhere it can be
    // a command's own flag.
    if (name == "help") {
      p.help = value;
    } else if (name == "verbose") {
      global.verbose = value;
    } else if (name == "version" && cmd.is_root()) {
      p.version = value;
    } else if (flag_named(cmd, name) != nullptr) {
      p.flags[std::string(name)] = value;
    } else {
      return false;
    }
    return true;
  };
  auto set_text = [&](std::string_view name, std::string value) {
    if (name == kConfigOption) {
      global.config_path = std::move(value);
    } else {
      p.options[std::string(name)] = std::move(value);
    }
  };

  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_name[i]) continue;
    const std::string& w = words[i];
    // This test comes first: after "--" even a word such as "-x" is an argument, and a lone "-" is
    // one at any time.
    if (options_ended || w == "-" || !w.starts_with("-")) {
      p.args.push_back(w);
    } else if (w == "--") {
      options_ended = true;
    } else if (w.starts_with("--")) {
      // Only the first '=' splits the word, so "--config=a=b" gives the name "config" and the
      // value "a=b".
      const std::size_t eq = w.find('=');
      const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const bool has_value = eq != std::string::npos;
      const std::string value = has_value ? w.substr(eq + 1) : std::string();
      if (name == kConfigOption || option_named(cmd, name) != nullptr) {
        if (has_value) {
          set_text(name, value);
        } else if (i + 1 < words.size()) {
          // The next word is taken as the value whatever it looks like, even when it starts with a
          // dash.
          set_text(name, words[++i]);
        } else {
          return failf(Errc::kInvalidArgument, "flag needs an argument: --{}", name);
        }
        continue;
      }
      // A flag without "=" means true and never reads the next word: "--apply=false" turns apply
      // off, while "--apply false" leaves it on and makes "false" an argument.
      const auto b = has_value ? parse_bool_word(value) : std::optional<bool>(true);
      // The name is checked before the value, so an unknown flag with a bad value is reported as
      // unknown. The false stored for a bad value does not matter for the result, as the next
      // check returns an error.
      if (!set_bool(name, b.value_or(false))) return failf(Errc::kInvalidArgument, "unknown flag: --{}", name);
      if (!b)
        return failf(Errc::kInvalidArgument, "invalid argument {} for {} flag: invalid boolean", go_quote(value),
                     go_quote("--" + name));
    } else {
      // Reads a cluster letter by letter: "-vh" sets verbose and then help. A value option ends
      // the cluster, because the rest of the word or the next word is its value.
      for (std::size_t j = 1; j < w.size(); ++j) {
        const char c = w[j];
        if (const OptionSpec* o = option_short(cmd, c)) {
          std::string rest = w.substr(j + 1);
          // "-o5" and "-o=5" both give "5". The length test below looks at the word and not at
          // `rest`, so "-o=" sets an empty value instead of taking the next word. takes_next_word
          // draws the same line, and the two must stay in step.
          if (rest.starts_with("=")) rest.erase(0, 1);
          if (j + 1 < w.size()) {
            set_text(o->name, rest);
          } else if (i + 1 < words.size()) {
            set_text(o->name, words[++i]);
          } else {
            return failf(Errc::kInvalidArgument, "flag needs an argument: '{}' in {}", c, w);
          }
          break;
        }
        const FlagSpec* f = flag_short(cmd, c);
        // Every branch a view: one std::string branch would make the whole expression a temporary
        // string, and the view would outlive it.
        const std::string_view name = c == 'h'      ? std::string_view("help")
                                      : c == 'v'    ? std::string_view("verbose")
                                      : f != nullptr ? std::string_view(f->name)
                                                     : std::string_view();
        // An empty name means that no flag has this letter. The letters h and v are mapped before
        // the command's own flags, so they keep their shared meaning.
        if (name.empty() || !set_bool(name, true)) return failf(Errc::kInvalidArgument, "unknown shorthand flag: '{}' in {}", c, w);
      }
    }
  }
  return p;
}

// Reports a failure the way the parser does: "Error: <text>", then the command's usage.
Status report_failure(const CommandNode& n, Error error, std::ostream& err, bool with_usage = true) {
  // The text must be written before `error` is moved into the returned status. usage_text ends
  // with a newline already, so the one added after it leaves a blank line.
  err << "Error: " << error.text() << "\n";
  if (with_usage) {
    err << usage_text(n) << "\n";
  } else {
    err << fmt::format("Run '{} --help' for usage.\n", n.path);
  }
  return fail(std::move(error));
}

// ---- shell completion ---------------------------------------------------------------------------

constexpr std::string_view kCompletionShort = "Generate the autocompletion script for the specified shell";
constexpr std::string_view kCompletionLong =
    "Generate the autocompletion script for zuvolant for the specified shell.\n"
    "See each sub-command's help for details on how to use the generated script.";
constexpr std::string_view kCompletionShellShort = "Generate the autocompletion script for {}";
constexpr std::string_view kCompletionShellLong =
    "Generate the autocompletion script for the {} shell.\n\n"
    "To load completions in your current shell session:\n\n"
    "\t{}\n";

// Every option word a command accepts, long and short forms.
std::vector<std::string> option_words(const CommandNode& n) {
  std::vector<std::string> out = {"--config", "--help", "-h", "--verbose", "-v"};
  if (n.is_root()) out.push_back("--version");
  for (const auto& f : n.spec->flags) {
    out.push_back("--" + f.name);
    if (f.shorthand != 0) out.push_back(std::string("-") + f.shorthand);
  }
  for (const auto& o : n.spec->options) {
    out.push_back("--" + o.name);
    if (o.shorthand != 0) out.push_back(std::string("-") + o.shorthand);
  }
  return out;
}

// The command words after the program's name: "" for the root, "config get".
std::string command_key(const CommandNode& n) {
  // Cuts the root name and one space from the path: "zuvolant config get" loses 9 characters and
  // leaves "config get".
  return n.is_root() ? std::string() : n.path.substr(kRootName.size() + 1);
}

// Visits a command before its subcommands, in the order they were attached, so the generated
// scripts have a stable order.
void for_each_command(const CommandNode& n, const std::function<void(const CommandNode&)>& visit) {
  visit(n);
  for (const auto& c : n.children) for_each_command(*c, visit);
}

// Options whose value is the next word, so the word after them is never a command name.
std::vector<std::string> value_option_words(const CommandNode& root) {
  std::vector<std::string> out = {"--config"};
  for_each_command(root, [&](const CommandNode& n) {
    for (const auto& o : n.spec->options) {
      out.push_back("--" + o.name);
      if (o.shorthand != 0) out.push_back(std::string("-") + o.shorthand);
    }
  });
  // std::unique removes only neighbouring duplicates, so the words are sorted first; several
  // commands may declare the same option.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The generated function repeats find_target's walk in shell: it skips options and their values,
// extends `path` while the longer path is known and stops at the first other word. The value
// options need their own pattern ahead of "-*", which would match them too but leave their value
// in the walk. Doubled braces are literal braces for fmt.
std::string bash_completion(const CommandNode& root) {
  std::string known;  // the command paths below the root, as case patterns
  std::string words;  // per path: its subcommands and options
  for_each_command(root, [&](const CommandNode& n) {
    std::vector<std::string> offered;
    for (const auto& c : n.children) offered.push_back(c->spec->name());
    for (auto& w : option_words(n)) offered.push_back(std::move(w));
    words += fmt::format("    \"{}\") words=\"{}\" ;;\n", command_key(n), join(offered, " "));
    if (!n.is_root()) known += (known.empty() ? "" : "|") + fmt::format("\"{}\"", command_key(n));
  });
  return fmt::format(
      "# bash completion for {0}\n"
      "_{0}() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" path=\"\" next i w words=\"\"\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=\"${{COMP_WORDS[i]}}\"\n"
      "    case \"$w\" in\n"
      "      --) break ;;\n"
      "      {1}) ((i++)); continue ;;\n"
      "      -*) continue ;;\n"
      "    esac\n"
      "    next=\"${{path:+$path }}$w\"\n"
      "    case \"$next\" in\n"
      "      {2}) path=\"$next\" ;;\n"
      "      *) break ;;\n"
      "    esac\n"
      "  done\n"
      "  case \"$path\" in\n"
      "{3}"
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F _{0} {0}\n",
      kRootName, join(value_option_words(root), "|"), known, words);
}

// Backslashes are doubled first; in the other order, the backslash added before each quote would
// be doubled as well. The text don't becomes 'don\'t'.
std::string fish_quote(std::string_view text) { return "'" + replace_all(replace_all(text, "\\", "\\\\"), "'", "\\'") + "'"; }

std::string fish_completion(const CommandNode& root) {
  std::string out = fmt::format("# fish completion for {0}\ncomplete -c {0} -f\n", kRootName);
  for_each_command(root, [&](const CommandNode& n) {
    // The condition under which this command's words are offered.
    std::string when;
    if (n.is_root()) {
      when = "__fish_use_subcommand";
    } else {
      std::vector<std::string> subs;
      for (const auto& c : n.children) subs.push_back(c->spec->name());
      // A command's words are offered once its name has been typed and until one of its
      // subcommands follows. For update the condition is "__fish_seen_subcommand_from update; and
      // not __fish_seen_subcommand_from backup restore".
      when = "__fish_seen_subcommand_from " + n.spec->name();
      if (!subs.empty()) when += "; and not __fish_seen_subcommand_from " + join(subs, " ");
    }
    for (const auto& c : n.children)
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", kRootName, fish_quote(when), fish_quote(c->spec->name()),
                         fish_quote(c->spec->short_help));
    for (const auto& f : n.spec->flags)
      out += fmt::format("complete -c {} -n {} -l {}{} -d {}\n", kRootName, fish_quote(when), f.name,
                         f.shorthand != 0 ? fmt::format(" -s {}", f.shorthand) : "", fish_quote(f.help));
    for (const auto& o : n.spec->options)
      out += fmt::format("complete -c {} -n {} -l {}{} -r -d {}\n", kRootName, fish_quote(when), o.name,
                         o.shorthand != 0 ? fmt::format(" -s {}", o.shorthand) : "", fish_quote(o.help));
  });
  // The script's opening line turns file completion off with -f; -F turns it back on for the value
  // of --config.
  out += fmt::format("complete -c {} -l config -r -F -d {}\n", kRootName, fish_quote("config file path"));
  out += fmt::format("complete -c {} -s v -l verbose -d {}\n", kRootName, fish_quote("verbose output"));
  out += fmt::format("complete -c {} -s h -l help -d {}\n", kRootName, fish_quote("help for the command"));
  out += fmt::format("complete -c {} -n __fish_use_subcommand -l version -d {}\n", kRootName,
                     fish_quote(fmt::format("version for {}", kRootName)));
  return out;
}

// zsh runs the bash script through its bash-completion layer.
std::string zsh_completion(const CommandNode& root) {
  // The #compdef tag has to be the first line, since zsh looks for it there when it loads a
  // completion file.
  return fmt::format("#compdef {}\nautoload -U +X bashcompinit && bashcompinit\n{}", kRootName, bash_completion(root));
}

// The "completion" command: one subcommand per shell, each printing its script for the whole
// command tree under `root` (read when the command runs, after the tree is built).
CommandSpec make_completion_command(const CommandNode& root) {
  CommandSpec spec;
  spec.use = "completion";
  spec.short_help = std::string(kCompletionShort);
  spec.long_help = std::string(kCompletionLong);
  struct Shell {
    std::string_view name;
    std::string_view load;
    std::string (*script)(const CommandNode&);
  };
  constexpr std::array<Shell, 3> kShells = {{
      {"bash", "source <(zuvolant completion bash)", bash_completion},
      {"fish", "zuvolant completion fish | source", fish_completion},
      {"zsh", "source <(zuvolant completion zsh)", zsh_completion},
  }};
  for (const Shell& shell : kShells) {
    CommandSpec sub;
    sub.use = std::string(shell.name);
    sub.short_help = fmt::format(kCompletionShellShort, shell.name);
    sub.long_help = fmt::format(kCompletionShellLong, shell.name, shell.load);
    sub.args = ArgRule::none();
    // `script` is captured by value because kShells is gone once this factory returns. `root` is
    // captured by reference, so the node passed in must stay alive and in place until the action
    // has run.
    sub.run = [&root, script = shell.script](CommandContext& ctx) -> Status {
      ctx.out << script(root);
      return ok();
    };
    spec.subcommands.push_back(std::move(sub));
  }
  return spec;
}

}  // namespace

const std::string& build_version() { return version_storage(); }

// The help text sorts commands by name, so this order shows only in the completion scripts.
std::vector<CommandSpec> root_commands() {
  std::vector<CommandSpec> commands;
  // In this order: start, config, status, doctor, onboard, update.
  commands.push_back(make_start_command());
  commands.push_back(make_config_command());
  commands.push_back(make_status_command());
  commands.push_back(make_doctor_command());
  commands.push_back(make_onboard_command());
  commands.push_back(make_update_command());
  return commands;
}

Status run_root_command(const std::vector<std::string>& args, const std::string& version, std::ostream& out,
                        std::ostream& err) {
  // Stored before anything else, because the start and update actions read it through
  // build_version().
  version_storage() = version;
  GlobalOptions global;

  CommandSpec root_spec;
  root_spec.use = std::string(kRootName);
  root_spec.short_help = std::string(kRootShort);
  root_spec.long_help = std::string(kRootLong);
  CommandNode root;
  root_spec.subcommands = root_commands();
  root_spec.subcommands.push_back(make_completion_command(root));
  CommandSpec help_spec;
  help_spec.use = "help [command]";
  help_spec.short_help = std::string(kHelpShort);
  help_spec.long_help = std::string(kHelpLong);
  // help has to stay the last entry: it is recognised below as subcommands.back(). No entry may be
  // added once attach_command has stored pointers to these elements.
  root_spec.subcommands.push_back(help_spec);

  root.spec = &root_spec;
  root.path = std::string(kRootName);
  attach_command(root);

  std::vector<bool> is_name(args.size(), false);
  // The command is chosen before the options are read, because the command decides which options
  // are valid. is_name carries the result over, so that parse_words does not count command names
  // as arguments.
  CommandNode& cmd = *find_target(root, args, is_name);
  auto parsed = parse_words(cmd, args, is_name, global);
  if (!parsed) return report_failure(cmd, parsed.error(), err);
  cmd.args = std::move(parsed->args);
  cmd.flags = std::move(parsed->flags);
  cmd.options = std::move(parsed->options);
  cmd.help = parsed->help;
  root.version = parsed->version;

  // Version is answered before help, so "--version --help" prints the version. Both come before
  // the argument checks and work even when required arguments are missing.
  if (root.version) {
    out << fmt::format("{} version {}\n", kRootName, version);
    return ok();
  }
  if (cmd.help) {
    out << help_text(cmd);
    return ok();
  }
  // help has no action of its own, so this must come before the runnable test, which would print
  // help's own text. In "help config get" the search stops at help, which has no subcommands, and
  // "config get" arrives here as arguments.
  if (cmd.spec == &root_spec.subcommands.back()) {
    // help [command]
    const CommandNode* target = find_command(root, cmd.args);
    if (target == nullptr) {
      out << fmt::format("Unknown help topic {}\n", go_quote(join(cmd.args, " ")));
      target = &root;
    }
    out << help_text(*target);
    return ok();
  }
  // Arguments left on the root mean that the first word named no command. Only this failure prints
  // the short "Run ... --help" hint instead of the full usage.
  if (cmd.is_root() && !cmd.args.empty())
    return report_failure(
        root,
        Error(fmt::format("unknown command {} for {}", go_quote(cmd.args[0]), go_quote(root.path)), Errc::kInvalidArgument),
        err, false);
  // A command without an action, such as the root or completion, answers with its help and counts
  // as success.
  if (!cmd.runnable()) {
    out << help_text(cmd);
    return ok();
  }
  if (auto st = cmd.spec->args.check(cmd.args, cmd.path); !st) return report_failure(cmd, st.error(), err);

  CommandContext ctx{global, cmd.args, cmd.flags, cmd.options, out, err};
  // An error from the action itself also goes through report_failure, so it is followed by the
  // command's usage.
  if (auto st = cmd.spec->run(ctx); !st) return report_failure(cmd, st.error(), err);
  return ok();
}

}  // namespace zuvo::cli
