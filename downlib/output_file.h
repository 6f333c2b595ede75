// The output file of a download: its path is completed from the server's or the
// URL's name, a clash with an existing file is resolved by the same-name
// policy, and the file is created once at its full length and mapped as one
// view. Workers copy bytes straight into the view at their segments' offsets;
// the finish job unmaps and closes it after the last worker has ended.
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

#include "host/mapped_file.h"

namespace downlib {

struct Task;
struct Worker;

class OutputFile;
struct OutputFileDeleter {
  void operator()(OutputFile* file) const;
};
using OutputFilePtr = std::unique_ptr<OutputFile, OutputFileDeleter>;

// The mapped file and its view state. A task without an OutputFile has the
// view none; CreateOutputFile makes one that is open or failed; closing in the
// finish job moves open to closed.
class OutputFile {
 public:
  enum class View : std::int32_t { kNone, kOpen, kFailed, kClosed };

  static OutputFilePtr Failed();
  static OutputFilePtr Open(std::unique_ptr<host::MappedFile> mapping);

  [[nodiscard]] View view() const { return view_.load(); }
  // False, and nothing copied, unless the view is open and the range lies inside it.
  [[nodiscard]] bool Write(std::int64_t offset, const char* bytes, std::int64_t count);
  // Drops the written range [from, to) from the resident set (see host::MappedFile).
  void Release(std::int64_t from, std::int64_t to) const;
  // Unmaps an open view; a failed one stays failed.
  void Close();

  [[nodiscard]] const host::MappedFile* mapping() const { return mapping_.get(); }

 private:
  explicit OutputFile(View view) : view_(view) {}
  std::atomic<View> view_;
  std::unique_ptr<host::MappedFile> mapping_;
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
// save path; false when it must give up. Calls event 18 on this thread.
[[nodiscard]] bool ResolveSameName(Task& task, Worker& worker);
// Creates, sizes and maps the file; false with the view marked failed.
[[nodiscard]] bool CreateOutputFile(Task& task, const std::string& path, std::int64_t totalSize);
// Copies bytes into the view; false (and the worker's closing event 9) when the
// view is not open or the range does not lie inside the file.
[[nodiscard]] bool WriteAt(Worker& worker, std::int64_t offset, const char* bytes,
                           std::int32_t count);
// Lets go of the resident pages of a written range [from, to) of the task's
// file; the data stays in the file. Does nothing unless the view is open.
void ReleaseWritten(Task& task, std::int64_t from, std::int64_t to);
// The finish job's step: unmap and close once no worker writes any more.
void CloseOutputFile(Task& task);

}  // namespace downlib
