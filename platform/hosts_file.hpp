// Where the system keeps its hosts file, which the HTTP client's resolver
// reads before it asks a name server for a host.
#pragma once

#include <string>

namespace platform {

// A file's path as the system's own calls take it (UTF-16 on Windows). Not
// std::filesystem::path: its conversions bring the C++ library's whole
// locale machinery into the statically linked .exe, about 0.9 MB.
#ifdef _WIN32
using FilePath = std::wstring;
#else
using FilePath = std::string;
#endif

// POSIX: /etc/hosts. Windows: drivers\etc\hosts in the system folder
// (%SystemRoot%\System32, as GetSystemDirectoryW gives it; under wine the
// prefix's).
FilePath hostsFilePath();

}  // namespace platform
