#include "host/platform.h"

#include <cstdio>

#include "host/win32/win32.h"

namespace host {

std::string ProgramDirectory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // A path in the \\?\ form is shown as the plain one.
  if (buffer.starts_with(L"\\\\?\\") && !buffer.starts_with(L"\\\\?\\UNC\\")) buffer.erase(0, 4);
  const std::size_t cut = buffer.find_last_of(L'\\');
  if (cut == std::wstring::npos) return {};
  // The root of a drive keeps its separator ("C:\").
  if (cut == 2 && buffer[1] == L':') return win32::Narrow(buffer.substr(0, 3));
  return win32::Narrow(buffer.substr(0, cut));
}

const std::string& BootIdentity() {
  // Windows names no boot; the moment of this one does: the time now less the
  // time since the system started, in whole seconds. A reading that falls on
  // the other side of a second only makes a note count for nothing.
  static const std::string identity = [] {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::int64_t booted =
        win32::SecondsFromFileTime(now) - static_cast<std::int64_t>(GetTickCount64() / 1000);
    char text[32];
    std::snprintf(text, sizeof text, "boot-%lld", static_cast<long long>(booted));
    return std::string(text);
  }();
  return identity;
}

}  // namespace host
