#include "platform/hosts_file.hpp"

#include <windows.h>

namespace platform {

std::filesystem::path hostsFilePath() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // No system folder to name: a path that opens nothing, so no hosts file.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(dir, n)) / L"drivers" / L"etc" / L"hosts";
}

}  // namespace platform
