#include "platform/datagram_batch.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace platform {

struct DatagramBatch::Slots {
  // The headers point at their slots once; a receive only gives each used
  // header its address room back.
  explicit Slots(std::size_t limit) : room(limit + 1), data(room * kSlots) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      iov[i] = {data.data() + i * room, room};
      msghdr& h = headers[i].msg_hdr;
      h.msg_name = peers[i].data();
      h.msg_namelen = static_cast<socklen_t>(peers[i].capacity());
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
    }
  }
  std::size_t room;  // one byte more than allowed: a longer datagram shows as cut
  std::vector<char> data;
  std::array<asio::ip::udp::endpoint, kSlots> peers{};
  std::array<std::size_t, kSlots> sizes{};
  std::array<bool, kSlots> cut{};
  std::array<mmsghdr, kSlots> headers{};
  std::array<iovec, kSlots> iov{};
};

DatagramBatch::DatagramBatch(std::size_t limit) : slots_(std::make_unique<Slots>(limit)) {}
DatagramBatch::~DatagramBatch() = default;

std::string_view DatagramBatch::bytes(std::size_t i) const {
  return {slots_->data.data() + i * slots_->room, slots_->sizes[i]};
}
bool DatagramBatch::oversize(std::size_t i) const { return slots_->cut[i] || slots_->sizes[i] >= slots_->room; }
const asio::ip::udp::endpoint& DatagramBatch::peer(std::size_t i) const { return slots_->peers[i]; }

asio::awaitable<std::error_code> DatagramBatch::receive(asio::ip::udp::socket& s) {
  Slots& sl = *slots_;
  bool wait = !full();
  count_ = 0;
  for (;;) {
    if (wait) {
      // Epoll reports each arrival (edge-triggered), and the last receive
      // emptied the queue: nothing queued is left behind by waiting.
      auto [ec] = co_await s.async_wait(asio::ip::udp::socket::wait_read,
                                        asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
    const int n = ::recvmmsg(s.native_handle(), sl.headers.data(), kSlots, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        msghdr& h = sl.headers[i].msg_hdr;
        sl.peers[i].resize(h.msg_namelen);
        sl.sizes[i] = sl.headers[i].msg_len;
        sl.cut[i] = (h.msg_flags & MSG_TRUNC) != 0;
        h.msg_namelen = static_cast<socklen_t>(sl.peers[i].capacity());
      }
      count_ = static_cast<std::size_t>(n);
      co_return std::error_code{};
    }
    const int err = n == 0 ? EAGAIN : errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      wait = true;
      continue;
    }
    if (err == EINTR) continue;
    co_return std::error_code(err, asio::error::get_system_category());
  }
}

}  // namespace platform
