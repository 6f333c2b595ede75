// The output file of a download: its path is completed from the server's or the
// URL's name, a clash with an existing file is resolved by the same-name
// policy, and the file is created once, at its full length when the size is
// known (growing with the writes when it is not). Workers write the bytes they
// receive at their segments' offsets (host::OutputFile); the finish job closes
// the file after the last worker has ended.
//
// Threads: the probe worker completes the path, resolves the name and creates
// the file before any other worker of the task exists; every worker then
// writes inside its own segment without a lock; the master thread closes the
// file once no worker runs. So none of these steps takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/output_file.h"

namespace downlib {

struct Task;
struct Worker;

class OutputFile;
struct OutputFileDeleter {
  void operator()(OutputFile* file) const;
};
using OutputFilePtr = std::unique_ptr<OutputFile, OutputFileDeleter>;

// The file and its view state. A task without an OutputFile has the view
// none; CreateOutputFile makes one that is open or failed; closing in the
// finish job moves open to closed.
class OutputFile {
 public:
  enum class View : std::int32_t { kNone, kOpen, kFailed, kClosed };
  enum class WriteResult : std::int32_t { kWritten, kRefused, kError };

  static OutputFilePtr Failed();
  static OutputFilePtr Open(std::unique_ptr<host::OutputFile> file);

  [[nodiscard]] View view() const { return view_.load(); }
  // kRefused, and nothing written, unless the view is open and the range lies
  // inside the file (a growing file takes any range from 0); kError when the
  // system failed the write.
  [[nodiscard]] WriteResult Write(std::int64_t offset, const char* bytes, std::int64_t count);
  // True when Write would not refuse the range (the system may still fail it).
  [[nodiscard]] bool Takes(std::int64_t offset, std::int64_t count) const;
  // Closes an open view; a failed one stays failed.
  void Close();

  [[nodiscard]] const host::OutputFile* file() const { return file_.get(); }

 private:
  explicit OutputFile(View view) : view_(view) {}
  std::atomic<View> view_;
  std::unique_ptr<host::OutputFile> file_;
};

// The task's view state (none while it has no output file).
[[nodiscard]] OutputFile::View ViewOf(const Task& task);

// Appends the last "/" component of name source to a folder save path; "."
// when that component is empty, so that the path is refused at creation.
void CompleteSavePath(std::string& savePath, std::string_view nameSource);
// Size of an existing file, or -1 when it cannot be opened for reading. Sizes
// beyond 32 bits read as the largest 32-bit value.
[[nodiscard]] std::int32_t FileSizeOf(const std::string& path);
// The counter rule: svvideo.zip -> svvideo(1).zip -> svvideo(2).zip ...
// room counts the bytes the new name may take with its terminating zero.
[[nodiscard]] std::optional<std::string> NextFreeName(std::string_view name, std::size_t room);
// True when the worker may create the file at the task's (possibly changed)
// save path; false when it must give up. Calls SameNameFile on this thread.
[[nodiscard]] bool ResolveSameName(Task& task, Worker& worker);
// Creates the file at its full length (0 included: an empty file is a
// complete download); false with the view marked failed.
[[nodiscard]] bool CreateOutputFile(Task& task, const std::string& path, std::int64_t totalSize);
// Creates the file empty, to grow with every write, for a body whose length
// the server did not announce; false with the view marked failed.
[[nodiscard]] bool CreateGrowingOutputFile(Task& task, const std::string& path);
// Writes bytes at a file offset. False, and the worker's closing event set to
// WorkerFailed, when the view is not open, the range does not lie inside the
// file, or the system fails the write; a failed write also reports its text
// as an Error message.
[[nodiscard]] bool WriteAt(Worker& worker, std::int64_t offset, const char* bytes,
                           std::int64_t count);

// One worker's consecutive blocks gathered into larger writes. A worker
// receives into a buffer of kReceiveBufferSize bytes; written to the file one
// by one, such small blocks cost the system three times as much per byte as
// writes of kGatherSize (the page cache takes large writes in large pieces,
// and a write to one file holds that file's lock, so several workers' small
// writes also queue behind each other). Blocks that continue the gathered
// range are copied behind it; the range is written when it reaches a
// kGatherSize boundary of the file, when a block does not continue it, and on
// Flush. Bytes accepted by Write are the caller's to count as written; a
// failure reports, through Lost, how many accepted bytes did not reach the
// file. One gatherer per worker, used on that worker's thread only.
class WriteGatherer {
 public:
  static constexpr std::int64_t kGatherSize = 128 << 10;

  // Gathers or writes count bytes at offset. False when a write failed (the
  // worker's closing event is then 9, see WriteAt); nothing is gathered then.
  [[nodiscard]] bool Write(Worker& worker, std::int64_t offset, const char* bytes,
                           std::int64_t count);
  // Writes the gathered range; false as for Write.
  [[nodiscard]] bool Flush(Worker& worker);
  // Forgets the gathered range unwritten: for a file that is being given up.
  void Discard() { length_ = 0; }
  // Bytes accepted earlier that the last failed Write or Flush did not write.
  [[nodiscard]] std::int64_t Lost() const { return lost_; }
  // Bytes accepted and not yet written to the file.
  [[nodiscard]] std::int64_t Held() const { return length_; }
  // Writes into the file that succeeded so far: a caller that notes what is
  // in the file does so when this has grown.
  [[nodiscard]] std::int64_t Writes() const { return writes_; }

 private:
  std::unique_ptr<char[]> buffer_;  // kGatherSize bytes once the first block came
  bool noBuffer_ = false;           // could not be had: every block is written at once
  std::int64_t start_ = 0;          // file offset of the gathered range
  std::int64_t length_ = 0;
  std::int64_t lost_ = 0;
  std::int64_t writes_ = 0;
  bool WriteOut(Worker& worker, std::int64_t offset, const char* bytes, std::int64_t count);
};

// The finish job's step: close the file once no worker writes any more.
void CloseOutputFile(Task& task);

}  // namespace downlib
