// EntryData: the data of one ZIP entry, read straight from the open archive
// file with positioned reads (minizip only finds where it lies) and inflated
// by zip/inflater.h, checked in full on the way: stored or deflated, never
// encrypted; exactly the uncompressed size the central directory declares
// (more is never produced, less fails); the CRC-32 it stores.
//
// Each thread that extracts keeps one EntryData (its buffers and inflate
// state); any number of them may read the same host::InputFile at once.
//
//   EntryData data(archive);
//   std::optional<host::TemporaryFile> file;
//   if (data.WriteTemporary(info, folder, mode, {}, file) == kZipOk) file->Commit(target);
//
// The compressed data is read as minizip reads it, in pieces of
// kCopyBufferSize from the data's start: when the archive ends inside the
// entry's compressed size, only the whole pieces before its end count, so
// an entry reads the same as it would through minizip.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zip/inflater.h"
#include "zip/zip_reader.h"

namespace host {
class InputFile;
class TemporaryFile;
}  // namespace host

namespace zip {

// What a write of an entry's data does besides writing it.
struct WriteOptions {
  // Start the write-back of the data to disk while it is written and when
  // the file is closed (host::TemporaryFile::StartWriteBack), for a caller
  // that flushes the files afterwards.
  bool start_write_back = false;
  // Set by another thread to end a write early with kZipStopped; none: never.
  const std::atomic<bool>* stop = nullptr;
};

class EntryData {
 public:
  // `archive` must outlive this object.
  explicit EntryData(const host::InputFile& archive);
  ~EntryData();
  EntryData(const EntryData&) = delete;
  EntryData& operator=(const EntryData&) = delete;

  // Writes the data of the file entry `info` to a new temporary file in
  // `folder` with the permission bits `mode` and the entry's times, and
  // closes it, leaving it at its temporary name in `file` for the caller to
  // commit over the entry's target. On any error nothing is left behind.
  [[nodiscard]] int WriteTemporary(const ZipEntryInfo& info, const std::string& folder,
                                   std::uint32_t mode, const WriteOptions& options,
                                   std::optional<host::TemporaryFile>& file);

  // Reads the whole, verified data of an entry into `text` (link targets);
  // kZipTooLarge when its uncompressed size is above `limit`.
  [[nodiscard]] int ReadText(const ZipEntryInfo& info, std::size_t limit, std::string& text);

 private:
  // Hands the verified data to `sink(buffer, size)` (false: a write failed)
  // in pieces of up to kOutputSize at the start of `buffer`, which the sink
  // may swap for another buffer of kOutputSize bytes (a writer that keeps
  // the bytes while they are written).
  template <typename Sink>
  int Copy(const ZipEntryInfo& info, const std::atomic<bool>* stop, Sink&& sink);
  template <typename Sink>
  int CopyStored(const ZipEntryInfo& info, std::uint64_t usable, const std::atomic<bool>* stop,
                 Sink& sink);
  template <typename Sink>
  int CopyDeflated(const ZipEntryInfo& info, std::uint64_t usable, const std::atomic<bool>* stop,
                   Sink& sink);

  static constexpr std::size_t kInputSize = 4 * kCopyBufferSize;
  // The page cache takes large writes for a third of the cost per byte of
  // 16 KiB ones.
  static constexpr std::size_t kOutputSize = 128 << 10;

  const host::InputFile& archive_;
  Inflater inflater_;
  std::unique_ptr<unsigned char[]> input_;
  std::unique_ptr<unsigned char[]> output_;
};

}  // namespace zip
