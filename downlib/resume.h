// Downloads that go on across runs. While a download of known size runs, the
// master thread keeps its control file (downlib/control_file) beside the
// output file: at most once a second, and once more when the task finishes
// short of the end; a complete download removes it. When a later task is
// given the same save path and finds there the file and a control file of
// the same URL, size and version (validators), its probe worker takes the
// recorded segments up again instead of applying the same-name policy, and
// every segment open asks for the rest with If-Range.
//
// A control file of this URL whose size or version no longer fits means the
// partial file is of no use: both go and the download starts over at the
// same path. A control file that does not parse, or names another URL, is
// not this download's: it is left alone, and so is the file (the same-name
// policy applies as for any existing file).
#pragma once

namespace downlib {

struct Task;

// Master thread, between jobs: saves the control file when it is due.
void SaveProgressIfDue(Task& task);
// Finish job, after the last worker has ended and before the file closes:
// removes the control file of a complete download and saves a last one for
// a download that ended short.
void SaveProgressAtFinish(Task& task);
// Probe worker, once the probe has learned the size and the save path is
// complete: true when the task goes on with the file of an earlier run (the
// file is open, the segment table restored, the done counter at the bytes
// on disk, ifRange set). False when it starts afresh.
[[nodiscard]] bool ResumeFromControlFile(Task& task);
// Removes the task's control file (a download that starts over).
void DropControlFile(Task& task);

}  // namespace downlib
