/*
 * Converts times to local time by the C runtime's time zone.
 */
#include "platform/local_time.hpp"

namespace platform {

void loadTimeZone() { ::_tzset(); }

// Microsoft's argument order, the result first.
bool localTime(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

}  // namespace platform
