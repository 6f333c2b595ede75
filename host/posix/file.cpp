/*
 * Wraps the POSIX file calls in value results and descriptor-owning types, and supplies the
 * status, reading, naming and removal helpers around them. InputFile owns a descriptor for
 * positioned reads; TemporaryFile owns a descriptor and a hidden name, is created exclusively,
 * filled, and then either renamed over its target by Commit or deleted by Discard. A caller that
 * needs the contents on disk calls Sync before Commit, since Commit gives the descriptor up. In
 * both types an fd_ of -1 means that nothing is open.
 */
#include "host/file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

namespace host {
namespace {

FileKind KindFromMode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kFile;
  if (S_ISDIR(mode)) return FileKind::kFolder;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

// A fresh hidden name for a temporary entry: the prefix, then 12 lower-case
// hexadecimal digits. The names only need to be unlikely to collide: the
// creation itself is exclusive and retried.
std::string TemporaryName(std::string_view prefix = kTemporaryPrefix) {
  // One generator per thread, so names are drawn without a lock. The mask below keeps 48 bits,
  // which print as exactly 12 digits: 0xab becomes "0000000000ab".
  thread_local std::mt19937_64 generator{
      (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
      static_cast<std::uint64_t>(getpid())};
  char digits[16];
  std::snprintf(digits, sizeof digits, "%012llx",
                static_cast<unsigned long long>(generator() & 0xffffffffffffULL));
  return std::string(prefix) + digits;
}

constexpr int kNameAttempts = 64;

}  // namespace

FileStatus LinkStatus(const std::string& path) {
  FileStatus status;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return status;
  status.kind = KindFromMode(st.st_mode);
  status.mode = st.st_mode & 07777;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.access_time = st.st_atim.tv_sec;
  status.modify_time = st.st_mtim.tv_sec;
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.node = static_cast<std::uint64_t>(st.st_ino);
  return status;
}

std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string text = resolved;
  free(resolved);
  return text;
}

// Follows links, unlike LinkStatus: a link to a folder is a folder here, and a dangling link is
// kNone.
FileKind KindOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FileKind::kNone;
  return KindFromMode(st.st_mode);
}

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

bool RenameOver(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

// A file shorter than count yields just the bytes it has, and an empty one an empty string;
// nullopt is kept for a failed open or read.
std::optional<std::string> ReadFilePrefix(const std::string& path, std::size_t count) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = read(fd, data.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  data.resize(got);
  return data;
}

FileContents ReadRegularFile(const std::string& path, std::size_t limit, Links links) {
  FileContents contents;
  // Anything but a regular file is refused before it is opened: opening a
  // device can have effects of its own.
  struct stat before;
  const int looked =
      links == Links::kRefuse ? lstat(path.c_str(), &before) : stat(path.c_str(), &before);
  if (looked == 0 && !S_ISREG(before.st_mode)) {
    contents.result = ReadResult::kNotRegular;
    return contents;
  }
  // O_NONBLOCK: should a FIFO take the file's place meanwhile, its open
  // returns at once instead of waiting for a writer; the type is checked
  // again on what was opened.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    // Saved now because the lstat below may overwrite errno.
    const int error = errno;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      contents.result = ReadResult::kMissing;
    } else {
      // ELOOP under O_NOFOLLOW means a link stood at the name when it was opened, even if a
      // regular file is there by now.
      contents.result =
          S_ISREG(st.st_mode) && error != ELOOP ? ReadResult::kUnreadable : ReadResult::kNotRegular;
    }
    return contents;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    contents.result = ReadResult::kNotRegular;
    return contents;
  }
  // Preset for the early exits from here on; only a read that reaches end of file within the limit
  // changes it to kRead.
  contents.result = ReadResult::kUnreadable;
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    close(fd);
    return contents;
  }
  // Room for one byte past the limit tells a file that grew since the fstat.
  const std::size_t room = std::max(limit, limit + 1);
  // The spare byte lets the loop meet end of file without growing the buffer: a 10-byte file gets
  // 11, reads 10, then reads 0. For room above, a limit of the largest size_t makes limit + 1 wrap
  // to 0, and max then keeps the limit.
  std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      // A full buffer larger than the limit proves the file too long. With a limit of 100 and a
      // file growing from 10 bytes, the buffer goes 11, 22, 44, 88, 101, and filling 101 ends the
      // read as kUnreadable.
      if (data.size() > limit) break;
      data.resize(std::min(room, data.size() * 2));
    }
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      data.resize(got);
      contents.result = ReadResult::kRead;
      contents.bytes = std::move(data);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return contents;
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target off without saying so, so a result that fills the buffer counts
    // as cut: a 256-byte target is read again with 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::optional<std::string> MakeTemporaryLink(const std::string& folder, const std::string& target) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = JoinPath(folder, TemporaryName());
    if (symlink(target.c_str(), path.c_str()) == 0) return path;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool SyncFileSystem(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = syncfs(fd) == 0;
  close(fd);
  return ok;
}

std::optional<std::uint64_t> FreeSpace(const std::string& path) {
  struct statvfs info;
  if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000. A product beyond 64 bits is reported as the largest value instead of
  // wrapping.
  const auto blocks = static_cast<std::uint64_t>(info.f_bavail);
  const auto block_size = static_cast<std::uint64_t>(info.f_frsize);
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * block_size;
}

std::uint32_t ProcessUmask() {
  // Linux reports the mask in /proc; umask() itself can only be read by
  // setting it, which would race with files other threads create meanwhile.
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return mask & 0777;
  }
  mode_t mask = umask(022);
  umask(mask);
  return mask & 0777;
}

std::optional<InputFile> InputFile::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return InputFile(fd);
}

std::optional<InputFile> InputFile::OpenRegular(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  InputFile file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // O_NONBLOCK only kept the open of a FIFO from waiting; reads of a regular
  // file ignore it, but it is not left set on a descriptor handed on.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return file;
}

std::optional<InputFile> InputFile::Duplicate() const {
  if (fd_ < 0) return std::nullopt;
  // The copy shares its file position with the original, which does not disturb ReadAt, as that
  // passes its own offset.
  int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  return InputFile(fd);
}

// Compares device and inode, so another file renamed over the path gives false. lstat keeps a link
// at the path from matching through its target.
bool InputFile::IsAt(const std::string& path) const {
  struct stat mine;
  struct stat there;
  if (fd_ < 0 || fstat(fd_, &mine) != 0 || lstat(path.c_str(), &there) != 0) return false;
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

std::int64_t InputFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const {
  char* bytes = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    // pread leaves the file position alone. The loop makes a short count mean end of file: 100
    // bytes asked at offset 10 of a 50-byte file return 40. An error gives -1 even after some
    // bytes arrived.
    ssize_t n = pread(fd_, bytes + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(got);
}

std::uint64_t InputFile::Size() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<TemporaryFile> TemporaryFile::Create(const std::string& folder, std::uint32_t mode,
                                                   std::string_view prefix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = JoinPath(folder, TemporaryName(prefix));
    // O_EXCL makes the open fail when the name exists, links included, so an existing file is
    // never truncated or shared. The process umask still takes bits off mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode & 0777));
    if (fd >= 0) return TemporaryFile(fd, std::move(path));
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  // A moved-from string may keep its text; left in place, it would make other's Discard delete the
  // file now owned here.
  other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { Discard(); }

void TemporaryFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // An empty path_ means there is no file to delete, as after Commit or a move; clearing it makes
  // a second call harmless.
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

bool TemporaryFile::Write(const void* data, std::size_t size) {
  if (fd_ < 0) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// pwrite does not move the position that Write uses, so the two can be mixed; offset advances with
// the bytes to resume after a partial write.
bool TemporaryFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
  if (fd_ < 0) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = pwrite(fd_, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TemporaryFile::CopyFrom(const InputFile& source) {
  if (fd_ < 0 || source.fd_ < 0) return false;
  struct stat from;
  struct stat to;
  if (fstat(source.fd_, &from) != 0 || fstat(fd_, &to) != 0) return false;
  const auto size = static_cast<std::uint64_t>(from.st_size);
  // A clone replaces the whole file, so it is tried only while nothing was
  // written; its length then is the source's, and writing goes on after it.
  if (to.st_size == 0 && size > 0 && ioctl(fd_, FICLONE, source.fd_) == 0) {
    // Cloning does not move the descriptor's position, so it is set to the end for later writes; a
    // length other than size means the source changed in between and fails the copy.
    return lseek(fd_, 0, SEEK_END) == static_cast<off_t>(size);
  }
  off_t in = 0;
  bool in_kernel = true;
  std::unique_ptr<char[]> buffer;
  constexpr std::size_t kBufferSize = 1 << 16;
  while (static_cast<std::uint64_t>(in) < size) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - static_cast<std::uint64_t>(in), std::size_t{1} << 30));
    if (in_kernel) {
      // The kernel advances in itself and, given a null output offset, the position of fd_. If the
      // loop later falls back to pread and Write, both go on at the right byte, and the source's
      // own position is never moved.
      ssize_t n = copy_file_range(source.fd_, &in, fd_, nullptr, want, 0);
      if (n > 0) continue;
      if (n == 0) break;  // the source ended early
      if (errno == EINTR) continue;
      // Kernels and file systems that cannot copy between these two files
      // say so with one of these; the bytes then go through the process.
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
        return false;
      }
      in_kernel = false;
    }
    if (!buffer) buffer = std::make_unique<char[]>(kBufferSize);
    const ssize_t got = pread(source.fd_, buffer.get(), std::min(want, kBufferSize), in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (!Write(buffer.get(), static_cast<std::size_t>(got))) return false;
    in += got;
  }
  return true;
}

bool TemporaryFile::SetTimes(std::optional<std::int64_t> access_time,
                             std::optional<std::int64_t> modify_time) {
  if (fd_ < 0) return false;
  struct timespec times[2];
  times[0].tv_sec = access_time ? static_cast<time_t>(*access_time) : 0;
  // UTIME_OMIT leaves that time as it is and makes its tv_sec irrelevant; a given time is set to
  // the whole second.
  times[0].tv_nsec = access_time ? 0 : UTIME_OMIT;
  times[1].tv_sec = modify_time ? static_cast<time_t>(*modify_time) : 0;
  times[1].tv_nsec = modify_time ? 0 : UTIME_OMIT;
  return futimens(fd_, times) == 0;
}

bool TemporaryFile::Sync() {
  if (fd_ < 0) return false;
  int result;
  do result = fsync(fd_);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

bool TemporaryFile::Commit(const std::string& target) {
  if (fd_ < 0) return false;
  // Taken out first, so that Discard on the failure path deletes the file without closing the
  // descriptor again.
  int fd = std::exchange(fd_, -1);
  // close() is where a network or full file system reports deferred write
  // errors; a file that failed there is not complete.
  if (close(fd) != 0 || rename(path_.c_str(), target.c_str()) != 0) {
    Discard();
    return false;
  }
  // The temporary name is gone after the rename, and an empty path_ tells the destructor to unlink
  // nothing.
  path_.clear();
  return true;
}

}  // namespace host
