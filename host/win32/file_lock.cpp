#include "host/file_lock.h"

#include "host/win32/win32.h"

namespace host {

std::optional<FileLock> FileLock::TryTake(const std::string& path, bool& held_elsewhere) {
  held_elsewhere = false;
  // A link planted at the name is not followed; the handle is not inherited
  // by programs this process starts, so the lock ends with this process.
  win32::Handle file(win32::OpenPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                                     FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file.valid()) return std::nullopt;
  const auto info = win32::HandleInformation(file.get());
  if (!info || GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info->dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return std::nullopt;
  }
  OVERLAPPED whole{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &whole)) {
    held_elsewhere = GetLastError() == ERROR_LOCK_VIOLATION;
    return std::nullopt;
  }
  return FileLock(win32::HandleToInt(file.Release()));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) CloseHandle(win32::IntToHandle(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the handle ends the lock, as the end of the process does.
FileLock::~FileLock() {
  if (fd_ != -1) CloseHandle(win32::IntToHandle(fd_));
}

}  // namespace host
