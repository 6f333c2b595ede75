#include "downlib/task.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <new>
#include <utility>

#include "downlib/events.h"
#include "downlib/mystrlib.h"

namespace downlib {
namespace {

constexpr std::size_t kRefererLimit = 1024;
constexpr auto kStopStep = std::chrono::milliseconds(20);

// Live-task bookkeeping (see LiveTaskCount). Never destroyed: a detached
// master thread may still free its task while the process exits.
struct LiveTasks {
  host::Mutex lock;
  host::CondVar changed;
  std::int32_t count GUARDED_BY(lock) = 0;
};
LiveTasks& Live() {
  static LiveTasks* const live = new LiveTasks;
  return *live;
}

std::optional<std::string> CopyText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return StripLineBreaks(*text);
}

bool Fits(const std::optional<std::string>& text, std::size_t field) {
  return !text || text->size() < field;
}

// Handed to the master thread, which takes it over at once.
struct StartBlock {
  std::int32_t startCount = 0;
  std::shared_ptr<Task> task;
};

void ReleaseTask(std::shared_ptr<Task> task) {
  // Everything that holds system resources goes now, on this thread; what
  // remains is plain memory, freed by whoever drops the last reference.
  CloseOutputFile(*task);
  {
    host::MutexLock hold(task->outputLock);
    task->output.reset();
  }
  {
    std::vector<std::unique_ptr<Worker>> workers;
    {
      assert(task->masterThread.IsCurrent());
      host::MutexLock guard(task->workerListLock);
      workers.swap(task->workers);
    }
  }
  {
    host::MutexLock hold(task->httpLock);
    task->http = HttpSettings{};
  }
  task->state.store(0);
  if (task->slot) {
    host::MutexLock guard(task->slot->lock);
    if (task->slot->task == task) task->slot->task.reset();
  }
  task.reset();
}

void MasterThread(StartBlock block) {
  std::shared_ptr<Task> task = std::move(block.task);
  Task& t = *task;
  // From here on this thread alone changes the worker list.
  t.masterThread.Detach();
  assert(t.masterThread.IsCurrent());
  if (t.Kind() == kKindDownload) {
    Job start;
    start.code = kJobStartWorker;
    start.a = t.Id();
    start.b = block.startCount;
    t.queue.Post(std::move(start));
  }
  Scheduler(t);
  t.queue.Close();
  JoinWorkerThreads(t);

  std::int64_t done = 0;
  if (t.Kind() == kKindDownload) {
    if (t.stopping.load() != 0) {
      done = t.segments.SumWritten();
      host::MutexLock guard(t.progressLock);
      t.doneCounter.store(done);
    } else {
      done = t.totalSize.load();
    }
  }
  if (t.settings.EventCallback) {
    t.settings.EventCallback(TaskEnded, 0, Saturated32(done), 0, t.Id());
  }
  ReleaseTask(std::move(task));
}

bool StartTask(const std::shared_ptr<Task>& task) {
  Task& t = *task;
  const TaskDescription& settings = t.settings;
  const UrlParts& url = settings.urlParts;
  if (IsHttpProtocol(url.protocol)) {
    // No other thread exists yet; the lock is taken for the analysis's sake.
    host::MutexLock hold(t.httpLock);
    t.http.proxy = settings.Proxy;
    t.http.tls = url.protocol == kProtocolHttps;
    // Through a proxy an http URL is asked for whole; https goes through a
    // tunnel and asks for the path.
    t.http.target =
        settings.Proxy && !t.http.tls ? settings.Url.value_or("") : url.path.value_or("/");
    t.http.host = url.hostPart.value_or("");
    // User information in the URL: Basic credentials for this server alone.
    AuthorizeFromHost(t.http);
    t.http.referer = settings.Referer ? settings.Referer
                                      : UrlDirectory(settings.Url.value_or(""), kRefererLimit);
  }
  if (t.Kind() == kKindPrepared) return true;

  t.queue.Open();
  try {
    std::thread master(MasterThread, StartBlock{t.settings.ThreadCount, task});
    master.detach();
  } catch (const std::exception&) {
    t.queue.Close();
    return false;
  }
  return true;
}

}  // namespace

std::optional<TaskDescription> MakeTaskDescription(const TaskParam& param,
                                                   const TransferLimits& limits) {
  TaskDescription d;
  static_cast<TaskParam&>(d) = param;
  d.limits = limits;
  d.limits.LowSpeedBytes = std::max<std::int64_t>(d.limits.LowSpeedBytes, 0);
  d.limits.LowSpeedWindowMs = std::max(d.limits.LowSpeedWindowMs, 10);
  d.limits.CutLimit = std::max(d.limits.CutLimit, 0);
  d.Flags = param.Flags | 0x1000;
  for (std::optional<std::string>* text :
       {&d.Url, &d.SavePath, &d.FtpUser, &d.FtpPassword, &d.UploadName, &d.BinaryExtensions,
        &d.Proxy, &d.Referer}) {
    *text = CopyText(*text);
  }
  if (d.Proxy && d.Proxy->empty()) d.Proxy.reset();

  // The task's fields hold 259 and 255 bytes of text; a longer one is refused
  // rather than cut, so that no file is ever written under a shortened path.
  if (!Fits(d.SavePath, kSavePathField) || !Fits(d.FtpUser, kFtpField) ||
      !Fits(d.FtpPassword, kFtpField)) {
    return std::nullopt;
  }
  // A fragment names a part of the document for the client alone: it is
  // never sent, nor taken into the host, the target or the Referer.
  if (d.Url) d.Url = d.Url->substr(0, d.Url->find('#'));
  d.urlParts = ParseUrl(d.Url);
  if (d.urlParts.protocol == kProtocolNone || !d.urlParts.hostPart) return std::nullopt;
  d.port = d.urlParts.port;
  if (IsHttpProtocol(d.urlParts.protocol)) {
    const std::optional<Authority> authority = SplitAuthority(*d.urlParts.hostPart);
    if (!authority) return std::nullopt;
    d.port = PortOf(*authority, d.urlParts.protocol);
  }

  d.Url = d.Url.value_or("");
  d.SavePath = d.SavePath.value_or("");
  d.FtpUser = d.FtpUser.value_or("anonymous");
  d.FtpPassword = d.FtpPassword.value_or(kDefaultFtpPassword);
  d.ThreadCount = std::max(d.ThreadCount, 1);
  // A negative limit would turn into negative read sizes: it means no limit.
  d.SpeedLimit = std::max(d.SpeedLimit, 0);
  // A read never asks for more than the receive buffer holds; a block size
  // below 1 would make every read ask for nothing, so it takes the default.
  d.BlockSize = d.BlockSize < 1 ? kReceiveBufferSize : std::min(d.BlockSize, kReceiveBufferSize);
  return d;
}

Task::Task(TaskDescription description)
    : settings(std::move(description)),
      workerShare(settings.SpeedLimit),
      savePath(settings.SavePath.value_or("")) {
  LiveTasks& live = Live();
  host::MutexLock hold(live.lock);
  ++live.count;
}

Task::~Task() {
  LiveTasks& live = Live();
  host::MutexLock hold(live.lock);
  --live.count;
  live.changed.NotifyAll();
}

std::shared_ptr<Task> CreateTask(const TaskDescription& description,
                                 std::shared_ptr<TaskSlot> slot) {
  try {
    auto task = std::make_shared<Task>(description);
    Task& t = *task;
    t.workerProcedure = CurrentWorkerProcedure();
    t.slot = std::move(slot);
    if (!StartTask(task)) return nullptr;
    return task;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void AskWorkersToStop(Task& task) {
  host::MutexLock guard(task.workerListLock);
  for (const std::unique_ptr<Worker>& worker : task.workers) {
    std::int32_t running = 1;
    worker->runFlag.compare_exchange_strong(running, 0);
  }
}

const std::vector<std::unique_ptr<Worker>>& WorkersOnMasterThread(const Task& task) {
  assert(task.masterThread.IsCurrent());
  return task.workers;
}

void JoinWorkerThreads(Task& task) {
  // Without the lock: a worker blocked in a system call would otherwise hold
  // up a stop request on the owner's thread.
  for (const std::unique_ptr<Worker>& worker : WorkersOnMasterThread(task)) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

bool NoWorkerLeft(const Task& task) {
  return task.activeWorkers.load() == 0 && task.startsPending == 0;
}

bool OthersAtWork(const Task& task) {
  return task.activeWorkers.load() > 1 || task.startsPending > 0;
}

void PostFinishJob(Task& task) {
  Job finish;
  finish.code = kJobFinish;
  task.queue.Post(std::move(finish));
}

void StopTask(Task& task) {
  task.stopping.store(1);
  AskWorkersToStop(task);
  const std::int32_t steps = task.settings.StopWait / 20;
  for (std::int32_t i = 0; i < steps; ++i) {
    std::this_thread::sleep_for(kStopStep);
    if (task.activeWorkers.load() == 0) break;
  }
  PostFinishJob(task);  // dropped for a prepared task: no queue runs
}

std::int32_t LiveTaskCount() {
  LiveTasks& live = Live();
  host::MutexLock hold(live.lock);
  return live.count;
}

bool WaitUntilNoLiveTasks(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  LiveTasks& live = Live();
  host::MutexLock hold(live.lock);
  while (live.count != 0) {
    if (!live.changed.WaitUntil(live.lock, deadline)) return live.count == 0;
  }
  return true;
}

}  // namespace downlib
