#include <fcntl.h>
#include <io.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/console.hpp"

namespace platform {
namespace {

// msvcrt's default text mode would turn "\n" into "\r\n" for anything that
// goes through the C runtime's streams.
TEST(InitConsole, PutsBothStreamsInBinaryMode) {
  initConsole();
  EXPECT_EQ(::_setmode(::_fileno(stdout), _O_BINARY), _O_BINARY);
  EXPECT_EQ(::_setmode(::_fileno(stderr), _O_BINARY), _O_BINARY);
}

}  // namespace
}  // namespace platform
