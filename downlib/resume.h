// Downloads that go on across runs. While a download of known size runs, the
// master thread keeps its control file (downlib/control_file) beside the
// output file: at most once a second, and once more when the task finishes
// short of the end; a complete download removes it. After each write a
// worker makes, the control file's progress note is brought up to date in
// place, which a later run of the same boot prefers when it claims more. When a later task is
// given the same save path and finds there the file and a control file of
// the same URL, size and version (validators), its probe worker takes the
// recorded segments up again instead of applying the same-name policy, and
// every segment open asks for the rest with If-Range. When the save path
// names that file from the start, already the probe asks only for the bytes
// from the first missing one (Range and If-Range), and its connection goes
// on as the segment that holds that byte.
//
// Only a validator that names exact bytes goes into If-Range: an ETag that
// is not weak, else a Last-Modified at least a second older than the Date of
// the answer it came with (the record keeps no other). A record without
// one cannot be asked by: its download starts over in place.
//
// A control file of this URL whose size or version no longer fits means the
// partial file is of no use: both go and the download starts over at the
// same path. A control file that does not parse, or names another URL, is
// not this download's: it is left alone, and so is the file (the same-name
// policy applies as for any existing file).
#pragma once

#include <cstdint>
#include <string>

#include "downlib/control_file.h"

namespace downlib {

struct Task;
struct HttpResponseInfo;

// What the probe of a task that goes on with an earlier run's file asks for.
struct ResumeProbe {
  ControlRecord record;   // as the earlier run left it
  std::string validator;  // sent as If-Range: a strong ETag, else Last-Modified
  std::int64_t from = 0;  // the first byte not on disk
};

// Master thread, between jobs: saves the control file when it is due.
void SaveProgressIfDue(Task& task);
// Finish job, after the last worker has ended and before the file closes:
// removes the control file of a complete download and saves a last one for
// a download that ended short.
void SaveProgressAtFinish(Task& task);
// Worker, after each write of its bytes into the file: writes the segments
// as they stand now over the note slot of the control file saved last (see
// the progress note in downlib/control_file), so that a killed process
// leaves a record within one write of the file. No flush: what it claims
// is in the page cache, and the note is read only in the boot that wrote it.
void NoteProgress(Task& task);
// Probe worker, before the first probe: sets task.resumeProbe when the save
// path names a file that stands there with a control file of this URL, a
// validator to ask by and bytes still missing. A temporary file that a
// killed save of that control file left beside it is removed first.
void PrepareResumedProbe(Task& task);
// What became of the answer to a resumed probe.
enum class ResumedAnswer {
  kNotAsked,   // the probe was a plain one
  kGoesOn,     // a 206 of the recorded version from the first missing byte:
               // the file is open, the table restored, the done counter at
               // the bytes on disk, ifRange set
  kStartOver,  // a 206 of another size, range or version: both files are
               // gone, and the probe asks again, plainly
  kFresh,      // a 200 (the file changed, or ranges are not served): both
               // files are gone, and the answer starts the fresh file
};
// Probe worker, after the probe's answer. For kGoesOn, segment is the one
// that holds the first missing byte: the probe's body is its next bytes.
[[nodiscard]] ResumedAnswer TakeUpResumedAnswer(Task& task, const HttpResponseInfo& answer,
                                                std::int32_t& segment);
// Probe worker, once the probe has learned the size and the save path is
// complete: true when the task goes on with the file of an earlier run (the
// file is open, the segment table restored, the done counter at the bytes
// on disk, ifRange set). False when it starts afresh; an earlier run's file
// of this URL that cannot be gone on with (another size or version, or the
// answer has no ranges to ask for the rest by: ranged false) goes with its
// control file first, so the download starts over at the same path. For a
// save path that named a folder, whose file name only the probe's answer
// gives, and for every answer that was not a resumed probe's.
[[nodiscard]] bool ResumeFromControlFile(Task& task, bool ranged);
// Removes the task's control file (a download that starts over).
void DropControlFile(Task& task);

}  // namespace downlib
