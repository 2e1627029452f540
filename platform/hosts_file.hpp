// Where the system keeps its hosts file, which the HTTP client's resolver
// reads before it asks a name server for a host.
#pragma once

#include <filesystem>

namespace platform {

// POSIX: /etc/hosts. Windows: drivers\etc\hosts in the system folder
// (%SystemRoot%\System32, as GetSystemDirectoryW gives it; under wine the
// prefix's).
std::filesystem::path hostsFilePath();

}  // namespace platform
