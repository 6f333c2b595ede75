#include "zip/entry_data.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "host/file.h"
#include "host/mutex.h"

namespace zip {
namespace {

constexpr std::uint32_t kStored = 0;
constexpr std::uint32_t kDeflated = 8;

// A large file's write-back is started every so many bytes rather than only
// at its end, so that the disk works while the rest is inflated.
constexpr std::uint64_t kWriteBackStep = 8 << 20;

// Files from this size on are written by a thread of their own.
constexpr std::uint64_t kBackgroundWriteSize = 4 << 20;

bool Stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

using Buffer = std::unique_ptr<unsigned char[]>;

// Writes a file's buffers on a thread of its own while the inflating thread
// fills the next ones, so that the page cache and the start of the write-back
// never hold up the inflate of a large entry. The buffers go round: each one
// handed over comes back, once written, for the next turn.
class BackgroundWriter {
 public:
  BackgroundWriter(host::TemporaryFile& file, bool start_write_back, std::size_t buffer_size)
      : file_(file), start_write_back_(start_write_back), buffer_size_(buffer_size) {
    thread_ = std::thread([this] { Run(); });
  }
  ~BackgroundWriter() { (void)Finish(); }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Takes the first `size` bytes of `buffer` to write and puts a free buffer
  // in its place. False once a write failed.
  bool Take(Buffer& buffer, std::size_t size) EXCLUDES(lock_) {
    host::MutexLock hold(lock_);
    if (failed_) return false;
    pending_.emplace_back(std::move(buffer), size);
    changed_.NotifyAll();
    if (free_.empty() && made_ < kBuffers) {
      ++made_;
      buffer = std::make_unique<unsigned char[]>(buffer_size_);
      return true;
    }
    while (free_.empty() && !failed_) changed_.Wait(lock_);
    if (failed_) return false;
    buffer = std::move(free_.back());
    free_.pop_back();
    return true;
  }

  // Waits until everything taken was written. False when a write failed.
  bool Finish() EXCLUDES(lock_) {
    {
      host::MutexLock hold(lock_);
      finishing_ = true;
    }
    changed_.NotifyAll();
    if (thread_.joinable()) thread_.join();
    host::MutexLock hold(lock_);
    return !failed_;
  }

 private:
  // Three buffers besides the one being filled: enough to keep both threads
  // busy, little memory.
  static constexpr std::size_t kBuffers = 3;

  void Run() EXCLUDES(lock_) {
    std::uint64_t unflushed = 0;
    std::pair<Buffer, std::size_t> piece;
    bool written = true;
    for (;;) {
      {
        host::MutexLock hold(lock_);
        if (piece.first) {  // the last piece, written or not, comes back
          if (!written) failed_ = true;
          free_.push_back(std::move(piece.first));
          changed_.NotifyAll();
        }
        while (pending_.empty() && !finishing_) changed_.Wait(lock_);
        if (pending_.empty()) return;
        piece = std::move(pending_.front());
        pending_.pop_front();
      }
      // After a failure nothing more is written; the buffers still come back.
      written = written && file_.Write(piece.first.get(), piece.second);
      unflushed += piece.second;
      if (written && start_write_back_ && unflushed >= kWriteBackStep) {
        file_.StartWriteBack();
        unflushed = 0;
      }
    }
  }

  host::TemporaryFile& file_;  // written by the thread only, until Finish
  const bool start_write_back_;
  const std::size_t buffer_size_;
  host::Mutex lock_;
  host::CondVar changed_;  // a buffer was handed over or came back; the end
  std::deque<std::pair<Buffer, std::size_t>> pending_ GUARDED_BY(lock_);
  std::vector<Buffer> free_ GUARDED_BY(lock_);
  std::size_t made_ GUARDED_BY(lock_) = 0;
  bool failed_ GUARDED_BY(lock_) = false;
  bool finishing_ GUARDED_BY(lock_) = false;
  std::thread thread_;
};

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
    if (!sink(output_, piece)) return kZipWriteFailed;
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
      if (!sink(output_, filled)) return kZipWriteFailed;
      filled = 0;
    }
    if (step.status == InflateStatus::kEnd) break;
    // Nothing moved: the stream needs input the entry does not hold.
    if (step.consumed == 0 && step.produced == 0 && (have > 0 || read == usable)) {
      return kZipDataError;
    }
  }
  if (filled > 0 && !sink(output_, filled)) return kZipWriteFailed;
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
  int result;
  if (info.uncompressed_size >= kBackgroundWriteSize) {
    BackgroundWriter writer(*written, options.start_write_back, kOutputSize);
    result = Copy(info, options.stop,
                  [&](Buffer& buffer, std::size_t size) { return writer.Take(buffer, size); });
    if (!writer.Finish() && result == kZipOk) result = kZipWriteFailed;
  } else {
    result = Copy(info, options.stop, [&](Buffer& buffer, std::size_t size) {
      return written->Write(buffer.get(), size);
    });
  }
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
  return Copy(info, nullptr, [&](const Buffer& buffer, std::size_t size) {
    text.append(reinterpret_cast<const char*>(buffer.get()), size);
    return true;
  });
}

}  // namespace zip
