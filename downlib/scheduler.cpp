#include "downlib/scheduler.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "downlib/events.h"
#include "downlib/resume.h"
#include "downlib/task.h"
#include "downlib/worker.h"

namespace downlib {

// ---------------------------------------------------------------- JobQueue

JobQueue::JobQueue() = default;
JobQueue::~JobQueue() = default;

void JobQueue::Open() {
  host::MutexLock guard(lock_);
  refusing_.store(0);
  open_.store(1);
}

void JobQueue::Close() {
  std::deque<Job> discarded;
  {
    host::MutexLock guard(lock_);
    open_.store(0);
    discarded.swap(jobs_);
  }
  // discarded jobs (and the status records they own) are released here,
  // outside the lock
}

namespace {

bool IsProgressEvent(const Job& job) { return job.code == kJobEvent && job.a == DataReceived; }

}  // namespace

bool JobQueue::Post(Job job) {
  if (refusing_.load() != 0 || open_.load() == 0) return false;
  bool wake = true;
  {
    host::MutexLock guard(lock_);
    if (refusing_.load() != 0 || open_.load() == 0) return false;
    // While batching, the master is busy or in a timed wait that ends within
    // one window, so a progress event needs no wake-up.
    wake = !(batching_ && IsProgressEvent(job));
    jobs_.push_back(std::move(job));
  }
  if (wake) posted_.NotifyOne();
  return true;
}

Job JobQueue::Take() {
  host::MutexLock guard(lock_);
  if (jobs_.empty()) return Job{};
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

Job JobQueue::WaitAndTake() {
  host::MutexLock guard(lock_);
  while (jobs_.empty()) {
    if (!batching_) {
      posted_.Wait(lock_);
    } else if (!posted_.WaitFor(lock_, kBatchWindow) && jobs_.empty()) {
      batching_ = false;  // the flood has ended: from now on every post wakes us
    }
  }
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  batching_ = IsProgressEvent(job);
  return job;
}

void JobQueue::ShutDown() {
  std::deque<Job> discarded;
  {
    host::MutexLock guard(lock_);
    discarded.swap(jobs_);
    Job end;
    end.code = kJobEndScheduler;
    jobs_.push_back(std::move(end));
    refusing_.store(1);
  }
  posted_.NotifyOne();
}

// ------------------------------------------------------------ SegmentTable

namespace {

constexpr std::int32_t kBlockRecords = 10;
// A split needs a remainder of at least twice the receive buffer and gives the
// new segment at least one receive buffer of it.
constexpr std::int32_t kSplitMinimum = 2 * kReceiveBufferSize;

std::int32_t RoundUpToBlocks(std::int64_t n) {
  return static_cast<std::int32_t>((n + kBlockRecords - 1) / kBlockRecords * kBlockRecords);
}

}  // namespace

struct SegmentTable::Impl {
  std::atomic<std::int32_t> count{0};
  std::atomic<std::int32_t> capacity{0};
  std::atomic<std::int64_t> total{0};
  // Block directory, sized once by Make to the most blocks the table can ever
  // need, so that readers never see it move. Entries are written before the
  // count that makes their records reachable.
  std::unique_ptr<std::atomic<Segment*>[]> directory;
  std::size_t blockLimit = 0;
  std::vector<std::unique_ptr<Segment[]>> blocks;  // owners; Make and Pick only
  // What Clear took out of use, kept until the table goes.
  std::vector<std::unique_ptr<std::atomic<Segment*>[]>> retiredDirectories;
  std::vector<std::unique_ptr<Segment[]>> retiredBlocks;

  Segment& Record(std::int32_t index) const {
    assert(index >= 0 && static_cast<std::size_t>(index / kBlockRecords) < blockLimit);
    Segment* block =
        directory[static_cast<std::size_t>(index / kBlockRecords)].load(std::memory_order_acquire);
    assert(block != nullptr);  // reserved before any index in it is used
    return block[index % kBlockRecords];
  }

  // Allocates blocks until capacity records exist (bounded by the directory).
  bool Reserve(std::int32_t wanted) {
    const std::size_t wantedBlocks =
        std::min(blockLimit, static_cast<std::size_t>(wanted / kBlockRecords));
    const std::size_t before = blocks.size();
    while (blocks.size() < wantedBlocks) {
      std::unique_ptr<Segment[]> block(new (std::nothrow) Segment[kBlockRecords]);
      if (!block) {
        for (std::size_t i = before; i < blocks.size(); ++i) directory[i].store(nullptr);
        blocks.resize(before);
        return false;
      }
      directory[blocks.size()].store(block.get(), std::memory_order_release);
      blocks.push_back(std::move(block));
    }
    return true;
  }
};

SegmentTable::SegmentTable() : impl_(std::make_unique<Impl>()) {}
SegmentTable::~SegmentTable() = default;

bool SegmentTable::Make(std::int64_t total, std::int32_t n, std::int32_t alignment) {
  Impl& t = *impl_;
  if (t.directory || total < 0) return false;
  if (n < 1 || total < 4096) n = 1;

  std::int64_t base = total / n;
  if (alignment > 0) {
    base = base / alignment * alignment;
    if (base == 0) n = 1;
    if (n == 1) base = total;
  }

  // Every split gives the new segment at least kReceiveBufferSize bytes of a
  // range no other segment holds, so the count never exceeds this.
  const std::int64_t mostRecords = static_cast<std::int64_t>(n) + total / kReceiveBufferSize;
  const std::size_t blockLimit =
      static_cast<std::size_t>((mostRecords + kBlockRecords - 1) / kBlockRecords);
  std::unique_ptr<std::atomic<Segment*>[]> directory(new (std::nothrow)
                                                         std::atomic<Segment*>[blockLimit]);
  if (!directory) return false;
  for (std::size_t i = 0; i < blockLimit; ++i) directory[i].store(nullptr);
  t.directory = std::move(directory);
  t.blockLimit = blockLimit;
  t.blocks.reserve(blockLimit);

  const std::int32_t capacity = RoundUpToBlocks(n);
  if (!t.Reserve(capacity)) {
    t.directory.reset();
    t.blockLimit = 0;
    return false;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    Segment& s = t.Record(i);
    s.start.store(i * base);
    s.length.store(i == n - 1 ? total - i * base : base);
  }
  t.total.store(total);
  t.capacity.store(capacity);
  t.count.store(n, std::memory_order_release);
  return true;
}

std::int32_t SegmentTable::Count() const { return impl_->count.load(std::memory_order_acquire); }
std::int32_t SegmentTable::Capacity() const { return impl_->capacity.load(); }
std::int64_t SegmentTable::TotalSize() const { return impl_->total.load(); }
Segment& SegmentTable::At(std::int32_t index) {
  assert(index >= 0 && index < Count());
  return impl_->Record(index);
}
const Segment& SegmentTable::At(std::int32_t index) const {
  assert(index >= 0 && index < Count());
  return impl_->Record(index);
}

std::optional<std::int32_t> SegmentTable::NextIdle() const {
  const std::int32_t count = Count();
  for (std::int32_t i = 0; i < count; ++i) {
    const Segment& s = impl_->Record(i);
    if (s.state.load() == 0 && !s.Complete()) return i;
  }
  return std::nullopt;
}

std::optional<std::int32_t> SegmentTable::TakeNextIdle() {
  const std::int32_t count = Count();
  for (std::int32_t i = 0; i < count; ++i) {
    Segment& s = impl_->Record(i);
    if (s.Complete()) continue;
    std::int32_t idle = 0;
    if (!s.state.compare_exchange_strong(idle, 1)) continue;
    // Its worker may have completed it and handed it back between the check
    // above and the claim; a worker writes nothing after handing a segment
    // back, so what the claim sees now stays true.
    if (!s.Complete()) return i;
    s.state.store(0);
  }
  return std::nullopt;
}

std::optional<std::int32_t> SegmentTable::Pick() {
  Impl& t = *impl_;
  const std::int32_t count = Count();
  if (count == 0) return std::nullopt;
  if (std::optional<std::int32_t> idle = TakeNextIdle()) return idle;

  // Donor: the largest remainder, the lowest index among equals.
  std::int32_t donor = -1;
  std::int64_t donorWritten = 0;
  std::int64_t remainder = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const Segment& s = t.Record(i);
    const std::int64_t written = s.written.load();
    const std::int64_t r = s.length.load() - written;
    if (donor < 0 || r > remainder) {
      donor = i;
      donorWritten = written;
      remainder = r;
    }
  }
  if (remainder < kSplitMinimum) return std::nullopt;

  // Capacity grows in whole blocks as designed (count + 1 rounded down to a
  // multiple of ten is added); records already made stay where they are.
  const std::int32_t capacity = Capacity();
  if (count + 1 > capacity) {
    const std::int32_t grown = capacity + (count + 1) / kBlockRecords * kBlockRecords;
    if (!t.Reserve(grown)) return std::nullopt;
    t.capacity.store(grown);
  }

  const std::int64_t half = remainder / 2;
  const std::int64_t kept = remainder - half;
  Segment& d = t.Record(donor);
  Segment& fresh = t.Record(count);
  fresh.state.store(1);
  fresh.split.store(0);
  fresh.owner.store(0);
  fresh.worker.store(nullptr);
  fresh.written.store(0);
  fresh.held.store(0);
  fresh.start.store(d.start.load() + donorWritten + kept);
  fresh.length.store(half);
  d.length.store(donorWritten + kept);
  d.split.store(1);
  t.count.store(count + 1, std::memory_order_release);
  return count;
}

bool SegmentTable::Restore(std::int64_t total, const std::vector<ControlSegment>& segments) {
  ControlRecord check;
  check.totalSize = total;
  check.segments = segments;
  if (!IsConsistent(check) || segments.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto n = static_cast<std::int32_t>(segments.size());
  if (!Make(total, n)) return false;
  if (Count() != n) {
    Clear();
    return false;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    Segment& s = impl_->Record(i);
    s.start.store(segments[static_cast<std::size_t>(i)].start);
    s.length.store(segments[static_cast<std::size_t>(i)].length);
    s.written.store(segments[static_cast<std::size_t>(i)].written);
  }
  return true;
}

std::vector<ControlSegment> SegmentTable::Snapshot() const {
  std::vector<ControlSegment> out;
  const std::int32_t count = Count();
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const Segment& s = impl_->Record(i);
    // Written first: every byte it counts was written before it was read, so
    // a flush of the file after the snapshot covers them all.
    const std::int64_t written = s.written.load();
    const std::int64_t held = s.held.load();
    out.push_back({s.start.load(), s.length.load(), std::max<std::int64_t>(0, written - held)});
  }
  return out;
}

void SegmentTable::Clear() {
  Impl& t = *impl_;
  t.count.store(0, std::memory_order_release);
  t.capacity.store(0);
  t.total.store(0);
  if (t.directory) t.retiredDirectories.push_back(std::move(t.directory));
  for (auto& block : t.blocks) t.retiredBlocks.push_back(std::move(block));
  t.blocks.clear();
  t.blockLimit = 0;
}

std::int64_t SegmentTable::SumWritten() const {
  std::int64_t sum = 0;
  const std::int32_t count = Count();
  for (std::int32_t i = 0; i < count; ++i) sum += impl_->Record(i).written.load();
  return sum;
}

// --------------------------------------------------------------- Scheduler

namespace {

// Settles one of the probe's pending starts when a StartWorker job ends without a new
// worker: if no worker runs and none is to come, the task is finished here.
class PendingStart {
 public:
  explicit PendingStart(Task& task) : task_(task) {}
  ~PendingStart() {
    if (!armed_) return;
    bool last = false;
    {
      host::MutexLock guard(task_.workerCountLock);
      --task_.startsPending;
      last = NoWorkerLeft(task_);
    }
    if (last) PostFinishJob(task_);
  }
  void Arm() { armed_ = true; }
  // The new worker counts as active in the same step (under workerCountLock).
  void SettledByNewWorker(Task& task) REQUIRES(task.workerCountLock) {
    assert(&task == &task_);
    --task.startsPending;
    armed_ = false;
  }
  [[nodiscard]] bool armed() const { return armed_; }

 private:
  Task& task_;
  bool armed_ = false;
};

void StartWorker(Task& task, std::intptr_t startArgument) {
  // Only the master thread changes the worker list and picks segments.
  assert(task.masterThread.IsCurrent());
  PendingStart pending(task);
  {
    host::MutexLock guard(task.workerCountLock);
    if (task.workersCreated > 0 && task.startsPending > 0) pending.Arm();
  }
  if (task.stopping.load() != 0 || task.finishing.load() != 0 || task.restarting.load() != 0)
    return;
  // A server without ranges is read over one connection: more workers would
  // only ask for ranges again.
  if (task.rangeAnswer.load() == -1) return;
  std::unique_ptr<Worker> made(new (std::nothrow) Worker);
  if (!made) return;
  Worker* worker = made.get();
  worker->task = &task;

  bool probe = false;
  {
    host::MutexLock guard(task.workerCountLock);
    probe = task.workersCreated == 0;
  }
  std::optional<std::int32_t> picked;
  if (probe) {
    worker->startOffset = -1;
    worker->segmentIndex.store(0);
    worker->parameter = static_cast<std::int64_t>(startArgument) - 1;
  } else {
    picked = task.segments.Pick();
    if (!picked) return;
    Segment& segment = task.segments.At(*picked);
    worker->startOffset = segment.start.load();
    worker->parameter = segment.length.load();
    worker->segmentIndex.store(*picked);
    segment.worker.store(worker);
  }

  // Running from here on, so that a stop request made before the thread gets
  // going is not overwritten by the thread's own start.
  worker->runFlag.store(1);
  std::int32_t active = 0;
  {
    host::MutexLock guard(task.workerCountLock);
    ++task.workersCreated;
    active = ++task.activeWorkers;
    worker->ordinal = active;
    if (pending.armed()) pending.SettledByNewWorker(task);
  }
  {
    assert(task.masterThread.IsCurrent());  // the list's only writer
    host::MutexLock guard(task.workerListLock);
    task.workers.insert(task.workers.begin(), std::move(made));
  }
  // Every worker may read at least a byte per step, however many there are.
  if (task.speedLimit > 0) task.workerShare.store(std::max(task.speedLimit / active, 1));

  try {
    worker->thread =
        std::thread([procedure = task.workerProcedure, worker] { procedure(*worker); });
    return;
  } catch (const std::exception&) {
    // fall through: undo what this job did
  }
  worker->runFlag.store(-1);
  bool last = false;
  {
    host::MutexLock guard(task.workerCountLock);
    --task.workersCreated;
    active = --task.activeWorkers;
    // A worker for a further segment that cannot run leaves the task to
    // finish if nobody else works on it (a probe that cannot run leaves it
    // waiting for its stop, as before).
    last = !probe && NoWorkerLeft(task);
  }
  if (last) PostFinishJob(task);
  if (task.speedLimit > 0 && active > 0) {
    task.workerShare.store(std::max(task.speedLimit / active, 1));
  }
  if (picked) {
    Segment& segment = task.segments.At(*picked);
    segment.worker.store(nullptr);
    segment.owner.store(0);
    segment.state.store(0);
  }
  std::unique_ptr<Worker> undone;
  {
    assert(task.masterThread.IsCurrent());
    host::MutexLock guard(task.workerListLock);
    undone = std::move(task.workers.front());  // only this thread inserts
    task.workers.erase(task.workers.begin());
  }
}

void FinishTask(Task& task) {
  task.finishing.store(1);
  Job shut;
  shut.code = kJobShutQueue;
  task.queue.Post(std::move(shut));
  // The output file is closed only once no worker can write to it any more.
  AskWorkersToStop(task);
  JoinWorkerThreads(task);
  SaveProgressAtFinish(task);
  CloseOutputFile(task);
}

void DeliverMessage(Task& task, Job& job) {
  if (task.messageCallback && job.message) {
    task.messageCallback(job.a, job.message->time, job.message->Text(), job.message->kind,
                         task.Id());
  }
  job.message.reset();
}

void DeliverEvent(Task& task, const Job& job) {
  if (task.eventCallback) {
    task.eventCallback(static_cast<std::int32_t>(job.a), job.b, static_cast<std::int32_t>(job.c),
                       static_cast<std::int32_t>(job.d), task.Id());
  }
}

}  // namespace

void Scheduler(Task& task) {
  assert(task.masterThread.IsCurrent());
  for (;;) {
    Job job = task.queue.WaitAndTake();
    switch (job.code) {
      case kJobEndScheduler:
        task.queue.Close();
        return;
      case kJobShutQueue:
        task.queue.ShutDown();
        break;
      case kJobStartWorker:
        StartWorker(task, job.b);
        break;
      case kJobMessage:
        DeliverMessage(task, job);
        break;
      case kJobFinish:
        FinishTask(task);
        break;
      case kJobEvent:
        DeliverEvent(task, job);
        SaveProgressIfDue(task);
        break;
      default:
        break;
    }
  }
}

}  // namespace downlib
