// Console output for the whole program: UTF-8 text to standard output or
// standard error, each text in one piece, every line ending in a bare line
// feed. The logger and the usage screen write through here.
#pragma once

#include <string_view>

namespace platform {

enum class Stream { out, err };

// Sets both streams up for the program's text before anything is written
// (on Windows: no carriage returns added by the C runtime, the UTF-8 output
// code page). Runs once; later calls do nothing, and write() calls it too.
void initConsole();

// Writes text to the stream as it is, with one write call whenever the
// system takes it whole; partial writes are resumed. On a failure the rest
// is dropped: there is nowhere left to report it.
void write(Stream s, std::string_view text);

}  // namespace platform
