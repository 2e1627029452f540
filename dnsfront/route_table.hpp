// The table from name patterns to handlers. Written before the listeners
// start, read by every query afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dnsfront/handler.hpp"

namespace dnsfront {

// A to Z lowered, a final dot added unless the name already ends in one that
// is not escaped (a dot after an odd number of backslashes is a label byte).
std::string canonicalName(std::string_view name);

class RouteTable {
 public:
  // Refuses an empty pattern; replaces an earlier entry for the same pattern.
  [[nodiscard]] Error add(std::string_view pattern, Handler h);

  // The handler for the longest pattern that is a suffix of the name on
  // label boundaries; for DS (which lives on the parent side of a cut) the
  // walk goes on upward and keeps the last one found. The root pattern, if
  // present, catches everything. nullptr when nothing matches.
  const Handler* lookup(std::string_view name, std::uint16_t qtype) const;
  // The same for a decoded name; with only the catch-all route registered it
  // needs no presentation form at all.
  const Handler* lookup(const dns::Name& name, std::uint16_t qtype) const;

 private:
  const Handler* find(std::string_view canonical) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace dnsfront
