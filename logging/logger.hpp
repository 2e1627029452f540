// The process-wide logger: every line is built whole and written to standard
// error in one write under a lock, so lines of different tasks never mix.
#pragma once

#include <ctime>
#include <functional>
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

// From here on, log lines are gathered and written together: `schedule` is
// called (under the logger's lock; it must not log) when a line is held and
// none was before, and must arrange for flush() to run soon, for instance
// as the event loop's next task. Under load this is one write for many
// lines instead of one each. A null `schedule` writes what is held and goes
// back to one write per line. raw() writes what is held first.
void deferWrites(std::function<void()> schedule);
// Writes the held lines now.
void flush();

// Every later log line (not raw text) has each occurrence of `secret` in its
// message replaced by `replacement` before it is written; secrets apply in
// the order registered, and an empty one is ignored. Set up at start-up,
// before other threads or tasks log.
void redact(std::string secret, std::string replacement);

// The line as log() would write it at the given local broken-down time,
// redactions included; for tests.
std::string formatLine(std::string_view msg, const std::tm& local);

}  // namespace logging
