#include "agent/mask.hpp"

#include <algorithm>
#include <cctype>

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

std::vector<std::string> tokenForms(std::string_view token) {
  std::vector<std::string> forms;
  addForm(forms, std::string(token));
  // As a URL writes it: reserved characters and existing escapes stay.
  addForm(forms, escape(token, [](unsigned char c) {
            return unreserved(c) || std::string_view("!$&'()*+,;=:@/?#%").find(char(c)) != std::string_view::npos;
          }));
  // Fully escaped.
  addForm(forms, escape(token, unreserved));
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

}  // namespace

std::string maskSecrets(std::string_view text, std::string_view token) {
  std::string out(text);
  const std::string masked = maskToken(token);
  for (const std::string& form : tokenForms(token)) {
    for (std::size_t pos = findForm(out, form, 0); pos != std::string::npos;
         pos = findForm(out, form, pos + masked.size())) {
      out.replace(pos, form.size(), masked);
    }
  }
  return out;
}

}  // namespace agent
