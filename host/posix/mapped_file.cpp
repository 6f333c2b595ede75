#include "host/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

namespace host {

namespace {

std::int64_t PageSize() {
  static const std::int64_t page = [] {
    long value = sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::int64_t>(value) : std::int64_t{4096};
  }();
  return page;
}

// Closes a descriptor on every path out of CreateNew.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::unique_ptr<MappedFile> MappedFile::CreateNew(const std::string& path, std::int64_t size) {
  if (size < 0 || static_cast<std::uint64_t>(size) > std::numeric_limits<size_t>::max()) {
    return nullptr;
  }
  Descriptor file;
  file.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file.fd < 0) return nullptr;
  if (size == 0) return nullptr;  // an empty file cannot be mapped; it stays on disk

  // Reserving every block now turns a full disk into a failure here rather
  // than a SIGBUS on some later write into the view.
  if (posix_fallocate(file.fd, 0, static_cast<off_t>(size)) != 0) {
    // Give back whatever part was reserved; the empty file stays.
    if (ftruncate(file.fd, 0) != 0) {
      // Nothing more can be done; the creation has failed either way.
    }
    return nullptr;
  }
  void* view =
      mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  if (view == MAP_FAILED) return nullptr;
  posix_madvise(view, static_cast<size_t>(size), POSIX_MADV_SEQUENTIAL);
  // The mapping keeps the file open; the descriptor closes on return.
  return std::unique_ptr<MappedFile>(new MappedFile(static_cast<char*>(view), size));
}

MappedFile::~MappedFile() { munmap(data_, static_cast<size_t>(size_)); }

void MappedFile::ReleaseResident(std::int64_t offset, std::int64_t length) const {
  if (length <= 0) return;
  std::int64_t end = offset + length;
  if (offset < 0) offset = 0;
  if (end > size_) end = size_;
  const std::int64_t page = PageSize();
  // Only whole pages: a partial page at either end may still be written.
  // The last page of the file counts as whole when the range reaches the end.
  std::int64_t first = (offset + page - 1) / page * page;
  std::int64_t last = end == size_ ? (end + page - 1) / page * page : end / page * page;
  if (last <= first) return;
  // posix_madvise(POSIX_MADV_DONTNEED) does nothing on glibc; madvise does.
  // On a shared file mapping it only unmaps the pages: dirty contents are
  // carried over to the page cache and written back as usual.
  madvise(data_ + first, static_cast<size_t>(last - first), MADV_DONTNEED);
}

std::int64_t MappedFile::ResidentBytes() const {
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) return -1;
  const auto begin = reinterpret_cast<std::uintptr_t>(data_);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 &&
        line.find(':') > line.find(' ')) {
      inside = from == begin;
      continue;
    }
    long long kib = 0;
    if (inside && std::sscanf(line.c_str(), "Rss: %lld kB", &kib) == 1) return kib * 1024;
  }
  return -1;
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
