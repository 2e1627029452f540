#include "platform/hosts_file.hpp"

#include <windows.h>

namespace platform {

FilePath hostsFilePath() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // No system folder to name: a path that opens nothing, so no hosts file.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(dir, n) + L"\\drivers\\etc\\hosts";
}

}  // namespace platform
