/*
 * Leaves the wording to the code's error category, unchanged.
 */
#include "platform/error_text.hpp"

namespace platform {

std::string errorText(const std::error_code& ec) { return ec.message(); }

}  // namespace platform
