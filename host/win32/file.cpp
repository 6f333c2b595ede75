/*
 * Does file work on Windows for callers that pass UTF-8 paths: asking what stands at a path,
 * reading, renaming, deleting, flushing, and building new files under temporary names. Paths go
 * through win32::NativePath, and one it refuses makes the operation fail. InputFile and
 * TemporaryFile each own one handle, kept as an integer in fd_, where -1 means none. A
 * TemporaryFile is created, written, synced and then committed; until Commit succeeds, its
 * destructor deletes the file. Commit goes through RenameOver to Move, which has several ways to
 * replace a target that resists.
 */
#include "host/file.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "host/win32/win32.h"

namespace host {
namespace win32 {

// A refused path sets an error code of its own, so a caller that reads GetLastError, as
// TemporaryFile::Create does, never sees a stale one. Sharing all three rights lets others read,
// write, rename or delete the file while this handle is open.
HANDLE OpenPath(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  const std::optional<std::wstring> native = NativePath(path);
  if (!native) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(native->c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     flags, nullptr);
}

std::optional<BY_HANDLE_FILE_INFORMATION> HandleInformation(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return info;
}

// Compares volume serial and file index, not names, so two spellings of one path match. Access 0
// is enough to ask for information, and a link at the path is compared as itself. Both handles
// stay open during the comparison.
bool SameFile(HANDLE open, const std::string& path) {
  Handle named(win32::OpenPath(path, 0, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!named.valid()) return false;
  const auto mine = win32::HandleInformation(open);
  const auto there = win32::HandleInformation(named.get());
  return mine && there && mine->dwVolumeSerialNumber == there->dwVolumeSerialNumber &&
         mine->nFileIndexHigh == there->nFileIndexHigh &&
         mine->nFileIndexLow == there->nFileIndexLow;
}

}  // namespace win32

namespace {

using win32::Handle;
using win32::IntToHandle;

// The order matters: a link to a folder carries both the reparse and the directory bit and must
// come out as a link, or a tree walk would descend through it.
FileKind KindFromAttributes(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
  return FileKind::kFile;
}

// Windows keeps a read-only flag where POSIX keeps write bits; the rest of
// the mode is what a file or folder of this program would have.
std::uint32_t ModeFromAttributes(DWORD attributes) {
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::uint32_t mode = folder ? 0755 : 0644;
  // Clears the write bits for everyone: 0644 becomes 0444, and 0755 becomes 0555.
  if (attributes & FILE_ATTRIBUTE_READONLY) mode &= ~0222u;
  return mode;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  // An empty folder gives the bare name, which is relative to the current folder; a separator in
  // front would point at the root instead.
  if (folder.empty()) return name;
  if (folder.back() == '/' || folder.back() == '\\') return folder + name;
  return folder + '\\' + name;
}

// A fresh hidden name for a temporary entry: the prefix, then 12 lower-case
// hexadecimal digits. The creation itself is exclusive and retried.
std::string TemporaryName(std::string_view prefix = kTemporaryPrefix) {
  // One generator per thread needs no lock. The random value fills the upper half of the seed and
  // the process id the lower half.
  thread_local std::mt19937_64 generator{
      (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
      static_cast<std::uint64_t>(GetCurrentProcessId())};
  // The mask keeps 48 bits, which is at most 12 hexadecimal digits, so with the closing zero 13 of
  // the 16 bytes are used.
  char digits[16];
  std::snprintf(digits, sizeof digits, "%012llx",
                static_cast<unsigned long long>(generator() & 0xffffffffffffULL));
  return std::string(prefix) + digits;
}

// Bounds the search for a free name, both for new temporary files and for a file that steps aside
// in Move.
constexpr int kNameAttempts = 64;

// Clears a read-only flag so that the entry can be replaced or deleted.
void MakeWritable(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
}

// Renames with POSIX semantics: the name moves over a file that others
// still have open (they keep reading the old one), which a plain
// MoveFileExW refuses. Windows 10 and later.
bool PosixMove(const std::wstring& from, const std::wstring& to) {
  // Renaming through a handle needs DELETE access. The backup flag lets a folder be opened too,
  // and the reparse flag makes a link move as itself.
  HANDLE source = CreateFileW(
      from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (source == INVALID_HANDLE_VALUE) return false;
  // The structure already holds one character of the name, so adding the full length leaves room
  // for a closing zero, which the vector has set.
  std::vector<unsigned char> memory(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(memory.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  // Counted in bytes without the closing zero: a name of 10 characters gives 20.
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, to.data(), to.size() * sizeof(wchar_t));
  // FileRenameInfoEx, which these headers name only for later targets.
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const bool moved = SetFileInformationByHandle(source, kRenameInfoEx, info,
                                                static_cast<DWORD>(memory.size())) != 0;
  if (moved) FlushFileBuffers(source);
  CloseHandle(source);
  return moved;
}

// Goes on past the plain rename only when the error says that the target is protected or in use;
// any other error would stop the later ways as well. A missing target or a folder at the target
// ends it too.
bool Move(const std::wstring& from, const std::wstring& to) {
  // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into a
  // copy that could be seen half done.
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(from.c_str(), to.c_str(), kFlags)) return true;
  const DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  // A read-only file at the target refuses to be replaced until it is not.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    MakeWritable(to);
    if (MoveFileExW(from.c_str(), to.c_str(), kFlags)) return true;
  }
  // A target that is open somewhere: the system's POSIX rename where it has
  // one; else the old file steps aside (an open file may be renamed) and is
  // deleted once the new one stands at the name, its readers keeping it
  // until they close it. Between the two renames no file has the name.
  if (PosixMove(from, to)) return true;
  // NativePath has turned every slash into a backslash, so one separator is enough to look for.
  // The aside name lies in the target's own folder, which keeps the step a rename within one
  // volume.
  const std::size_t cut = to.find_last_of(L'\\');
  const std::wstring folder = cut == std::wstring::npos ? L"." : to.substr(0, cut);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::optional<std::wstring> aside =
        win32::Widen(win32::Narrow(folder) + "\\" + TemporaryName(".selvora-replaced-"));
    if (!aside) return false;
    // Without MOVEFILE_REPLACE_EXISTING a name already taken is refused, not overwritten, and the
    // loop draws another.
    if (!MoveFileExW(to.c_str(), aside->c_str(), MOVEFILE_WRITE_THROUGH)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS) continue;
      return false;
    }
    if (!MoveFileExW(from.c_str(), to.c_str(), kFlags)) {
      // The new file could not take the name, so the old one goes back to it.
      MoveFileExW(aside->c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
      return false;
    }
    // DeleteFileW refuses a read-only file. The result of the deletion is not checked, because the
    // new file already stands at its name and the move has succeeded.
    MakeWritable(*aside);
    DeleteFileW(aside->c_str());
    return true;
  }
  return false;
}

// Declared ahead because FlushEntry and FlushTree call each other, one level of folders at a time.
bool FlushTree(const std::wstring& path);

bool FlushEntry(const std::wstring& path, DWORD attributes) {
  // Links count as done and are not followed, which keeps the walk inside the tree and free of
  // loops.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FlushTree(path);
  // FlushFileBuffers needs write access, which a read-only file grants only
  // without its flag.
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only) MakeWritable(path);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // A file that cannot be opened for writing (a running program's image, a
  // file someone holds without sharing) is none this process just wrote: it
  // is left alone. A flush that fails is a write-back error.
  const bool ok = file == INVALID_HANDLE_VALUE || FlushFileBuffers(file);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  // Puts back the attributes as they were, whether or not the flush worked.
  if (read_only) SetFileAttributesW(path.c_str(), attributes);
  return ok;
}

bool FlushTree(const std::wstring& path) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
  // Finding no entry at all is an empty success; any other error means the folder could not be
  // listed.
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  bool ok = true;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    // FlushEntry stands left of && so that it still runs after an earlier failure: one bad file
    // makes the result false but does not keep the rest from being flushed.
    ok = FlushEntry(path + L"\\" + entry.cFileName, entry.dwFileAttributes) && ok;
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return ok;
}

}  // namespace

// Describes a link itself, not what it names. A path that is refused, missing or cannot be queried
// gives back the status as it was constructed.
FileStatus LinkStatus(const std::string& path) {
  FileStatus status;
  const std::optional<std::wstring> native = win32::NativePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!native || !GetFileAttributesExW(native->c_str(), GetFileExInfoStandard, &data)) {
    return status;
  }
  status.kind = KindFromAttributes(data.dwFileAttributes);
  status.mode = ModeFromAttributes(data.dwFileAttributes);
  // The size comes in two halves: high 1 and low 0 make 4294967296 bytes.
  status.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  status.access_time = win32::SecondsFromFileTime(data.ftLastAccessTime);
  status.modify_time = win32::SecondsFromFileTime(data.ftLastWriteTime);
  // The volume and the file's index on it name the entry itself.
  Handle entry(CreateFileW(
      native->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // If the entry cannot be opened, device and node keep their initial values while kind, size and
  // times still hold.
  if (entry.valid()) {
    if (const auto info = win32::HandleInformation(entry.get())) {
      status.device = info->dwVolumeSerialNumber;
      status.node = (static_cast<std::uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow;
    }
  }
  return status;
}

// The open follows links, so the handle stands for the final target and its name is the resolved
// path. The path must exist.
std::optional<std::string> RealPath(const std::string& path) {
  Handle entry(win32::OpenPath(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!entry.valid()) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(
        entry.get(), buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return std::nullopt;
    // On success the call returns the length without the closing zero, which is less than the
    // buffer; otherwise it returns the size it needs. With 260 characters of room, 40 means done
    // and 300 means grow to 301 and ask again.
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n + 1);
  }
  // The \\?\ form is shown as the plain one.
  if (buffer.starts_with(L"\\\\?\\UNC\\")) {
    // Turns \\?\UNC\server\share into \\server\share by replacing the first 8 characters. The
    // longer prefix has to be tested first, since it also starts with \\?\, whose removal alone
    // would leave UNC\server\share.
    buffer.replace(0, 8, L"\\\\");
  } else if (buffer.starts_with(L"\\\\?\\")) {
    buffer.erase(0, 4);
  }
  return win32::Narrow(buffer);
}

// Follows links, unlike LinkStatus. The reparse bit is masked out so that the answer is never
// kLink but what the entry is besides. Any failed open gives kNone, a denied one included.
FileKind KindOf(const std::string& path) {
  Handle file(win32::OpenPath(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!file.valid()) return FileKind::kNone;
  const auto info = win32::HandleInformation(file.get());
  if (!info) return FileKind::kNone;
  return KindFromAttributes(info->dwFileAttributes &
                            ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
}

// Makes one level: the parent must exist, and a folder that is already there gives false.
bool MakeFolder(const std::string& path) {
  const std::optional<std::wstring> native = win32::NativePath(path);
  return native && CreateDirectoryW(native->c_str(), nullptr) != 0;
}

// Both names are checked before anything moves.
bool RenameOver(const std::string& from, const std::string& to) {
  const std::optional<std::wstring> source = win32::NativePath(from);
  const std::optional<std::wstring> target = win32::NativePath(to);
  return source && target && Move(*source, *target);
}

// A path that is already gone counts as removed. A real folder is refused here; RemoveFolder and
// RemoveTree deal with those.
bool RemoveFile(const std::string& path) {
  const std::optional<std::wstring> native = win32::NativePath(path);
  if (!native) return false;
  const DWORD attributes = GetFileAttributesW(native->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  // A link to a folder is removed as a folder entry; the folder it names stays.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return RemoveDirectoryW(native->c_str()) != 0;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  if (attributes & FILE_ATTRIBUTE_READONLY) MakeWritable(*native);
  return DeleteFileW(native->c_str()) != 0;
}

// A file shorter than count gives all its bytes, and that is no failure. The whole count is
// allocated up front.
std::optional<std::string> ReadFilePrefix(const std::string& path, std::size_t count) {
  Handle file(win32::OpenPath(path, GENERIC_READ, OPEN_EXISTING, 0));
  if (!file.valid()) return std::nullopt;
  std::string data(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count - got, 1u << 30));
    if (!ReadFile(file.get(), data.data() + got, ask, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  return data;
}

// With Links::kRefuse the open yields the link itself, which the attribute check then turns away
// as kNotRegular. The limit is inclusive: with a limit of 100, a file of 100 bytes is read and one
// of 101 is kUnreadable. Bytes are filled in only for kRead.
FileContents ReadRegularFile(const std::string& path, std::size_t limit, Links links) {
  FileContents contents;
  const DWORD flags = links == Links::kRefuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  Handle file(win32::OpenPath(path, GENERIC_READ, OPEN_EXISTING, flags));
  if (!file.valid()) {
    // The failed open does not say why by itself. A plain folder also fails to open without the
    // backup flag, so the entry's kind decides between kNotRegular and kUnreadable.
    const FileStatus status = LinkStatus(path);
    if (status.kind == FileKind::kNone) {
      contents.result = ReadResult::kMissing;
    } else {
      contents.result =
          status.kind == FileKind::kFile ? ReadResult::kUnreadable : ReadResult::kNotRegular;
    }
    return contents;
  }
  const auto info = win32::HandleInformation(file.get());
  // The file type rules out pipes and consoles, which can be opened by name too and might block a
  // read.
  if (!info || GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info->dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
    contents.result = ReadResult::kNotRegular;
    return contents;
  }
  // Set ahead of the loop so that each early return below reports a failure with no bytes.
  contents.result = ReadResult::kUnreadable;
  std::string data;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return contents;
    if (n == 0) break;
    // Checked before the append, so the data held never grows past the limit, even if the file
    // grows while it is read.
    if (data.size() + n > limit) return contents;
    data.append(buffer, n);
  }
  contents.result = ReadResult::kRead;
  contents.bytes = std::move(data);
  return contents;
}

// Links are not made on this platform (a symbolic link needs a privilege an
// ordinary user lacks), so there is none of ours to read either.
std::optional<std::string> ReadLink(const std::string&) { return std::nullopt; }

std::optional<std::string> MakeTemporaryLink(const std::string&, const std::string&) {
  return std::nullopt;
}

bool SyncFileSystem(const std::string& path) {
  // Flushing a whole volume takes an administrator; every file under the
  // folder is flushed instead.
  const std::optional<std::wstring> native = win32::NativePath(path);
  if (!native) return false;
  const DWORD attributes = GetFileAttributesW(native->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // The path may also name a single file, which is flushed alone; a link counts as done.
  return FlushEntry(*native, attributes);
}

std::optional<std::uint64_t> FreeSpace(const std::string& path) {
  std::optional<std::wstring> native = win32::NativePath(path);
  if (!native) return std::nullopt;
  ULARGE_INTEGER available;
  // The first figure is what the calling user may still use, which a quota can make smaller than
  // the free space of the volume.
  if (GetDiskFreeSpaceExW(native->c_str(), &available, nullptr, nullptr)) {
    return available.QuadPart;
  }
  // A file: the space of its folder.
  native = win32::NativePath(win32::ParentFolder(path));
  if (native && GetDiskFreeSpaceExW(native->c_str(), &available, nullptr, nullptr)) {
    return available.QuadPart;
  }
  return std::nullopt;
}

// Windows has no creation mask; files get the modes asked for.
std::uint32_t ProcessUmask() { return 0; }

// Follows links and takes whatever opens for reading; OpenRegular is the strict form.
std::optional<InputFile> InputFile::Open(const std::string& path) {
  HANDLE file = win32::OpenPath(path, GENERIC_READ, OPEN_EXISTING, 0);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  return InputFile(win32::HandleToInt(file));
}

std::optional<InputFile> InputFile::OpenRegular(const std::string& path) {
  HANDLE file = win32::OpenPath(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  // The object owns the handle before the checks run, so each return below closes it.
  InputFile input(win32::HandleToInt(file));
  const auto info = win32::HandleInformation(file);
  if (!info || GetFileType(file) != FILE_TYPE_DISK ||
      (info->dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
    return std::nullopt;
  }
  return input;
}

// The copy has its own lifetime but shares the file position with the original. That does not
// disturb ReadAt, which names an offset with every read.
std::optional<InputFile> InputFile::Duplicate() const {
  if (fd_ == -1) return std::nullopt;
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), IntToHandle(fd_), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return std::nullopt;
  }
  return InputFile(win32::HandleToInt(copy));
}

// Tells whether the path still leads to the file held open, which stops being so once another file
// is renamed over it.
bool InputFile::IsAt(const std::string& path) const {
  return fd_ != -1 && win32::SameFile(IntToHandle(fd_), path);
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  // Without this test a move onto itself would close the handle and then keep it.
  if (this != &other) {
    if (fd_ != -1) CloseHandle(IntToHandle(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ != -1) CloseHandle(IntToHandle(fd_));
}

// Returns the bytes read, fewer than size when the file ends first, or -1 on an error, even if
// some bytes had already arrived.
std::int64_t InputFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const {
  char* bytes = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    OVERLAPPED at{};
    const std::uint64_t position = offset + got;
    // The offset travels in two halves: position 0x100000005 gives Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(position & 0xffffffffULL);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    if (!ReadFile(IntToHandle(fd_), bytes + got, ask, &n, &at)) {
      // With an explicit offset, a read at or past the end fails with this code instead of
      // succeeding with zero bytes.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (n == 0) break;
    got += n;
  }
  return static_cast<std::int64_t>(got);
}

// A closed handle and a failed query give 0, the same as an empty file.
std::uint64_t InputFile::Size() const {
  LARGE_INTEGER size;
  if (fd_ == -1 || !GetFileSizeEx(IntToHandle(fd_), &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<TemporaryFile> TemporaryFile::Create(const std::string& folder, std::uint32_t mode,
                                                   std::string_view prefix) {
  // Without write bits the file is read-only, like a POSIX file of that
  // mode; the handle made here may still write it.
  const DWORD attributes = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = JoinPath(folder, TemporaryName(prefix));
    HANDLE file = win32::OpenPath(path, GENERIC_WRITE, CREATE_NEW, attributes);
    if (file != INVALID_HANDLE_VALUE)
      return TemporaryFile(win32::HandleToInt(file), std::move(path));
    // CREATE_NEW fails if the name exists, and that alone is worth another name. A missing folder
    // or a denied access would fail the same way each time.
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  // A moved-from string may hold anything, and a path left in it would let the other object's
  // destructor delete the file now owned here.
  other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // The file held so far was never committed, so it is deleted before the other is taken over.
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { Discard(); }

// Closes first, because a file deleted while a handle is open lingers until that handle closes. It
// leaves both fields empty, so calling it again does nothing.
void TemporaryFile::Discard() {
  if (fd_ != -1) CloseHandle(IntToHandle(fd_));
  fd_ = -1;
  if (!path_.empty()) RemoveFile(path_);
  path_.clear();
}

bool TemporaryFile::Write(const void* data, std::size_t size) {
  if (fd_ == -1) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    // Zero bytes written counts as a failure, or the loop would never end. On false, part of the
    // data may already be in the file.
    if (!WriteFile(IntToHandle(fd_), bytes, ask, &n, nullptr) || n == 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

bool TemporaryFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
  if (fd_ == -1) return false;
  // A positioned write moves the file pointer; Write goes on where it was.
  LARGE_INTEGER none{};
  LARGE_INTEGER position{};
  // A move by zero from the current place changes nothing and reports the position.
  if (!SetFilePointerEx(IntToHandle(fd_), none, &position, FILE_CURRENT)) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffULL);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(IntToHandle(fd_), bytes, ask, &n, &at) || n == 0) return false;
    bytes += n;
    offset += n;
    size -= n;
  }
  // After 100 bytes from Write, a WriteAt of 8 bytes at offset 0 leaves the pointer at 8; this
  // sets it back to 100, so the next Write appends and does not overwrite.
  return SetFilePointerEx(IntToHandle(fd_), position, nullptr, FILE_BEGIN) != 0;
}

// Writes at the current position of this file, while the source is read by offset. The size is
// taken once, so bytes added to the source later are not copied. A source of 100000 bytes goes
// over as 65536 and then 34464.
bool TemporaryFile::CopyFrom(const InputFile& source) {
  if (fd_ == -1 || source.fd_ == -1) return false;
  const std::uint64_t size = source.Size();
  std::vector<char> buffer(1 << 16);
  std::uint64_t in = 0;
  while (in < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - in, buffer.size()));
    const std::int64_t got = source.ReadAt(in, buffer.data(), want);
    if (got < 0) return false;
    if (got == 0) break;  // the source ended early
    if (!Write(buffer.data(), static_cast<std::size_t>(got))) return false;
    in += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool TemporaryFile::SetTimes(std::optional<std::int64_t> access_time,
                             std::optional<std::int64_t> modify_time) {
  if (fd_ == -1) return false;
  FILETIME access{};
  FILETIME modify{};
  if (access_time) access = win32::FileTimeFromSeconds(*access_time);
  if (modify_time) modify = win32::FileTimeFromSeconds(*modify_time);
  // A null time leaves that one as it is.
  return SetFileTime(IntToHandle(fd_), nullptr, access_time ? &access : nullptr,
                     modify_time ? &modify : nullptr) != 0;
}

// Belongs before Commit, which does not flush by itself: otherwise the new name could reach the
// disk ahead of the bytes.
bool TemporaryFile::Sync() { return fd_ != -1 && FlushFileBuffers(IntToHandle(fd_)) != 0; }

bool TemporaryFile::Commit(const std::string& target) {
  if (fd_ == -1) return false;
  // The handle is given up before it is closed, so that Discard cannot close it a second time.
  const int fd = std::exchange(fd_, -1);
  if (!CloseHandle(IntToHandle(fd)) || !RenameOver(path_, target)) {
    Discard();
    return false;
  }
  // An empty path tells Discard, and so the destructor, that there is nothing left to delete.
  path_.clear();
  return true;
}

}  // namespace host
