/*
 * Converts with localtime_r, which need not read TZ itself, hence the separate tzset.
 */
#include "platform/local_time.hpp"

namespace platform {

void loadTimeZone() { ::tzset(); }

bool localTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

}  // namespace platform
