// A new file that a download writes into: created once (never over anything
// that already has its name), written at byte offsets by one or more threads,
// optionally flushed to the disk, closed. The download engine writes every
// received block through it.
//
// Two modes:
// - CreateNew(path, size): the length is known. The file is created at its
//   full length with the disk space reserved at once, so a full disk fails at
//   creation and writers may fill their ranges in any order; bytes never
//   written read as zero. A size of 0 gives an open, empty file.
// - CreateGrowing(path): the length is not known (a body that ends when the
//   connection closes, or one sent in chunks). The file starts empty and grows
//   with every write past its end; nothing is reserved, so a full disk shows
//   as a failed write.
//
// On this platform the file is written with positioned writes (pwrite): the
// bytes go straight into the page cache and no part of the file is resident
// in the process. A shared mapping of the whole file was the design for a
// platform where mapping is the natural way to write a file; here it made the
// kernel zero-fill every page before the copy into it, and it turns an I/O
// error into a signal. Behind this interface either may sit: a write error is
// always an ordinary false, never a signal.
//
// Threads: WriteAt may run on several threads at once for disjoint ranges
// (Size is then the end of the furthest write). Append, Flush and Close are
// for one thread at a time, with no WriteAt running; the destructor closes
// the file if Close was not called.
//
// Offsets and sizes are 64-bit everywhere, independent of the platform's
// word size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace host {

class OutputFile {
 public:
  ~OutputFile();  // closes the file if it is still open
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates path (failing when anything of that name exists) with read and
  // write access for others too (0644 under the umask), reserves size bytes
  // of disk space for it and gives it that length. Null on any failure, with
  // every descriptor closed; a file that was already created stays on disk
  // with length 0 (any space reserved is given back).
  [[nodiscard]] static std::unique_ptr<OutputFile> CreateNew(const std::string& path,
                                                             std::int64_t size);
  // Creates path, empty, for a body of unknown length. Null on failure.
  [[nodiscard]] static std::unique_ptr<OutputFile> CreateGrowing(const std::string& path);
  // Opens the regular file at path, written before, to go on writing it at
  // its fixed length (a download that resumes). Null unless it is a regular
  // file (a link at path is not followed) of exactly size bytes.
  [[nodiscard]] static std::unique_ptr<OutputFile> OpenExisting(const std::string& path,
                                                                std::int64_t size);

  // Writes count bytes at offset. A fixed-length file refuses any range
  // that does not lie inside it; a growing one takes any offset from 0 and
  // grows to cover the range (a gap left behind reads as zero). A short
  // write is continued to the end. False on a refused range, a closed file
  // or a write error (the disk full, an I/O error): some of the range may
  // then hold the new bytes, the rest is as it was.
  [[nodiscard]] bool WriteAt(std::int64_t offset, const char* bytes, std::int64_t count);
  // WriteAt at the current end (growing files; one writer).
  [[nodiscard]] bool Append(const char* bytes, std::int64_t count);

  // Asks for everything written so far to be on the disk (fdatasync). False
  // when the system reports an error or the file is closed.
  [[nodiscard]] bool Flush();
  // True when path names this very file (not a link to it): false once the
  // file was removed or another one put in its place, or it is closed.
  [[nodiscard]] bool IsAt(const std::string& path) const;
  // Closes the file; later writes fail. False when closing reports an error
  // (some written data may then not have reached the disk) or it was closed
  // already.
  bool Close();

  // The file's length: the full size for a fixed-length file, the end of the
  // furthest write for a growing one.
  [[nodiscard]] std::int64_t Size() const { return size_.load(); }
  [[nodiscard]] bool Growing() const { return growing_; }

 private:
  OutputFile(int descriptor, std::int64_t size, bool growing)
      : descriptor_(descriptor), size_(size), growing_(growing) {}
  std::atomic<int> descriptor_;
  std::atomic<std::int64_t> size_;
  const bool growing_;
};

// The size of an existing regular file, or -1 when there is none of that name
// or it cannot be opened for reading (a folder, for example).
[[nodiscard]] std::int64_t FileSize(const std::string& path);

}  // namespace host
