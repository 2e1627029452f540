/*
 * Splits the process's command line into words and blanks out parts of them in place.
 * splitCommandLine records for each character of a word where it stands in the line; hideWord
 * splits the line again and uses those positions to overwrite the right places. commandLineWords
 * and hideArgument both start from GetCommandLineW, so an index into the words of one names the
 * same word in the other, and words read after a hide show the stars.
 */
#include "platform/command_line.hpp"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "platform/win/command_line_split.hpp"

namespace platform {
namespace win {

// The text and its positions grow and shrink together, as hideWord relies on. There is always at
// least one word: an empty line gives an empty program name.
std::vector<SplitWord> splitCommandLine(std::wstring_view line) {
  std::vector<SplitWord> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [&](std::size_t k) { return k < n && (line[k] == L' ' || line[k] == L'\t'); };
  // The program name: up to the closing quote or the first blank.
  {
    SplitWord w;
    w.begin = i;
    if (i < n && line[i] == L'"') {
      for (++i; i < n && line[i] != L'"'; ++i) w.text += line[i], w.at.push_back(i);
      if (i < n) ++i;
    } else {
      for (; i < n && !blank(i); ++i) w.text += line[i], w.at.push_back(i);
    }
    w.end = i;
    words.push_back(std::move(w));
  }
  for (;;) {
    while (blank(i)) ++i;
    if (i >= n) break;
    SplitWord w;
    w.begin = i;
    int quotes = 0;  // 0: outside a quoted part
    std::size_t backslashes = 0;
    while (i < n && !(blank(i) && quotes == 0)) {
      const wchar_t c = line[i];
      if (c == L'\\') {
        w.text += c, w.at.push_back(i);
        ++backslashes, ++i;
        continue;
      }
      // Three backslashes and a quote: two are popped, one stays and the quote is literal. After
      // four, two stay and the quote counts as opening or closing.
      if (c == L'"') {
        // Half of the backslashes before it stay; the rest were escapes.
        for (std::size_t k = backslashes - backslashes / 2; k > 0; --k) w.text.pop_back(), w.at.pop_back();
        if (backslashes % 2 == 0) {
          ++quotes;
        } else {
          w.text += L'"', w.at.push_back(i);
        }
        ++i;
        backslashes = 0;
        while (i < n && line[i] == L'"') {
          if (++quotes == 3) {
            w.text += L'"', w.at.push_back(i);
            quotes = 0;
          }
          ++i;
        }
        // A run that stops at two has opened and closed a part, or closed one and left it, so a
        // blank ends the word again; a bare pair of quotes gives an empty word.
        if (quotes == 2) quotes = 0;
        continue;
      }
      w.text += c, w.at.push_back(i);
      backslashes = 0;
      ++i;
    }
    w.end = i;
    words.push_back(std::move(w));
  }
  return words;
}

void hideWord(wchar_t* line, std::size_t index, std::size_t from) {
  const std::vector<SplitWord> words = splitCommandLine(line);
  // Also covers `from` equal to the word's length, where nothing is left to hide.
  if (index >= words.size() || from >= words[index].at.size()) return;
  const SplitWord& w = words[index];
  // Marks the places that gave a character, to tell a literal quote, which is starred, from one
  // that must stay to keep the word whole.
  std::vector<bool> literal(w.end - w.begin, false);
  for (const std::size_t p : w.at) literal[p - w.begin] = true;
  // From just after the character before `from`: the escapes of the first
  // hidden character go too.
  for (std::size_t p = from == 0 ? w.begin : w.at[from - 1] + 1; p < w.end; ++p) {
    if (line[p] != L'"' || literal[p - w.begin]) line[p] = L'*';
  }
}

}  // namespace win

namespace {

std::string toUtf8(const wchar_t* w, std::size_t len) {
  if (len == 0 || len > INT_MAX) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

// Offsets into UTF-8 count bytes, those into the line UTF-16 units: a two-byte é is one unit. A
// failure gives 0, which hides the whole word.
std::size_t utf16Length(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return 0;
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

// Split by our own reading of the rules (the same that hideArgument uses,
// tested against CommandLineToArgvW): the .exe needs no shell32.
std::vector<std::string> commandLineWords(int, char**) {
  std::vector<std::string> words;
  for (const win::SplitWord& w : win::splitCommandLine(::GetCommandLineW())) {
    // A word that cannot be converted stays as an empty string, so later indexes do not shift.
    words.push_back(toUtf8(w.text.data(), w.text.size()));
  }
  return words;
}

void hideArgument(int argc, char** argv, std::size_t index, std::size_t from) {
  const std::vector<std::string> words = commandLineWords(argc, argv);
  if (index >= words.size()) return;
  const std::string_view word = words[index];
  win::hideWord(::GetCommandLineW(), index, utf16Length(word.substr(0, std::min(from, word.size()))));
}

}  // namespace platform
