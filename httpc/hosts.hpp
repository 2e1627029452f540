// The hosts file (hosts(5); Windows reads the same format) as the
// resolver (resolver.hpp) consults it for a host name before it asks a name
// server, and the IP literals both accept. No socket, no clock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/hosts_file.hpp"

namespace httpc {

using Addresses = std::vector<asio::ip::address>;

// Bounds on what a host name can bring in, from a hosts file or a name
// server: addresses kept per name (16 attempts of 250 ms fill the 4 s
// deadline), bytes of the hosts file read (ad-blocking lists run to a few
// MiB; beyond this the rest is not read) and the longest line taken (a
// longer one is skipped whole).
inline constexpr std::size_t kMaxAddressesPerName = 16;
inline constexpr std::size_t kHostsBytesRead = 8u << 20;
inline constexpr std::size_t kHostsLineMax = 4096;

// An IP address written as an address: IPv4 as four decimal octets without
// leading zeros, IPv6 in RFC 4291 2.2 text without a zone. Stricter than
// inet_aton, and the same on every platform (Windows' parser would take
// "127.1" or "1.2.3.4:80"). An IPv4-mapped IPv6 address is given as IPv4.
std::optional<asio::ip::address> parseIpLiteral(std::string_view text);

// A host name as the resolver keys it: ASCII lower case, a final dot
// dropped.
std::string hostKey(std::string_view host);

// Scans hosts-file text, fed in pieces as it is read, for the addresses of
// one name: every line whose first field is an address and whose later
// fields hold the name (ASCII case ignored, a final dot ignored), in file
// order. Text from "#" to the end of a line is a comment; fields are
// separated by blanks, tabs and the CR of CRLF files. Lines that are not
// of that form are skipped, as is a UTF-8 byte order mark at the start.
class HostsScan {
 public:
  explicit HostsScan(std::string_view name) : name_(hostKey(name)) {}
  void feed(std::string_view bytes);
  // The addresses found, each once, at most kMaxAddressesPerName.
  Addresses finish();

 private:
  void line(std::string_view text);

  std::string name_;
  std::string partial_;  // a line not ended yet, at most kHostsLineMax bytes
  bool skipping_ = false;  // inside a line longer than kHostsLineMax
  bool first_ = true;      // the first line, which may begin with a BOM
  Addresses found_;
};

// The addresses the file at `path` gives `name`, from its first
// kHostsBytesRead bytes. A missing or unreadable file gives none.
Addresses readHostsFile(const platform::FilePath& path, std::string_view name);

}  // namespace httpc
