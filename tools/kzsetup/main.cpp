// kzsetup: the host tool for setup files. On Linux the arguments are the
// bytes the caller gave, UTF-8 for every name the package can hold.
#include "tools/kzsetup/command_line.h"

int main(int argc, char** argv) { return kzsetup::RunCommandLine(argc, argv); }
