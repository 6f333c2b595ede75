/*
 * Makes file changes meant to outlast a crash, and lists and deletes folders. A whole file is
 * written under a temporary name, flushed and renamed into place before its folder is flushed; an
 * append goes to the file itself. Deleting a path that is already gone counts as done, and a tree
 * is emptied from the bottom up. Failures come back as false or an empty optional, without the
 * reason.
 */
#include "host/durable.h"

#include <algorithm>

#include "host/file.h"
#include "host/win32/win32.h"

namespace host {
namespace {

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/' || folder.back() == '\\') return folder + name;
  return folder + '\\' + name;
}

}  // namespace

bool SyncFolder(const std::string& path) {
  // Renames here go through MOVEFILE_WRITE_THROUGH, which puts the folder's
  // change on the disk before it returns; what is left is to flush the
  // folder where the file system lets a folder be flushed.
  win32::Handle folder(win32::OpenPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS));
  // A folder that refuses to be opened for writing still counts as synced, as long as it is a
  // folder.
  if (!folder.valid()) return KindOf(path) == FileKind::kFolder;
  FlushFileBuffers(folder.get());
  return true;
}

bool FlushFile(const std::string& path) {
  const std::optional<std::wstring> native = win32::NativePath(path);
  if (!native) return false;
  const DWORD attributes = GetFileAttributesW(native->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  // FlushFileBuffers needs write access, which a read-only file grants only
  // without its flag.
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only) SetFileAttributesW(native->c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  win32::Handle file(
      win32::OpenPath(path, GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
  const bool flushed = file.valid() && FlushFileBuffers(file.get()) != 0;
  file.Reset();
  if (read_only) SetFileAttributesW(native->c_str(), attributes);
  return flushed;
}

// Each step runs if the one before it succeeded. A failure before Commit leaves the temporary file
// to its destructor, which deletes it; if SyncFolder fails, the new file already stands at its
// name.
bool WriteFileDurably(const std::string& folder, const std::string& name, const std::string& bytes,
                      std::uint32_t mode) {
  std::optional<TemporaryFile> file = TemporaryFile::Create(folder, mode);
  return file && file->Write(bytes.data(), bytes.size()) && file->Sync() &&
         file->Commit(Join(folder, name)) && SyncFolder(folder);
}

bool AppendDurably(const std::string& path, const std::string& text) {
  // Asked before the open, because OPEN_ALWAYS creates a missing file and the folder needs a flush
  // just for a new entry.
  const bool existed = LinkStatus(path).kind != FileKind::kNone;
  win32::Handle file(
      win32::OpenPath(path, FILE_APPEND_DATA, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file.valid()) return false;
  const auto info = win32::HandleInformation(file.get());
  if (!info ||
      (info->dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return false;
  }
  const char* bytes = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD n = 0;
    // WriteFile counts in a DWORD, so a 3 GiB text goes out in three writes of 1 GiB.
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    if (!WriteFile(file.get(), bytes, ask, &n, nullptr) || n == 0) return false;
    bytes += n;
    left -= n;
  }
  if (!FlushFileBuffers(file.get())) return false;
  file.Reset();
  return existed || SyncFolder(win32::ParentFolder(path));
}

std::optional<std::vector<std::string>> FolderEntries(const std::string& path) {
  const std::optional<std::wstring> native = win32::NativePath(path);
  if (!native) return std::nullopt;
  // The pattern goes on after the check, which refuses '*' in a name.
  std::wstring pattern = *native;
  // A bare "C:" gets no backslash: "C:*" lists the drive's current folder, while "C:\*" would list
  // its root.
  if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L':')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    // An empty folder still lists "." and "..": nothing found means none.
    return std::nullopt;
  }
  std::vector<std::string> names;
  do {
    std::string name = win32::Narrow(entry.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

bool RemoveFolder(const std::string& path) {
  const std::optional<std::wstring> native = win32::NativePath(path);
  if (!native) return false;
  if (RemoveDirectoryW(native->c_str())) return true;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool RemoveTree(const std::string& path) {
  FileStatus status = LinkStatus(path);
  if (status.kind == FileKind::kNone) return true;
  // A link to a folder is kLink, so it is removed here and the walk never enters the folder it
  // names.
  if (status.kind != FileKind::kFolder) return RemoveFile(path);
  if (std::optional<std::vector<std::string>> names = FolderEntries(path)) {
    // The results can be ignored: an entry that stays behind makes RemoveFolder fail, since
    // Windows refuses to remove a folder that is not empty.
    for (const std::string& name : *names) RemoveTree(Join(path, name));
  }
  return RemoveFolder(path);
}

}  // namespace host
