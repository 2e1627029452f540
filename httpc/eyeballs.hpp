// Racing a destination's addresses (RFC 8305, Happy Eyeballs v2) without a
// socket: the order the addresses are tried in, and when the next attempt
// starts. The engine's connection layer (connection.cpp) starts and ends
// the attempts it is told to; the tests drive it with a fake clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "httpc/hosts.hpp"

namespace httpc {

// RFC 8305 5: the Connection Attempt Delay.
inline constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

// RFC 8305 4: the families interleaved, IPv6 first unless IPv4 is what
// connected last; the address that connected last first of all; each
// address once.
Addresses attemptOrder(const Addresses& addrs, const std::optional<asio::ip::address>& lastGood);

// When the next attempt of one opening starts: the first at once, the next
// kAttemptDelay after the one before while earlier ones are still pending,
// at once when one fails. The first to connect wins (the engine closes the
// rest); the race is lost when every attempt has failed.
class Race {
 public:
  using Clock = std::chrono::steady_clock;

  Race() = default;
  explicit Race(std::size_t attempts, Clock::duration delay = kAttemptDelay)
      : attempts_(attempts), delay_(delay) {}

  // The attempt to start now, if it is time for one (call again until it
  // says none).
  std::optional<std::size_t> next(Clock::time_point now);
  // One started attempt failed.
  void failed();
  // When next() may give one more; none when every attempt has started.
  std::optional<Clock::time_point> wakeAt() const;
  bool lost() const { return started_ == attempts_ && pending_ == 0; }

 private:
  std::size_t attempts_ = 0;
  Clock::duration delay_ = kAttemptDelay;
  std::size_t started_ = 0;
  std::size_t pending_ = 0;
  bool failedSince_ = false;  // an attempt failed since the last start
  Clock::time_point lastStart_{};
};

}  // namespace httpc
