#include "host/output_file.h"

#include <algorithm>
#include <limits>

#include "host/win32/win32.h"

namespace host {
namespace {

using win32::Handle;
using win32::IntToHandle;

HANDLE CreateExclusive(const std::string& path) {
  return win32::OpenPath(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
}

// The largest single WriteFile: a DWORD count, kept well inside it.
constexpr std::int64_t kLargestWrite = 1 << 30;

bool SetLength(HANDLE file, std::int64_t size) {
  LARGE_INTEGER end;
  end.QuadPart = size;
  return SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

}  // namespace

// Positioned WriteFile calls (an OVERLAPPED offset on a synchronous handle)
// rather than a mapped view: the same path as pwrite elsewhere, no part of
// the file resident in the process, and a failed write is a false result
// rather than an exception in the copy.
std::unique_ptr<OutputFile> OutputFile::CreateNew(const std::string& path, std::int64_t size) {
  if (size < 0) return nullptr;
  Handle file(CreateExclusive(path));
  if (!file.valid()) return nullptr;
  if (size > 0) {
    // Reserving the space now turns a full disk into a failure here rather
    // than in some later write. A file system that cannot reserve (Wine's
    // does not) still gets the length.
    FILE_ALLOCATION_INFO reserve{};
    reserve.AllocationSize.QuadPart = size;
    const bool reserved =
        SetFileInformationByHandle(file.get(), FileAllocationInfo, &reserve, sizeof reserve) != 0;
    if ((!reserved && GetLastError() == ERROR_DISK_FULL) || !SetLength(file.get(), size)) {
      SetLength(file.get(), 0);  // give back whatever was reserved; the empty file stays
      return nullptr;
    }
  }
  return std::unique_ptr<OutputFile>(
      new OutputFile(win32::HandleToInt(file.Release()), size, false));
}

std::unique_ptr<OutputFile> OutputFile::CreateGrowing(const std::string& path) {
  Handle file(CreateExclusive(path));
  if (!file.valid()) return nullptr;
  return std::unique_ptr<OutputFile>(new OutputFile(win32::HandleToInt(file.Release()), 0, true));
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::WriteAt(std::int64_t offset, const char* bytes, std::int64_t count) {
  const int fd = descriptor_.load();
  if (fd == -1 || offset < 0 || count < 0) return false;
  if (growing_) {
    if (offset > std::numeric_limits<std::int64_t>::max() - count) return false;
  } else if (offset > size_.load() - count) {
    return false;
  }
  std::int64_t done = 0;
  while (done < count) {
    const DWORD step = static_cast<DWORD>(std::min(count - done, kLargestWrite));
    OVERLAPPED at{};
    const auto position = static_cast<std::uint64_t>(offset + done);
    at.Offset = static_cast<DWORD>(position & 0xffffffffULL);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD written = 0;
    if (!WriteFile(IntToHandle(fd), bytes + done, step, &written, &at)) return false;
    if (written == 0) return false;  // no progress: the disk took nothing more
    done += written;
  }
  if (growing_) {
    const std::int64_t end = offset + count;
    std::int64_t seen = size_.load();
    while (end > seen && !size_.compare_exchange_weak(seen, end)) {
    }
  }
  return true;
}

bool OutputFile::Append(const char* bytes, std::int64_t count) {
  return WriteAt(size_.load(), bytes, count);
}

std::unique_ptr<OutputFile> OutputFile::OpenExisting(const std::string& path, std::int64_t size) {
  if (size < 0) return nullptr;
  Handle file(win32::OpenPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file.valid()) return nullptr;
  const auto info = win32::HandleInformation(file.get());
  LARGE_INTEGER length;
  if (!info || GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info->dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      !GetFileSizeEx(file.get(), &length) || length.QuadPart != size) {
    return nullptr;
  }
  return std::unique_ptr<OutputFile>(
      new OutputFile(win32::HandleToInt(file.Release()), size, false));
}

bool OutputFile::Flush() {
  const int fd = descriptor_.load();
  return fd != -1 && FlushFileBuffers(IntToHandle(fd)) != 0;
}

bool OutputFile::IsAt(const std::string& path) const {
  const int fd = descriptor_.load();
  if (fd == -1) return false;
  return win32::SameFile(IntToHandle(fd), path);
}

bool OutputFile::Close() {
  const int fd = descriptor_.exchange(-1);
  if (fd == -1) return false;
  return CloseHandle(IntToHandle(fd)) != 0;
}

std::int64_t FileSize(const std::string& path) {
  Handle file(win32::OpenPath(path, GENERIC_READ, OPEN_EXISTING, 0));
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK) return -1;
  const auto info = win32::HandleInformation(file.get());
  LARGE_INTEGER length;
  if (!info || (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !GetFileSizeEx(file.get(), &length)) {
    return -1;
  }
  return length.QuadPart;
}

}  // namespace host
