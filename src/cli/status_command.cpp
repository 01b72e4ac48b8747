/*
 * Prints a one-time report on the machine and the agent's memory. The settings are loaded first,
 * because they say where the memory is, and then the hardware is probed; a failure of either ends
 * the command before the heading is written. The database is read last and its section is
 * optional.
 */
#include "cli/status_command.h"

#include <fmt/format.h>

#include "cli/internal/command_support.h"
#include "config/config.h"
#include "evolution/hardware_profile.h"

namespace zuvo::cli {

namespace {


Status run_status(CommandContext& ctx) {
  auto log = internal::command_logger(ctx.global.verbose);
  config::LoadConfigOptions options;
  options.explicit_path = ctx.global.config_path;
  options.make_folders = false;  // a report changes nothing on disk
  options.out = &ctx.out;
  auto cfg = config::load_config(config::config_store(), options);
  if (!cfg) return fail(cfg.error());
  const Env env = ctx.env(*log);
  auto machine = internal::probe_machine(env);
  if (!machine) return wrap("hardware probe", machine.error());

  std::ostream& out = ctx.out;
  out << "🐱 ZUVOLANT Status\n" << internal::rule(30) << "\n";
  out << fmt::format("Evolution:  Tier {} {} ({})\n", machine->tier, machine->caps.emoji, machine->caps.name);
  out << fmt::format("Score:      {:.0f}/100\n", machine->profile.score);
  out << fmt::format("Bottleneck: {}\n\n", machine->profile.bottleneck);
  // A database that cannot be opened only leaves its lines out; a damaged one stops the report
  // with the error naming its file, as the next start would.
  auto db = internal::read_database(cfg->memory, cfg->zuvo.data_dir, env);
  // The heading and the tier lines are already written here, so a damaged database leaves a
  // partial report on ctx.out, followed by the error that run_root_command prints.
  if (!db && db.error().code() == Errc::kCorrupt) return fail(db.error());
  if (db) {
    if (!db->agent_status.empty()) out << fmt::format("Agent:      {}\n", db->agent_status);
    out << fmt::format("Messages:   {}\n", internal::count_text(db->stats.message_count));
    out << fmt::format("Episodes:   {}\n", internal::count_text(db->stats.episode_count));
    out << fmt::format("DB Size:    {}\n", internal::megabytes_text(db->stats.db_size_bytes));
  }
  std::string hardware = evolution::format_profile(machine->profile);
  // Ends the report with exactly one line break when the profile text lacks its own, so the shell
  // prompt starts on a new line.
  if (!hardware.ends_with('\n')) hardware += '\n';
  out << "\nHardware:\n" << hardware;
  return ok();
}

}  // namespace

CommandSpec make_status_command() {
  CommandSpec spec;
  spec.use = "status";
  spec.short_help = "Show current agent status";
  spec.run = run_status;
  return spec;
}

}  // namespace zuvo::cli
