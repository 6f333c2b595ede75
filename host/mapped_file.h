// A new file created at its full length and mapped writable as one shared view.
// The download engine writes its output through it: creation reserves the
// disk space at once (a full disk fails here, never as a fault in a later
// write), and every write afterwards is a plain memory copy.
//
// The mapping is shared, so written bytes reach the page cache and from there
// the disk without any explicit flush. ReleaseResident lets a writer drop
// ranges it has finished with from the process's resident set while the data
// stays in the page cache and on disk, so a long download does not keep the
// whole file resident in the process.
//
// Writers may use disjoint ranges of Data() from several threads at once;
// ReleaseResident may run concurrently with writes to other ranges.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace host {

class MappedFile {
 public:
  ~MappedFile();  // unmaps the view
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Creates path (failing when anything of that name exists), extends it to
  // size bytes with the space allocated, and maps it read-write and shared
  // with the hint of sequential access. Null on any failure; a file that was
  // already created stays on disk with length 0. A size of 0 cannot be mapped
  // and fails, leaving the empty file.
  [[nodiscard]] static std::unique_ptr<MappedFile> CreateNew(const std::string& path,
                                                             std::int64_t size);

  [[nodiscard]] char* Data() const { return data_; }
  [[nodiscard]] std::int64_t Size() const { return size_; }

  // Drops the whole pages inside [offset, offset + length) from the resident
  // set. Their contents stay in the file: a later access reads them back from
  // the page cache or the disk. Ranges are clipped to the view.
  void ReleaseResident(std::int64_t offset, std::int64_t length) const;

  // Bytes of the view currently resident in memory (for tests and benchmarks);
  // -1 when the system cannot tell.
  [[nodiscard]] std::int64_t ResidentBytes() const;

 private:
  MappedFile(char* data, std::int64_t size) : data_(data), size_(size) {}
  char* data_;
  std::int64_t size_;
};

// The size of an existing regular file, or -1 when there is none of that name
// or it cannot be opened for reading (a folder, for example).
[[nodiscard]] std::int64_t FileSize(const std::string& path);

}  // namespace host
