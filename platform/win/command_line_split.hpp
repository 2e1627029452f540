// The Windows command-line splitting rules with the position of every
// character, so that a word can be blanked where it stands in the line.
// Used by command_line.cpp; tested against CommandLineToArgvW.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

struct SplitWord {
  std::wstring text;             // the word as CommandLineToArgvW gives it
  std::vector<std::size_t> at;   // for each character of text, where it came from in the line
  std::size_t begin = 0, end = 0;  // the span of the line the word was read from
};

// The words of a command line by CommandLineToArgvW's rules: the program
// name ends at the first blank or tab unless it is quoted, and takes no
// escapes; in the other words 2n backslashes before a quote give n
// backslashes and the quote opens or closes a quoted part, 2n+1 give n
// backslashes and a literal quote, a third quote in a row gives a literal
// quote, and other backslashes stand for themselves.
std::vector<SplitWord> splitCommandLine(std::wstring_view line);

// Overwrites with '*' what word `index` of `line` holds from its character
// `from` on: every character of its span from there, except the quotes that
// only open or close a quoted part. The line keeps its length and its words.
void hideWord(wchar_t* line, std::size_t index, std::size_t from);

}  // namespace platform::win
