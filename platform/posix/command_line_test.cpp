#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// The argument area as the kernel lays it out: the words one after another,
// each ending in a NUL. Hiding keeps every NUL, so listings still show as
// many words of the same length.
TEST(HideArgument, BlanksTheValueInPlace) {
  std::string area("agent\0-token\0s3cret\0-token=abc\0-listen\0", 39);
  char* argv[] = {area.data(), area.data() + 6, area.data() + 13, area.data() + 20, area.data() + 31, nullptr};
  const std::vector<std::string> words = commandLineWords(5, argv);
  hideArgument(5, argv, 2, 0);
  hideArgument(5, argv, 3, 7);
  hideArgument(5, argv, 4, 99);  // past the end of the word: nothing
  hideArgument(5, argv, 5, 0);   // no such word: nothing
  EXPECT_EQ(area, std::string("agent\0-token\0******\0-token=***\0-listen\0", 39));
  EXPECT_EQ(words, (std::vector<std::string>{"agent", "-token", "s3cret", "-token=abc", "-listen"}));
}

}  // namespace
}  // namespace platform
