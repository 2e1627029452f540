#include "platform/error_text.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>

namespace platform {
namespace {

bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (more < 0 || i + more >= s.size()) return false;
    for (int k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}

// The socket failures the listeners and the fallback client report: a
// readable text of one line, never the error category's name.
TEST(ErrorText, SocketErrorsReadAsOneUtf8Line) {
  for (const auto& ec : {std::error_code(asio::error::address_in_use), std::error_code(asio::error::access_denied),
                         std::error_code(asio::error::connection_refused)}) {
    const std::string t = errorText(ec);
    SCOPED_TRACE(t);
    EXPECT_FALSE(t.empty());
    EXPECT_TRUE(validUtf8(t));
    EXPECT_EQ(t.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(t.find("asio."), std::string::npos);
    EXPECT_NE(t.back(), ' ');
  }
}

#ifdef _WIN32
// A code the system has no text for still names itself.
TEST(ErrorText, CodeWithoutSystemTextGivesTheNumber) {
  EXPECT_EQ(errorText(std::error_code(0x2FFFFFFF, asio::error::get_system_category())), "error 805306367");
}
#else
TEST(ErrorText, PosixKeepsTheCodesOwnMessage) {
  const std::error_code ec(asio::error::address_in_use);
  EXPECT_EQ(errorText(ec), ec.message());
}
#endif

}  // namespace
}  // namespace platform
