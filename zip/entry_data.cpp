#include "zip/entry_data.h"

#include <algorithm>

#include "host/file.h"

namespace zip {
namespace {

constexpr std::uint32_t kStored = 0;
constexpr std::uint32_t kDeflated = 8;

// A large file's write-back is started every so many bytes rather than only
// at its end, so that the disk works while the rest is inflated.
constexpr std::uint64_t kWriteBackStep = 8 << 20;

bool Stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

}  // namespace

EntryData::EntryData(const host::InputFile& archive)
    : archive_(archive),
      input_(std::make_unique<unsigned char[]>(kInputSize)),
      output_(std::make_unique<unsigned char[]>(kOutputSize)) {}

EntryData::~EntryData() = default;

template <typename Sink>
int EntryData::Copy(const ZipEntryInfo& info, const std::atomic<bool>* stop, Sink&& sink) {
  if ((info.method != kStored && info.method != kDeflated) || info.IsEncrypted()) {
    return kZipUnsupported;
  }
  // minizip reads compressed data in pieces of kCopyBufferSize and fails at
  // the first piece the file cannot give whole: when the archive ends inside
  // the compressed size, what lies before the piece it ends in is all there is.
  const std::uint64_t size = archive_.Size();
  const std::uint64_t present = info.data_offset < size ? size - info.data_offset : 0;
  const std::uint64_t usable =
      present >= info.compressed_size ? info.compressed_size : present - present % kCopyBufferSize;
  return info.method == kStored ? CopyStored(info, usable, stop, sink)
                                : CopyDeflated(info, usable, stop, sink);
}

template <typename Sink>
int EntryData::CopyStored(const ZipEntryInfo& info, std::uint64_t usable,
                          const std::atomic<bool>* stop, Sink& sink) {
  // Never more than the declared size, nor than the entry holds.
  const std::uint64_t wanted = std::min(info.uncompressed_size, info.compressed_size);
  const std::uint64_t readable = std::min(wanted, usable);
  std::uint64_t done = 0;
  std::uint32_t crc = 0;
  while (done < readable) {
    if (Stopped(stop)) return kZipStopped;
    const auto piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(kOutputSize, readable - done));
    if (archive_.ReadAt(info.data_offset + done, output_.get(), piece) !=
        static_cast<std::int64_t>(piece)) {
      return kZipDataError;
    }
    crc = Crc32(crc, output_.get(), piece);
    if (!sink(output_.get(), piece)) return kZipWriteFailed;
    done += piece;
  }
  if (wanted > usable) return kZipDataError;
  if (done != info.uncompressed_size) return kZipSizeMismatch;
  if (crc != info.crc) return kZipCrcMismatch;
  return kZipOk;
}

template <typename Sink>
int EntryData::CopyDeflated(const ZipEntryInfo& info, std::uint64_t usable,
                            const std::atomic<bool>* stop, Sink& sink) {
  inflater_.Reset();
  std::uint64_t read = 0;                       // compressed bytes read
  std::uint64_t left = info.uncompressed_size;  // output still wanted
  const unsigned char* next = input_.get();
  std::size_t have = 0;    // input read and not yet taken
  std::size_t filled = 0;  // output gathered for the next write
  while (left > 0) {
    if (Stopped(stop)) return kZipStopped;
    if (have == 0 && read < usable) {
      const auto piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(kInputSize, usable - read));
      if (archive_.ReadAt(info.data_offset + read, input_.get(), piece) !=
          static_cast<std::int64_t>(piece)) {
        return kZipDataError;
      }
      read += piece;
      next = input_.get();
      have = piece;
    }
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(kOutputSize - filled, left));
    const InflateStep step = inflater_.Inflate(next, have, output_.get() + filled, room);
    if (step.status == InflateStatus::kError) return kZipDataError;
    next += step.consumed;
    have -= step.consumed;
    filled += step.produced;
    left -= step.produced;
    if (filled == kOutputSize) {
      if (!sink(output_.get(), filled)) return kZipWriteFailed;
      filled = 0;
    }
    if (step.status == InflateStatus::kEnd) break;
    // Nothing moved: the stream needs input the entry does not hold.
    if (step.consumed == 0 && step.produced == 0 && (have > 0 || read == usable)) {
      return kZipDataError;
    }
  }
  if (filled > 0 && !sink(output_.get(), filled)) return kZipWriteFailed;
  // A stream that goes on past the declared size is cut there, as minizip
  // does; the CRC then decides over the bytes written.
  if (left != 0) return kZipSizeMismatch;
  if (inflater_.Crc() != info.crc) return kZipCrcMismatch;
  return kZipOk;
}

int EntryData::WriteTemporary(const ZipEntryInfo& info, const std::string& folder,
                              std::uint32_t mode, const WriteOptions& options,
                              std::optional<host::TemporaryFile>& file) {
  file.reset();
  if ((info.method != kStored && info.method != kDeflated) || info.IsEncrypted()) {
    return kZipUnsupported;
  }
  std::optional<host::TemporaryFile> written = host::TemporaryFile::Create(folder, mode);
  if (!written) return kZipCreateFailed;
  std::uint64_t unflushed = 0;
  const int result = Copy(info, options.stop, [&](const unsigned char* data, std::size_t size) {
    if (!written->Write(data, size)) return false;
    unflushed += size;
    if (options.start_write_back && unflushed >= kWriteBackStep) {
      written->StartWriteBack();
      unflushed = 0;
    }
    return true;
  });
  if (result != kZipOk) return result;  // the temporary file removes itself
  // Times are a courtesy; a file system that refuses them still gets the file.
  (void)written->SetTimes(info.access_time, info.modify_time);
  if (options.start_write_back) written->StartWriteBack();
  if (!written->Close()) return kZipCommitFailed;
  file = std::move(written);
  return kZipOk;
}

int EntryData::ReadText(const ZipEntryInfo& info, std::size_t limit, std::string& text) {
  text.clear();
  if (info.uncompressed_size > limit) return kZipTooLarge;
  return Copy(info, nullptr, [&](const unsigned char* data, std::size_t size) {
    text.append(reinterpret_cast<const char*>(data), size);
    return true;
  });
}

}  // namespace zip
