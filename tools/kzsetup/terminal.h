// Whether an open stream of the process is a terminal. The host tool's one
// question to the system that the platform layer does not answer: the
// progress line is for people watching, not for logs and pipes.
#ifndef KZ_TOOLS_KZSETUP_TERMINAL_H
#define KZ_TOOLS_KZSETUP_TERMINAL_H

namespace kzsetup {

// descriptor: 0, 1 or 2 (stdin, stdout, stderr).
bool StreamIsTerminal(int descriptor);

}  // namespace kzsetup

#endif
