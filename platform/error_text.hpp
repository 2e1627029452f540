// The text of an operating-system error, for the log lines that show a
// failed socket call ("bind: ..."). Callers put the call's name before it.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// POSIX: the error code's own message. Windows: the system's message for the
// code (FormatMessageW, in the user's display language) as UTF-8, without
// the trailing line break; Asio's own message there is in the ANSI code page.
std::string errorText(const std::error_code& ec);

}  // namespace platform
