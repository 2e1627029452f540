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
// feed when the message does not end with one. Whatever a caller passes, the
// line is one line of printable UTF-8: the texts from outside in a message
// are quoted where they enter it (quote.hpp); as a last defence, any
// control character, non-printable character or byte that is not UTF-8
// left in the message is escaped here as appendPrintable() does, but for
// the line feeds a message begins with (the stop line's prefix stands
// alone) and the one it ends with.
void log(std::string_view msg);

// Writes text to standard error in one write (help text, parser messages,
// the option listing): as it is, but that control characters other than
// line feeds and tabs and bytes that are not UTF-8 are escaped.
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
// message replaced by `replacement` before it is written, also where an
// escaper wrote it (inside a quoted text as quote() writes it, or as
// appendPrintable() does); secrets apply in the order registered, and an
// empty one is ignored. Set up at start-up, before other threads or tasks
// log.
void redact(std::string secret, std::string replacement);

// For bytes from outside of which a line shows only the first part (the
// rest was cut off, or has not come): `shown` with every secret in it
// masked, and with the first part of one that it ends inside of masked
// too, so that a cut leaves none of a secret visible. Apply before
// quoting.
std::string maskCut(std::string_view shown);

// The line as log() would write it at the given local broken-down time,
// redactions included; for tests.
std::string formatLine(std::string_view msg, const std::tm& local);

}  // namespace logging
