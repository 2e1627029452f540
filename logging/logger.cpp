#include "logging/logger.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/console.hpp"
#include "platform/local_time.hpp"

namespace logging {
namespace {

// A line buffer that grew past this for one long line is given back.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// Held lines are written at once when they reach this.
constexpr std::size_t kHeldMax = 32 * 1024;
// Room for the prefix even with out-of-range fields in a caller's tm.
constexpr std::size_t kPrefixMax = 96;

struct Redaction {
  std::string secret;
  std::string replacement;
};

// "YYYY/MM/DD HH:MM:SS " into buf; returns its length.
std::size_t formatPrefix(const std::tm& t, char (&buf)[kPrefixMax]) {
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                              t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (n < 0) return 0;
  return std::min(static_cast<std::size_t>(n), sizeof buf - 1);
}

// Replaces, in line[from..], every occurrence of each secret in turn
// (registration order). scratch is a spare buffer whose capacity is reused.
void applyRedactions(const std::vector<Redaction>& rs, std::string& line, std::size_t from,
                     std::string& scratch) {
  for (const Redaction& r : rs) {
    std::size_t pos = line.find(r.secret, from);
    if (pos == std::string::npos) continue;
    scratch.assign(line, 0, pos);
    std::size_t last = pos;
    while (pos != std::string::npos) {
      scratch.append(line, last, pos - last);
      scratch += r.replacement;
      last = pos + r.secret.size();
      pos = line.find(r.secret, last);
    }
    scratch.append(line, last, std::string::npos);
    line.swap(scratch);
  }
}

void buildLine(std::string& line, std::string_view prefix, std::string_view msg,
               const std::vector<Redaction>& rs, std::string& scratch) {
  line.clear();
  line.reserve(prefix.size() + msg.size() + 1);
  line.append(prefix);
  line.append(msg);
  if (!rs.empty()) applyRedactions(rs, line, prefix.size(), scratch);
  if (line.back() != '\n') line += '\n';
}

// The one process-wide logger. The line is built and written under the
// lock, in buffers kept from line to line, so logging costs no allocation
// once the buffers have grown, and the date-time prefix is formatted once
// per second.
class Logger {
 public:
  static Logger& instance() {
    // Never destroyed: tasks may still log while the process exits.
    static Logger* const logger = new Logger;
    return *logger;
  }

  void log(std::string_view msg) {
    std::lock_guard lock(mu_);
    const std::time_t now = std::time(nullptr);
    if (now != prefixSecond_ || prefixLen_ == 0) {
      std::tm local{};
      if (!platform::localTime(now, local)) local = std::tm{};
      prefixLen_ = formatPrefix(local, prefix_);
      prefixSecond_ = now;
    }
    buildLine(line_, std::string_view(prefix_, prefixLen_), msg, redactions_, scratch_);
    if (schedule_) {
      const bool first = held_.empty();
      held_.append(line_);
      if (held_.size() >= kHeldMax) {
        writeHeld();
      } else if (first) {
        schedule_();
      }
    } else {
      platform::write(platform::Stream::err, line_);
    }
    if (line_.capacity() > kKeptCapacity) std::string().swap(line_);
    if (scratch_.capacity() > kKeptCapacity) std::string().swap(scratch_);
  }

  void raw(std::string_view text) {
    std::lock_guard lock(mu_);
    writeHeld();
    platform::write(platform::Stream::err, text);
  }

  void deferWrites(std::function<void()> schedule) {
    std::lock_guard lock(mu_);
    writeHeld();
    schedule_ = std::move(schedule);
  }

  void flush() {
    std::lock_guard lock(mu_);
    writeHeld();
  }

  void redact(std::string secret, std::string replacement) {
    if (secret.empty()) return;  // would match everywhere
    std::lock_guard lock(mu_);
    redactions_.push_back(Redaction{std::move(secret), std::move(replacement)});
  }

  std::string format(std::string_view msg, const std::tm& local) {
    char prefix[kPrefixMax];
    const std::size_t len = formatPrefix(local, prefix);
    std::string line;
    std::string scratch;
    std::lock_guard lock(mu_);
    buildLine(line, std::string_view(prefix, len), msg, redactions_, scratch);
    return line;
  }

 private:
  Logger() {
    platform::initConsole();
    platform::loadTimeZone();
  }

  void writeHeld() {
    if (held_.empty()) return;
    platform::write(platform::Stream::err, held_);
    held_.clear();
    if (held_.capacity() > kKeptCapacity) std::string().swap(held_);
  }

  std::mutex mu_;
  std::function<void()> schedule_;
  std::string held_;  // whole lines not written yet
  std::vector<Redaction> redactions_;
  std::string line_;
  std::string scratch_;
  char prefix_[kPrefixMax] = {};
  std::size_t prefixLen_ = 0;
  std::time_t prefixSecond_ = 0;
};

}  // namespace

void log(std::string_view msg) { Logger::instance().log(msg); }

void raw(std::string_view text) { Logger::instance().raw(text); }

void deferWrites(std::function<void()> schedule) { Logger::instance().deferWrites(std::move(schedule)); }

void flush() { Logger::instance().flush(); }

void redact(std::string secret, std::string replacement) {
  Logger::instance().redact(std::move(secret), std::move(replacement));
}

std::string formatLine(std::string_view msg, const std::tm& local) {
  return Logger::instance().format(msg, local);
}

}  // namespace logging
