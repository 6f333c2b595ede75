// The output file of a download: its path is completed from the server's or the
// URL's name, a clash with an existing file is resolved by the same-name
// policy, and the file is created once at its full length and mapped as one
// view. Workers copy bytes straight into the view at their segments' offsets;
// the finish job unmaps and closes it after the last worker has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace downlib {

struct Task;
struct Worker;

// The mapped file and its view state (none, open, failed, closed); defined in
// output_file.cpp. Deleted through OutputFileDeleter so that holders need not
// see its definition.
class OutputFile;
struct OutputFileDeleter {
  void operator()(OutputFile* file) const;
};

// Appends the last "/" component of name source to a folder save path.
void CompleteSavePath(std::string& savePath, std::string_view nameSource);
// Size of an existing file, or -1 when it cannot be opened for reading.
std::int32_t FileSizeOf(const std::string& path);
// The counter rule: svvideo.zip -> svvideo(1).zip -> svvideo(2).zip ...
std::optional<std::string> NextFreeName(std::string_view name, std::size_t room);
// True when the worker may create the file at the task's (possibly changed)
// save path; false when it must give up. Calls event 18 on this thread.
bool ResolveSameName(Task& task, Worker& worker);
// Creates, sizes and maps the file; false with the view marked failed.
bool CreateOutputFile(Task& task, const std::string& path, std::int32_t totalSize);
// Copies bytes into the view; false (and the worker's closing event 9) when the
// view is not open.
bool WriteAt(Worker& worker, std::int32_t offset, const char* bytes, std::int32_t count);
// The finish job's step: unmap and close once no worker writes any more.
void CloseOutputFile(Task& task);

}  // namespace downlib
