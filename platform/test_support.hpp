// What the platform tests need from the system under them: redirecting a
// standard stream, sending a stop signal the way the system would, and
// choosing a time zone. One implementation per platform.
#pragma once

#include <memory>
#include <string>

#include "platform/console.hpp"

namespace platform::testing {

// Sends one of the two stream's output to a temporary file until finish().
class StreamCapture {
 public:
  explicit StreamCapture(Stream s);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Puts the stream back and returns every byte written meanwhile.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the stop signal (kInterrupt or kTermination) as the system does:
// POSIX raise(); on Windows the console event handler called on a thread
// of its own (Ctrl+C, or console close), which for a termination stays
// blocked as the system's thread would.
void sendStopSignal(int signo);

// Local time from now on is three hours west of UTC, without daylight
// saving.
void useZoneWest3();

}  // namespace platform::testing
