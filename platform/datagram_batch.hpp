// The UDP listener's receive: every datagram already queued on the socket
// in one step, so that a burst costs one wake-up and, on Linux, one system
// call per batch (recvmmsg) instead of two per datagram (the receive and
// the one that finds the queue empty).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

namespace platform {

class DatagramBatch {
 public:
  // Datagrams taken by one receive at most: at 20,000 queries a second
  // the loop comes round with a few dozen queued.
  static constexpr std::size_t kSlots = 32;

  // Datagrams longer than `limit` bytes are kept as oversize, not their
  // bytes.
  explicit DatagramBatch(std::size_t limit);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Waits until at least one datagram is there, unless the last receive
  // filled every slot (more may be queued: it looks without waiting
  // first), and takes all that are queued, up to kSlots. An error ends the
  // receive with the datagrams taken before it.
  asio::awaitable<std::error_code> receive(asio::ip::udp::socket& s);

  std::size_t size() const { return count_; }
  bool full() const { return count_ == kSlots; }
  std::string_view bytes(std::size_t i) const;
  bool oversize(std::size_t i) const;
  const asio::ip::udp::endpoint& peer(std::size_t i) const;

 private:
  struct Slots;
  std::unique_ptr<Slots> slots_;
  std::size_t count_ = 0;
};

}  // namespace platform
