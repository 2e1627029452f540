#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "logging/logger.hpp"
#include "platform/test_support.hpp"

namespace logging {
namespace {

// What the console receives from the logger, on any platform: each line
// whole with its local time prefix, UTF-8 as given, a bare line feed.
TEST(Console, LinesReachStandardErrorExactly) {
  platform::testing::StreamCapture err(platform::Stream::err);
  log("  \xF0\x9F\x9B\xA1\xEF\xB8\x8F  Brelvane Endpoint Agent Iniciado");
  log("\n[INFO] Encerrando Brelvane Agent...");
  raw("  -listen string\n    \tEndere\xC3\xA7o local\n");
  const std::string got = err.finish();
  const std::regex shape(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d   \xF0\x9F\x9B\xA1\xEF\xB8\x8F  Brelvane Endpoint Agent Iniciado\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \n\\[INFO\\] Encerrando Brelvane Agent\\.\\.\\.\n"
      "  -listen string\n    \tEndere\xC3\xA7o local\n");
  EXPECT_TRUE(std::regex_match(got, shape)) << got;
  EXPECT_EQ(got.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace logging
