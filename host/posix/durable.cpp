/*
 * Gets file changes onto the disk so that they outlast a crash, and lists and removes folders. A
 * change counts as done once the file's bytes and, for a new name, the folder holding that name
 * have been flushed, so the writers call fsync on the file first and SyncFolder last. Whole new
 * contents go through a TemporaryFile that is renamed into place, while appends go straight to the
 * target. Failures come back as false or an empty optional.
 */
#include "host/durable.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "host/file.h"

namespace host {
namespace {

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

std::string ParentOf(const std::string& path) {
  // Yields a folder that can be opened: "log.txt" gives ".", "/log.txt" gives "/", and
  // "/var/log.txt" gives "/var".
  std::size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

bool WriteAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool SyncFolder(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool FlushFile(const std::string& path) {
  // Read access suffices for the flush; a file whose mode gives its owner no
  // read permission is opened for writing instead (extracted files always
  // keep owner write).
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    int result;
    do result = fsync(fd);
    while (result != 0 && errno == EINTR);
    ok = result == 0;
  }
  ok = close(fd) == 0 && ok;
  return ok;
}

bool WriteFileDurably(const std::string& folder, const std::string& name, const std::string& bytes,
                      std::uint32_t mode) {
  std::optional<TemporaryFile> file = TemporaryFile::Create(folder, mode);
  if (!file) return false;
  const std::string temporary = file->path();
  // The bytes go through a second descriptor opened by name, so the mode needs owner write
  // permission; fsync flushes the file whichever descriptor wrote it.
  int fd = open(temporary.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok && file->Commit(Join(folder, name)) && SyncFolder(folder);
}

bool AppendDurably(const std::string& path, const std::string& text) {
  // Asked before the open, because O_CREAT would make the name exist either way; only a new name
  // needs its folder flushed.
  const bool existed = LinkStatus(path).kind != FileKind::kNone;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok && (existed || SyncFolder(ParentOf(path)));
}

std::optional<std::vector<std::string>> FolderEntries(const std::string& path) {
  DIR* folder = opendir(path.c_str());
  if (!folder) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}

bool RemoveFolder(const std::string& path) { return rmdir(path.c_str()) == 0 || errno == ENOENT; }

bool RemoveTree(const std::string& path) {
  // LinkStatus does not follow links, so a link to a folder is removed itself and the folder
  // behind it keeps its contents.
  FileStatus status = LinkStatus(path);
  if (status.kind == FileKind::kNone) return true;
  if (status.kind != FileKind::kFolder) return RemoveFile(path);
  // A folder without write or search permission cannot be emptied.
  if ((status.mode & 0700) != 0700) chmod(path.c_str(), static_cast<mode_t>(status.mode | 0700));
  if (std::optional<std::vector<std::string>> names = FolderEntries(path)) {
    // Results of the inner calls are dropped: an entry that stays makes the rmdir below fail,
    // which turns the final result false.
    for (const std::string& name : *names) RemoveTree(Join(path, name));
  }
  return RemoveFolder(path);
}

}  // namespace host
