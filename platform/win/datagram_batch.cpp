#include "platform/datagram_batch.hpp"

#include <cstring>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace platform {

// No recvmmsg here: the first datagram comes by an overlapped receive, the
// rest queued behind it by non-blocking receives. Each lands in a buffer
// that holds any datagram (see datagramReceiveSize), then only what is
// allowed is kept in its slot.
struct DatagramBatch::Slots {
  explicit Slots(std::size_t limit) : limit(limit), data(limit * kSlots), any(65536) {}
  std::size_t limit;
  std::vector<char> data;
  std::vector<char> any;
  std::array<asio::ip::udp::endpoint, kSlots> peers{};
  std::array<std::size_t, kSlots> sizes{};
  std::array<bool, kSlots> cut{};

  void keep(std::size_t i, std::size_t n) {
    cut[i] = n > limit;
    sizes[i] = cut[i] ? 0 : n;
    if (!cut[i]) std::memcpy(data.data() + i * limit, any.data(), n);
  }
};

DatagramBatch::DatagramBatch(std::size_t limit) : slots_(std::make_unique<Slots>(limit)) {}
DatagramBatch::~DatagramBatch() = default;

std::string_view DatagramBatch::bytes(std::size_t i) const {
  return {slots_->data.data() + i * slots_->limit, slots_->sizes[i]};
}
bool DatagramBatch::oversize(std::size_t i) const { return slots_->cut[i]; }
const asio::ip::udp::endpoint& DatagramBatch::peer(std::size_t i) const { return slots_->peers[i]; }

asio::awaitable<std::error_code> DatagramBatch::receive(asio::ip::udp::socket& s) {
  Slots& sl = *slots_;
  const bool wait = !full();
  count_ = 0;
  std::error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  if (ec) co_return ec;
  if (wait) {
    auto [rec, n] = co_await s.async_receive_from(asio::buffer(sl.any), sl.peers[0],
                                                  asio::experimental::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    sl.keep(0, n);
    count_ = 1;
  }
  while (count_ < kSlots) {
    const std::size_t n = s.receive_from(asio::buffer(sl.any), sl.peers[count_], 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      if (count_ > 0) break;  // the datagrams taken first are served; the error comes next time
      co_return ec;
    }
    sl.keep(count_, n);
    ++count_;
  }
  if (count_ == 0) {
    // A full batch before, and nothing queued after it after all.
    auto [rec, n] = co_await s.async_receive_from(asio::buffer(sl.any), sl.peers[0],
                                                  asio::experimental::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    sl.keep(0, n);
    count_ = 1;
  }
  co_return std::error_code{};
}

}  // namespace platform
