// The process's command line: read once at the entry point as UTF-8 words,
// and blanked in place where process listings read it. Called by
// cmd/agent/main before and after option parsing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The words of the command line, program name first, in UTF-8. POSIX: argv
// as given. Windows: argv is not used; the UTF-16 command line
// (GetCommandLineW, split by CommandLineToArgvW) is converted to UTF-8, so
// every word reaches the program byte for byte as typed, whatever the ANSI
// code page.
std::vector<std::string> commandLineWords(int argc, char** argv);

// Overwrites word `index` (0 is the program name) from byte `from` of its
// UTF-8 form on with '*', in the argument area that other processes read:
// POSIX, the memory argv points to (ps, /proc/PID/cmdline); Windows, the
// buffer GetCommandLineW returns (the process's parameter block). The words
// commandLineWords gave are copies and keep their value. Does nothing for a
// word that does not exist.
void hideArgument(int argc, char** argv, std::size_t index, std::size_t from);

}  // namespace platform
