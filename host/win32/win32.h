// What the Windows implementations of host/ share: UTF-8 texts converted to
// the system's UTF-16 and back, paths made ready for the wide file calls, and
// handles closed by RAII. Included only by host/win32/ sources.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace host::win32 {

// UTF-8 to UTF-16; none when the text is not well-formed UTF-8.
std::optional<std::wstring> Widen(std::string_view text);
// UTF-16 to UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string Narrow(std::wstring_view text);

// A path of the project (UTF-8, '/' or '\' between components) as the wide
// file calls take it: separators made '\', and a path too long for the
// classic limit made absolute with the \\?\ prefix. None for a text that is
// not UTF-8, and for a path that Windows would not store under the name the
// caller wrote: a component that is a device name (CON, NUL, COM1, aux.txt,
// ...), ends in a dot or a space, or holds ':' (an alternate data stream) or
// another character Windows does not allow in a name.
std::optional<std::wstring> NativePath(const std::string& path);

// The last component's folder, in the project's form ("C:\a\b" -> "C:\a").
std::string ParentFolder(const std::string& path);

// Owns a handle of a file, a process or another kernel object.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  [[nodiscard]] HANDLE get() const { return handle_; }
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void Reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Kernel handles carry only 32 significant bits (so that 32- and 64-bit
// processes can share them), so the int descriptors of host/'s headers hold
// them: truncated on the way in, sign-extended on the way out (-1 stays
// INVALID_HANDLE_VALUE).
inline int HandleToInt(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}
inline HANDLE IntToHandle(int value) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value));
}

// Opens path with the access, sharing and flags of the wide call; the
// sharing lets others read, write, rename and delete it meanwhile, as POSIX
// does. INVALID_HANDLE_VALUE for a path NativePath refuses.
HANDLE OpenPath(const std::string& path, DWORD access, DWORD disposition, DWORD flags);

// What GetFileInformationByHandle says of a handle; none when it fails.
std::optional<BY_HANDLE_FILE_INFORMATION> HandleInformation(HANDLE handle);

// True when path names the very file that the handle has open (the name
// itself, not a link to it).
bool SameFile(HANDLE open, const std::string& path);

// FILETIME (100 ns since 1601) and seconds since 1970 (UTC).
std::int64_t SecondsFromFileTime(const FILETIME& time);
FILETIME FileTimeFromSeconds(std::int64_t seconds);

// Appends one argument to a command line as the C runtime's parser reads it
// back (quoted when it holds a blank or a quote or is empty, backslashes
// doubled before a quote).
void AppendArgument(std::wstring& line, const std::wstring& argument);

// The Winsock socket behind one of host's socket numbers; INVALID_SOCKET for
// a number that names none.
SOCKET NativeSocket(std::int32_t socket);

}  // namespace host::win32

// windows.h names these calls by macros that would rename host's own.
#undef DeleteFile
