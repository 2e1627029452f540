#include "platform/error_text.hpp"

#include <windows.h>

#include <asio/error.hpp>

namespace platform {
namespace {

// The system's message table as UTF-8; empty when it has no entry.
std::string systemMessage(DWORD code) {
  wchar_t* wide = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  struct Free {
    wchar_t* p;
    ~Free() { ::LocalFree(p); }
  } freeLater{wide};
  DWORD len = n;
  while (len > 0 && (wide[len - 1] == L'\n' || wide[len - 1] == L'\r' || wide[len - 1] == L' ')) --len;
  if (len == 0) return {};
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(len), out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

std::string errorText(const std::error_code& ec) {
  // Winsock and Win32 codes (Asio's system category, its netdb and addrinfo
  // categories on Windows) and HRESULTs have entries in the system's table.
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category()) {
    std::string text = systemMessage(static_cast<DWORD>(ec.value()));
    if (!text.empty()) return text;
    return "error " + std::to_string(static_cast<unsigned long>(static_cast<DWORD>(ec.value())));
  }
  return ec.message();  // Asio's own categories (misc, ssl): ASCII texts
}

}  // namespace platform
