// Whether a standard stream of the process is a terminal (host tool only):
// progress lines are for people watching, not for logs and pipes.
#ifndef KZ_PLATFORM_TERMINAL_H
#define KZ_PLATFORM_TERMINAL_H

namespace platform {

enum class StandardStream { kInput, kOutput, kError };

// True when the stream is connected to a terminal (a console on Windows).
bool StreamIsTerminal(StandardStream stream);

}  // namespace platform

#endif
