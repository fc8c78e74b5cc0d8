// kzsetup: the host tool for setup files. Exit codes: 0 success, 1 the
// command failed (the reason is on stderr), 2 the command line is wrong.
#include <CLI/CLI.hpp>

#include "tools/kzsetup/pack.h"

int main(int argc, char** argv) {
  CLI::App app{"Writes setup files: a launcher with a package of files behind it.", "kzsetup"};
  app.require_subcommand(1);

  kzsetup::PackArguments pack;
  CLI::App* pack_command =
      app.add_subcommand("pack", "Write a setup file from a launcher and files or directories");
  pack_command->add_option("--launcher", pack.launcher, "The launcher executable")->required();
  pack_command->add_option("-o,--output", pack.output, "The setup file to write")->required();
  pack_command->add_option("-C,--directory", pack.directory,
                           "Read the PATHs relative to this directory");
  pack_command->add_option("paths", pack.paths, "Files and directories to pack")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (pack_command->parsed()) return kzsetup::RunPack(pack);
  return 2;
}
