// The message machinery of a task: jobs, the job queue, the segment table and
// the Scheduler loop that the master thread runs. Threads of a task never call
// each other; they post jobs, and the master thread takes them one by one.
//
// Lock rule: the job-queue lock guards only the queue's list and flags, and is
// never held while a job is handled or a callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "downlib/control_file.h"

#include "host/mutex.h"

namespace downlib {

struct Task;
struct Worker;
struct StatusMessage;

// Job codes.
enum JobCode : std::int32_t {
  kJobNone = 0,  // the queue is empty
  kJobEndScheduler = 1,
  kJobShutQueue = 2,
  kJobStartWorker = 4,  // a = task, b = start argument
  kJobMessage = 9,      // a = worker, message = the status record
  kJobFinish = 18,
  kJobEvent = 21,  // a = event, b, c, d = its arguments
};

struct Job {
  std::int32_t code = kJobNone;
  std::intptr_t a = 0;
  std::intptr_t b = 0;
  std::intptr_t c = 0;
  std::intptr_t d = 0;
  std::unique_ptr<StatusMessage> message;  // owned by a job with code 9
};

// Many producers, one consumer (the master thread). Posting is refused while
// the queue is closed or refusing; the flags are checked again under the lock,
// so no job slips in behind Close or ShutDown. A refused or discarded job is
// destroyed with what it owns.
class JobQueue {
 public:
  JobQueue();
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  void Open();
  void Close();  // clears the open flag and discards every job
  [[nodiscard]] bool IsOpen() const { return open_.load() != 0; }
  [[nodiscard]] bool IsRefusing() const { return refusing_.load() != 0; }
  bool Post(Job job);
  // The first job, or a job with code 0 when the queue is empty.
  Job Take();
  // Like Take, but sleeps until a job is posted instead of returning code 0.
  // Progress events (DataReceived) arrive in floods, one per read step of every
  // worker, and waking the master thread for each costs a context switch
  // apiece. So once the master has taken one, it collects the next ones in
  // timed waits of kBatchWindow while they keep coming, and posting them does
  // not wake it; every other job wakes it at once. The order of jobs never
  // changes, a progress event is delivered at most one window late, and a
  // queue that receives nothing returns to an untimed wait after one window.
  Job WaitAndTake();
  static constexpr std::chrono::milliseconds kBatchWindow{2};
  // kJobShutQueue in one step: discards every queued job, leaves kJobEndScheduler as the only
  // one and refuses all later posts.
  void ShutDown();

 private:
  std::atomic<std::int32_t> open_{0};
  std::atomic<std::int32_t> refusing_{0};
  host::Mutex lock_;
  host::CondVar posted_;
  std::deque<Job> jobs_ GUARDED_BY(lock_);
  bool batching_ GUARDED_BY(lock_) = false;  // written by the master thread only
};

// One byte range of the output file. Read and written by the worker serving it
// and by the Scheduler without a common lock, so every field is atomic.
struct Segment {
  std::atomic<std::int32_t> state{0};  // 0 idle, 1 assigned
  std::atomic<std::int32_t> split{0};
  std::atomic<std::int32_t> owner{0};  // thread identifier of the serving worker
  std::atomic<std::int64_t> start{0};
  std::atomic<std::int64_t> length{0};
  std::atomic<std::int64_t> written{0};
  // Bytes counted in written that still wait in the serving worker's write
  // gatherer, not yet in the file: the control file records written - held.
  std::atomic<std::int64_t> held{0};
  std::atomic<Worker*> worker{nullptr};

  [[nodiscard]] bool Complete() const { return written.load() >= length.load(); }
};

// The segments of a task's file. Records live in blocks of ten that never move
// or get freed before the table is destroyed, so a worker may keep a reference
// to its segment while the Scheduler grows the table. Make, Pick and the
// growth happen on one thread at a time (the probe worker, then the master
// thread); everything else may be called from any thread once Make returned.
class SegmentTable {
 public:
  SegmentTable();
  ~SegmentTable();
  SegmentTable(const SegmentTable&) = delete;
  SegmentTable& operator=(const SegmentTable&) = delete;

  // Makes the table for total bytes in n segments (alignment 0 for HTTP).
  // False when memory cannot be had or the table was made already. Done once,
  // by the probe worker.
  bool Make(std::int64_t total, std::int32_t n, std::int32_t alignment = 0);
  [[nodiscard]] std::int32_t Count() const;
  [[nodiscard]] std::int32_t Capacity() const;
  [[nodiscard]] std::int64_t TotalSize() const;
  // index must be below Count().
  Segment& At(std::int32_t index);
  const Segment& At(std::int32_t index) const;
  // A segment for a new worker: the next idle one, or half of the largest
  // remainder. Marks it assigned. None when no segment can be given.
  // Scheduler only.
  std::optional<std::int32_t> Pick();
  // The lowest idle, incomplete segment (not marked).
  std::optional<std::int32_t> NextIdle() const;
  // The lowest idle, incomplete segment, marked assigned in the same atomic
  // step, so that two workers (or a worker and Pick) never take the same one.
  std::optional<std::int32_t> TakeNextIdle();
  [[nodiscard]] std::int64_t SumWritten() const;
  // Makes the table from the segments an earlier run recorded (in table
  // order), every one idle with its written count, for a download that goes
  // on where it stopped. False, with the table left unmade, unless they tile
  // [0, total) exactly (IsConsistent of downlib/control_file).
  bool Restore(std::int64_t total, const std::vector<ControlSegment>& segments);
  // Start, length and written of every segment, for the control file. Taken
  // while workers run, so a split under way can show as a gap or an overlap;
  // the control file refuses such a snapshot and the next one is whole.
  [[nodiscard]] std::vector<ControlSegment> Snapshot() const;
  // Empties the table so that Make can run again, for a download that starts
  // over. Records stay allocated until the table is destroyed, so no earlier
  // reference dangles. Only while no other thread uses the table.
  void Clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the task's jobs until kJobEndScheduler; called by the master thread only.
void Scheduler(Task& task);

}  // namespace downlib
