#include "host/encoding.h"

#include <algorithm>
#include <cwctype>
#include <vector>

#include "host/win32/win32.h"

namespace host {
namespace win32 {
namespace {

// Device names Windows opens instead of a file, whatever the folder and
// whatever follows a dot ("aux.txt" is AUX).
bool IsDeviceName(std::wstring_view component) {
  std::wstring_view base = component.substr(0, component.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  std::wstring upper(base);
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  static constexpr std::wstring_view kNames[] = {L"CON", L"PRN",    L"AUX",
                                                 L"NUL", L"CONIN$", L"CONOUT$"};
  if (std::find(std::begin(kNames), std::end(kNames), upper) != std::end(kNames)) return true;
  // COM0 to COM9 and LPT0 to LPT9, also with the superscript digits.
  if (upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT"))) {
    const wchar_t d = upper[3];
    return (d >= L'0' && d <= L'9') || d == L'\u00b9' || d == L'\u00b2' || d == L'\u00b3';
  }
  return false;
}

// A name Windows stores exactly as written: no character it refuses or
// reads as something else (':' names a stream), no device name, no trailing
// dot or space (which it strips).
bool IsStorableComponent(std::wstring_view component) {
  if (component == L"." || component == L"..") return true;
  if (component.empty()) return true;  // doubled separators: the system folds them
  for (wchar_t c : component) {
    if (c < 32 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' || c == L'?' ||
        c == L'*') {
      return false;
    }
  }
  if (component.back() == L'.' || component.back() == L' ') return false;
  return !IsDeviceName(component);
}

// Paths at or beyond this length need the \\?\ form (the classic limit less
// room for a 8.3 name, which CreateDirectoryW keeps for itself).
constexpr std::size_t kClassicLimit = MAX_PATH - 12;

}  // namespace

std::optional<std::wstring> Widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > 0x7fffffff) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int wide =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), wide);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> NativePath(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  if (!wide) return std::nullopt;
  std::replace(wide->begin(), wide->end(), L'/', L'\\');
  std::wstring_view rest = *wide;
  if (rest.starts_with(L"\\\\?\\") || rest.starts_with(L"\\\\.\\")) return wide;  // as meant
  if (rest.starts_with(L"\\\\")) {
    // \\server\share\...: the server and share are names of their own kind.
    rest.remove_prefix(2);
    for (int skip = 0; skip < 2 && !rest.empty(); ++skip) {
      const std::size_t cut = rest.find(L'\\');
      rest = cut == std::wstring_view::npos ? std::wstring_view() : rest.substr(cut + 1);
    }
  } else if (rest.size() >= 2 && rest[1] == L':' && std::iswalpha(rest[0])) {
    rest.remove_prefix(2);  // a drive
  }
  while (!rest.empty()) {
    const std::size_t cut = rest.find(L'\\');
    if (!IsStorableComponent(rest.substr(0, cut))) return std::nullopt;
    if (cut == std::wstring_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (wide->size() < kClassicLimit) return wide;
  const DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring full(needed, L'\0');
  const DWORD written = GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return std::nullopt;
  full.resize(written);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string ParentFolder(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  if (cut == 0 || (cut == 2 && path[1] == ':')) return path.substr(0, cut + 1);
  return path.substr(0, cut);
}

std::int64_t SecondsFromFileTime(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // 1601-01-01 to 1970-01-01: 11644473600 seconds.
  return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

FILETIME FileTimeFromSeconds(std::int64_t seconds) {
  const std::int64_t since1601 = seconds + 11644473600LL;
  const std::uint64_t ticks =
      since1601 < 0 ? 0 : static_cast<std::uint64_t>(since1601) * 10000000ULL;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffULL);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

}  // namespace win32

std::optional<std::string> GbkToUtf8(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() > 0x7fffffff) return std::nullopt;
  const int size = static_cast<int>(text.size());
  // Code page 936 is GBK; MB_ERR_INVALID_CHARS refuses what is not.
  const int wide = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide <= 0) return std::nullopt;
  std::wstring buffer(static_cast<std::size_t>(wide), L'\0');
  if (MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, text.data(), size, buffer.data(), wide) !=
      wide) {
    return std::nullopt;
  }
  return win32::Narrow(buffer);
}

}  // namespace host
