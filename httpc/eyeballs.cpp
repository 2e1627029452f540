/*
 * Decides which address to try and when, with no socket or timer of its own: attemptOrder fixes
 * the list, then Race hands out the indexes 0, 1, 2 and so on as the caller passes in the time and
 * reports failures.
 */
#include "httpc/eyeballs.hpp"

#include <algorithm>

namespace httpc {

Addresses attemptOrder(const Addresses& addrs, const std::optional<asio::ip::address>& lastGood) {
  Addresses v6, v4;
  for (const auto& a : addrs) {
    if (lastGood && a == *lastGood) continue;
    Addresses& fam = a.is_v6() ? v6 : v4;
    if (std::find(fam.begin(), fam.end(), a) == fam.end()) fam.push_back(a);
  }
  Addresses out;
  out.reserve(v6.size() + v4.size() + 1);
  // A last good address missing from addrs is left out, though its family still leads.
  const bool hadLastGood = lastGood && std::find(addrs.begin(), addrs.end(), *lastGood) != addrs.end();
  if (hadLastGood) out.push_back(*lastGood);
  const bool v4First = lastGood && lastGood->is_v4();
  const Addresses& first = v4First ? v4 : v6;
  const Addresses& second = v4First ? v6 : v4;
  // After the last good address the other family comes next, so that a
  // dead path is left at the first step.
  bool takeSecond = hadLastGood;
  std::size_t i = 0, j = 0;
  while (i < first.size() || j < second.size()) {
    if ((takeSecond && j < second.size()) || i >= first.size()) {
      out.push_back(second[j++]);
    } else {
      out.push_back(first[i++]);
    }
    takeSecond = !takeSecond;
  }
  return out;
}

std::optional<std::size_t> Race::next(Clock::time_point now) {
  if (started_ == attempts_) return std::nullopt;
  if (pending_ > 0 && !failedSince_ && now < lastStart_ + delay_) return std::nullopt;
  // A failure buys one early start: cleared here, it leaves a repeated call waiting for the delay.
  failedSince_ = false;
  lastStart_ = now;
  ++pending_;
  return started_++;
}

void Race::failed() {
  if (pending_ > 0) --pending_;
  failedSince_ = true;
}

std::optional<Race::Clock::time_point> Race::wakeAt() const {
  // With nothing pending, next() starts one without waiting, so there is no time to wake at.
  if (started_ == attempts_ || pending_ == 0) return std::nullopt;
  return lastStart_ + delay_;
}

}  // namespace httpc
