#include "host/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace host {

namespace {

// Closes a descriptor on every path out of a creation that fails.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  int Release() {
    int kept = fd;
    fd = -1;
    return kept;
  }
};

int CreateExclusive(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

// Largest single write: Linux moves at most this much per call anyway, and
// it keeps the count inside ssize_t on every platform.
constexpr std::int64_t kLargestWrite = 0x7ffff000;

}  // namespace

std::unique_ptr<OutputFile> OutputFile::CreateNew(const std::string& path, std::int64_t size) {
  if (size < 0 || size > std::numeric_limits<off_t>::max()) return nullptr;
  Descriptor file;
  file.fd = CreateExclusive(path);
  if (file.fd < 0) return nullptr;
  if (size > 0) {
    // Reserving every block now turns a full disk into a failure here rather
    // than in some later write.
    if (posix_fallocate(file.fd, 0, static_cast<off_t>(size)) != 0) {
      // Give back whatever part was reserved; the empty file stays.
      if (ftruncate(file.fd, 0) != 0) {
        // Nothing more can be done; the creation has failed either way.
      }
      return nullptr;
    }
    // Received blocks are written once, in order within each range, and not
    // read back.
    posix_fadvise(file.fd, 0, static_cast<off_t>(size), POSIX_FADV_SEQUENTIAL);
  }
  return std::unique_ptr<OutputFile>(new OutputFile(file.Release(), size, false));
}

std::unique_ptr<OutputFile> OutputFile::CreateGrowing(const std::string& path) {
  Descriptor file;
  file.fd = CreateExclusive(path);
  if (file.fd < 0) return nullptr;
  return std::unique_ptr<OutputFile>(new OutputFile(file.Release(), 0, true));
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::WriteAt(std::int64_t offset, const char* bytes, std::int64_t count) {
  const int fd = descriptor_.load();
  if (fd < 0 || offset < 0 || count < 0) return false;
  if (growing_) {
    if (offset > std::numeric_limits<off_t>::max() - count) return false;
  } else if (offset > size_.load() - count) {
    return false;
  }
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t step = std::min(count - done, kLargestWrite);
    ssize_t written =
        pwrite(fd, bytes + done, static_cast<size_t>(step), static_cast<off_t>(offset + done));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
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
  Descriptor file;
  file.fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (file.fd < 0) return nullptr;
  struct stat st;
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return nullptr;
  return std::unique_ptr<OutputFile>(new OutputFile(file.Release(), size, false));
}

bool OutputFile::Flush() {
  const int fd = descriptor_.load();
  if (fd < 0) return false;
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool OutputFile::IsAt(const std::string& path) const {
  const int fd = descriptor_.load();
  struct stat open;
  struct stat named;
  if (fd < 0 || fstat(fd, &open) != 0 || lstat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool OutputFile::Close() {
  const int fd = descriptor_.exchange(-1);
  if (fd < 0) return false;
  // On Linux the descriptor is gone even when close reports EINTR: never retry.
  return close(fd) == 0;
}

std::int64_t FileSize(const std::string& path) {
  // Non-blocking, so that a FIFO of that name cannot hang the caller.
  Descriptor file;
  file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return -1;
  struct stat info {};
  if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  off_t end = lseek(file.fd, 0, SEEK_END);
  return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

}  // namespace host
