// URL handling of the HTTP client: an RFC 3986 parser and reference
// resolver that checks what may go on the wire (bad % escapes, no host, odd
// schemes), the canonical form the request is written from, and the display
// form for error texts. Used by the client's exchange driver and its tests.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace httpc {

// The components of a URL or relative reference as written (escapes kept),
// fragment dropped: it is never sent.
struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string userinfo;  // as written, before the last "@" of the authority
  std::string host;      // as written; an IPv6 literal keeps its brackets
  std::string port;      // digits only; empty means the scheme's default
  std::string path;      // as written
  bool hasQuery = false;
  std::string query;  // as written, without the "?"

  // RFC 3986 5.3 recomposition of the components as written.
  std::string text() const;
  // The form the request is written from: no user information, the path and query
  // percent-encoded wherever RFC 3986 wants it ("/" for an empty path).
  std::string wireText() const;
  // The user name and password, percent-decoded (RFC 3986 3.2.1).
  std::string user() const;
  std::string password() const;
  // scheme, host and port, the key of a destination.
  std::string origin() const;
};

// Parses an absolute URL or a relative reference. Fails (ErrKind::request)
// on a "%" not followed by two hex digits anywhere in the text, a control
// character, a bad port, a bad IPv6 literal or a character a host or the
// user information cannot hold. The scheme and the host are not checked
// here: the client reports them when it sends.
base::Result<Url> parseUrl(std::string_view text);

// RFC 3986 5.2.2: the target of reference `ref` against `base`.
base::Result<Url> resolveReference(const Url& base, std::string_view ref);

// The Authorization value for the URL's user information (RFC 7617):
// "Basic " and the base64 of "user:password", both percent-decoded.
std::string basicCredentials(const Url& u);

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view path);

// RFC 3986 2.1: every "%" and two hex digits as the byte they stand for.
std::string percentDecode(std::string_view s);

// Where the user information of a URL text is, as its display form finds
// it: also where the parser cannot (a password typed with an unescaped
// "/", "?", "#" or "@" in it, or without "//" before it).
struct UserinfoSpan {
  std::size_t begin = 0;  // its first byte
  std::size_t end = 0;    // the "@" after it; begin == end: none
  // The password's first byte, after the first ":"; npos when the name and
  // the password cannot be told apart and all of it is masked.
  std::size_t password = std::string_view::npos;
};
UserinfoSpan findUserinfo(std::string_view url);

// What the exchange does with a reply to one hop (301/302/303: GET without
// body; 307/308: the same POST again; anything else, or an empty Location:
// the exchange ends with that response).
enum class Redirect { none, get, post };
Redirect redirectFor(int status, std::string_view location) noexcept;

// ASCII case-insensitive equality, for header names and tokens.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = char(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

}  // namespace httpc
