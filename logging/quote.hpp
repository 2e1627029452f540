// The one escaper of console text. A text that comes from outside (a
// server's bytes, a Location value, a library's or the system's error text)
// is written the way Go's %q verb writes it (strconv.Quote), so that a log
// line stays one line, all of it UTF-8, and a peer can neither forge a line
// nor drive the terminal. Used by whoever puts such a text into an error or
// a log line, and by the logger as its last defence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

// What a text that is not quoted keeps of its layout.
enum class Layout {
  oneLine,  // every control character escaped, line feeds and tabs too
  lines,    // line feeds and tabs kept (help text, the option listing)
};

// Appends s between double quotes: \" and \\; \a \b \f \n \r \t \v; other
// ASCII control bytes and every byte that is not part of valid UTF-8 as
// \xNN; other characters that are not printable (U+0080 to U+009F, format
// characters such as the bidirectional overrides, separators other than
// the space, unassigned code points) as \uNNNN or \UNNNNNNNN; printable
// characters as they are. Hex digits in lower case.
void appendQuoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// The same escapes without the quotes, leaving " and \ alone: for a text
// that is shown as it is (an error text from below) but must still be
// printable UTF-8. Printable text comes out unchanged.
void appendPrintable(std::string& out, std::string_view s, Layout layout = Layout::oneLine);

// Where the first byte that appendPrintable would escape is, at or after
// `from`; s.size() when there is none. Printable ASCII is scanned eight
// bytes at a time.
std::size_t printableUpTo(std::string_view s, std::size_t from = 0, Layout layout = Layout::oneLine) noexcept;

// The text that quote() wrote, decoded back into `out`; false when `quoted`
// is not such a text. For tests and the fuzz target.
bool unquote(std::string_view quoted, std::string& out);

}  // namespace logging
