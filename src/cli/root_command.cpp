// The only file that includes the command-line parser (CLI11): it is expensive to compile.
#include "cli/root_command.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "cli/config_command.h"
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
constexpr std::size_t kMinNamePadding = 11;

std::string& version_storage() {
  static std::string version;
  return version;
}

// One command of the parsed tree: its spec, its parser node and the values the parser fills.
struct CommandNode {
  const CommandSpec* spec = nullptr;
  CommandNode* parent = nullptr;
  std::string path;  // "zuvolant config get"
  CLI::App* app = nullptr;
  bool help = false;
  bool version = false;  // root only
  std::vector<std::string> args;
  std::map<std::string, bool> flags;          // node-based: stable addresses for the parser
  std::map<std::string, std::string> options;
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

HelpFlagRow help_flag_row(std::string name, char shorthand, bool takes_value, std::string help, const std::string& fallback) {
  std::string left = shorthand != 0 ? fmt::format("  -{}, --{}", shorthand, name) : fmt::format("      --{}", name);
  if (takes_value) left += " string";
  if (takes_value && !fallback.empty()) help += fmt::format(" (default {})", go_quote(fallback));
  return {std::move(name), std::move(left), std::move(help)};
}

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

// ---- building the parser ------------------------------------------------------------------------

void attach_command(CommandNode& node) {
  CLI::App& app = *node.app;
  app.set_help_flag();
  // One command per level: once chosen, words that name another command are arguments
  // ("config set zuvo.name show").
  app.require_subcommand(0, 1);
  app.add_flag("-h,--help", node.help);
  for (const auto& f : node.spec->flags) {
    std::string names = f.shorthand != 0 ? fmt::format("-{},--{}", f.shorthand, f.name) : "--" + f.name;
    app.add_flag(names, node.flags[f.name], f.help);
  }
  for (const auto& o : node.spec->options) {
    std::string names = o.shorthand != 0 ? fmt::format("-{},--{}", o.shorthand, o.name) : "--" + o.name;
    node.options[o.name] = o.fallback;
    app.add_option(names, node.options[o.name], o.help);
  }
  // Positional arguments: every command takes them, its rule decides how many are right.
  app.add_option("args", node.args)->expected(0, std::numeric_limits<int>::max());
  for (const auto& sub : node.spec->subcommands) {
    auto child = std::make_unique<CommandNode>();
    child->spec = &sub;
    child->parent = &node;
    child->path = node.path + " " + sub.name();
    child->app = app.add_subcommand(sub.name(), sub.short_help);
    child->app->fallthrough();  // shared options may follow the command name
    attach_command(*child);
    node.children.push_back(std::move(child));
  }
}

const CommandNode* find_command(const CommandNode& root, const std::vector<std::string>& words) {
  const CommandNode* cur = &root;
  for (const auto& w : words) {
    const CommandNode* next = nullptr;
    for (const auto& c : cur->children)
      if (c->spec->name() == w) next = c.get();
    if (next == nullptr) return nullptr;
    cur = next;
  }
  return cur;
}

// Reports a failure the way the parser does: "Error: <text>", then the command's usage.
Status report_failure(const CommandNode& n, Error error, std::ostream& err, bool with_usage = true) {
  err << "Error: " << error.text() << "\n";
  if (with_usage) {
    err << usage_text(n) << "\n";
  } else {
    err << fmt::format("Run '{} --help' for usage.\n", n.path);
  }
  return std::unexpected(std::move(error));
}

// The words after a leading "help" command (shared options skipped), or nullopt.
std::optional<std::vector<std::string>> help_words(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--config") {
      ++i;
    } else if (!a.starts_with("-")) {
      words.push_back(a);
    }
  }
  if (words.empty() || words.front() != "help") return std::nullopt;
  words.erase(words.begin());
  return words;
}

}  // namespace

const std::string& build_version() { return version_storage(); }

std::vector<CommandSpec> root_commands() {
  std::vector<CommandSpec> commands;
  // In this order: start, config, status, doctor, onboard, update.
  commands.push_back(make_start_command());
  commands.push_back(make_config_command());
  return commands;
}

Status run_root_command(const std::vector<std::string>& args, const std::string& version, std::ostream& out,
                        std::ostream& err) {
  version_storage() = version;
  GlobalOptions global;

  CommandSpec root_spec;
  root_spec.use = std::string(kRootName);
  root_spec.short_help = std::string(kRootShort);
  root_spec.long_help = std::string(kRootLong);
  root_spec.subcommands = root_commands();
  CommandSpec help_spec;
  help_spec.use = "help [command]";
  help_spec.short_help = std::string(kHelpShort);
  help_spec.long_help = std::string(kHelpLong);
  root_spec.subcommands.push_back(help_spec);

  CommandNode root;
  root.spec = &root_spec;
  root.path = std::string(kRootName);
  CLI::App app{std::string(kRootLong), std::string(kRootName)};
  root.app = &app;
  app.allow_extras();  // unknown words and flags are reported below, as the other errors are
  app.add_option("--config", global.config_path, "config file path");
  app.add_flag("-v,--verbose", global.verbose, "verbose output");
  app.add_flag("--version", root.version, "version for zuvolant");
  attach_command(root);

  // The deepest command the parser chose.
  auto chosen = [&]() -> CommandNode* {
    CommandNode* cur = &root;
    for (;;) {
      CommandNode* next = nullptr;
      for (auto& c : cur->children)
        if (c->app->parsed()) next = c.get();
      if (next == nullptr) return cur;
      cur = next;
    }
  };

  // "help config get": the words after "help" name the command to describe. The parser would take
  // them for commands to run, so this form is answered before it parses.
  if (auto words = help_words(args)) {
    const CommandNode* target = find_command(root, *words);
    if (target == nullptr) {
      out << fmt::format("Unknown help topic {}\n", go_quote(join(*words, " ")));
      target = &root;
    }
    out << help_text(*target);
    return {};
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return report_failure(*chosen(), Error(e.what()), err);
  }
  CommandNode& cmd = *chosen();

  // Words and flags nobody took.
  for (const auto& extra : app.remaining()) {
    if (extra.starts_with("-")) return report_failure(cmd, Error(fmt::format("unknown flag: {}", extra)), err);
    return report_failure(root, Error(fmt::format("unknown command {} for {}", go_quote(extra), go_quote(root.path))), err,
                  false);
  }

  if (root.version) {
    out << fmt::format("{} version {}\n", kRootName, version);
    return {};
  }
  if (cmd.help) {
    out << help_text(cmd);
    return {};
  }
  if (cmd.spec == &root_spec.subcommands.back()) {
    // help [command]
    const CommandNode* target = find_command(root, cmd.args);
    if (target == nullptr) {
      out << fmt::format("Unknown help topic {}\n", go_quote(join(cmd.args, " ")));
      target = &root;
    }
    out << help_text(*target);
    return {};
  }
  if (cmd.is_root() && !cmd.args.empty())
    return report_failure(root, Error(fmt::format("unknown command {} for {}", go_quote(cmd.args[0]), go_quote(root.path))),
                  err, false);
  if (!cmd.runnable()) {
    out << help_text(cmd);
    return {};
  }
  if (auto st = cmd.spec->args.check(cmd.args, cmd.path); !st) return report_failure(cmd, st.error(), err);

  CommandContext ctx{global, cmd.args, cmd.flags, cmd.options, out, err};
  if (auto st = cmd.spec->run(ctx); !st) return report_failure(cmd, st.error(), err);
  return {};
}

}  // namespace zuvo::cli
