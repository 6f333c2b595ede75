#include "downlib/output_file.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>

#include "downlib/events.h"
#include "downlib/task.h"
#include "downlib/worker.h"
#include "host/platform.h"

namespace downlib {

namespace {

// The file-name part of a path: everything after its last separator.
std::string_view LastComponent(std::string_view path) {
  std::size_t slash = path.rfind(host::kPathSeparator);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name in a URL path or a server's file name: after the last "/", and
// after the last path separator of this system too, so that the name can
// never reach into another folder.
std::string_view NameOf(std::string_view source) {
  std::size_t cut = source.find_last_of(std::string{'/', host::kPathSeparator});
  return cut == std::string_view::npos ? source : source.substr(cut + 1);
}

// A path the file may be created at: it names a file (not a folder, "." or
// ".."), fits the 259 bytes of the save path, and carries no zero byte that
// would cut it short on its way to the system.
bool UsableFilePath(const std::string& path) {
  std::string_view name = LastComponent(path);
  if (name.empty() || name == "." || name == "..") return false;
  if (path.size() >= kSavePathField) return false;
  return path.find('\0') == std::string::npos;
}

// The text with its "%s" replaced by path.
std::string WithPath(std::string_view format, const std::string& path) {
  std::string text(format);
  std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

// Reads t as a signed decimal number from its leading characters.
int LeadingNumber(std::string_view t) {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  int value = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) value = value * 10 + (t[i] - '0');
  return negative ? -value : value;
}

}  // namespace

// --- OutputFile ---

void OutputFileDeleter::operator()(OutputFile* file) const { delete file; }

OutputFilePtr OutputFile::Failed() { return OutputFilePtr(new OutputFile(View::kFailed)); }

OutputFilePtr OutputFile::Open(std::unique_ptr<host::OutputFile> file) {
  OutputFilePtr output(new OutputFile(View::kOpen));
  output->file_ = std::move(file);
  return output;
}

bool OutputFile::Takes(std::int64_t offset, std::int64_t count) const {
  if (view_.load() != View::kOpen || !file_) return false;
  if (offset < 0 || count < 0) return false;
  return file_->Growing() || offset <= file_->Size() - count;
}

OutputFile::WriteResult OutputFile::Write(std::int64_t offset, const char* bytes,
                                          std::int64_t count) {
  assert(bytes != nullptr || count == 0);
  if (!Takes(offset, count)) return WriteResult::kRefused;
  if (count == 0) return WriteResult::kWritten;
  return file_->WriteAt(offset, bytes, count) ? WriteResult::kWritten : WriteResult::kError;
}

void OutputFile::Close() {
  if (view_.load() != View::kOpen) return;
  view_.store(View::kClosed);
  if (file_) file_->Close();
  file_.reset();
}

OutputFile::View ViewOf(const Task& task) {
  return task.output ? task.output->view() : OutputFile::View::kNone;
}

// --- naming ---

void CompleteSavePath(std::string& savePath, std::string_view nameSource) {
  // A source without a name ("/a/") completes the path to "folder/.", which
  // names no file: creating it fails, and no later name fills the gap.
  std::string_view name = NameOf(nameSource);
  savePath.append(name.empty() ? std::string_view(".") : name);
}

std::int32_t FileSizeOf(const std::string& path) {
  std::int64_t size = host::FileSize(path);
  if (size > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(size);
}

std::optional<std::string> NextFreeName(std::string_view name, std::size_t room) {
  std::size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view extension;
  if (dot != std::string_view::npos) extension = name.substr(dot + 1);

  std::string t = "1";
  std::size_t open = name.find('(');
  if (!base.empty() && base.back() == ')' && open != std::string_view::npos && open < base.size()) {
    // A counter suffix: "(", one or two characters, ")".
    std::size_t close;
    if (open + 2 < name.size() && name[open + 2] == ')') {
      close = open + 2;
    } else if (open + 3 < name.size() && name[open + 3] == ')') {
      close = open + 3;
    } else {
      return std::nullopt;
    }
    std::string_view counter = name.substr(open + 1, close - open - 1);
    if (counter.size() + 2 > base.size()) return std::nullopt;
    base.remove_suffix(counter.size() + 2);
    int number = LeadingNumber(counter);
    if (number != 0) {
      if (number + 1 > 99) return std::nullopt;
      t = std::to_string(number + 1);
    } else {
      t = std::string(counter);
    }
  }

  std::string result;
  result.reserve(base.size() + t.size() + extension.size() + 3);
  result.append(base).append("(").append(t).append(")");
  if (dot != std::string_view::npos) result.append(".").append(extension);
  if (result.size() + 1 > room) return std::nullopt;
  return result;
}

namespace {
// The task whose event-18 call runs on this thread, if any.
thread_local Task* askingTask = nullptr;
}  // namespace

bool SetSavePathForSameName(std::intptr_t task, const std::string& path) {
  if (askingTask == nullptr || askingTask->Id() != task || path.size() >= kSavePathField) {
    return false;
  }
  // The saver on the master thread reads the path under this lock.
  host::MutexLock hold(askingTask->httpLock);
  askingTask->savePath = path;
  return true;
}

bool ResolveSameName(Task& task, Worker& worker) {
  std::int32_t size = FileSizeOf(task.savePath);
  if (size == -1) return true;

  std::int32_t answer = 0;
  if (task.settings.EventCallback) {
    struct Asking {
      explicit Asking(Task& t) { askingTask = &t; }
      ~Asking() { askingTask = nullptr; }
    } asking(task);
    answer = task.settings.EventCallback(SameNameFile, reinterpret_cast<std::intptr_t>(&worker),
                                         size, task.totalSize.load(), task.Id());
  }
  switch (answer) {
    case 0:
      break;
    case 1:
      ReportStatus(task, &worker, text::kSameNameUserGaveUp, Info);
      return false;
    case 2:
      // The application has set another path during the call; it is not
      // tested again, so a clash there fails at creation.
      ReportStatus(task, &worker, WithPath(text::kSameNameUserRenamed, task.savePath), Info);
      return true;
    default:
      return false;
  }

  for (int attempt = 0; attempt < 99; ++attempt) {
    std::size_t slash = task.savePath.rfind(host::kPathSeparator);
    std::size_t folderLength = slash == std::string::npos ? 0 : slash + 1;
    if (folderLength >= kSavePathField) return false;
    std::optional<std::string> next = NextFreeName(
        std::string_view(task.savePath).substr(folderLength), kSavePathField - folderLength);
    if (!next) return false;
    {
      host::MutexLock hold(task.httpLock);
      task.savePath.resize(folderLength);
      task.savePath += *next;
    }
    if (FileSizeOf(task.savePath) == -1) {
      ReportStatus(task, &worker, WithPath(text::kSameNameAutoRenamed, task.savePath), Info);
      return true;
    }
  }
  ReportStatus(task, &worker, text::kSameNameExhausted, Error);
  return false;
}

// --- the file ---

bool CreateOutputFile(Task& task, const std::string& path, std::int64_t totalSize) {
  std::unique_ptr<host::OutputFile> file;
  if (UsableFilePath(path) && totalSize >= 0) file = host::OutputFile::CreateNew(path, totalSize);
  host::MutexLock hold(task.outputLock);
  if (!file) {
    task.output = OutputFile::Failed();
    return false;
  }
  task.output = OutputFile::Open(std::move(file));
  return true;
}

bool CreateGrowingOutputFile(Task& task, const std::string& path) {
  std::unique_ptr<host::OutputFile> file;
  if (UsableFilePath(path)) file = host::OutputFile::CreateGrowing(path);
  host::MutexLock hold(task.outputLock);
  if (!file) {
    task.output = OutputFile::Failed();
    return false;
  }
  task.output = OutputFile::Open(std::move(file));
  return true;
}

bool WriteAt(Worker& worker, std::int64_t offset, const char* bytes, std::int64_t count) {
  OutputFile* file = worker.task ? worker.task->output.get() : nullptr;
  OutputFile::WriteResult result =
      file ? file->Write(offset, bytes, count) : OutputFile::WriteResult::kRefused;
  if (result == OutputFile::WriteResult::kWritten) return true;
  if (result == OutputFile::WriteResult::kError) {
    ReportStatus(*worker.task, &worker, text::kWriteFileFailed, Error);
  }
  worker.closingEvent.store(WorkerFailed);
  return false;
}

bool WriteGatherer::WriteOut(Worker& worker, std::int64_t offset, const char* bytes,
                             std::int64_t count) {
  if (!WriteAt(worker, offset, bytes, count)) return false;
  ++writes_;
  return true;
}

bool WriteGatherer::Write(Worker& worker, std::int64_t offset, const char* bytes,
                          std::int64_t count) {
  lost_ = 0;
  // What the file would refuse is refused now, as an ungathered write would be.
  const OutputFile* file = worker.task ? worker.task->output.get() : nullptr;
  if (count <= 0 || !file || !file->Takes(offset, count)) {
    return WriteOut(worker, offset, bytes, count);
  }
  if (length_ > 0 && offset != start_ + length_ && !Flush(worker)) return false;
  if (!buffer_ && !noBuffer_) {
    buffer_.reset(new (std::nothrow) char[kGatherSize]);
    noBuffer_ = !buffer_;
  }
  if (noBuffer_) return WriteOut(worker, offset, bytes, count);
  while (count > 0) {
    if (length_ == 0) start_ = offset;
    // Ranges end at kGatherSize boundaries of the file, so that every full
    // write covers whole, aligned pieces of the page cache.
    const std::int64_t room = kGatherSize - (start_ % kGatherSize) - length_;
    // A full buffer was written out when it filled.
    assert(room > 0);
    const std::int64_t take = std::min(room, count);
    std::memcpy(buffer_.get() + length_, bytes, static_cast<std::size_t>(take));
    length_ += take;
    offset += take;
    bytes += take;
    count -= take;
    if (length_ == kGatherSize - (start_ % kGatherSize) && !Flush(worker)) {
      // The bytes not yet taken were never accepted; the caller counts none
      // of this block.
      lost_ -= take;
      return false;
    }
  }
  return true;
}

bool WriteGatherer::Flush(Worker& worker) {
  lost_ = 0;
  if (length_ == 0) return true;
  const std::int64_t length = length_;
  length_ = 0;
  if (WriteOut(worker, start_, buffer_.get(), length)) return true;
  lost_ = length;
  return false;
}

void CloseOutputFile(Task& task) {
  host::MutexLock hold(task.outputLock);
  if (task.output) task.output->Close();
}

}  // namespace downlib
