#include "logging/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace logging {
namespace {

// A zone west of UTC with no daylight saving, set before anything asks for
// local time, so that a prefix taken from UTC instead would show.
[[maybe_unused]] const bool kFixedZone = [] {
  setenv("TZ", "<-03>3", 1);
  tzset();
  return true;
}();

std::tm makeTm(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// Points fd 2 at `fd` until destroyed (or restore()), then puts the real
// standard error back.
class StderrTo {
 public:
  explicit StderrTo(int fd) : saved_(::dup(2)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(fd, 2), 2);
  }
  ~StderrTo() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_;
};

// A temporary file that standard error is sent to.
class CaptureFile {
 public:
  CaptureFile() {
    std::string tmpl = testing::TempDir() + "logger_test_XXXXXX";
    fd_ = ::mkstemp(tmpl.data());
    EXPECT_GE(fd_, 0);
    path_ = tmpl;
  }
  ~CaptureFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

struct FormatRow {
  const char* name;
  std::tm local;
  std::string msg;
  std::string want;
};

void PrintTo(const FormatRow& r, std::ostream* os) { *os << r.name; }

class Format : public testing::TestWithParam<FormatRow> {};

TEST_P(Format, Line) { EXPECT_EQ(formatLine(GetParam().msg, GetParam().local), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Rows, Format,
    testing::Values(
        FormatRow{"line_feed_added", makeTm(2024, 1, 5, 7, 8, 9), "[OK] a.",
                  "2024/01/05 07:08:09 [OK] a.\n"},
        FormatRow{"line_feed_kept", makeTm(2024, 1, 5, 7, 8, 9), "[OK] a.\n",
                  "2024/01/05 07:08:09 [OK] a.\n"},
        FormatRow{"empty_message", makeTm(2024, 1, 5, 7, 8, 9), "", "2024/01/05 07:08:09 \n"},
        FormatRow{"leading_line_break", makeTm(2024, 1, 5, 7, 8, 9),
                  "\n[INFO] Encerrando Brelvane Agent...",
                  "2024/01/05 07:08:09 \n[INFO] Encerrando Brelvane Agent...\n"},
        FormatRow{"only_the_last_line_feed_is_the_lines", makeTm(2024, 1, 5, 7, 8, 9), "a\nb\n\n",
                  "2024/01/05 07:08:09 a\\nb\\n\n"},
        FormatRow{"only_line_feeds", makeTm(2024, 1, 5, 7, 8, 9), "\n\n", "2024/01/05 07:08:09 \n\n"},
        FormatRow{"widest_fields", makeTm(1999, 12, 31, 23, 59, 59), "x",
                  "1999/12/31 23:59:59 x\n"},
        FormatRow{"midnight", makeTm(2000, 2, 29, 0, 0, 0), "x", "2000/02/29 00:00:00 x\n"},
        FormatRow{"utf8_untouched", makeTm(2024, 1, 5, 7, 8, 9), "  🛡️  Iniciado",
                  "2024/01/05 07:08:09   🛡️  Iniciado\n"},
        // Whatever a caller passes, the line is one line of printable UTF-8.
        FormatRow{"forged_line_escaped", makeTm(2024, 1, 5, 7, 8, 9),
                  "[FALLBACK] x\r2099/01/01 00:00:00 [OK] forged.\n2099/01/01 00:00:00 [OK] two.",
                  "2024/01/05 07:08:09 [FALLBACK] x\\r2099/01/01 00:00:00 [OK] forged.\\n2099/01/01 "
                  "00:00:00 [OK] two.\n"},
        FormatRow{"terminal_escapes_and_bell", makeTm(2024, 1, 5, 7, 8, 9), "a\x1b]0;t\x07\x1b[2K\tb\x7f",
                  "2024/01/05 07:08:09 a\\x1b]0;t\\a\\x1b[2K\\tb\\x7f\n"},
        FormatRow{"invalid_utf8_and_c1", makeTm(2024, 1, 5, 7, 8, 9), "\xff\xc3(\xc2\x9b\xe2\x80\xae\"\\",
                  "2024/01/05 07:08:09 \\xff\\xc3(\\u009b\\u202e\"\\\n"},
        FormatRow{"stop_line_feed_kept_inner_escaped", makeTm(2024, 1, 5, 7, 8, 9), "\n[INFO] a\nb",
                  "2024/01/05 07:08:09 \n[INFO] a\\nb\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// Secrets are process-wide, so this suite registers its own once and the
// other suites' messages never contain them.
constexpr const char* kToken = "tok3n-SECRET-9f8e7d";
constexpr const char* kMasked = "tok3n-...8e7d";

void registerSecrets() {
  static const bool done = [] {
    redact(kToken, kMasked);
    redact("", "LEAK");  // ignored: an empty secret would match everywhere
    redact("hunter2", "***");
    redact("alpha-key", "was beta-key");  // a later secret inside a replacement
    redact("beta-key", "[b]");
    // A password as a URL decodes it: quote, backslash, control, non-ASCII.
    redact("pa\"ss\\w\x01rd-\xc3\xa9", "***");
    redact("q\"uoted-secret", "q\"u...cret");
    return true;
  }();
  (void)done;
}

struct RedactRow {
  const char* name;
  std::string msg;
  std::string want;  // the message part of the line
};

void PrintTo(const RedactRow& r, std::ostream* os) { *os << r.name; }

class Redact : public testing::TestWithParam<RedactRow> {
 protected:
  static void SetUpTestSuite() { registerSecrets(); }
};

TEST_P(Redact, Line) {
  const std::tm t = makeTm(2024, 1, 5, 7, 8, 9);
  EXPECT_EQ(formatLine(GetParam().msg, t), "2024/01/05 07:08:09 " + GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Redact,
    testing::Values(
        RedactRow{"no_secret", "[OK] example.com.", "[OK] example.com.\n"},
        RedactRow{"in_url", std::string("Post \"https://c/dns-query/") + kToken + "\": timeout",
                  std::string("Post \"https://c/dns-query/") + kMasked + "\": timeout\n"},
        RedactRow{"several_and_adjacent", std::string(kToken) + kToken + " " + kToken,
                  std::string(kMasked) + kMasked + " " + kMasked + "\n"},
        RedactRow{"two_secrets", std::string("https://u:hunter2@h/") + kToken + " hunter2",
                  std::string("https://u:***@h/") + kMasked + " ***\n"},
        RedactRow{"own_line_feed_kept", std::string("x ") + kToken + "\n",
                  std::string("x ") + kMasked + "\n"},
        RedactRow{"whole_message", kToken, std::string(kMasked) + "\n"},
        RedactRow{"partial_secret_untouched", "tok3n-SECRET-9f8e7", "tok3n-SECRET-9f8e7\n"},
        RedactRow{"registration_order", "alpha-key", "was [b]\n"},
        // Where an escaper wrote it: inside a quoted text, in a text shown
        // as printable, and as the raw bytes the logger itself escapes.
        RedactRow{"quoted_form", "starting with \"x pa\\\"ss\\\\w\\x01rd-\xc3\xa9\"; err=<nil>",
                  "starting with \"x ***\"; err=<nil>\n"},
        RedactRow{"printable_form", "cause: pa\"ss\\w\\x01rd-\xc3\xa9.", "cause: ***.\n"},
        RedactRow{"raw_form", "cause: pa\"ss\\w\x01rd-\xc3\xa9.", "cause: ***.\n"},
        RedactRow{"quoted_replacement", "\"q\\\"uoted-secret\" and q\"uoted-secret",
                  "\"q\\\"u...cret\" and q\"u...cret\n"}),
    [](const auto& i) { return std::string(i.param.name); });

struct CutRow {
  const char* name;
  std::string shown;
  std::string want;
};

void PrintTo(const CutRow& r, std::ostream* os) { *os << r.name; }

class Cut : public testing::TestWithParam<CutRow> {
 protected:
  static void SetUpTestSuite() { registerSecrets(); }
};

TEST_P(Cut, Shown) { EXPECT_EQ(maskCut(GetParam().shown), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Rows, Cut,
    testing::Values(CutRow{"nothing_to_mask", "HTTP/1.1 500 X\r\n\r\n", "HTTP/1.1 500 X\r\n\r\n"},
                    CutRow{"whole_inside", std::string("a ") + kToken + " .", std::string("a ") + kMasked + " ."},
                    CutRow{"whole_at_the_end", "x: hunter2", "x: ***"},
                    CutRow{"cut_inside", "x: Basic hunt", "x: Basic ***"},
                    CutRow{"cut_after_one_byte", "x: h", "x: ***"},
                    CutRow{"cut_token", "/dns-query/tok3n-SECR", std::string("/dns-query/") + kMasked},
                    CutRow{"longest_first_part_wins", "y tok3n-SECRET-9f8e7d tok3n-SECRET-9f8e",
                           std::string("y ") + kMasked + " " + kMasked},
                    CutRow{"raw_bytes_of_an_escaped_secret", "e: pa\"ss\\w\x01r", "e: ***"},
                    CutRow{"not_a_first_part", "x: huntex", "x: huntex"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Write, LogAndRawGoToStandardError) {
  registerSecrets();
  CaptureFile file;
  std::time_t before = 0;
  std::time_t after = 0;
  {
    StderrTo redirect(file.fd());
    before = std::time(nullptr);
    log("[INFO] one");
    log(std::string("[FALLBACK] ") + kToken + "\n");
    raw("Usage of x:\n");
    raw("flag provided but not defined: -\x1b[2K\xff\n\t-x\n");
    raw("no line feed");
    after = std::time(nullptr);
  }
  const std::string got = file.contents();

  // Each of the two lines carries the local time of some second between
  // before and after.
  auto prefixAt = [](std::time_t s) {
    std::tm t{};
    localtime_r(&s, &t);
    return formatLine("", t).substr(0, 20);
  };
  const std::regex shape(
      R"(^(.{20})\[INFO\] one\n(.{20})\[FALLBACK\] (.*)\nUsage of x:\n)"
      R"(flag provided but not defined: -\\x1b\[2K\\xff\n\t-x\nno line feed$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got, m, shape)) << got;
  for (int k : {1, 2}) {
    bool matched = false;
    for (std::time_t s = before; s <= after && !matched; ++s) matched = m[k].str() == prefixAt(s);
    EXPECT_TRUE(matched) << m[k].str();
  }
  EXPECT_EQ(m[3].str(), kMasked);
}

// Deferred lines: nothing reaches standard error until the flush that the
// first held line asked for; then every held line, in order, in one go;
// raw text and the end of deferring write what is held first.
TEST(Write, DeferredLinesGoOutTogetherAndInOrder) {
  CaptureFile file;
  int scheduled = 0;
  std::string seenAtSchedule;
  {
    StderrTo redirect(file.fd());
    deferWrites([&] { ++scheduled; });
    log("one");
    log("two");
    seenAtSchedule = file.contents();
    flush();
    log("three");
    raw("raw\n");
    log("four");
    deferWrites(nullptr);
    log("five");
  }
  EXPECT_EQ(seenAtSchedule, "");
  EXPECT_EQ(scheduled, 3);  // "one", "three" and "four" each found nothing held
  const std::regex shape(R"(^.{20}one\n.{20}two\n.{20}three\nraw\n.{20}four\n.{20}five\n$)");
  const std::string got = file.contents();
  EXPECT_TRUE(std::regex_match(got, shape)) << got;
}

TEST(Write, LinesOfManyThreadsNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string pad(60, 'x');
  CaptureFile file;
  {
    StderrTo redirect(file.fd());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &pad] {
        for (int n = 0; n < kLines; ++n) {
          log("thread " + std::to_string(t) + " line " + std::to_string(n) + " " + pad);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::string got = file.contents();

  const std::regex shape(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread (\d) line (\d+) x{60}$)");
  std::vector<int> next(kThreads, 0);  // each thread's lines arrive whole and in order
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < got.size()) {
    const std::size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail: " << got.substr(start);
    const std::string line = got.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1].str());
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(std::stoi(m[2].str()), next[t]) << line;
    next[t] = std::stoi(m[2].str()) + 1;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kLines});
}

// A non-blocking pipe much smaller than the texts: writes come back short
// or with EAGAIN, and nothing may be lost or reordered.
TEST(Write, ShortWritesAreResumed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // best effort; the default 64 KiB still forces short writes

  std::string got;
  std::thread reader([&got, rd = fds[0]] {
    char buf[8192];
    for (;;) {  // ends at end of file, once every write end is closed
      const ssize_t n = ::read(rd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });

  std::string text(300000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  const std::string longMsg(200000, 'y');
  {
    StderrTo redirect(fds[1]);
    ::close(fds[1]);
    raw(text);
    log(longMsg);
  }  // the last write end closes here
  reader.join();
  ::close(fds[0]);

  ASSERT_EQ(got.size(), text.size() + 20 + longMsg.size() + 1);
  EXPECT_TRUE(got.compare(0, text.size(), text) == 0);
  EXPECT_EQ(got.substr(text.size() + 20), longMsg + "\n");
}

}  // namespace
}  // namespace logging
