// The commands that read setup files. Each returns the exit code
// (report.h) and reports every problem as one line on stderr; with json,
// stdout holds one JSON document and nothing else (json.h, docs/json.md).
//
// list: the entries the launcher's walk reads, with their sizes, stored or
//   deflated and CRC-32, like "unzip -l"; with json, one JSON object. Only
//   the headers and the records are read, never the entries' data nor the
//   body's CRC-32 (test checks those): a cut-off or unfound package, and a
//   walk that ends before the body does, make the exit code 1. With
//   quiet, the text is the entries' lines alone, without heading or totals.
// info: where the package is and what the setup file holds around it, and
//   the verdicts on the signatures of the setup file and its PE entries, as
//   test words them, without changing its exit code. With quiet, the text
//   is nothing: a file without a package gives its reason on stderr.
// test: everything list checks, the body's CRC-32, and every entry decoded and checked against
//   its CRC-32 like "unzip -t", and what the launcher would pass over in
//   silence: a refused name, an entry it cannot stage, names that are one
//   file on Windows, a walk that ends before the body does, no installer
//   module at the top level. One line per problem, exit code 1. The
//   Authenticode signatures of each PE entry the walk writes and of the
//   setup file are verified (authenticode.h), with trust's roots when given:
//   a PE image without a certificate table, a bad table, a signature that
//   does not verify or cannot be verified here are warnings, one line each
//   on stdout before the summary ("warning: ..."), and with require_signed
//   problems; each verified signature is a note ("note: ...").
// extract: the launcher's own extraction (package/extract.h) into DIR, after
//   the same checks of the package; it refuses to replace existing files
//   without overwrite, and refuses a DIR too long for the walk's paths or
//   whose path is not UTF-8. Beneath DIR everything is reached through a
//   descriptor on it and no link is followed (platform/host/
//   extraction_root.h): a link or a file where an entry needs a directory is
//   reported and that entry skipped; with overwrite a name is replaced by a
//   new file renamed over it, never written through. An entry above 1 MiB
//   is written by the tool itself, decoded through a bounded window into a
//   temporary name that takes the entry's name only once its size and
//   CRC-32 hold; a smaller one whose data does not give what its record
//   claims is judged in a fixed window and not handed to the walk.
#ifndef KZ_TOOLS_KZSETUP_COMMANDS_H
#define KZ_TOOLS_KZSETUP_COMMANDS_H

#include <string>

namespace kzsetup {

struct ReadArguments {
  std::string setup_file;
  bool json = false;
  bool quiet = false;
  bool require_signed = false;  // test: the signing warnings are problems
  std::string trust;            // test, info: a PEM file of roots for the signers' chains
};

int RunList(const ReadArguments& arguments);
int RunInfo(const ReadArguments& arguments);
int RunTest(const ReadArguments& arguments);

struct ExtractArguments {
  std::string setup_file;
  std::string directory;
  bool overwrite = false;
  bool quiet = false;
  bool json = false;
};

int RunExtract(const ExtractArguments& arguments);

}  // namespace kzsetup

#endif
