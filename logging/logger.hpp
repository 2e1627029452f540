// The process-wide logger: every line is built whole and written to standard
// error in one write under a lock, so lines of different tasks never mix.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

// Writes "YYYY/MM/DD HH:MM:SS " (local time) and the message, adding a line
// feed when the message does not end with one.
void log(std::string_view msg);

// Writes text to standard error as it is, in one write (help text, parser
// messages, the option listing).
void raw(std::string_view text);

// Every later log line (not raw text) has each occurrence of `secret` in its
// message replaced by `replacement` before it is written; secrets apply in
// the order registered, and an empty one is ignored. Set up at start-up,
// before other threads or tasks log.
void redact(std::string secret, std::string replacement);

// The line as log() would write it at the given local broken-down time,
// redactions included; for tests.
std::string formatLine(std::string_view msg, const std::tm& local);

}  // namespace logging
