// Local time for the log line prefix.
#pragma once

#include <ctime>

namespace platform {

// Reads the time zone setting; call once before the first localTime().
void loadTimeZone();

// The broken-down local time of t; false when the system cannot give it.
bool localTime(std::time_t t, std::tm& out);

}  // namespace platform
