#include "logging/logger.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "logging/quote.hpp"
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
  bool asGiven;  // the form registered, not one an escaper made of it
};

// s as it stands between the quotes of a quoted text.
std::string quotedBody(std::string_view s) {
  std::string q = quote(s);
  return q.substr(1, q.size() - 2);
}

// "YYYY/MM/DD HH:MM:SS " into buf; returns its length.
std::size_t formatPrefix(const std::tm& t, char (&buf)[kPrefixMax]) {
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                              t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (n < 0) return 0;
  return std::min(static_cast<std::size_t>(n), sizeof buf - 1);
}

// Replaces every occurrence of r's secret in line, the first at pos. Only
// what follows it is moved, through scratch (a spare buffer whose capacity
// is reused), so the line may end a buffer of held lines.
void replaceFrom(const Redaction& r, std::string& line, std::size_t pos, std::string& scratch) {
  scratch.assign(line, pos, std::string::npos);
  line.resize(pos);
  const std::string_view rest = scratch;
  std::size_t last = 0;
  for (std::size_t at = 0; at != std::string_view::npos; at = rest.find(r.secret, last)) {
    line.append(rest, last, at - last);
    line += r.replacement;
    last = at + r.secret.size();
  }
  line.append(rest, last, std::string_view::npos);
}

// Replaces, in line[from..], every occurrence of r's secret; most lines
// hold none, and cost one search.
[[gnu::always_inline]] inline void applyRedaction(const Redaction& r, std::string& line, std::size_t from,
                                                  std::string& scratch) {
  const std::size_t pos = line.find(r.secret, from);
  if (pos != std::string::npos) replaceFrom(r, line, pos, scratch);
}

// Every secret in turn, in the order registered.
void applyRedactions(const std::vector<Redaction>& rs, std::string& line, std::size_t from,
                     std::string& scratch) {
  for (const Redaction& r : rs) applyRedaction(r, line, from, scratch);
}

// Appends the line to `out`: the prefix, the message with every secret
// masked and anything that is not printable UTF-8 escaped, whoever passed
// it, and one line feed. The program's own line feeds stay: those a message
// begins with (a prefix alone on its line) and the one it may end with.
void buildLine(std::string& out, std::string_view prefix, std::string_view msg,
               const std::vector<Redaction>& rs, std::string& scratch) {
  out.reserve(out.size() + prefix.size() + msg.size() + 1);
  out.append(prefix);
  const std::size_t from = out.size();
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::size_t lead = 0;
  while (lead < msg.size() && msg[lead] == '\n') ++lead;
  out.append(msg);
  if (!rs.empty()) applyRedactions(rs, out, from, scratch);
  const std::size_t bad = printableUpTo(out, from + lead);
  if (bad != out.size()) {
    scratch.assign(out, bad, std::string::npos);
    out.resize(bad);
    appendPrintable(out, scratch);
    // An escape may spell out a secret that the raw bytes did not.
    if (!rs.empty()) applyRedactions(rs, out, from, scratch);
  }
  out += '\n';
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
    const std::string_view prefix(prefix_, prefixLen_);
    if (schedule_) {
      // Built where it is held: no copy of the line.
      const bool first = held_.empty();
      buildLine(held_, prefix, msg, redactions_, scratch_);
      if (held_.size() >= kHeldMax) {
        writeHeld();
      } else if (first) {
        schedule_();
      }
    } else {
      line_.clear();
      buildLine(line_, prefix, msg, redactions_, scratch_);
      platform::write(platform::Stream::err, line_);
      if (line_.capacity() > kKeptCapacity) std::string().swap(line_);
    }
    if (scratch_.capacity() > kKeptCapacity) std::string().swap(scratch_);
  }

  void raw(std::string_view text) {
    std::lock_guard lock(mu_);
    writeHeld();
    // Parser messages quote the words of the command line as typed.
    const std::size_t bad = printableUpTo(text, 0, Layout::lines);
    if (bad == text.size()) {
      platform::write(platform::Stream::err, text);
      return;
    }
    std::string safe(text.substr(0, bad));
    appendPrintable(safe, text.substr(bad), Layout::lines);
    platform::write(platform::Stream::err, safe);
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
    // The forms the escapers give it when it comes inside a quoted text
    // (a server's bytes, a URL) or inside an error text from below.
    std::string quoted = quotedBody(secret);
    std::string printable;
    appendPrintable(printable, secret);
    std::string quotedReplacement = quotedBody(replacement);
    std::string printableReplacement;
    appendPrintable(printableReplacement, replacement);
    std::lock_guard lock(mu_);
    if (printable != secret && printable != quoted) {
      redactions_.push_back(Redaction{std::move(printable), std::move(printableReplacement), false});
    }
    if (quoted != secret) redactions_.push_back(Redaction{std::move(quoted), std::move(quotedReplacement), false});
    redactions_.push_back(Redaction{std::move(secret), std::move(replacement), true});
  }

  std::string maskCut(std::string_view shown) {
    std::string out(shown);
    std::string scratch;
    std::lock_guard lock(mu_);
    // Whole ones first, so that one at the very end goes whole.
    for (const Redaction& r : redactions_) {
      if (r.asGiven) applyRedaction(r, out, 0, scratch);
    }
    const Redaction* cut = nullptr;
    std::size_t best = 0;
    for (const Redaction& r : redactions_) {
      if (!r.asGiven) continue;
      for (std::size_t n = std::min(r.secret.size() - 1, out.size()); n > best; --n) {
        if (std::string_view(out).substr(out.size() - n) == std::string_view(r.secret).substr(0, n)) {
          best = n;
          cut = &r;
          break;
        }
      }
    }
    if (cut) out.replace(out.size() - best, best, cut->replacement);
    return out;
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

std::string maskCut(std::string_view shown) { return Logger::instance().maskCut(shown); }

std::string formatLine(std::string_view msg, const std::tm& local) {
  return Logger::instance().format(msg, local);
}

}  // namespace logging
