#include "downlib/worker.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "downlib/events.h"
#include "downlib/http/chunked.h"
#include "downlib/http/http.h"
#include "downlib/http/socket.h"
#include "downlib/mystrlib.h"
#include "downlib/output_file.h"
#include "downlib/resume.h"
#include "downlib/task.h"
#include "host/file.h"
#include "host/platform.h"
#include "host/socket.h"

namespace downlib {
namespace {

WorkerProcedure& InstalledProcedure() {
  static WorkerProcedure procedure = WorkerThread;
  return procedure;
}

static_assert(kHeaderReadStep <= static_cast<std::size_t>(kReceiveBufferSize),
              "the body bytes that come with a response header fit the receive buffer");

static_assert(WorkerTiming{}.retryWaitMs == kRetryWaitMs &&
                  WorkerTiming{}.retryLimit == kRetryLimit,
              "a default WorkerTiming holds the engine's constants");

struct Timing {
  std::atomic<std::int32_t> retryWaitMs{kRetryWaitMs};
  std::atomic<std::int32_t> retryLimit{kRetryLimit};
  std::atomic<std::int32_t> speedStepMs{1000};
};
Timing& Timings() {
  static Timing timing;
  return timing;
}

// Segment owners are named by a small number per worker thread, never 0.
std::int32_t NewThreadId() {
  static std::atomic<std::int32_t> next{1};
  std::int32_t id = next.fetch_add(1);
  return id == 0 ? next.fetch_add(1) : id;
}

// The server's file name appended to a save path that names a folder. The
// path grows once: afterwards it names a file and later names are ignored.
void ApplyServerFileName(Task& task, const std::optional<std::string>& name) {
  if (!name) return;
  host::MutexLock hold(task.httpLock);
  if (!task.savePath.empty() && task.savePath.back() == host::kPathSeparator) {
    CompleteSavePath(task.savePath, *name);
  }
}

// No other worker is active or about to start (for assertions).
[[maybe_unused]] bool ProbesAlone(Task& task) {
  host::MutexLock guard(task.workerCountLock);
  return !OthersAtWork(task);
}

// "Accept-Ranges: none": the server says it serves no ranges.
bool SaysNoRanges(const std::optional<std::string>& acceptRanges) {
  if (!acceptRanges) return false;
  std::string value;
  for (char c : *acceptRanges) {
    if (c == ' ' || c == '\t') continue;
    value += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return value == "none";
}

// The segment that holds byte position, if any.
std::optional<std::int32_t> SegmentAt(SegmentTable& segments, std::int64_t position) {
  const std::int32_t count = segments.Count();
  for (std::int32_t i = 0; i < count; ++i) {
    const Segment& s = segments.At(i);
    const std::int64_t start = s.start.load();
    if (start <= position && position < start + s.length.load()) return i;
  }
  return std::nullopt;
}

std::string WithNumber(std::string_view format, std::int32_t number) {
  std::string text(format);
  std::size_t at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

// One run of the worker thread: the locals of the thread procedure and its
// steps. Each step returns the next one.
class WorkerRun {
 public:
  explicit WorkerRun(Worker& worker)
      : worker_(worker),
        task_(*worker.task),
        id_(reinterpret_cast<std::intptr_t>(&worker)),
        exchange_(MakeExchange(worker)) {}

  void Run();

 private:
  enum class Step { kProbe, kSegmentOpen, kTransfer, kNextSegment, kStreamNext, kEnd };

  Step ProbePath();
  // Goes on with the segments an earlier run recorded.
  Step ResumeSegments();
  // The same, with the probe's connection carrying segment index from its
  // first missing byte on.
  Step GoOnFromProbe(std::int32_t index);
  void PostStarts(std::int32_t extra);
  // A segment open met another version of the file: start over once, in a
  // fresh file, as the probe; a second change ends the download.
  Step FileChanged();
  void AskOthersToStop();
  Step SegmentOpen();
  Step Transfer();
  // A body without a length (chunks, or up to the server's close), read by
  // the probe alone into a file that grows. Its end is the final chunk or
  // the close; a size is known only then.
  Step TransferUnbounded();
  // Passes count received bytes through the chunk decoder (when chunked),
  // writes the body bytes among them and counts them. False when the worker
  // must end (broken framing or a refused write).
  bool TakeUnbounded(std::int32_t count);
  void EndUnbounded();
  Step NextSegment();
  // Takes the next idle segment for this worker, or ends it when none is left.
  Step ClaimIdleSegment();
  void End();

  // A server that ignores ranges: the file is read in order over one
  // connection (the stream), which carries it from its first byte. The
  // stream reader walks the segments along it: bytes already in the file are
  // read and dropped, the first segment still lacking bytes is taken and
  // written as usual.
  Step RangeIgnored();
  Step StreamNext();
  // At the end of a segment read over a whole-file connection: true when the
  // connection goes on into the next segments (the server ignores ranges).
  bool StreamGoesOn();
  // Reads count bytes of the stream (held-over bytes first) and drops them.
  // The socket result on failure, 0 on success.
  std::int32_t Drop(std::int64_t count);
  // The stream failed while being read past: retry like a transfer error.
  Step StreamLost(std::int32_t code);
  [[nodiscard]] bool OtherStreamReader();
  void LeaveStream();

  // Retry after a retry answer of an open; false when the worker must end.
  bool Retry();
  // Before a retry: counts a low-speed cut of the connection that failed, or
  // clears the count when that connection gained a range. True (the worker
  // gives up, result WorkerFailed) once CutLimit cuts came in a row.
  bool TooManyCuts();
  // Watches the body that now begins with the low-speed guard, unless a
  // speed limit keeps it below the low-speed limit by design.
  void WatchBody();
  void WaitBeforeRetry();
  // An error in the middle of a transfer: writes what arrived and waits to
  // open the segment again; false when the worker must end.
  bool TransferError(std::int32_t code, std::int32_t arrived);
  // Writes the buffered bytes at the write position and counts them as
  // written. False (result WorkerFailed) when the write is refused.
  bool WriteBuffered();
  // Writes what the gatherer holds; false (result WorkerFailed) when that fails, with the
  // bytes that did not reach the file taken off the segment's written.
  bool FlushGathered();
  // After a write of the gatherer reached the file: the file's note follows.
  void NoteIfWritten();
  void ReportArrived(std::int32_t count);
  void CountDone(std::int32_t count);

  bool FreshSocket();
  void CloseConnections();
  void Fail(const char* text);
  [[nodiscard]] bool Stopping() const {
    return worker_.runFlag.load() == 0 || task_.stopping.load() != 0;
  }
  [[nodiscard]] bool QueueOpen() const {
    return task_.queue.IsOpen() && !task_.queue.IsRefusing() && task_.finishing.load() == 0;
  }
  [[nodiscard]] Segment& Current() { return task_.segments.At(*current_); }
  [[nodiscard]] std::int64_t SegmentEnd() {
    Segment& s = Current();
    return s.start.load() + s.length.load();
  }

  Worker& worker_;
  Task& task_;
  const std::intptr_t id_;
  HttpExchange exchange_;
  std::int32_t result_ = WorkerEnded;
  std::int32_t retriesLeft_ = Timings().retryLimit.load();
  bool laterSegment_ = false;
  std::optional<std::int32_t> current_;
  std::int64_t writePosition_ = 0;
  std::int32_t buffered_ = 0;
  std::int32_t early_ = 0;  // body bytes that came with the response header
  std::int32_t request_ = 0;
  // The connection carries the file from byte 0 in order (a 200); its next
  // byte is at streamPosition_. Bytes of it that came past a segment's end
  // with the response header wait in heldOver_.
  bool wholeStream_ = false;
  std::int64_t streamPosition_ = 0;
  std::string heldOver_;
  bool unbounded_ = false;
  bool chunked_ = false;
  ChunkedDecoder decoder_;
  WriteGatherer gathered_;  // holds bytes of the current segment only
  std::int64_t notedWrites_ = 0;
  bool startedOver_ = false;  // this worker started the download over
  // Body bytes the current connection brought, and the low-speed cuts in a
  // row with no range gained between them.
  std::int64_t connectionBytes_ = 0;
  std::int32_t cutsInRow_ = 0;
};

void WorkerRun::Run() {
  worker_.threadId.store(NewThreadId());
  // The Scheduler marked the worker running before starting the thread; a
  // stop request that came in meanwhile must not be overwritten.
  std::int32_t notRunning = -1;
  worker_.runFlag.compare_exchange_strong(notRunning, 1);
  PostEvent(task_, WorkerStarted, id_, 0, 0);

  Step step = Step::kEnd;
  worker_.lowSpeed.Configure(task_.settings.limits.LowSpeedBytes,
                             task_.settings.limits.LowSpeedWindowMs);
  worker_.buffer.reset(new (std::nothrow) char[kReceiveBufferSize]);
  if (!worker_.buffer) {
    result_ = WorkerFailed;
  } else if (!IsHttpProtocol(task_.settings.urlParts.protocol)) {
    // FTP, MMS and RTSP tasks are accepted, but this build moves no bytes
    // for them.
    Fail(text::kProtocolUnsupported);
  } else if (worker_.startOffset == -1) {
    step = Step::kProbe;
  } else {
    current_ = worker_.segmentIndex.load();
    step = Step::kSegmentOpen;
  }
  while (step != Step::kEnd) {
    switch (step) {
      case Step::kProbe:
        step = ProbePath();
        break;
      case Step::kSegmentOpen:
        step = SegmentOpen();
        break;
      case Step::kTransfer:
        step = unbounded_ ? TransferUnbounded() : Transfer();
        break;
      case Step::kNextSegment:
        step = NextSegment();
        break;
      case Step::kStreamNext:
        step = StreamNext();
        break;
      case Step::kEnd:
        break;
    }
  }
  End();
}

WorkerRun::Step WorkerRun::ProbePath() {
  PrepareResumedProbe(task_);
  for (;;) {
    if (!FreshSocket()) {
      result_ = WorkerFailed;
      return Step::kEnd;
    }
    const OpenResult answer = OpenProbe(worker_, exchange_, worker_.buffer.get(), &early_);
    if (answer == OpenResult::Success) break;
    if (answer == OpenResult::Refused) {
      result_ = WorkerFailed;
      return Step::kEnd;
    }
    if (!Retry()) return Step::kEnd;
  }
  std::int32_t resumed = 0;
  switch (TakeUpResumedAnswer(task_, exchange_.record.response, resumed)) {
    case ResumedAnswer::kGoesOn:
      return GoOnFromProbe(resumed);
    case ResumedAnswer::kStartOver:
      // Its body is of no use to a fresh file, which starts with byte 0.
      return Step::kProbe;
    case ResumedAnswer::kFresh:
    case ResumedAnswer::kNotAsked:
      break;
  }

  const std::int64_t total = task_.totalSize.load();
  if (task_.sizeUnusable.load() != 0) {
    Fail(text::kCreateFileFailed);
    return Step::kEnd;
  }
  const auto framing = static_cast<BodyFraming>(task_.bodyFraming.load());
  unbounded_ = framing == BodyFraming::Chunked || framing == BodyFraming::UntilClose;
  chunked_ = framing == BodyFraming::Chunked;
  decoder_ = ChunkedDecoder{};
  if (unbounded_) {
    // One segment from byte 0 that ends where the body ends.
    if (!task_.segments.Make(0, 1)) {
      result_ = WorkerFailed;
      return Step::kEnd;
    }
    task_.segments.At(0).length.store(std::numeric_limits<std::int64_t>::max());
  } else if (total == -1) {
    Fail(text::kNoFileSize);
    return Step::kEnd;
  } else if (total < 0) {
    Fail(text::kCreateFileFailed);
    return Step::kEnd;
  }

  // A folder save path takes its name from the last request's target.
  if (!task_.savePath.empty() && task_.savePath.back() == host::kPathSeparator) {
    bool named = false;
    {
      // The saver on the master thread reads the path under this lock.
      host::MutexLock hold(task_.httpLock);
      if (std::optional<std::string> name = PercentDecode(task_.http.target)) {
        CompleteSavePath(task_.savePath, *name);
        named = true;
      }
    }
    if (!named) {
      Fail(text::kCreateFileFailed);
      return Step::kEnd;
    }
  }
  // The file and control file of an earlier run: go on with them (no
  // same-name question), unless the server serves no ranges (then they go).
  const bool ranged =
      !unbounded_ && total > 0 && !SaysNoRanges(exchange_.record.response.acceptRanges);
  if (ResumeFromControlFile(task_, ranged)) return ResumeSegments();

  if (!unbounded_) {
    std::int32_t n = 1;
    if (total >= kReceiveBufferSize && worker_.parameter >= 0) {
      n = static_cast<std::int32_t>(worker_.parameter + 1);
    }
    if (n > 1 && SaysNoRanges(exchange_.record.response.acceptRanges)) {
      n = 1;
      task_.rangeAnswer.store(-1);
      ReportStatus(task_, &worker_, text::kRangesUnsupported, Info);
    }
    // The probe's connection carries the whole file: should the server
    // ignore ranges, it reads on past its own segment.
    wholeStream_ = true;
    {
      host::MutexLock guard(task_.streamLock);
      task_.streamReader = &worker_;
    }
    if (!task_.segments.Make(total, n)) {
      result_ = WorkerFailed;
      return Step::kEnd;
    }
  }
  Segment& first = task_.segments.At(0);
  first.state.store(1);
  first.owner.store(worker_.threadId.load());
  first.worker.store(&worker_);
  worker_.startOffset = first.start.load();
  worker_.parameter = first.length.load();
  worker_.segmentIndex.store(0);
  current_ = 0;

  if (!ResolveSameName(task_, worker_)) {
    result_ = WorkerFailed;
    return Step::kEnd;
  }
  const bool created = unbounded_ ? CreateGrowingOutputFile(task_, task_.savePath)
                                  : CreateOutputFile(task_, task_.savePath, total);
  if (!created) {
    Fail(text::kCreateFileFailed);
    return Step::kEnd;
  }

  // Only now, with the file open, may the other workers start.
  PostStarts(task_.segments.Count() - 1);
  return Step::kTransfer;
}

void WorkerRun::PostStarts(std::int32_t extra) {
  // Each start counts as pending until the Scheduler has handled it, so that
  // this worker, should it end first, does not finish the task under them.
  for (; extra > 0; --extra) {
    Job job;
    job.code = kJobStartWorker;
    job.a = task_.Id();
    job.b = 1;
    {
      host::MutexLock guard(task_.workerCountLock);
      ++task_.startsPending;
    }
    if (!task_.queue.Post(std::move(job))) {
      host::MutexLock guard(task_.workerCountLock);
      --task_.startsPending;
    }
  }
}

WorkerRun::Step WorkerRun::GoOnFromProbe(std::int32_t index) {
  std::int32_t unknown = 0;
  task_.rangeAnswer.compare_exchange_strong(unknown, 1);
  // Taken before any other worker starts, so none of them picks it.
  Segment& segment = task_.segments.At(index);
  segment.state.store(1);
  segment.owner.store(worker_.threadId.load());
  segment.worker.store(&worker_);
  worker_.startOffset = segment.start.load();
  worker_.parameter = segment.length.load();
  worker_.segmentIndex.store(index);
  current_ = index;
  std::int32_t incomplete = 0;
  for (std::int32_t i = 0; i < task_.segments.Count(); ++i) {
    incomplete += task_.segments.At(i).Complete() ? 0 : 1;
  }
  PostStarts(std::min(task_.settings.ThreadCount, incomplete) - 1);
  return Step::kTransfer;
}

WorkerRun::Step WorkerRun::ResumeSegments() {
  // The probe's answer starts at byte 0, which is on disk already: every
  // segment, this worker's first one too, is asked for from its written
  // position instead.
  CloseConnections();
  early_ = 0;
  std::int32_t incomplete = 0;
  for (std::int32_t i = 0; i < task_.segments.Count(); ++i) {
    incomplete += task_.segments.At(i).Complete() ? 0 : 1;
  }
  PostStarts(std::min(task_.settings.ThreadCount, std::max(incomplete, 1)) - 1);
  std::optional<std::int32_t> next = task_.segments.TakeNextIdle();
  if (!next) {
    result_ = WorkerEnded;  // everything was on disk
    return Step::kEnd;
  }
  Segment& segment = task_.segments.At(*next);
  segment.owner.store(worker_.threadId.load());
  segment.worker.store(&worker_);
  worker_.startOffset = segment.start.load();
  worker_.parameter = segment.length.load();
  worker_.segmentIndex.store(*next);
  current_ = next;
  return Step::kSegmentOpen;
}

WorkerRun::Step WorkerRun::SegmentOpen() {
  Segment& segment = Current();
  segment.owner.store(worker_.threadId.load());
  worker_.segmentIndex.store(*current_);
  for (;;) {
    if (task_.rangeAnswer.load() == -1 && OtherStreamReader()) {
      // Another connection reads the whole file; it takes this segment over
      // once this worker has handed it back.
      result_ = WorkerEnded;
      return Step::kEnd;
    }
    if (!FreshSocket()) {
      result_ = WorkerFailed;
      return Step::kEnd;
    }
    wholeStream_ = false;
    heldOver_.clear();
    const OpenResult answer = OpenSegment(worker_, exchange_, worker_.buffer.get(), &early_);
    if (answer == OpenResult::Success) {
      std::int32_t unknown = 0;
      task_.rangeAnswer.compare_exchange_strong(unknown, 1);
      LeaveStream();
      return Step::kTransfer;
    }
    if (answer == OpenResult::WholeFile) return RangeIgnored();
    if (answer == OpenResult::FileChanged) return FileChanged();
    if (answer == OpenResult::Refused) {
      result_ = WorkerFailed;
      return Step::kEnd;
    }
    if (!Retry()) return Step::kEnd;
  }
}

WorkerRun::Step WorkerRun::Transfer() {
  Segment& segment = Current();
  writePosition_ = segment.start.load() + segment.written.load();
  PostEvent(task_, laterSegment_ ? SegmentTaken : SegmentStarted, id_, Saturated32(writePosition_),
            Saturated32(SegmentEnd()));

  // Body bytes beyond the segment's end belong to another segment; they are
  // not ours to write or count. (A short segment can be smaller than what
  // arrives with the response header.) On a whole-file connection they are
  // the next segment's first bytes.
  const std::int64_t room = std::max<std::int64_t>(0, SegmentEnd() - writePosition_);
  if (wholeStream_ && early_ > room) {
    heldOver_.assign(worker_.buffer.get() + room, static_cast<std::size_t>(early_ - room));
  }
  early_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      early_, 0, std::max<std::int64_t>(0, SegmentEnd() - writePosition_)));
  buffered_ = early_;
  CountDone(early_);

  if (worker_.ordinal == 1 || startedOver_) {
    std::int32_t clear = 0;
    if (task_.sizeReported.compare_exchange_strong(clear, 1)) {
      PostEvent(task_, SizeKnown, id_, Saturated32(task_.totalSize.load()), 0);
    }
  }

  const bool limited = task_.settings.SpeedLimit > 0;
  auto base = [&] {
    return std::max<std::int32_t>(limited ? task_.workerShare.load() : task_.settings.BlockSize, 1);
  };
  std::int32_t b = base();
  if (b > kReceiveBufferSize) {
    request_ = kReceiveBufferSize - buffered_;
  } else if (b > buffered_) {
    request_ = b - buffered_;
  } else {
    request_ = b;
  }
  request_ = static_cast<std::int32_t>(
      std::min<std::int64_t>(request_, segment.length.load() - segment.written.load() - early_));

  host::SetNonBlocking(worker_.connection, true);
  const std::int32_t stepMs = Timings().speedStepMs.load();
  WatchBody();

  for (;;) {
    // Read step.
    const auto began = std::chrono::steady_clock::now();
    const std::int32_t cap = std::min(base(), kReceiveBufferSize);
    request_ = std::min(request_, kReceiveBufferSize - buffered_);
    std::int32_t arrived = 0;
    std::int32_t code = 0;
    if (request_ > 0) {
      code = ReceiveWithTimeout(worker_.connection, &exchange_, request_, cap,
                                task_.settings.ReceiveTimeout, worker_.buffer.get() + buffered_,
                                nullptr, true, &arrived);
    }

    if (code < 0) {
      // Every failure costs a retry, an unrecognised one (-1) included, and
      // so does a connection that ends before the segment does (closed,
      // reset, a short body): the size is known, so what is missing is known,
      // and the worker asks for it again from its written position. WorkerEnded
      // is thus only ever raised for a complete segment (or a stop).
      return TransferError(code, arrived) ? Step::kSegmentOpen : Step::kEnd;
    }

    arrived = code;
    if (limited) {
      // A read step lasts at least a second, so a worker reads at most its
      // share per second. A share above the buffer would be cut to one buffer
      // a second that way; such a step lasts only its bytes' part of the
      // second instead.
      const std::int64_t share = base();
      std::int64_t stepLength = stepMs;
      if (share > kReceiveBufferSize) stepLength = stepMs * (early_ + arrived) / share;
      const auto until = began + std::chrono::milliseconds(stepLength);
      while (std::chrono::steady_clock::now() < until && !Stopping()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
      }
    }
    ReportArrived(arrived);
    buffered_ += arrived;

    if (buffered_ >= kReceiveBufferSize || writePosition_ + buffered_ >= SegmentEnd() ||
        worker_.runFlag.load() == 0) {
      // Flush.
      if (!QueueOpen()) return Step::kEnd;
      const std::int32_t flushed = buffered_;
      if (!WriteBuffered()) return Step::kEnd;
      request_ = base();
      if (kReceiveBufferSize - flushed < request_) request_ = kReceiveBufferSize - flushed;
      if (request_ == 0) request_ = kReceiveBufferSize;
      const std::int64_t left = SegmentEnd() - writePosition_;
      if (left <= request_) request_ = static_cast<std::int32_t>(left);
      if (limited && task_.settings.SpeedLimit < request_) request_ = task_.settings.SpeedLimit;
    } else {
      request_ = std::min(base(), kReceiveBufferSize - buffered_);
      const std::int64_t left = SegmentEnd() - writePosition_ - buffered_;
      if (left <= request_) request_ = static_cast<std::int32_t>(left);
    }

    // Continue.
    if (!QueueOpen() || worker_.runFlag.load() == 0) return Step::kEnd;
    if (buffered_ == 0 && writePosition_ >= SegmentEnd()) return Step::kNextSegment;
  }
}

WorkerRun::Step WorkerRun::TransferUnbounded() {
  writePosition_ = 0;
  PostEvent(task_, SegmentStarted, id_, 0, -1);
  host::SetNonBlocking(worker_.connection, true);
  const bool limited = task_.settings.SpeedLimit > 0;
  const std::int32_t stepMs = Timings().speedStepMs.load();
  WatchBody();

  std::int32_t arrived = early_;
  early_ = 0;
  for (;;) {
    if (!TakeUnbounded(arrived)) return Step::kEnd;
    if (chunked_ && decoder_.DataComplete()) {
      EndUnbounded();
      return Step::kEnd;
    }
    if (!QueueOpen() || Stopping()) return Step::kEnd;

    // One read at a time: the body's end can come at any byte, and a server
    // that keeps the connection open after the final chunk must not hold
    // the worker until the time-out.
    const auto began = std::chrono::steady_clock::now();
    const std::int32_t want = std::min(
        std::max<std::int32_t>(limited ? task_.workerShare.load() : task_.settings.BlockSize, 1),
        kReceiveBufferSize);
    std::int32_t budget = 1;
    arrived = 0;
    const std::int32_t code = ReceiveWithTimeout(worker_.connection, &exchange_, want, want,
                                                 task_.settings.ReceiveTimeout,
                                                 worker_.buffer.get(), &budget, false, &arrived);
    if (code == kSocketClosedByPeer) {
      if (!TakeUnbounded(arrived)) return Step::kEnd;
      if (!chunked_ || decoder_.DataComplete()) {
        EndUnbounded();
      } else {
        Fail(text::kChunkedBodyCut);
      }
      return Step::kEnd;
    }
    if (code < 0) {
      if (Stopping()) return Step::kEnd;
      // Without a length there is nothing to resume from: the body is lost.
      ReportSocketError(exchange_, code);
      (void)TakeUnbounded(arrived);
      if (worker_.lowSpeed.TakeCut()) {
        task_.gaveUpAsTooSlow.store(1);
        Fail(text::kTooSlow);
      } else if (chunked_) {
        Fail(text::kChunkedBodyCut);
      } else {
        result_ = WorkerFailed;
      }
      return Step::kEnd;
    }
    arrived = code;
    if (limited) {
      const auto until = began + std::chrono::milliseconds(stepMs);
      while (std::chrono::steady_clock::now() < until && !Stopping()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
      }
    }
  }
}

bool WorkerRun::TakeUnbounded(std::int32_t count) {
  if (count <= 0) return true;
  std::int32_t data = count;
  bool broken = false;
  if (chunked_) {
    const ChunkedDecoder::Step step = decoder_.Decode(worker_.buffer.get(), count);
    data = static_cast<std::int32_t>(step.data);
    broken = step.state == ChunkedDecoder::State::kBroken;
  }
  if (data > 0) {
    CountDone(data);
    PostEvent(task_, DataReceived, id_, data, 0);
    buffered_ = data;
    if (!WriteBuffered()) return false;
  }
  if (broken) {
    Fail(text::kChunkedBodyBroken);
    return false;
  }
  return true;
}

void WorkerRun::EndUnbounded() {
  // The body is complete: its size is what was written.
  if (!FlushGathered()) return;
  Segment& segment = Current();
  const std::int64_t size = segment.written.load();
  segment.length.store(size);
  task_.totalSize.store(size);
  std::int32_t clear = 0;
  if (task_.sizeReported.compare_exchange_strong(clear, 1)) {
    PostEvent(task_, SizeKnown, id_, Saturated32(size), 0);
  }
  result_ = WorkerEnded;
}

WorkerRun::Step WorkerRun::FileChanged() {
  CloseConnections();
  bool again = false;
  {
    host::MutexLock hold(task_.httpLock);
    if (task_.restarting.load() != 0) {
      // Another worker is starting over and has asked this one to stop.
      result_ = WorkerEnded;
      return Step::kEnd;
    }
    again = task_.versionChanges++ > 0;
    if (!again) task_.restarting.store(1);
  }
  if (again) {
    // The whole task ends as if stopped, so that its TaskEnded and done length
    // tell the bytes written, not the size.
    Fail(text::kFileChangedAgain);
    task_.stopping.store(1);
    return Step::kEnd;
  }
  ReportStatus(task_, &worker_, text::kFileChangedStartOver, Info);

  // Every other worker ends first (they write only old bytes into the old
  // file); no new one starts while restarting is set, and the probe's
  // pending starts are settled by the Scheduler meanwhile.
  for (;;) {
    if (Stopping() || !QueueOpen()) return Step::kEnd;
    AskOthersToStop();
    {
      host::MutexLock guard(task_.workerCountLock);
      if (!OthersAtWork(task_)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Alone now: the old file and table go, and this worker is the probe of a
  // new download at the same path. Bytes it gathered for the old file must
  // not reach the new one.
  gathered_.Discard();
  CloseOutputFile(task_);  // under the output lock
  {
    // A note the master thread is taking of the table ends before the table
    // goes; none begins while restarting is set (NoteProgress).
    host::MutexLock guard(task_.noteLock);
  }
  {
    // The master thread may be saving the control file from the table.
    host::MutexLock guard(task_.outputLock);
    task_.segments.Clear();
  }
  (void)host::RemoveFile(task_.savePath);
  DropControlFile(task_);
  task_.totalSize.store(0);
  task_.sizeUnusable.store(0);
  task_.sizeReported.store(0);
  {
    host::MutexLock guard(task_.progressLock);
    task_.doneCounter.store(0);
  }
  {
    host::MutexLock hold(task_.httpLock);
    task_.etag.reset();
    task_.lastModified.reset();
    task_.lastModifiedValidates = false;
    task_.ifRange.reset();
  }
  LeaveStream();
  task_.rangeAnswer.store(0);
  worker_.startOffset = -1;
  worker_.parameter = task_.settings.ThreadCount - 1;
  worker_.segmentIndex.store(0);
  current_.reset();
  laterSegment_ = false;
  startedOver_ = true;
  task_.restarting.store(0);
  return Step::kProbe;
}

void WorkerRun::AskOthersToStop() {
  host::MutexLock guard(task_.workerListLock);
  for (const auto& other : task_.workers) {
    if (other.get() == &worker_) continue;
    std::int32_t running = 1;
    other->runFlag.compare_exchange_strong(running, 0);
  }
}

WorkerRun::Step WorkerRun::NextSegment() {
  cutsInRow_ = 0;  // a whole segment is a range gained
  if (!FlushGathered()) return Step::kEnd;
  if (wholeStream_) {
    if (StreamGoesOn()) {
      streamPosition_ = writePosition_;
      return Step::kStreamNext;
    }
    LeaveStream();
  }
  // The stream reader takes every segment still lacking bytes.
  if (task_.rangeAnswer.load() == -1 && OtherStreamReader()) {
    result_ = WorkerEnded;
    return Step::kEnd;
  }
  return ClaimIdleSegment();
}

WorkerRun::Step WorkerRun::ClaimIdleSegment() {
  std::optional<std::int32_t> next = task_.segments.TakeNextIdle();
  if (!next) {
    result_ = WorkerEnded;
    return Step::kEnd;
  }
  Segment& segment = task_.segments.At(*next);
  segment.owner.store(worker_.threadId.load());
  segment.worker.store(&worker_);
  current_ = next;
  laterSegment_ = true;
  return Step::kSegmentOpen;
}

WorkerRun::Step WorkerRun::RangeIgnored() {
  if (task_.rangeAnswer.exchange(-1) != -1) {
    ReportStatus(task_, &worker_, text::kRangesUnsupported, Info);
  }
  bool reader = false;
  {
    host::MutexLock guard(task_.streamLock);
    if (task_.streamReader == nullptr || task_.streamReader == &worker_) {
      task_.streamReader = &worker_;
      reader = true;
    }
  }
  if (!reader) {
    // Nothing of this answer is written: the stream reader covers the segment.
    result_ = WorkerEnded;
    return Step::kEnd;
  }
  // This connection becomes the stream. The segment goes back, to be taken
  // again when the walk reaches it, with what was counted as written in the
  // file first.
  if (!FlushGathered()) return Step::kEnd;
  wholeStream_ = true;
  streamPosition_ = 0;
  heldOver_.assign(worker_.buffer.get(), static_cast<std::size_t>(early_));
  early_ = 0;
  Segment& segment = Current();
  segment.worker.store(nullptr);
  segment.owner.store(0);
  segment.state.store(0);
  current_.reset();
  return Step::kStreamNext;
}

bool WorkerRun::StreamGoesOn() {
  if (writePosition_ >= task_.totalSize.load()) return false;
  // Until some ranged request has been answered, the whole-file connection
  // is kept: it is the one that goes on if the server ignores ranges. The
  // wait ends when no other worker is left to give the answer.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max(task_.settings.ReceiveTimeout, 0));
  while (task_.rangeAnswer.load() == 0 && !Stopping() && QueueOpen() &&
         std::chrono::steady_clock::now() < deadline) {
    bool others = false;
    {
      host::MutexLock guard(task_.workerCountLock);
      others = OthersAtWork(task_);
    }
    if (!others) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Served ranges: the others fetch their segments in parallel, as designed.
  return task_.rangeAnswer.load() != 1;
}

WorkerRun::Step WorkerRun::StreamNext() {
  for (;;) {
    if (Stopping() || !QueueOpen()) return Step::kEnd;
    if (streamPosition_ >= task_.totalSize.load()) {
      result_ = WorkerEnded;
      return Step::kEnd;
    }
    std::optional<std::int32_t> index = SegmentAt(task_.segments, streamPosition_);
    if (!index) {
      // A split is halfway made: the new segment appears in a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    Segment& segment = task_.segments.At(*index);
    const std::int64_t have = segment.start.load() + segment.written.load();
    if (streamPosition_ < have) {
      // In the file already (or being written by a worker whose range was
      // served): read past it.
      const std::int32_t code = Drop(have - streamPosition_);
      if (code < 0) return StreamLost(code);
      continue;
    }
    if (streamPosition_ > have) {
      // Bytes of this segment went by unwritten; never expected, as the walk
      // only passes bytes that are in the file.
      Fail(text::kServerError);
      return Step::kEnd;
    }
    std::int32_t idle = 0;
    if (segment.state.compare_exchange_strong(idle, 1)) {
      segment.owner.store(worker_.threadId.load());
      segment.worker.store(&worker_);
      worker_.segmentIndex.store(*index);
      current_ = index;
      laterSegment_ = true;
      early_ = static_cast<std::int32_t>(heldOver_.size());
      if (early_ > 0) std::memcpy(worker_.buffer.get(), heldOver_.data(), heldOver_.size());
      heldOver_.clear();
      return Step::kTransfer;
    }
    // Another worker holds it: it writes it (the walk follows) or hands it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::int32_t WorkerRun::Drop(std::int64_t count) {
  while (count > 0) {
    if (!heldOver_.empty()) {
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(count, static_cast<std::int64_t>(heldOver_.size())));
      heldOver_.erase(0, n);
      count -= static_cast<std::int64_t>(n);
      streamPosition_ += static_cast<std::int64_t>(n);
      continue;
    }
    if (Stopping() || !QueueOpen()) return kSocketStopped;
    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(count, kReceiveBufferSize));
    std::int32_t budget = 1;
    const std::int32_t n = ReceiveWithTimeout(worker_.connection, &exchange_, want, want,
                                              task_.settings.ReceiveTimeout, worker_.buffer.get(),
                                              &budget, false, nullptr);
    if (n < 0) return n;
    count -= n;
    streamPosition_ += n;
  }
  return 0;
}

WorkerRun::Step WorkerRun::StreamLost(std::int32_t code) {
  if (code == kSocketStopped || Stopping()) return Step::kEnd;
  if (!TransferError(code, 0)) return Step::kEnd;
  // The new connection is asked for a segment that still lacks bytes; its
  // answer decides again whether it becomes the stream.
  if (current_ && !Current().Complete()) return Step::kSegmentOpen;
  return ClaimIdleSegment();
}

bool WorkerRun::OtherStreamReader() {
  host::MutexLock guard(task_.streamLock);
  return task_.streamReader != nullptr && task_.streamReader != &worker_;
}

void WorkerRun::LeaveStream() {
  wholeStream_ = false;
  heldOver_.clear();
  host::MutexLock guard(task_.streamLock);
  if (task_.streamReader == &worker_) task_.streamReader = nullptr;
}

bool WorkerRun::Retry() {
  CloseConnections();
  if (Stopping()) return false;
  if (TooManyCuts()) return false;
  if (retriesLeft_ <= 0) {
    result_ = WorkerFailed;
    return false;
  }
  --retriesLeft_;
  if (!QueueOpen()) {
    result_ = WorkerFailed;
    return false;
  }
  WaitBeforeRetry();
  return true;
}

void WorkerRun::WaitBeforeRetry() {
  const std::int32_t waitMs = Timings().retryWaitMs.load();
  ReportStatus(task_, &worker_, WithNumber(text::kRetryWait, waitMs / 1000), Info);
  // In 10 ms steps, so that a stop is seen at once; the open that follows is
  // still attempted and ends the worker through its stop check.
  for (std::int32_t waited = 0; waited < waitMs && !Stopping(); waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, waitMs - waited)));
  }
}

bool WorkerRun::TransferError(std::int32_t code, std::int32_t arrived) {
  ReportSocketError(exchange_, code);
  CloseConnections();
  if (!QueueOpen()) {
    result_ = WorkerFailed;
    return false;
  }
  // What arrived is good data and is written even when no retry is left, so
  // that whoever continues the segment (another worker, a later run) starts
  // after it.
  ReportArrived(arrived);
  buffered_ += arrived;
  if (buffered_ > 0) {
    if (!WriteBuffered()) return false;
  }
  if (TooManyCuts()) return false;
  if (retriesLeft_ <= 0) {
    result_ = WorkerFailed;
    return false;
  }
  --retriesLeft_;
  WaitBeforeRetry();
  return true;
}

bool WorkerRun::TooManyCuts() {
  const bool cut = worker_.lowSpeed.TakeCut();
  // A connection that brought what the limit asks of a window gained a range.
  if (connectionBytes_ >= std::max<std::int64_t>(worker_.lowSpeed.LimitBytes(), 1)) {
    cutsInRow_ = 0;
  } else if (cut) {
    ++cutsInRow_;
  }
  connectionBytes_ = 0;
  const std::int32_t limit = task_.settings.limits.CutLimit;
  if (limit <= 0 || cutsInRow_ < limit) return false;
  task_.gaveUpAsTooSlow.store(1);
  Fail(text::kTooSlow);
  return true;
}

void WorkerRun::WatchBody() {
  // A speed limit too low to bring the low-speed limit in one window would
  // make every window a trickle by design: such a body is left to its
  // receive time-out.
  const TransferLimits& limits = task_.settings.limits;
  const std::int64_t perStep =
      task_.settings.SpeedLimit > 0 ? std::max<std::int32_t>(task_.workerShare.load(), 1) : 0;
  const std::int64_t stepMs = std::max<std::int32_t>(Timings().speedStepMs.load(), 1);
  if (perStep > 0 && perStep * limits.LowSpeedWindowMs / stepMs < 2 * limits.LowSpeedBytes) {
    worker_.lowSpeed.Stop();
  } else {
    worker_.lowSpeed.Start();
  }
}

bool WorkerRun::WriteBuffered() {
  assert(buffered_ >= 0 && buffered_ <= kReceiveBufferSize);
  Segment& segment = Current();
  // A split may have moved the segment's end below what was asked for; bytes
  // past it are another worker's to write.
  const std::int64_t room = std::max<std::int64_t>(0, SegmentEnd() - writePosition_);
  const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(buffered_, room));
  if (count < buffered_) CountDone(count - buffered_);
  if (!gathered_.Write(worker_, writePosition_, worker_.buffer.get(), count)) {
    segment.written.fetch_sub(static_cast<std::int32_t>(gathered_.Lost()));
    result_ = WorkerFailed;
    return false;
  }
  // Held before written grows, so that written - held never counts a byte
  // that is not in the file (the control file records that difference).
  segment.held.store(gathered_.Held());
  segment.written.fetch_add(count);
  writePosition_ += count;
  buffered_ = 0;
  NoteIfWritten();
  return true;
}

void WorkerRun::NoteIfWritten() {
  if (gathered_.Writes() == notedWrites_) return;
  notedWrites_ = gathered_.Writes();
  NoteProgress(task_);
}

void WorkerRun::ReportArrived(std::int32_t count) {
  const std::int32_t reported = early_ + count;
  early_ = 0;
  connectionBytes_ += reported;
  if (reported > 0) PostEvent(task_, DataReceived, id_, reported, 0);
}

void WorkerRun::CountDone(std::int32_t count) {
  if (count == 0) return;
  host::MutexLock guard(task_.progressLock);
  task_.doneCounter.fetch_add(count);
  worker_.bytesReceived.fetch_add(count);
}

bool WorkerRun::FreshSocket() {
  CloseConnections();
  // Each response header starts the guard anew (ReadHttpHeader).
  worker_.lowSpeed.Stop();
  connectionBytes_ = 0;
  worker_.connection = NewSocket();
  return worker_.connection != kNoSocket;
}

void WorkerRun::CloseConnections() {
  CloseSocket(worker_.connection);
  worker_.connection = kNoSocket;
  CloseSocket(worker_.secondConnection);
  worker_.secondConnection = kNoSocket;
}

void WorkerRun::Fail(const char* text) {
  ReportStatus(task_, &worker_, text, Error);
  result_ = WorkerFailed;
}

bool WorkerRun::FlushGathered() {
  if (gathered_.Flush(worker_)) {
    if (current_) Current().held.store(0);
    NoteIfWritten();
    return true;
  }
  if (current_) Current().written.fetch_sub(static_cast<std::int32_t>(gathered_.Lost()));
  result_ = WorkerFailed;
  return false;
}

void WorkerRun::End() {
  // Bytes counted as written are in the file before the segment is let go.
  if (!FlushGathered()) result_ = WorkerFailed;
  LeaveStream();
  // The segment goes back to idle before this worker stops counting as
  // active, so that a worker still looking for work can take it over.
  std::int64_t position = 0;
  if (current_) {
    Segment& segment = Current();
    segment.worker.store(nullptr);
    segment.owner.store(0);
    segment.state.store(0);
  }
  const std::int32_t index = worker_.segmentIndex.load();
  if (index < task_.segments.Count()) {
    const Segment& segment = task_.segments.At(index);
    position = segment.start.load() + segment.written.load();
  }
  // The closing event is posted while this worker still counts as active, so
  // it is queued before any finish job (the last worker's, or a stop's).
  PostEvent(task_, result_ == WorkerFailed ? WorkerFailed : WorkerEnded, id_, Saturated32(position),
            0);
  bool last = false;
  {
    host::MutexLock guard(task_.workerCountLock);
    --task_.activeWorkers;
    last = NoWorkerLeft(task_);
  }
  CloseConnections();
  worker_.buffer.reset();
  worker_.runFlag.store(-1);
  if (last) PostFinishJob(task_);
}

}  // namespace

HttpExchange MakeExchange(Worker& worker) {
  Task& task = *worker.task;
  return HttpExchange{
      .connection = worker.connection,
      .runFlag = worker.runFlag,
      .stopping = task.stopping,
      .post = [&task, &worker](
                  std::string_view text,
                  std::int32_t kind) { (void)ReportStatus(task, &worker, text, kind); },
      .progress =
          [&task, &worker](std::int32_t bytes) {
            host::MutexLock hold(task.progressLock);
            task.doneCounter.fetch_add(bytes);
            worker.bytesReceived.fetch_add(bytes);
          },
      .lowSpeed = &worker.lowSpeed,
      .connectTimeout = task.settings.ConnectTimeout,
      .sendTimeout = task.settings.SendTimeout,
      .receiveTimeout = task.settings.ReceiveTimeout,
      .urlPort = task.settings.port,
      .shared = SharedHttp{task.httpLock, task.http, task.connectAddress, task.connectPort,
                           task.etag, task.lastModified, task.ifRange, task.probeRange},
      .record = {},
  };
}

OpenResult OpenProbe(Worker& worker, HttpExchange& exchange, char* body, std::int32_t* bodyCount) {
  Task& task = *worker.task;
  // The probe runs alone: before any segment worker exists, or after every
  // other one has ended (a start over).
  assert(worker.startOffset == -1 && ProbesAlone(task));
  const OpenResult result = HttpProbeOpen(exchange, body, bodyCount);
  const OpenRecord& record = exchange.record;
  ApplyServerFileName(task, record.serverFileName);
  if (result == OpenResult::Success) {
    task.sizeUnusable.store(record.sizeUnusable ? 1 : 0);
    task.totalSize.store(record.totalSize);
    task.bodyFraming.store(static_cast<std::int32_t>(record.framing));
    // The first answer names the version every later answer must be.
    host::MutexLock hold(task.httpLock);
    task.etag = record.response.etag;
    task.lastModified = record.response.lastModified;
    task.lastModifiedValidates = LastModifiedValidates(record.response);
  }
  return result;
}

OpenResult OpenSegment(Worker& worker, HttpExchange& exchange, char* body,
                       std::int32_t* bodyCount) {
  Task& task = *worker.task;
  *bodyCount = 0;
  const std::int32_t index = worker.segmentIndex.load();
  if (index < 0 || index >= task.segments.Count()) return OpenResult::Retry;
  const Segment& segment = task.segments.At(index);
  const std::int64_t from =
      static_cast<std::int64_t>(segment.start.load()) + segment.written.load();
  const OpenResult result = HttpSegmentOpen(exchange, from, task.totalSize.load(), body, bodyCount);
  ApplyServerFileName(task, exchange.record.serverFileName);
  return result;
}

void SetWorkerProcedureForTesting(WorkerProcedure procedure) {
  InstalledProcedure() = procedure ? std::move(procedure) : WorkerProcedure(WorkerThread);
}

const WorkerProcedure& CurrentWorkerProcedure() { return InstalledProcedure(); }

void SetWorkerTimingForTesting(const WorkerTiming& timing) {
  Timings().retryWaitMs.store(timing.retryWaitMs);
  Timings().retryLimit.store(timing.retryLimit);
  Timings().speedStepMs.store(timing.speedStepMs);
}

std::int32_t WorkerThread(Worker& worker) {
  WorkerRun(worker).Run();
  return 0;
}

}  // namespace downlib
