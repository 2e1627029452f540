#include "platform/command_line.hpp"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/command_line_split.hpp"

namespace platform::win {
namespace {

std::vector<std::wstring> systemSplit(const std::wstring& line) {
  int n = 0;
  wchar_t** v = ::CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out(v, v + (v ? n : 0));
  ::LocalFree(v);
  return out;
}

std::vector<std::wstring> texts(const std::vector<SplitWord>& words) {
  std::vector<std::wstring> out;
  for (const SplitWord& w : words) out.push_back(w.text);
  return out;
}

struct Row {
  const char* name;
  const wchar_t* line;
  std::size_t index, from;  // the word to hide and from where
  const wchar_t* hidden;    // the line afterwards
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Split : public testing::TestWithParam<Row> {};

// Our splitting must find the words the system finds, and hiding must leave
// the system's split of the line with the same words, the hidden one
// starred from its `from` on.
TEST_P(Split, AsTheSystemSplitsAndHides) {
  const Row& r = GetParam();
  const std::vector<std::wstring> want = systemSplit(r.line);
  EXPECT_EQ(texts(splitCommandLine(r.line)), want);

  std::wstring line = r.line;
  hideWord(line.data(), r.index, r.from);
  EXPECT_EQ(line, r.hidden);
  const std::vector<std::wstring> after = systemSplit(line);
  ASSERT_EQ(after.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i != r.index) {
      EXPECT_EQ(after[i], want[i]) << i;
      continue;
    }
    EXPECT_EQ(after[i].substr(0, r.from), want[i].substr(0, r.from));
    EXPECT_EQ(after[i].find_first_not_of(L'*', r.from), std::wstring::npos) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Split, testing::Values(
    Row{"plain", L"agent.exe -token s3cret -listen x", 2, 0, L"agent.exe -token ****** -listen x"},
    Row{"attached", L"agent.exe -token=s3cret", 1, 7, L"agent.exe -token=******"},
    Row{"quoted_program_name", L"\"C:\\Program Files\\a.exe\" -token \"s3 cret\"", 2, 0,
        L"\"C:\\Program Files\\a.exe\" -token \"*******\""},
    Row{"quoted_middle", L"a -token=ab\"c d\"e x", 1, 7, L"a -token=**\"***\"* x"},
    Row{"escaped_quote", L"a -token \\\"a\\\\b x", 2, 0, L"a -token ****** x"},
    Row{"backslashes_before_a_quote", L"a -token x\\\\\"y z\"", 2, 0, L"a -token ***\"***\""},
    Row{"tabs_and_blanks", L"a\t -token \t t\u00e9\u03b1 ", 2, 0, L"a\t -token \t *** "},
    Row{"triple_quote", L"a -token \"x\"\"\"y\" z", 2, 0, L"a -token \"*\"*\"*\" z"},
    Row{"from_past_the_end", L"a -token=", 1, 7, L"a -token="},
    Row{"no_such_word", L"a -token", 5, 0, L"a -token"}),
  [](const auto& i) { return std::string(i.param.name); });

// The words the process itself was started with come back in UTF-8, and
// hiding one changes the system's buffer, never the copies.
TEST(CommandLine, WordsInUtf8AndHiddenInTheSystemBuffer) {
  const std::vector<std::string> before = commandLineWords(0, nullptr);
  ASSERT_GE(before.size(), 1u);
  hideArgument(0, nullptr, 0, 1);
  const std::vector<std::string> after = commandLineWords(0, nullptr);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0].substr(0, 1), before[0].substr(0, 1));
  EXPECT_EQ(after[0].find_first_not_of('*', 1), std::string::npos) << after[0];
}

}  // namespace
}  // namespace platform::win
