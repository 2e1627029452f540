/*
 * Turns the bytes of an HTTP/1.x response into calls on a sink, however the bytes are cut into
 * reads. feed() runs a state machine: head, chunk-size and trailer lines go to line(), which picks
 * the handler for the state, while body bytes are passed to the sink as views without being
 * stored. endOfHead() settles how the body is framed and reports the head before any body byte.
 * eof() has to be called when the connection closes, as a body without a length ends only there.
 * After a failure, feed() and eof() keep reporting it.
 */
#include "httpc/h1.hpp"

#include "httpc/url.hpp"
#include "logging/logger.hpp"
#include "logging/quote.hpp"

namespace httpc {
namespace {

// RFC 9110 5.6.2.
bool isTokenChar(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// A decimal length of digits only, at most `max`; -1 when it is not one.
long long parseLength(std::string_view s, long long max) noexcept {
  if (s.empty()) return -1;
  long long v = 0;
  for (char c : s) {
    if (!isDigit(c)) return -1;
    // Tested before multiplying, so v cannot overflow: with max 99 and v 9, a digit 9 passes as
    // (99 - 9) / 10 is 9, and any further digit is refused.
    if (v > (max - (c - '0')) / 10) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The last element of a comma-separated list, trimmed.
std::string_view lastElement(std::string_view s) noexcept {
  const std::size_t comma = s.rfind(',');
  return trim(comma == std::string_view::npos ? s : s.substr(comma + 1));
}

bool hasToken(std::string_view list, std::string_view token) noexcept {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (equalsIgnoreCase(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

H1Step H1ResponseParser::fail(std::string text) {
  state_ = State::failed;
  error_ = std::move(text);
  return H1Step::failed;
}

// Takes what it uses off the front of in, so bytes after the end of the response are left there
// for the caller. A result of more means in is used up; stopped means the sink refused, with the
// state already moved on.
H1Step H1ResponseParser::feed(std::string_view& in, H1Sink& sink) {
  for (;;) {
    switch (state_) {
      case State::done:
        return H1Step::done;
      case State::failed:
        return H1Step::failed;
      case State::body:
      case State::chunkData: {
        // Looked at before the input, so that a body whose last byte has just been passed on ends
        // in this call and does not wait for more bytes.
        if (left_ == 0) {
          state_ = state_ == State::body ? State::done : State::chunkEnd;
          continue;
        }
        if (in.empty()) return H1Step::more;
        const std::size_t n = std::size_t(std::min<long long>(left_, static_cast<long long>(in.size())));
        const std::string_view part = in.substr(0, n);
        in.remove_prefix(n);
        left_ -= static_cast<long long>(n);
        if (!sink.onBody(part)) return H1Step::stopped;
        continue;
      }
      case State::toClose: {
        if (in.empty()) return H1Step::more;
        const std::string_view part = in;
        in = {};
        if (!sink.onBody(part)) return H1Step::stopped;
        return H1Step::more;
      }
      default:
        break;
    }
    // A line-oriented state: the head, a chunk-size line, a chunk's CRLF or
    // the trailers.
    const bool chunkLine = state_ == State::chunkSize || state_ == State::chunkEnd;
    // Lines of a head share one budget, less what headBytes_ has already counted; chunk lines are
    // limited one by one.
    const std::size_t limit = chunkLine ? kMaxChunkLine : kMaxHeadBytes - std::min(headBytes_, kMaxHeadBytes);
    const std::size_t nl = in.find('\n');
    const std::size_t have = line_.size() + (nl == std::string_view::npos ? in.size() : nl);
    // The LF is not part of have, hence >=: with 10 bytes left, a line of 9 and its LF just fit.
    if (have >= limit) {
      return fail(chunkLine ? "malformed chunked encoding: chunk-size line too long"
                            : "http: server's response header block too large");
    }
    if (nl == std::string_view::npos) {
      line_.append(in);
      in = {};
      return H1Step::more;
    }
    std::string_view l;
    // A line that arrived in one piece is parsed where it lies; only one split over calls is
    // joined in line_.
    if (line_.empty()) {
      l = in.substr(0, nl);
    } else {
      line_.append(in.substr(0, nl));
      l = line_;
    }
    in.remove_prefix(nl + 1);
    if (!chunkLine) headBytes_ += l.size() + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);  // RFC 9112 2.2: a bare LF is taken too
    const H1Step step = line(l, sink);
    // l may point into line_, so it is cleared only after line() has returned.
    line_.clear();
    if (step != H1Step::more) return step;
  }
}

H1Step H1ResponseParser::line(std::string_view l, H1Sink& sink) {
  switch (state_) {
    case State::statusLine:
      return statusLine(l);
    case State::fields:
      return l.empty() ? endOfHead(sink) : field(l);
    case State::chunkSize:
      return chunkSize(l);
    case State::chunkEnd:
      if (!l.empty()) return fail("malformed chunked encoding: no CRLF after the chunk data");
      state_ = State::chunkSize;
      return H1Step::more;
    case State::trailers:
      // RFC 9112 7.1.2: trailer fields are read and dropped.
      if (l.empty()) {
        state_ = State::done;
        return H1Step::done;
      }
      if (l.find(':') == std::string_view::npos) return fail("malformed chunked encoding: bad trailer line");
      return H1Step::more;
    default:
      return fail("internal: line in a body state");
  }
}

// RFC 9112 4: HTTP-version SP 3DIGIT SP [ reason-phrase ]; the space
// before an empty reason is taken as optional.
H1Step H1ResponseParser::statusLine(std::string_view l) {
  // Positions are fixed: in "HTTP/1.1 204" the minor version is at 7, a space at 8 and the code at
  // 9 to 11, which makes 12 the shortest length. The size test comes first and guards the
  // indexing.
  if (l.size() < 12 || l.substr(0, 7) != "HTTP/1." || !isDigit(l[7]) || l[8] != ' ') {
    return fail("malformed HTTP response status line");
  }
  if (!isDigit(l[9]) || !isDigit(l[10]) || !isDigit(l[11]) || (l.size() > 12 && l[12] != ' ') || l[9] == '0') {
    return fail("malformed HTTP status code");
  }
  http10_ = l[7] == '0';
  status_ = (l[9] - '0') * 100 + (l[10] - '0') * 10 + (l[11] - '0');
  // The status line after an interim 1xx head comes through here too, so that head's fields do not
  // carry over into the next response.
  close_ = false;
  chunked_ = haveTransferEncoding_ = haveLocation_ = haveEncoding_ = false;
  contentLength_ = -1;
  location_.clear();
  contentEncoding_.clear();
  state_ = State::fields;
  return H1Step::more;
}

H1Step H1ResponseParser::field(std::string_view l) {
  if (l.front() == ' ' || l.front() == '\t') return fail("malformed MIME header line: obsolete line folding");
  const std::size_t colon = l.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("malformed MIME header line: no field name");
  const std::string_view name = l.substr(0, colon);
  for (char c : name) {
    // RFC 9112 5.1: no whitespace between the name and the colon.
    if (!isTokenChar(static_cast<unsigned char>(c))) return fail("malformed MIME header line: bad field name");
  }
  const std::string_view value = trim(l.substr(colon + 1));
  if (equalsIgnoreCase(name, "Content-Length")) {
    // RFC 9110 8.6: a list of equal values is one value; anything else is
    // an error, never a guess.
    std::string_view rest = value;
    // contentLength_ holds over elements and repeated fields alike: "5, 5" gives 5, "5, 6" is a
    // conflict, and "5," fails on its empty last element.
    for (;;) {
      const std::size_t comma = rest.find(',');
      const long long v = parseLength(trim(rest.substr(0, comma)), kMaxLength);
      if (v < 0) return fail("invalid Content-Length");
      if (contentLength_ >= 0 && v != contentLength_) return fail("conflicting Content-Length fields");
      contentLength_ = v;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
    haveTransferEncoding_ = true;
    // Set anew by each such field, so the last element of the last one decides.
    chunked_ = equalsIgnoreCase(lastElement(value), "chunked");
  } else if (equalsIgnoreCase(name, "Connection")) {
    if (hasToken(value, "close")) close_ = true;
  } else if (equalsIgnoreCase(name, "Location")) {
    // The first field wins, even with an empty value, which is why a flag is kept.
    if (!haveLocation_) location_.assign(value);
    haveLocation_ = true;
  } else if (equalsIgnoreCase(name, "Content-Encoding")) {
    if (!haveEncoding_) contentEncoding_.assign(value);
    haveEncoding_ = true;
  }
  return H1Step::more;
}

H1Step H1ResponseParser::endOfHead(H1Sink& sink) {
  // The next head gets the full size budget again; the number of interim heads is bounded
  // separately below.
  headBytes_ = 0;
  if (status_ < 200) {
    if (status_ == 101) return fail("unexpected 101 Switching Protocols");
    if (++interim_ > kMaxInterim) return fail("too many 1xx informational responses");
    state_ = State::statusLine;  // RFC 9110 15.2: the final response follows
    return H1Step::more;
  }
  if (http10_) close_ = true;  // HTTP/1.0 keep-alive is not offered
  if (haveTransferEncoding_ && !chunked_) return fail("unsupported transfer encoding");
  H1Head h;
  h.status = status_;
  h.location = location_;
  h.contentEncoding = contentEncoding_;
  h.haveEncoding = haveEncoding_;
  if (status_ == 204 || status_ == 304) {
    state_ = State::done;  // RFC 9112 6.3: no body, whatever the fields say
  } else if (chunked_) {
    state_ = State::chunkSize;  // RFC 9112 6.3: chunked overrides Content-Length
  } else if (contentLength_ >= 0) {
    h.contentLength = contentLength_;
    left_ = contentLength_;
    state_ = left_ == 0 ? State::done : State::body;
  } else {
    state_ = State::toClose;
    close_ = true;
  }
  headSeen_ = true;
  // The state is set before the sink is called, so after a refusal feed() can go on with the body.
  // A refused head with no body still counts as done, since nothing is left to read.
  if (!sink.onHead(h)) return state_ == State::done ? H1Step::done : H1Step::stopped;
  if (state_ == State::done) return H1Step::done;
  return H1Step::more;
}

// RFC 9112 7.1: chunk-size [ chunk-ext ] CRLF; the extensions are ignored.
H1Step H1ResponseParser::chunkSize(std::string_view l) {
  // Reads hex digits up to the first other character: "1A;x" gives 1 * 16 + 10 = 26 with ";x" left
  // over. The bound is tested before the multiplication, so size stays within kMaxLength.
  std::size_t i = 0;
  long long size = 0;
  for (; i < l.size(); ++i) {
    const char c = l[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    if (size > (kMaxLength - d) / 16) return fail("malformed chunked encoding: chunk size too large");
    size = size * 16 + d;
  }
  if (i == 0) return fail("malformed chunked encoding: bad chunk size");
  const std::string_view rest = trim(l.substr(i));
  // Blanks may stand before the semicolon, but "1G" is refused rather than read as 1.
  if (!rest.empty() && rest.front() != ';') return fail("malformed chunked encoding: bad chunk size");
  if (size == 0) {
    state_ = State::trailers;
    headBytes_ = 0;
    return H1Step::more;
  }
  left_ = size;
  state_ = State::chunkData;
  return H1Step::more;
}

// The end of the connection completes only a body that runs to close. In any other unfinished
// state, even before the first byte of a status line, it is an error.
H1Step H1ResponseParser::eof(H1Sink&) {
  if (state_ == State::toClose) {
    state_ = State::done;
    return H1Step::done;
  }
  if (state_ == State::done) return H1Step::done;
  if (state_ == State::failed) return H1Step::failed;
  return fail("unexpected EOF");
}

bool isTimeoutStatusLine(std::string_view s) noexcept {
  return s.size() >= 12 && s.substr(0, 7) == "HTTP/1." && s.substr(8, 4) == " 408";
}

std::string unsolicitedLine(std::string_view bytes) {
  // Credentials a server echoes back stay out of the log.
  std::string shown;
  shown.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view ln = bytes.substr(at, end - at);
    const std::size_t colon = ln.find(':');
    constexpr std::string_view kAuth = "authorization";
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : trim(ln.substr(0, colon));
    // Compared by its ending, so Proxy-Authorization is caught as well as Authorization; the value
    // gives way to ***.
    if (name.size() >= kAuth.size() && equalsIgnoreCase(name.substr(name.size() - kAuth.size()), kAuth)) {
      shown.append(ln.substr(0, colon + 1)).append(" ***");
    } else {
      shown.append(ln);
    }
    const std::size_t next = bytes.find_first_not_of("\r\n", end);
    // Line breaks are copied as they came, and the next round starts after the whole run of them,
    // so at moves on even when bytes begins with one.
    shown.append(bytes.substr(end, (next == std::string_view::npos ? bytes.size() : next) - end));
    at = next == std::string_view::npos ? bytes.size() : next;
  }
  // What came may end inside a secret the server echoes (one read, or
  // the bytes shown): none of it stays, nor a byte that could forge a line.
  std::string out = "Unsolicited response received on idle HTTP channel starting with ";
  logging::appendQuoted(out, logging::maskCut(shown));
  out += "; err=<nil>";
  return out;
}

}  // namespace httpc
