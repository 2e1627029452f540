/*
 * Splits URL text into a Url, writes it back in several forms, resolves references against a base
 * and masks passwords in text meant for display. parseUrl checks escapes and control bytes over
 * the whole text before it splits anything, and parseHost and the writers rely on that check.
 * resolveReference parses the reference the same way and fills what it lacks from the base. The
 * WinHTTP transport builds its Authorization header with basicCredentials. The masking functions
 * scan the raw text instead, because they must also serve text that parseUrl refused. Nothing is
 * shared between calls.
 */
#include "httpc/url.hpp"

#include <cstdint>

#include <asio/ip/address_v6.hpp>

#include "logging/quote.hpp"

namespace httpc {
namespace {

using base::ErrKind;
using base::Error;
using base::Result;
using logging::quote;

constexpr char kHex[] = "0123456789ABCDEF";

// These tests take unsigned char so that bytes from 0x80 up stay positive and fail the ASCII
// ranges, whatever the locale.
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a hex digit, which callers check first. Setting bit 0x20 folds upper case to lower: 'F'
// (0x46) becomes 'f', giving 15.
int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// RFC 3986 2.3 and 2.2.
bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// A string_view search leaves out the literal's terminator, so a zero byte does not count as a
// delimiter.
bool isSubDelim(unsigned char c) { return std::string_view("!$&'()*+,;=").find(char(c)) != std::string_view::npos; }

// RFC 3986 3.1.
bool isSchemeChar(unsigned char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

Error fail(std::string why) { return Error{ErrKind::request, std::move(why)}; }

// Percent-decodes s (escapes already validated).
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A cut or malformed escape fails this test and is copied as it stands, so the function never
    // reads past the end.
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out.push_back(char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Appends s with every byte that the component may not hold raw
// percent-encoded; existing escapes stay as they are.
void appendEscaped(std::string& out, std::string_view s, bool query) {
  for (unsigned char c : s) {
    // '%' passes so that "%20" does not turn into "%2520". A raw space becomes "%20", and a byte
    // such as 0xC3 becomes "%C3".
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%' || (query && c == '?')) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// Takes the authority without its user information and writes to u only once all checks have
// passed. An empty Error means success. An empty host is accepted here, and so is an empty port
// after ":".
Error parseHost(std::string_view hostport, Url& u) {
  std::string_view host = hostport;
  std::string_view port;
  bool hasPort = false;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    // For "[fe80::1%25eth0]:8080" the address check sees "fe80::1", while the stored host keeps
    // both the brackets and the zone. The transport strips the brackets itself before it connects.
    std::string_view literal = host.substr(1, close - 1);
    // RFC 6874: a zone identifier is introduced by "%25".
    std::string addr(literal.substr(0, literal.find("%25")));
    asio::error_code ec;
    (void)asio::ip::make_address_v6(addr, ec);
    if (ec) return fail("invalid IPv6 address " + quote(literal));
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid port " + quote(rest) + " after host");
      hasPort = true;
      port = rest.substr(1);
    }
    host = host.substr(0, close + 1);
  } else {
    // The last ":" starts the port. In "a:b:80" the host is then "a:b", and the loop below refuses
    // its remaining ":".
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
      const unsigned char c = host[i];
      if (c == '%') {
        // Only bytes outside ASCII may be escaped in a host name: an
        // escaped "/" or "@" would move the host for whoever decodes it.
        if (hexValue(host[i + 1]) < 8) return fail("invalid URL escape " + quote(host.substr(i, 3)));
        i += 2;
      } else if (!(isUnreserved(c) || isSubDelim(c) || c >= 0x80)) {
        return fail("invalid character " + quote(host.substr(i, 1)) + " in host name");
      }
    }
  }
  if (hasPort) {
    unsigned long value = 0;
    for (unsigned char c : port) {
      // The limit is tested after each digit, so value stays below 655360 and cannot overflow
      // however long the port is. Leading zeros and port 0 pass.
      if (!isDigit(c) || (value = value * 10 + (c - '0')) > 65535) {
        return fail("invalid port " + quote(std::string(":").append(port)) + " after host");
      }
    }
  }
  u.host.assign(host);
  u.port.assign(port);
  return {};
}

}  // namespace

// Fails with ErrKind::request in all cases. The fragment is checked like the rest and then
// dropped. Text without a scheme or authority is still a valid result, a relative reference.
Result<Url> parseUrl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
      return fail("invalid URL escape " + quote(text.substr(i, 3)));
    }
  }
  Url u;
  std::string_view rest = text.substr(0, text.find('#'));

  // A scheme is letters, digits, "+", "-" and "." from a letter up to the
  // first ":", before any "/", "?" (RFC 3986 3.1); anything else makes the
  // text a relative reference.
  const std::size_t colon = rest.find(':');
  // When there is no "/" or "?", find_first_of gives npos, which is greater than any colon.
  // "a/b:c" has its slash first, so it stays a path.
  if (colon != std::string_view::npos && colon > 0 && isAlpha(rest[0]) && rest.find_first_of("/?") > colon) {
    bool ok = true;
    for (std::size_t i = 1; i < colon; ++i) ok = ok && isSchemeChar(rest[i]);
    if (ok) {
      u.scheme.reserve(colon);
      // Only letters get bit 0x20, so "HTTP" is stored as "http" and later comparisons with
      // "https" can be exact.
      for (std::size_t i = 0; i < colon; ++i) u.scheme.push_back(char(rest[i] | (isAlpha(rest[i]) ? 0x20 : 0)));
      rest.remove_prefix(colon + 1);
    }
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    u.hasAuthority = true;
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last "@" ends the user information, so "u:p@ss@host" gives the user information "u:p@ss"
    // and the host "host".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo.assign(authority.substr(0, at));
      for (unsigned char c : u.userinfo) {
        if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@')) return fail("invalid userinfo");
      }
      authority.remove_prefix(at + 1);
    }
    if (Error e = parseHost(authority, u)) return e;
  }

  const std::size_t q = rest.find('?');
  u.path.assign(rest.substr(0, q));
  if (q != std::string_view::npos) {
    // The flag keeps "/a?" apart from "/a", although query is empty in both.
    u.hasQuery = true;
    u.query.assign(rest.substr(q + 1));
  }
  return u;
}

// Puts the stored parts together unchanged, user information included and unmasked. An empty port
// loses its ":".
std::string Url::text() const {
  std::string out;
  out.reserve(scheme.size() + userinfo.size() + host.size() + port.size() + path.size() + query.size() + 8);
  if (!scheme.empty()) out.append(scheme).push_back(':');
  if (hasAuthority) {
    out += "//";
    if (hasUserinfo) out.append(userinfo).push_back('@');
    out += host;
    if (!port.empty()) out.append(":").append(port);
  } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    // "//" right after the scheme would read back as an authority.
    out += "/.";
  }
  out += path;
  if (hasQuery) out.append("?").append(query);
  return out;
}

// Builds the absolute form without user information, so it expects a scheme and a host. An empty
// path becomes "/". Host escapes are decoded to raw bytes, but a bracketed IPv6 literal is copied
// whole to keep its "%25".
std::string Url::wireText() const {
  std::string out;
  out.reserve(scheme.size() + host.size() + port.size() + path.size() + query.size() + 16);
  out.append(scheme).append("://");
  if (!host.empty() && host.front() == '[') {
    out += host;
  } else {
    out += unescape(host);
  }
  if (!port.empty()) out.append(":").append(port);
  if (path.empty()) {
    out.push_back('/');
  } else {
    appendEscaped(out, path, false);
  }
  if (hasQuery) {
    out.push_back('?');
    appendEscaped(out, query, true);
  }
  return out;
}

// The split comes before decoding, at the first ":", so an escaped colon cannot act as the
// separator. With no colon the whole text is the user.
std::string Url::user() const { return unescape(std::string_view(userinfo).substr(0, userinfo.find(':'))); }

// "u:p%3Aq" and "u:p:q" both give "p:q"; without a colon the password is empty.
std::string Url::password() const {
  const std::size_t colon = userinfo.find(':');
  return colon == std::string::npos ? std::string{} : unescape(std::string_view(userinfo).substr(colon + 1));
}

// Base64 of the decoded "user:password", three bytes to four characters. "u:p" is 0x753A70, which
// splits into 29, 19, 41 and 48 and gives "Basic dTpw".
std::string basicCredentials(const Url& u) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = u.user() + ":" + u.password();
  std::string out = "Basic ";
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t matter: a negative char would be sign-extended and overwrite the higher
    // bits.
    const unsigned v = unsigned(std::uint8_t(in[i])) << 16 | unsigned(std::uint8_t(in[i + 1])) << 8 |
                       unsigned(std::uint8_t(in[i + 2]));
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes give three and "=". The input holds at
  // least the colon, so ":" alone becomes "Og==".
  if (i < in.size()) {
    unsigned v = unsigned(std::uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= unsigned(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Uses host and port as stored. With an empty port the text ends in ":", so it differs from that
// of a URL which spells out its port.
std::string Url::origin() const {
  std::string out;
  out.append(scheme).append("://").append(host).append(":").append(port);
  return out;
}

// Moves segments from the front of in to out, and each branch shortens in, so the loop ends.
// "/a/b/../c" builds "/a/b", falls back to "/a" and ends as "/a/c".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Removing two of the three characters leaves the second "/" to start the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment of out with its slash. At the root nothing is left to drop, so
      // "/../x" gives "/x".
      const std::size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading "/" stays with its own segment.
      const std::size_t next = in.find('/', 1);
      const std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

Result<Url> resolveReference(const Url& base, std::string_view ref) {
  Result<Url> parsed = parseUrl(ref);
  if (!parsed) return parsed;
  Url& r = *parsed.value;
  Url t;
  if (!r.scheme.empty()) {
    // An absolute reference takes nothing from the base, so the base's user information does not
    // follow it to another host.
    t = std::move(r);
    t.path = removeDotSegments(t.path);
    return t;
  }
  if (r.hasAuthority) {
    t = std::move(r);
    t.path = removeDotSegments(t.path);
  } else {
    if (r.path.empty()) {
      t.path = base.path;
      // The base query is inherited only when the reference has neither a path nor a query of its
      // own.
      t.hasQuery = r.hasQuery ? true : base.hasQuery;
      t.query = r.hasQuery ? std::move(r.query) : base.query;
    } else {
      if (r.path.front() == '/') {
        t.path = removeDotSegments(r.path);
      } else if (base.hasAuthority && base.path.empty()) {
        // RFC 3986 5.2.3.
        t.path = removeDotSegments("/" + r.path);
      } else {
        // Keeps the base path up to its last "/": "/a/b" with "c" merges to "/a/c".
        const std::size_t slash = base.path.rfind('/');
        std::string merged = slash == std::string::npos ? std::string{} : base.path.substr(0, slash + 1);
        merged += r.path;
        t.path = removeDotSegments(merged);
      }
      t.hasQuery = r.hasQuery;
      t.query = std::move(r.query);
    }
    t.hasAuthority = base.hasAuthority;
    // A reference without an authority stays on the base's host and therefore keeps its
    // credentials.
    t.hasUserinfo = base.hasUserinfo;
    t.userinfo = base.userinfo;
    t.host = base.host;
    t.port = base.port;
  }
  t.scheme = base.scheme;
  return t;
}

// Without a Location there is nowhere to go, so even a 302 gives none, as do other statuses such
// as 304.
Redirect redirectFor(int status, std::string_view location) noexcept {
  if (location.empty()) return Redirect::none;
  switch (status) {
    case 301:
    case 302:
    case 303:
      return Redirect::get;
    case 307:
    case 308:
      return Redirect::post;
    default:
      return Redirect::none;
  }
}

// Returns offsets into url: end is the position of the "@", and password is where the hidden part
// starts, or npos to hide all from begin. Equal begin and end mean nothing to mask.
UserinfoSpan findUserinfo(std::string_view url) {
  constexpr std::size_t npos = std::string_view::npos;
  UserinfoSpan none;
  // The scheme, if any, then "//" and the authority up to "/", "?" or "#".
  std::size_t start = 0;
  const std::size_t colon = url.find(':');
  if (colon != npos && colon < url.find_first_of("/?#")) start = colon + 1;
  const std::size_t last = url.rfind('@');
  if (url.substr(start, 2) != "//") {
    // No authority, yet a ":" before an "@" ("user:pw@host", "http:/u:pw@h"):
    // the parser sees a scheme or a path, the one who typed it a password.
    if (last == npos || colon == npos || colon > last) return none;
    // "user:pw@host" gives 0, 7 and 5, which redactURL shows as "user:***@host".
    return UserinfoSpan{0, last, colon + 1};
  }
  start += 2;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // A password typed with an unescaped "/", "?", "#" or "@" in it puts an
  // "@" behind the authority that RFC 3986 finds, and the parser then sees
  // no user information, or only part of it. When an "@" follows the
  // authority and a ":" comes before it, everything between "//" and the
  // last "@" may hold the password: all of it is masked. (A path with ":"
  // and "@" in it is masked too; showing less is the safe side.)
  if (last != npos && last >= end && url.substr(start, last - start).find(':') != npos) {
    return UserinfoSpan{start, last, npos};
  }
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == npos || at < start) return none;
  const std::size_t pw = url.find(':', start);
  if (pw == npos || pw > at) return none;
  return UserinfoSpan{start, at, pw + 1};
}

// The three stars stand for a password of any length, so its length does not show either.
std::string redactURL(std::string_view url) {
  const UserinfoSpan u = findUserinfo(url);
  if (u.begin == u.end) return std::string(url);
  const std::size_t from = u.password == std::string_view::npos ? u.begin : u.password;
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, from)).append("***").append(url.substr(u.end));
  return out;
}

// The input need not have passed parseUrl: "%zz" comes back unchanged. A "+" stays a plus.
std::string percentDecode(std::string_view s) { return unescape(s); }

// Whether to mask is decided from url, so why must be the message about that same url.
std::string redactCause(std::string_view url, std::string_view why) {
  if (redactURL(url) == url) return std::string(why);
  // The URL holds credentials, and the parser's text may quote a piece of
  // them (`invalid port ":hunter2" after host`): every quoted piece goes.
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < why.size(); ++i) {
    const char c = why[i];
    // Skipping the escaped character keeps a \" inside the quotes from ending the masked piece
    // early.
    if (quoted && c == '\\') {
      ++i;  // an escaped character inside the quotes
    } else if (c == '"') {
      // The opening quote writes the stars and the closing one only itself, so the example becomes
      // `invalid port "***" after host`.
      out.append(quoted ? "\"" : "\"***");
      quoted = !quoted;
    } else if (!quoted) {
      out.push_back(c);
    }
  }
  // If a quote was left open, everything after it has been dropped, and this closes the pair.
  if (quoted) out.push_back('"');
  return out;
}

// Masks the URL and the message separately, since either one can carry the password.
std::string redactParseFailure(std::string_view url, std::string_view why) {
  std::string out = "parse ";
  logging::appendQuoted(out, redactURL(url));
  return out.append(": ").append(redactCause(url, why));
}

}  // namespace httpc
