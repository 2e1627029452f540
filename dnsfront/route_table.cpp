/*
 * Reduces names and patterns to one canonical form and maps the patterns to handlers under a
 * shared mutex. Patterns are stored in that form, so a lookup canonicalises the query name once
 * and probes the ordered map with successive suffix views of that one string. Backslash escapes
 * count both when the final dot is added and when label boundaries are sought.
 */
#include "dnsfront/route_table.hpp"

#include <mutex>

namespace dnsfront {

namespace {

// True when the byte at `pos` is preceded by an odd number of backslashes.
bool escapedAt(std::string_view s, std::size_t pos) {
  std::size_t n = 0;
  while (pos > n && s[pos - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

std::string canonicalName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (out.empty() || out.back() != '.' || escapedAt(out, out.size() - 1)) out.push_back('.');
  return out;
}

Error RouteTable::add(std::string_view pattern, Handler h) {
  // An empty pattern would canonicalise to "." and so become the catch-all.
  if (pattern.empty()) return {base::ErrKind::refused, "dns: invalid pattern " + std::string(pattern)};
  std::unique_lock lock(mu_);
  routes_.insert_or_assign(canonicalName(pattern), std::move(h));
  return {};
}

const Handler* RouteTable::find(std::string_view canonical) const {
  auto it = routes_.find(canonical);
  return it == routes_.end() ? nullptr : &it->second;
}

const Handler* RouteTable::lookup(const dns::Name& name, std::uint16_t qtype) const {
  {
    // The lock ends with this block because the text overload takes it again, and a thread must
    // not lock a shared_mutex it already holds.
    std::shared_lock lock(mu_);
    if (routes_.size() == 1 && routes_.begin()->first == ".") return &routes_.begin()->second;
  }
  return lookup(name.text(), qtype);
}

const Handler* RouteTable::lookup(std::string_view name, std::uint16_t qtype) const {
  std::shared_lock lock(mu_);
  if (routes_.empty()) return nullptr;
  // Never empty, so size() - 1 below cannot wrap; for "." it is 0 and the walk is skipped.
  const std::string q = canonicalName(name);
  const Handler* kept = nullptr;
  // Walk the whole name, then each suffix after an unescaped dot that ends a
  // label; the final dot ends no label.
  for (std::size_t start = 0; start < q.size() - 1;) {
    if (const Handler* h = find(std::string_view(q).substr(start))) {
      if (qtype != dns::type::DS) return h;
      kept = h;
    }
    // In "a\.b.example.com." the dot at index 2 is escaped and the one at 4 is not, so the next
    // suffix starts at 5.
    std::size_t dot = start;
    do {
      dot = q.find('.', dot);
      if (dot != std::string::npos && !escapedAt(q, dot)) break;
      if (dot != std::string::npos) ++dot;
    } while (dot != std::string::npos);
    if (dot == std::string::npos || dot + 1 >= q.size()) break;
    start = dot + 1;
  }
  if (const Handler* root = find(".")) return root;
  return kept;
}

}  // namespace dnsfront
