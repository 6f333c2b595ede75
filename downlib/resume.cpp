#include "downlib/resume.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "downlib/control_file.h"
#include "downlib/http/http.h"
#include "downlib/output_file.h"
#include "downlib/task.h"
#include "host/file.h"
#include "host/output_file.h"
#include "host/platform.h"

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
// A Last-Modified that cannot vouch for the bytes is not recorded: a later
// run could only ask by it wrongly.
RecordHead HeadOf(Task& task) {
  host::MutexLock hold(task.httpLock);
  return {task.savePath, task.etag.value_or(""),
          task.lastModifiedValidates ? task.lastModified.value_or("") : ""};
}

// Under the output lock. Takes the record first and flushes the data after:
// every byte the record counts was in the file when it was taken, so the
// flush puts it on disk before the record that claims it is written. A
// record that claims nothing (claimNothing: every segment at its start)
// needs no flush of the data.
std::optional<NoteSlot> Save(Task& task, host::OutputFile& file, const RecordHead& head,
                             ControlRecord& record, bool claimNothing = false) {
  // A caller that has removed the file (a stopped download it gave up)
  // must not find a record of it made again afterwards.
  if (!file.IsAt(head.savePath)) return std::nullopt;
  record.url = task.settings.Url.value_or("");
  record.totalSize = task.totalSize.load();
  record.etag = head.etag;
  record.lastModified = head.lastModified;
  record.segments = task.segments.Snapshot();
  // A snapshot taken during a split is not whole; the next one will be.
  if (!IsConsistent(record)) return std::nullopt;
  if (claimNothing) {
    for (ControlSegment& segment : record.segments) segment.written = 0;
  } else if (!file.Flush()) {
    return std::nullopt;
  }
  return SaveControlFile(ControlFilePath(head.savePath), record, !claimNothing);
}

// After a save, with no other lock of the task held: the workers' notes go
// to the slot of the control file just written. Without one (a save that
// failed, a download that ended or starts over), notes go nowhere.
void AttachNote(Task& task, const std::string& controlPath, const ControlRecord& record,
                std::optional<NoteSlot> slot) {
  std::unique_ptr<host::OutputFile> file;
  if (slot) {
    file = host::OutputFile::OpenExisting(controlPath,
                                          slot->offset + static_cast<std::int64_t>(slot->room));
  }
  ControlRecord head = record;
  head.segments.clear();
  host::MutexLock guard(task.noteLock);
  task.noteFile = std::move(file);
  if (slot) task.noteSlot = *slot;
  task.noteHead = std::move(head);
}

bool IsWeak(const std::string& etag) { return etag.rfind("W/", 0) == 0; }

}  // namespace

void SaveProgressIfDue(Task& task) {
  const auto now = ControlFileSchedule::Clock::now();
  ControlFileSchedule& schedule = task.controlSchedule;
  // The first record of a fresh download is made as soon as its file
  // exists, claiming nothing: from then on the workers' notes keep it up to
  // date, so a process killed in the first second leaves a file the next
  // run goes on with, not one it must rename around and fetch again. It is
  // not flushed at all: what only a kill needs lives in the page cache, and
  // after a crash the notes do not count anyway.
  const bool first = !schedule.AnySaved();
  if (!first && !schedule.IntervalPassed(now)) return;
  const RecordHead head = HeadOf(task);
  // The file and table are being made or replaced: the next event tries again.
  if (!task.outputLock.TryLock()) return;
  const std::int64_t written = task.segments.SumWritten();
  host::OutputFile* file = RecordableFile(task);
  if (file != nullptr && first &&
      host::KindOf(ControlFilePath(head.savePath)) != host::FileKind::kNone) {
    // A download taken up from an earlier run's record: that record stands
    // until this run's first save, an interval from now.
    schedule.Saved(written, now);
    file = nullptr;
  }
  ControlRecord record;
  std::optional<NoteSlot> slot;
  if (file != nullptr && (first || schedule.Due(written, now))) {
    slot = Save(task, *file, head, record, first);
    if (slot) schedule.Saved(first ? 0 : written, now);
  }
  task.outputLock.Unlock();
  if (!slot) return;
  // Until the workers' notes go to the new file, what it claims is the
  // snapshot taken before the flushes: note the table at once.
  const std::string controlPath = ControlFilePath(head.savePath);
  AttachNote(task, controlPath, record, slot);
  NoteProgress(task);
  if (!first) (void)FlushControlFolder(controlPath);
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
  ControlRecord record;
  if (Save(task, *file, head, record)) (void)FlushControlFolder(ControlFilePath(head.savePath));
}

void NoteProgress(Task& task) {
  // One worker notes at a time, for all: a worker that finds another at it
  // leaves its write to that one, which notes again once it is done, so no
  // worker waits for another's note and every write is followed by a note
  // whose snapshot was taken after it.
  task.notePending.store(1);
  for (;;) {
    if (task.notePending.load() == 0 || !task.noteLock.TryLock()) return;
    // A worker that starts the download over clears the table meanwhile.
    while (task.notePending.exchange(0) != 0 && task.noteFile && task.restarting.load() == 0) {
      ControlRecord record = task.noteHead;
      record.segments = task.segments.Snapshot();
      // A snapshot taken during a split is not whole: the next write notes.
      const std::optional<std::string> bytes =
          NoteSlotBytes(record, host::BootIdentity(), task.noteSlot.room);
      if (bytes)
        (void)task.noteFile->WriteAt(task.noteSlot.offset, bytes->data(),
                                     static_cast<std::int64_t>(bytes->size()));
    }
    task.noteLock.Unlock();
  }
}

void DropControlFile(Task& task) {
  (void)RemoveControlFile(ControlFilePath(SavePathOf(task)));
  AttachNote(task, {}, {}, std::nullopt);
}

namespace {

// The validator a record can be asked for by in an If-Range: its ETag, unless
// that is weak (which may not go there: it names no exact bytes), else its
// Last-Modified (recorded only when it vouches for the bytes). None without
// either.
std::optional<std::string> ValidatorOf(const ControlRecord& record) {
  if (!record.etag.empty() && !IsWeak(record.etag)) return record.etag;
  if (!record.lastModified.empty()) return record.lastModified;
  return std::nullopt;
}

// Whether an answer is of the version the record was written from: each
// validator the record holds, the answer must hold the same.
bool SameVersionAs(const ControlRecord& record, const std::optional<std::string>& etag,
                   const std::optional<std::string>& lastModified) {
  if (!record.etag.empty() && etag != record.etag) return false;
  return record.lastModified.empty() || lastModified == record.lastModified;
}

// Takes up the earlier run's file with the recorded table. False (nothing
// taken up) when the file is not what the record says.
bool GoOnWith(Task& task, const std::string& path, const ControlRecord& record,
              const std::string& validator) {
  std::unique_ptr<host::OutputFile> file = host::OutputFile::OpenExisting(path, record.totalSize);
  if (!file || !task.segments.Restore(record.totalSize, record.segments)) return false;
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

// The record of a file that is whole: the process ended after the last
// write and before the record was removed. Its last byte is asked for again,
// so that the answer proves the version and a worker ends the download the
// way every resumed one ends (its size reported, its record removed); with
// nothing to fetch, no worker would.
void AskAgainForTheLastByteOfAWholeFile(ControlRecord& record) {
  if (record.totalSize <= 0) return;
  for (const ControlSegment& s : record.segments) {
    if (s.written < s.length) return;
  }
  for (ControlSegment& s : record.segments) {
    if (s.length > 0 && s.start + s.length == record.totalSize) s.written = s.length - 1;
  }
}

// The partial file is of no use any more: it and its record go, and the
// download starts over where it stood.
void DropBoth(const std::string& path) {
  (void)host::RemoveFile(path);
  (void)RemoveControlFile(ControlFilePath(path));
}

}  // namespace

void PrepareResumedProbe(Task& task) {
  const std::string path = SavePathOf(task);
  if (task.Kind() != kKindDownload || path.empty() || path.back() == host::kPathSeparator) return;
  const std::string controlPath = ControlFilePath(path);
  RemoveStaleTemporaries(controlPath);
  std::optional<ControlRecord> record = LoadProgress(controlPath);
  if (!record || record->url != task.settings.Url.value_or("")) return;
  AskAgainForTheLastByteOfAWholeFile(*record);
  const std::optional<std::string> validator = ValidatorOf(*record);
  const host::FileStatus status = host::LinkStatus(path);
  // Anything else (no validator, another length) is settled after a plain
  // probe, as for a folder save path.
  if (!validator || status.kind != host::FileKind::kFile ||
      status.size != static_cast<std::uint64_t>(record->totalSize)) {
    return;
  }
  std::optional<std::int64_t> from;
  for (const ControlSegment& s : record->segments) {
    if (s.written < s.length && (!from || s.start + s.written < *from)) from = s.start + s.written;
  }
  if (!from) return;
  host::MutexLock hold(task.httpLock);
  task.probeRange =
      "Range: bytes=" + std::to_string(*from) + "-\r\nIf-Range: " + *validator + "\r\n";
  task.resumeProbe = ResumeProbe{*record, *validator, *from};
}

ResumedAnswer TakeUpResumedAnswer(Task& task, const HttpResponseInfo& answer,
                                  std::int32_t& segment) {
  std::optional<ResumeProbe> probe;
  std::string path;
  {
    host::MutexLock hold(task.httpLock);
    probe = std::move(task.resumeProbe);
    task.resumeProbe.reset();
    task.probeRange.reset();
    path = task.savePath;
  }
  if (!probe) return ResumedAnswer::kNotAsked;
  if (answer.status != 206) {
    DropBoth(path);
    return ResumedAnswer::kFresh;
  }
  const ControlRecord& record = probe->record;
  const bool fits = answer.contentRangeStart == probe->from &&
                    answer.contentRangeTotal == record.totalSize && !answer.chunked &&
                    !answer.lengthConflict &&
                    SameVersionAs(record, answer.etag, answer.lastModified);
  // The table is restored in the record's order: the segment's index is
  // its place in the record.
  std::optional<std::int32_t> holder;
  for (std::size_t i = 0; i < record.segments.size(); ++i) {
    const ControlSegment& s = record.segments[i];
    if (s.written < s.length && s.start + s.written == probe->from) {
      holder = static_cast<std::int32_t>(i);
    }
  }
  if (!fits || !holder || !GoOnWith(task, path, record, probe->validator)) {
    DropBoth(path);
    return ResumedAnswer::kStartOver;
  }
  segment = *holder;
  return ResumedAnswer::kGoesOn;
}

bool ResumeFromControlFile(Task& task, bool ranged) {
  const std::string path = SavePathOf(task);
  const std::string controlPath = ControlFilePath(path);
  RemoveStaleTemporaries(controlPath);
  std::optional<ControlRecord> record = LoadProgress(controlPath);
  if (!record || record->url != task.settings.Url.value_or("")) return false;
  if (!ranged) {
    DropBoth(path);
    return false;
  }
  AskAgainForTheLastByteOfAWholeFile(*record);

  // This download's own partial file: it is taken up, or it goes.
  const std::int64_t total = task.totalSize.load();
  std::optional<std::string> validator = ValidatorOf(*record);
  {
    host::MutexLock hold(task.httpLock);
    if (validator && !SameVersionAs(*record, task.etag, task.lastModified)) validator.reset();
  }
  // Another size or version, no validator to ask for it by, or a file that
  // is not what the record says: start over where it stood.
  if (!validator || record->totalSize != total || !GoOnWith(task, path, *record, *validator)) {
    DropBoth(path);
    return false;
  }
  return true;
}

namespace {

// The record a task for url at savePath would take up the file there by.
std::optional<ControlRecord> RecordToGoOnWith(const std::string& url, const std::string& savePath) {
  TaskParam param;
  param.Url = url;
  param.SavePath = savePath;
  // The URL as a task records it.
  const std::optional<TaskDescription> description = MakeTaskDescription(param);
  if (!description || host::LinkStatus(savePath).kind != host::FileKind::kFile) return std::nullopt;
  std::optional<ControlRecord> record = LoadProgress(ControlFilePath(savePath));
  if (!record || record->url != description->Url.value_or("")) return std::nullopt;
  return record;
}

}  // namespace

bool CanGoOnWith(const std::string& url, const std::string& savePath) {
  return RecordToGoOnWith(url, savePath).has_value();
}

bool ResumeStartsOver(const std::string& url, const std::string& savePath) {
  const std::optional<ControlRecord> record = RecordToGoOnWith(url, savePath);
  return record && !ValidatorOf(*record);
}

}  // namespace downlib
