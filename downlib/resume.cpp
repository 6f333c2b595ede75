#include "downlib/resume.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "downlib/control_file.h"
#include "downlib/output_file.h"
#include "downlib/task.h"
#include "host/file.h"
#include "host/output_file.h"

namespace downlib {
namespace {

// Only a fixed-length file of known size can be taken up again.
host::OutputFile* RecordableFile(Task& task) {
  if (task.Kind() != kKindDownload || task.totalSize.load() <= 0) return nullptr;
  if (!task.output || task.output->view() != OutputFile::View::kOpen) return nullptr;
  const host::OutputFile* file = task.output->file();
  if (file == nullptr || file->Growing() || task.segments.Count() == 0) return nullptr;
  return const_cast<host::OutputFile*>(file);
}

std::string SavePathOf(Task& task) {
  host::MutexLock hold(task.httpLock);
  return task.savePath;
}

// What a record says besides the segments, read under httpLock before the
// output lock is taken (no lock of the task is held while another is taken).
struct RecordHead {
  std::string savePath;
  std::string etag;
  std::string lastModified;
};
RecordHead HeadOf(Task& task) {
  host::MutexLock hold(task.httpLock);
  return {task.savePath, task.etag.value_or(""), task.lastModified.value_or("")};
}

// Under the output lock. Takes the record first and flushes the data after:
// every byte the record counts was in the file when it was taken, so the
// flush puts it on disk before the record that claims it is written.
bool Save(Task& task, host::OutputFile& file, const RecordHead& head) {
  ControlRecord record;
  record.url = task.settings.Url.value_or("");
  record.totalSize = task.totalSize.load();
  record.etag = head.etag;
  record.lastModified = head.lastModified;
  record.segments = task.segments.Snapshot();
  // A snapshot taken during a split is not whole; the next one will be.
  if (!IsConsistent(record)) return false;
  if (!file.Flush()) return false;
  return SaveControlFile(ControlFilePath(head.savePath), record);
}

bool IsWeak(const std::string& etag) { return etag.rfind("W/", 0) == 0; }

}  // namespace

void SaveProgressIfDue(Task& task) {
  const auto now = ControlFileSchedule::Clock::now();
  if (!task.controlSchedule.IntervalPassed(now)) return;
  const RecordHead head = HeadOf(task);
  // The file and table are being made or replaced: the next event tries again.
  if (!task.outputLock.TryLock()) return;
  const std::int64_t written = task.segments.SumWritten();
  host::OutputFile* file = RecordableFile(task);
  if (file != nullptr && task.controlSchedule.Due(written, now) && Save(task, *file, head)) {
    task.controlSchedule.Saved(written, now);
  }
  task.outputLock.Unlock();
}

void SaveProgressAtFinish(Task& task) {
  const RecordHead head = HeadOf(task);
  host::MutexLock guard(task.outputLock);
  host::OutputFile* file = RecordableFile(task);
  if (file == nullptr) return;
  if (task.segments.SumWritten() >= task.totalSize.load()) {
    (void)RemoveControlFile(ControlFilePath(head.savePath));
    return;
  }
  (void)Save(task, *file, head);
}

void DropControlFile(Task& task) { (void)RemoveControlFile(ControlFilePath(SavePathOf(task))); }

bool ResumeFromControlFile(Task& task) {
  const std::string path = SavePathOf(task);
  const std::string controlPath = ControlFilePath(path);
  const std::optional<ControlRecord> record = LoadControlFile(controlPath);
  if (!record || record->url != task.settings.Url.value_or("")) return false;

  // This download's own partial file: it is taken up, or it goes.
  const std::int64_t total = task.totalSize.load();
  std::optional<std::string> validator;
  {
    host::MutexLock hold(task.httpLock);
    if (!record->etag.empty()) {
      if (task.etag == record->etag && !IsWeak(record->etag)) validator = record->etag;
    } else if (!record->lastModified.empty() && task.lastModified == record->lastModified) {
      validator = record->lastModified;
    }
  }
  std::unique_ptr<host::OutputFile> file;
  if (validator && record->totalSize == total) file = host::OutputFile::OpenExisting(path, total);
  if (!file || !task.segments.Restore(total, record->segments)) {
    // Another size or version, no validator to ask for it by, or a file that
    // is not what the record says: start over where it stood.
    (void)host::RemoveFile(path);
    (void)RemoveControlFile(controlPath);
    return false;
  }
  {
    host::MutexLock guard(task.outputLock);
    task.output = OutputFile::Open(std::move(file));
  }
  {
    host::MutexLock guard(task.progressLock);
    task.doneCounter.store(task.segments.SumWritten());
  }
  {
    host::MutexLock hold(task.httpLock);
    task.ifRange = validator;
  }
  return true;
}

}  // namespace downlib
