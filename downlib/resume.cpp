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

// Only a fixed-length file of known size can be taken up again. The caller
// holds outputLock for as long as it uses the file.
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

// Takes the record first and flushes the data after: every byte the record
// counts was written before it was taken, so the flush puts it on disk
// before the record that claims it is written.
bool Save(Task& task, host::OutputFile& file) {
  ControlRecord record;
  record.url = task.url;
  record.totalSize = task.totalSize.load();
  {
    host::MutexLock hold(task.httpLock);
    record.etag = task.etag.value_or("");
    record.lastModified = task.lastModified.value_or("");
  }
  record.segments = task.segments.Snapshot();
  // A snapshot taken during a split is not whole; the next one will be.
  if (!IsConsistent(record)) return false;
  if (!file.Flush()) return false;
  return SaveControlFile(ControlFilePath(SavePathOf(task)), record);
}

bool IsWeak(const std::string& etag) { return etag.rfind("W/", 0) == 0; }

}  // namespace

void SaveProgressIfDue(Task& task) {
  host::MutexLock hold(task.outputLock);
  host::OutputFile* file = RecordableFile(task);
  if (file == nullptr) return;
  const auto now = ControlFileSchedule::Clock::now();
  const std::int64_t written = task.segments.SumWritten();
  if (!task.controlSchedule.Due(written, now)) return;
  if (Save(task, *file)) task.controlSchedule.Saved(written, now);
}

void SaveProgressAtFinish(Task& task) {
  host::MutexLock hold(task.outputLock);
  host::OutputFile* file = RecordableFile(task);
  if (file == nullptr) return;
  if (task.segments.SumWritten() >= task.totalSize.load()) {
    (void)RemoveControlFile(ControlFilePath(SavePathOf(task)));
    return;
  }
  (void)Save(task, *file);
}

void DropControlFile(Task& task) { (void)RemoveControlFile(ControlFilePath(SavePathOf(task))); }

bool ResumeFromControlFile(Task& task) {
  const std::string path = SavePathOf(task);
  const std::string controlPath = ControlFilePath(path);
  const std::optional<ControlRecord> record = LoadControlFile(controlPath);
  if (!record || record->url != task.url) return false;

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
    host::MutexLock hold(task.outputLock);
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
