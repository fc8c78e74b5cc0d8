// kzsetup's command line: pack, list, test, extract, info, help. Its arguments
// are UTF-8 on every system (main.cpp, app_win32/wmain.cpp). With --json,
// stdout holds one JSON document (docs/json.md). Exit codes: 0 success, 1
// bad data or a failed command (the reasons are on stderr, one line each),
// 2 the command line is wrong.
#include "tools/kzsetup/command_line.h"

#include <CLI/CLI.hpp>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "package/format.h"
#include "platform/host/terminal.h"
#include "tools/kzsetup/commands.h"
#include "tools/kzsetup/json.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/output.h"
#include "tools/kzsetup/pack.h"
#include "tools/kzsetup/paths_after_options.h"
#include "tools/kzsetup/report.h"
#include "tools/kzsetup/usage.h"

namespace kzsetup {

namespace {

// The commands and their options: each adds its subcommand to app, filling
// the arguments it is given, and returns it.
CLI::App* AddPackCommand(CLI::App& app, PackArguments& pack, CLI::Option** sign_command) {
  CLI::App* pack_command = app.add_subcommand(
      "pack", "Write a setup file from a launcher and files or directories");
  pack_command->add_option("--launcher", pack.launcher, "The launcher executable")->required();
  pack_command->add_option("-o,--output", pack.output, "The setup file to write")->required();
  pack_command->add_option("-C,--directory", pack.directory,
                           "Read the PATHs relative to this directory (names are the PATHs)");
  pack_command->add_option("--further-data", pack.further_data,
                           "A file whose bytes follow the package, for the installer module");
  CLI::Option* level = pack_command->add_option("--level", pack.compression.level,
                                                "zlib compression level, 0 (store) to 9")
                           ->check(CLI::Range(0, 9))
                           ->capture_default_str();
  pack_command->add_flag("--best", pack.compression.best,
                         "Smallest setup file: libdeflate's strongest level (slower)")
      ->excludes(level);
  pack_command->add_flag("--dereference", pack.dereference,
                         "Pack what symbolic links name instead of refusing them");
  pack_command->add_flag("--allow-no-module", pack.allow_no_module,
                         "Pack even without " + ToUtf8(package::kInstallerModuleName) +
                             " at the top level, or with one the launcher cannot run");
  *sign_command =
      pack_command->add_option("--sign-command", pack.sign_command,
                               "Sign each PE entry, then the setup file: a command run without a "
                               "shell on each, {} the file to sign, {out} where it may write the "
                               "signed file instead");
  pack_command->add_option("--sign-timeout", pack.sign_timeout_seconds,
                           "Seconds each run of the sign command may take before it is killed")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86400}))
      ->capture_default_str();
  pack_command->add_option("-j,--jobs", pack.jobs, "Threads compressing (default: one per core)")
      ->check(CLI::Range(1u, 1024u));
  pack_command->add_flag("-q,--quiet", pack.quiet, "No progress line and no notes");
  pack_command->add_flag("--json", pack.json, "One JSON object on stdout: what was written");
  AddIdentityOptions(pack_command, &pack.identity);
  pack_command
      ->add_option("--entry", pack.entries,
                   "Pack FILE (a file or directory, relative to the current directory) as the "
                   "entry NAME")
      ->type_name("NAME FILE")
      ->allow_extra_args(false);
  pack_command->add_option("paths", pack.paths,
                           "Files and directories to pack, after the options (after \"--\" "
                           "when one begins with \"-\")");
  return pack_command;
}

CLI::App* AddListCommand(CLI::App& app, ReadArguments& list) {
  CLI::App* list_command =
      app.add_subcommand("list", "List the entries of a setup file, like unzip -l");
  list_command->add_option("setup_file", list.setup_file, "The setup file")->required();
  list_command->add_flag("-q,--quiet", list.quiet, "Only the entries' lines: no heading and no totals");
  list_command->add_flag("--json", list.json, "One JSON object on stdout (docs/json.md)");
  return list_command;
}

CLI::App* AddTestCommand(CLI::App& app, ReadArguments& test) {
  CLI::App* test_command = app.add_subcommand(
      "test", "Check the package and decode every entry, like unzip -t; exit 1 on any problem");
  test_command->add_option("setup_file", test.setup_file, "The setup file")->required();
  test_command->add_flag("-q,--quiet", test.quiet, "Only the problems and the summary");
  test_command->add_flag("--json", test.json, "One JSON object on stdout");
  test_command->add_flag("--require-signed", test.require_signed,
                         "An unsigned or badly signed setup file or PE entry is a problem, not "
                         "a warning");
  test_command->add_option("--trust", test.trust,
                           "A PEM file of root certificates: verify each signer's chain to them");
  return test_command;
}

CLI::App* AddExtractCommand(CLI::App& app, ExtractArguments& extract) {
  CLI::App* extract_command = app.add_subcommand(
      "extract", "Write the entries into a directory, as the launcher does");
  extract_command->add_option("setup_file", extract.setup_file, "The setup file")->required();
  extract_command->add_option("-d,--directory", extract.directory, "The directory to write into")
      ->required();
  extract_command->add_flag("--overwrite", extract.overwrite, "Replace files that exist");
  extract_command->add_flag("-q,--quiet", extract.quiet, "No progress line and no summary");
  extract_command->add_flag("--json", extract.json,
                            "One JSON object on stdout: the files written and the entries skipped");
  return extract_command;
}

CLI::App* AddInfoCommand(CLI::App& app, ReadArguments& info) {
  CLI::App* info_command =
      app.add_subcommand("info", "Show where the package lies and what surrounds it");
  info_command->add_option("setup_file", info.setup_file, "The setup file")->required();
  info_command->add_flag("-q,--quiet", info.quiet,
                         "Nothing on stdout: exit 0 when the file holds a package, else 1 with "
                         "the reason on stderr");
  info_command->add_flag("--json", info.json, "One JSON object on stdout");
  info_command->add_option("--trust", info.trust,
                           "A PEM file of root certificates: verify each signer's chain to them");
  return info_command;
}

// The words as CLI11 is to read them: pack's PATHs come after its options
// and are never taken for options (paths_after_options.h). False, with the
// refused words reported, when a PATH looks like an option.
bool WordsToParse(const CLI::App& pack_command, int argc, const char* const* argv,
                  std::vector<std::string>* words) {
  words->assign(argv, argv + argc);
  std::size_t command = 1;
  while (command < words->size() && (*words)[command].size() > 1 && (*words)[command][0] == '-') {
    ++command;
  }
  if (command < words->size() && (*words)[command] == pack_command.get_name()) {
    SeparatedWords separated = SeparatePaths(pack_command, *words, command + 1);
    if (!separated.refused.empty()) {
      Report(separated.refused, LooksLikeOptionReason(pack_command.get_name()));
      return false;
    }
    *words = std::move(separated.words);
  }
  return true;
}

// The tool's commands on app, each with the arguments its options fill in.
struct Commands {
  PackArguments pack;
  ReadArguments list;
  ReadArguments test;
  ExtractArguments extract;
  ReadArguments info;
  std::string help_topic;
  CLI::Option* sign_command = nullptr;
  CLI::App* pack_command = nullptr;
  CLI::App* list_command = nullptr;
  CLI::App* test_command = nullptr;
  CLI::App* extract_command = nullptr;
  CLI::App* info_command = nullptr;
  CLI::App* help_command = nullptr;
};

void DeclareCommands(CLI::App& app, Commands* c) {
  // The same command line on every system: a word that starts with a slash
  // is a path, never an option (CLI11 takes /name for one on Windows).
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", "kzsetup " KZSETUP_VERSION);
  // Its subcommands are the tool's commands, and are called so.
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.require_subcommand(1);
  c->pack_command = AddPackCommand(app, c->pack, &c->sign_command);
  c->list_command = AddListCommand(app, c->list);
  c->test_command = AddTestCommand(app, c->test);
  c->extract_command = AddExtractCommand(app, c->extract);
  c->info_command = AddInfoCommand(app, c->info);
  c->help_command =
      app.add_subcommand("help", "Show the usage of kzsetup or of one COMMAND, as --help does");
  c->help_command->add_option("command", c->help_topic, "The command whose options to show");
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) command->group("Commands");
}

// Parses the words; false with *exit_code when the run ends here: a wrong
// command line (2), or help or the version written (0).
bool ParseWords(CLI::App& app, const Commands& c, int argc, const char* const* argv,
                int* exit_code) {
  *exit_code = kExitUsage;
  std::vector<std::string> words;
  if (!WordsToParse(*c.pack_command, argc, argv, &words)) return false;
  std::vector<const char*> parsed_words;
  for (const std::string& word : words) parsed_words.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(parsed_words.size()), parsed_words.data());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) {
      WriteError(UsageErrorLine(app, e));
      return false;
    }
    // Help and the version, written as all the tool's text is.
    std::ostringstream out;
    std::ostringstream error;
    app.exit(e, out, error);
    WriteOut(out.str());
    WriteError(error.str());
    *exit_code = kExitOk;
    return false;
  }
  return true;
}

// The help command: the usage of the tool or of the command named.
int RunHelp(const CLI::App& app, const std::string& topic) {
  std::string text;
  if (!HelpText(app, topic, &text)) {
    WriteError(UnknownCommandLine(topic));
    return kExitUsage;
  }
  WriteOut(text);
  return kExitOk;
}

// The command that was parsed, run.
int RunParsed(const CLI::App& app, Commands* c) {
  if (c->help_command->parsed()) return RunHelp(app, c->help_topic);
  c->pack.sign = c->sign_command->count() != 0;
  if (c->pack_command->parsed()) {
    if (c->pack.paths.empty() && c->pack.entries.empty()) {
      WriteError(UsageLine(*c->pack_command, "needs the PATHs to pack or an --entry"));
      return kExitUsage;
    }
    return RunPack(c->pack);
  }
  if (c->list_command->parsed()) return RunList(c->list);
  if (c->test_command->parsed()) return RunTest(c->test);
  if (c->extract_command->parsed()) return RunExtract(c->extract);
  if (c->info_command->parsed()) return RunInfo(c->info);
  return kExitUsage;
}

int Run(int argc, const char* const* argv) {
  CLI::App app{"Writes, lists, tests and extracts setup files: a launcher with a package of "
               "files behind it.",
               "kzsetup"};
  Commands commands;
  DeclareCommands(app, &commands);
  int exit_code = kExitUsage;
  if (!ParseWords(app, commands, argc, argv, &exit_code)) return exit_code;
  return RunParsed(app, &commands);
}

}  // namespace

int RunCommandLine(int argc, const char* const* argv) {
  platform::host::PrepareStandardText();
  json::EndOutOfMemoryWithMessage();
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Before a command runs, while the command line is read: no document.
    WriteError(std::string("kzsetup: ") + kOutOfMemory + "\n");
    return kExitBadData;
  }
}

}  // namespace kzsetup
