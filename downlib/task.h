// A Task is one transfer in progress: its settings (the caller's TaskParam
// record as the engine uses it, fixed when the task is made), the progress
// counters, the job queue and segment table, the workers, the HTTP request
// state, the output file and the master thread. AddTask creates and starts
// it; it releases itself on its master thread after TaskEnded.
//
// Ownership: a Task is held by shared pointers, one in the owning Download
// object's TaskSlot and one on its master thread. The master thread is
// detached and drops its reference as its last act, so a Download object may
// go away while its task still finishes, and a reader holding the slot lock
// never meets a released task.
//
// Locks of one task, none of which is held while another is taken, and none
// while a callback runs: progressLock (done counter and the workers' bytes
// received), workerCountLock (workers created, starts pending), workerListLock
// (the worker list, changed on the master thread), the job-queue lock (inside
// JobQueue), httpLock (the request settings, the connect target and the
// version validators), streamLock (which worker reads the whole file when the
// server ignores ranges), outputLock (the output file). The fields each lock
// guards are marked GUARDED_BY; what is read without a lock says why that is
// safe where it is declared. The owning Download object's TaskSlot lock may be
// held while one of these is taken (AddTask makes the task under it), never
// the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downlib/control_file.h"
#include "downlib/download.h"
#include "downlib/http/http.h"
#include "downlib/http/url.h"
#include "downlib/output_file.h"
#include "downlib/resume.h"
#include "downlib/scheduler.h"
#include "downlib/worker.h"
#include "host/mutex.h"
#include "host/thread_checker.h"

namespace downlib {

inline constexpr std::int32_t kReceiveBufferSize = 20480;
inline constexpr std::int32_t kRetryLimit = 999;
inline constexpr std::int32_t kRetryWaitMs = 5000;
inline constexpr std::size_t kSavePathField = 260;  // at most 259 bytes of text
inline constexpr std::size_t kFtpField = 256;       // at most 255 bytes of text

// Task kinds, bits 8 to 15 of the flags.
inline constexpr std::int32_t kKindDownload = 0x10;
inline constexpr std::int32_t kKindPrepared = 0x30;

struct Task;

// Where a Download object keeps its task. The lock guards task; the task's
// release clears it under the same lock (only if it still names that task).
class TaskSlot {
 public:
  host::Mutex lock;
  std::shared_ptr<Task> task GUARDED_BY(lock);
};

// The task's settings as the engine uses them: the caller's TaskParam record,
// copied once by MakeTaskDescription, with every text stripped of line breaks,
// the URL without its fragment, Flags with 4096 ORed in, the defaults of absent
// texts filled in and the numbers a transfer cannot use brought into range,
// plus what the URL gives. A task keeps it as its const `settings`, read by
// everything that runs the task; nothing of it changes while the task runs.
// Being the caller's record, it names each setting the way the caller does,
// in one place, and a setting added to TaskParam reaches the engine as is.
struct TaskDescription : TaskParam {
  // The caller's limits beside the record, brought into range as well.
  TransferLimits limits;
  UrlParts urlParts;
  // Where the task connects first: the URL's port, for HTTP(S) the
  // authority's own or the scheme's default (never the port 21 that user
  // information without a port gives an FTP URL).
  std::uint16_t port = 0;
};

// The copy AddTask makes; none when the task must be refused (no host, an
// unknown scheme, a SavePath of more than 259 bytes, an FTP user or password
// of more than 255). Normalised: SavePath and Url are set (empty when absent),
// FtpUser and FtpPassword default to "anonymous" and the build's password,
// an empty Proxy is none, ThreadCount is at least 1, a negative SpeedLimit is
// 0 (no limit), and a BlockSize below 1 or above the receive buffer is the
// receive buffer's size. Of the limits, a negative LowSpeedBytes or CutLimit
// is 0 (none), and a window shorter than one 10 ms wait is one wait.
std::optional<TaskDescription> MakeTaskDescription(const TaskParam& param,
                                                   const TransferLimits& limits = {});

// One task: its settings, fixed when it is made, and its state, which changes
// while it runs. Every field after settings is state; the caller's values
// that change while the task runs (where the file goes, the HTTP request and
// its connect target) are state too, started from the settings.
struct Task {
  explicit Task(TaskDescription description = {});
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const TaskDescription settings;

  std::atomic<std::int32_t> state{1};  // 1 alive, 0 being released
  std::atomic<std::int32_t> stopping{0};
  // Set by the finish job (kJobFinish): no worker is started after it.
  std::atomic<std::int32_t> finishing{0};

  // Makes each counting step change doneCounter and the worker's
  // bytesReceived together, and orders the resets of doneCounter (a start
  // over, a resume, a stop) against the steps. The counters stay atomics read
  // without the lock: GetDoneLength polls from the owner's thread and needs
  // only a figure that was true at some moment, never a consistent pair.
  host::Mutex progressLock;
  // Sizes and counts are 64-bit inside the engine; the 32-bit values of the
  // caller's interface and of the events saturate (Saturated32).
  std::atomic<std::int64_t> totalSize{0};  // 0 unknown, -1 none announced
  // Set by the probe when the server's length cannot be used (negative or no
  // number); the download then ends with the create-file text.
  std::atomic<std::int32_t> sizeUnusable{0};
  std::atomic<std::int64_t> doneCounter{0};
  // How the probe's body is delimited (a BodyFraming): a length, chunks, or
  // the server's close. The last two are read by one worker into a file
  // that grows, and their size is known only at the end.
  std::atomic<std::int32_t> bodyFraming{0};

  // What the server made of the ranged requests: 0 not known yet, 1 a range
  // was served, -1 the server sent the whole file instead (or said it serves
  // no ranges). From -1 on the task goes on over one connection that reads
  // the file from its first byte, the stream reader's; no further worker
  // starts.
  std::atomic<std::int32_t> rangeAnswer{0};
  host::Mutex streamLock;
  Worker* streamReader GUARDED_BY(streamLock) = nullptr;

  // The counts of the last-worker rule (NoWorkerLeft).
  host::Mutex workerCountLock;
  std::int32_t workersCreated GUARDED_BY(workerCountLock) = 0;
  // Changed under workerCountLock, where the last-worker rule reads it. A
  // stop polls it without the lock (an atomic, so a torn value is
  // impossible): a stale figure there only changes how long its bounded wait
  // lasts, and the finish job it posts joins every worker whatever it read.
  std::atomic<std::int32_t> activeWorkers{0};
  // StartWorker jobs the probe worker has posted and the Scheduler has not
  // yet handled. While one is pending, a worker that ends is not the last
  // one: the worker still to come (or the Scheduler, if the job starts none)
  // finishes the task.
  std::int32_t startsPending GUARDED_BY(workerCountLock) = 0;
  std::atomic<std::int32_t> sizeReported{0};
  std::atomic<std::int32_t> workerShare{0};
  // Set by a worker that gave up on a server below the low-speed limit.
  std::atomic<std::int32_t> gaveUpAsTooSlow{0};

  // What runs on each worker thread: WorkerThread, or a test's stand-in taken
  // when the task was added.
  WorkerProcedure workerProcedure;

  // The output file, none until created. Set, replaced and closed under
  // outputLock, which the master thread's control-file saver holds while it
  // looks at the file and flushes it (it only tries, so a save never waits
  // for a file being made), and a worker that starts the download over holds
  // it while it clears the segment table. Workers write through it without
  // the lock: while any worker but the one that creates or closes it runs, it
  // does not change.
  host::Mutex outputLock;
  std::unique_ptr<OutputFile, OutputFileDeleter> output;

  // The progress note (downlib/resume): the note slot of the control file
  // saved last, open for writing, and the head of the record saved there
  // (its segments empty). Set by the saver; written by the worker that
  // notes for every worker that wrote meanwhile (notePending).
  host::Mutex noteLock;
  std::atomic<std::int32_t> notePending{0};
  std::unique_ptr<host::OutputFile> noteFile GUARDED_BY(noteLock);
  NoteSlot noteSlot GUARDED_BY(noteLock);
  ControlRecord noteHead GUARDED_BY(noteLock);

  JobQueue queue;
  SegmentTable segments;

  // Bound to the master thread when it starts (to the maker for a task that
  // never gets one, as in the engine's tests), for what only it may do:
  // running the Scheduler, changing the worker list, joining the workers.
  host::ThreadChecker masterThread;
  // The list is changed only on the master thread (asserted), under the lock;
  // the master thread may therefore read it without the lock
  // (WorkersOnMasterThread), and must: a worker blocked in a system call may
  // hold the lock's other users up. Other threads read it under the lock.
  host::Mutex workerListLock;
  std::vector<std::unique_ptr<Worker>> workers GUARDED_BY(workerListLock);  // newest first

  // The request slots and the connect target: written by the probe (and its
  // redirects), read by every segment open, which also drops extraHeader.
  host::Mutex httpLock;
  HttpSettings http GUARDED_BY(httpLock);
  // The version being fetched: the validators of the probe's answer. A
  // later answer with other ones starts the download over once
  // (versionChanges 1); a second change ends it.
  std::optional<std::string> etag GUARDED_BY(httpLock);
  std::optional<std::string> lastModified GUARDED_BY(httpLock);
  // Whether lastModified can vouch for the bytes (LastModifiedValidates):
  // only then does a record keep it for a later run to ask by.
  bool lastModifiedValidates GUARDED_BY(httpLock) = false;
  std::int32_t versionChanges GUARDED_BY(httpLock) = 0;
  // Set while a worker starts the download over: no worker is started, no
  // note is taken of the segment table (which it clears), and a worker that
  // meets another version meanwhile just ends.
  std::atomic<std::int32_t> restarting{0};
  std::string connectAddress GUARDED_BY(httpLock);  // dotted IPv4 text, set by the probe
  std::uint16_t connectPort GUARDED_BY(httpLock) = 0;

  // At most 259 bytes; starts as the SavePath setting. The probe's own until
  // the output file exists: only the probe worker (one at a time, also the
  // one that starts the download over) changes it (a folder path completed,
  // a same-name clash settled), and it does so under httpLock, so it reads
  // it without the lock; every other thread (the master thread's saver,
  // before the file exists too) reads it under httpLock. From the file's
  // creation on it does not change.
  std::string savePath;
  // Set when the task goes on with a file an earlier run left: the
  // validator every segment open sends as If-Range.
  std::optional<std::string> ifRange GUARDED_BY(httpLock);
  // Set before the probe when the save path holds the file and control file
  // of an earlier run of this URL: the probe (and each redirect it follows)
  // asks for the bytes from the first one missing, with If-Range.
  std::optional<ResumeProbe> resumeProbe GUARDED_BY(httpLock);
  std::optional<std::string> probeRange GUARDED_BY(httpLock);  // its request lines
  // When the master thread saves the control file next (master thread only).
  ControlFileSchedule controlSchedule;

  // Where the owning Download object keeps this task. Set before the master
  // thread starts and never changed; the object detaches the task by emptying
  // the slot, which outlives the object through this reference.
  std::shared_ptr<TaskSlot> slot;

  // Not joinable: the master thread is detached as soon as it runs and ends
  // the task's life itself.
  std::thread master;

  [[nodiscard]] std::int32_t Kind() const { return (settings.Flags >> 8) & 0xFF; }
  [[nodiscard]] std::intptr_t Id() const { return reinterpret_cast<std::intptr_t>(this); }
};

// Creates a task from the description and starts it (no thread for a prepared
// task). The slot reference is in place before the master thread runs. None
// when memory or the master thread cannot be had; nothing is left behind.
std::shared_ptr<Task> CreateTask(const TaskDescription& description,
                                 std::shared_ptr<TaskSlot> slot);

// Stops an alive task from the owner's thread: sets stopping, asks every
// running worker to stop, waits StopWait in 20 ms steps for the workers, and
// posts the finish job. Never waits for the master thread.
void StopTask(Task& task);

// The last-worker rule. Whoever changes the counts so that no worker is
// active and no start is pending (a worker that ends, a start that is
// settled without a new worker, a worker that could not be started) is the
// one to finish the task: it posts the finish job once it has let go of
// workerCountLock. Nobody else posts it, except a stop.
[[nodiscard]] bool NoWorkerLeft(const Task& task) REQUIRES(task.workerCountLock);
// For an active worker: whether any other worker is active or about to be.
[[nodiscard]] bool OthersAtWork(const Task& task) REQUIRES(task.workerCountLock);
// Posts the finish job (kJobFinish).
void PostFinishJob(Task& task);

// Sets the run flag of every running worker to "stop requested".
void AskWorkersToStop(Task& task) EXCLUDES(task.workerListLock);
// The worker list read on the master thread, which alone changes it, without
// the lock. Asserts that it is called there (a rule the analysis cannot
// express, hence its exemption).
const std::vector<std::unique_ptr<Worker>>& WorkersOnMasterThread(const Task& task)
    NO_THREAD_SAFETY_ANALYSIS;
// Waits until every worker thread of the task has ended. Master thread only.
void JoinWorkerThreads(Task& task);

}  // namespace downlib
