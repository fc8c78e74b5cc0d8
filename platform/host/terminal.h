// The process's standard streams as the host tool uses them: whether one is
// a terminal (progress lines are for people watching, not for logs and
// pipes), and its text, which is UTF-8 inside the tool.
#ifndef KZ_PLATFORM_HOST_TERMINAL_H
#define KZ_PLATFORM_HOST_TERMINAL_H

#include <cstddef>

namespace platform::host {

enum class StandardStream { kInput, kOutput, kError };

// True when the stream is connected to a terminal (a console on Windows).
bool StreamIsTerminal(StandardStream stream);

// Makes stdout and stderr ready for WriteText, once at the start. On Windows
// they are put in binary mode, so that redirected output has the bytes the
// Linux tool writes ("\n" stays "\n"), and a console is asked to act on the
// escape sequences of the progress line. Nothing to do on Linux.
void PrepareStandardText();

// Writes UTF-8 text on stdout or stderr, all of it, and flushes it. A
// Windows console gets the characters it encodes (WriteConsoleW), so a name
// shows as itself whatever the console's code page; anywhere else, and on
// Linux, the stream gets the bytes.
void WriteText(StandardStream stream, const char* text, std::size_t size_bytes);

}  // namespace platform::host

#endif
