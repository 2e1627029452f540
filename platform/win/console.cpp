#include "platform/console.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstdio>
#include <string>

namespace platform {
namespace {

void setUp() {
  // msvcrt's text mode turns every "\n" into "\r\n"; lines end in a bare
  // line feed, also for anything that goes through the C runtime.
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  (void)::_setmode(::_fileno(stderr), _O_BINARY);
  // Fails when the process has no console (output redirected under wine);
  // console text is written as UTF-16 below in any case.
  (void)::SetConsoleOutputCP(CP_UTF8);
}

// A console shows Unicode only through WriteConsoleW: the UTF-8 text as
// UTF-16, in one call. Invalid UTF-8 shows as U+FFFD.
bool writeConsole(HANDLE h, std::string_view text) {
  if (text.size() > INT_MAX) return false;
  const int len = static_cast<int>(text.size());
  thread_local std::wstring wide;  // kept from call to call: no allocation once grown
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, nullptr, 0);
  if (n <= 0) return false;
  wide.resize(static_cast<std::size_t>(n));
  if (::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, wide.data(), n) != n) return false;
  const wchar_t* p = wide.data();
  DWORD left = static_cast<DWORD>(n);
  while (left > 0) {
    DWORD done = 0;
    if (!::WriteConsoleW(h, p, left, &done, nullptr) || done == 0) break;
    p += done;
    left -= done;
  }
  const bool wrote = left < static_cast<DWORD>(n);
  if (wide.capacity() > 64 * 1024) std::wstring().swap(wide);
  // Nothing taken at all: the bytes go out by WriteFile instead.
  return wrote;
}

// A file or pipe gets the UTF-8 bytes as they are.
void writeFile(HANDLE h, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!::WriteFile(h, p, chunk, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

}  // namespace

void initConsole() {
  static const bool done = (setUp(), true);
  (void)done;
}

void write(Stream s, std::string_view text) {
  initConsole();
  if (text.empty()) return;
  HANDLE h = ::GetStdHandle(s == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode) && writeConsole(h, text)) return;
  writeFile(h, text);
}

}  // namespace platform
