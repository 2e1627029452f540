#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/test_support.hpp"

namespace platform {
namespace {

struct WriteRow {
  const char* name;
  Stream stream;
  std::string text;
};

void PrintTo(const WriteRow& r, std::ostream* os) { *os << r.name; }

std::string longText() {
  std::string s(300000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i % 61 == 60) ? '\n' : static_cast<char>('a' + i % 23);
  return s;
}

// Whatever the stream is (here a file, as when output is redirected), the
// bytes arrive exactly as given: UTF-8 untouched, no carriage return added.
class Write : public ::testing::TestWithParam<WriteRow> {};

TEST_P(Write, BytesArriveExactly) {
  testing::StreamCapture cap(GetParam().stream);
  write(GetParam().stream, GetParam().text);
  write(GetParam().stream, "");
  write(GetParam().stream, "tail\n");
  const std::string got = cap.finish();
  EXPECT_EQ(got, GetParam().text + "tail\n");
  EXPECT_EQ(got.find('\r'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Write,
    ::testing::Values(
        // "  🛡️  Brelvane ... Proteção": the shield is F0 9F 9B A1 EF B8 8F.
        WriteRow{"usage_line_on_stdout", Stream::out,
                 "  \xF0\x9F\x9B\xA1\xEF\xB8\x8F  Brelvane Client Agent - Prote\xC3\xA7\xC3\xA3o\n"},
        WriteRow{"log_line_on_stderr", Stream::err, "2024/01/05 07:08:09 [INFO] Op\xC3\xA7\xC3\xB5" "es\n"},
        WriteRow{"line_feeds_only", Stream::err, "\n\n"},
        WriteRow{"no_line_feed", Stream::out, "sem fim"},
        WriteRow{"invalid_utf8_passes_through", Stream::err, "\xC3(\xFF\xFE\n"},
        WriteRow{"long_text", Stream::err, longText()}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Write, StreamsStaySeparate) {
  testing::StreamCapture out(Stream::out);
  testing::StreamCapture err(Stream::err);
  write(Stream::out, "usage\n");
  write(Stream::err, "listing\n");
  EXPECT_EQ(err.finish(), "listing\n");
  EXPECT_EQ(out.finish(), "usage\n");
}

}  // namespace
}  // namespace platform
