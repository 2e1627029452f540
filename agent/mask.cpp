#include "agent/mask.hpp"

#include <algorithm>
#include <cctype>

#include "httpc/client.hpp"
#include "httpc/url.hpp"
#include "logging/quote.hpp"

namespace agent {

namespace {

bool utf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string maskToken(std::string_view token) {
  if (token.size() <= 10) return "...";
  // Console text is UTF-8: a piece that would end or begin inside a
  // character gives up that character's bytes instead.
  std::size_t head = 6;
  while (head > 0 && utf8Continuation(token[head])) --head;
  std::size_t tail = token.size() - 4;
  while (tail < token.size() && utf8Continuation(token[tail])) ++tail;
  std::string out;
  out.reserve(13);
  out.append(token.substr(0, head)).append("...").append(token.substr(tail));
  return out;
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes every byte for which keep() is false (RFC 3986 2.1).
template <class Keep>
std::string escape(std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

void addForm(std::vector<std::string>& forms, std::string f) {
  if (!f.empty() && std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
}

}  // namespace

namespace {

std::string lowerHex(std::string s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    s[i + 1] = char(std::tolower(static_cast<unsigned char>(s[i + 1])));
    s[i + 2] = char(std::tolower(static_cast<unsigned char>(s[i + 2])));
  }
  return s;
}

}  // namespace

std::vector<std::string> tokenForms(std::string_view token) {
  std::vector<std::string> forms;
  addForm(forms, std::string(token));
  // As a URL writes it: reserved characters and existing escapes stay.
  std::string url = escape(token, [](unsigned char c) {
    return unreserved(c) || std::string_view("!$&'()*+,;=:@/?#%").find(char(c)) != std::string_view::npos;
  });
  // Fully escaped.
  std::string full = escape(token, unreserved);
  addForm(forms, lowerHex(url));
  addForm(forms, lowerHex(full));
  addForm(forms, std::move(url));
  addForm(forms, std::move(full));
  return forms;
}

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Where `form` occurs in `text` from `from` on; the two hex digits of each
// percent escape match in either case, as URLs may write them.
std::size_t findForm(std::string_view text, std::string_view form, std::size_t from) {
  if (form.size() > text.size()) return std::string_view::npos;
  for (std::size_t pos = from; pos + form.size() <= text.size(); ++pos) {
    std::size_t i = 0;
    for (; i < form.size(); ++i) {
      const char a = text[pos + i], b = form[i];
      const bool inEscape = (i >= 1 && form[i - 1] == '%') || (i >= 2 && form[i - 2] == '%' && isHex(form[i - 1]));
      if (a == b) continue;
      if (inEscape && isHex(b) && std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b))) {
        continue;
      }
      break;
    }
    if (i == form.size()) return pos;
  }
  return std::string_view::npos;
}

// s as it stands between the quotes of a quoted text.
std::string quotedBody(std::string_view s) {
  const std::string q = logging::quote(s);
  return q.substr(1, q.size() - 2);
}

std::string printable(std::string_view s) {
  std::string out;
  logging::appendPrintable(out, s);
  return out;
}

void replaceAll(std::string& out, std::string_view form, std::string_view by) {
  for (std::size_t pos = findForm(out, form, 0); pos != std::string::npos; pos = findForm(out, form, pos + by.size())) {
    out.replace(pos, form.size(), by);
  }
}

}  // namespace

std::string maskSecrets(std::string_view text, std::string_view token) {
  std::string out(text);
  const std::string masked = maskToken(token);
  for (const std::string& form : tokenForms(token)) {
    if (const std::string q = quotedBody(form); q != form) replaceAll(out, q, quotedBody(masked));
    if (const std::string p = printable(form); p != form) replaceAll(out, p, printable(masked));
    replaceAll(out, form, masked);
  }
  return out;
}

std::vector<Secret> logSecrets(std::string_view serverURL, std::string_view token) {
  std::vector<Secret> out;
  auto add = [&](std::string form, std::string replacement) {
    if (form.size() < kMinSecretBytes) return;
    if (std::any_of(out.begin(), out.end(), [&](const Secret& s) { return s.form == form; })) return;
    out.push_back(Secret{std::move(form), std::move(replacement)});
  };
  const httpc::UserinfoSpan span = httpc::findUserinfo(serverURL);
  if (span.begin != span.end) {
    const std::string_view info = serverURL.substr(span.begin, span.end - span.begin);
    // Where the name and the password cannot be told apart, the name is
    // taken to end at the first ":", as the client would split it.
    const std::size_t colon =
        span.password == std::string_view::npos ? info.find(':') : span.password - 1 - span.begin;
    if (colon != std::string_view::npos && colon + 1 < info.size()) {
      const std::string_view typedUser = info.substr(0, colon);
      const std::string_view typedPassword = info.substr(colon + 1);
      const std::string user = httpc::percentDecode(typedUser);
      const std::string password = httpc::percentDecode(typedPassword);
      add(std::string(info), std::string(typedUser) + ":***");
      add(user + ":" + password, user + ":***");
      std::string request = std::string(serverURL) + "/dns-query/" + std::string(token);
      if (base::Result<httpc::Url> u = httpc::parseUrl(request); u && u.value->hasUserinfo) {
        constexpr std::string_view kBasic = "Basic ";
        add(httpc::basicCredentials(*u.value).substr(kBasic.size()), "***");
      }
      add(std::string(typedPassword), "***");
      add(password, "***");
    }
  }
  // A short token would match ordinary text by chance; the fallback line
  // masks it in any case.
  if (token.size() > 10) {
    const std::string masked = maskToken(token);
    for (std::string& form : tokenForms(token)) add(std::move(form), masked);
  }
  return out;
}

}  // namespace agent
