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
  if (t.eventCallback) t.eventCallback(TaskEnded, 0, Saturated32(done), 0, t.Id());
  ReleaseTask(std::move(task));
}

bool StartTask(const std::shared_ptr<Task>& task, const TaskDescription& description) {
  Task& t = *task;
  const UrlParts& url = description.urlParts;
  t.scheme = url.protocol;
  t.port = url.port;
  if (IsHttpProtocol(url.protocol)) {
    // No other thread exists yet; the lock is taken for the analysis's sake.
    host::MutexLock hold(t.httpLock);
    t.http.proxy = description.proxy;
    t.http.tls = url.protocol == kProtocolHttps;
    // Through a proxy an http URL is asked for whole; https goes through a
    // tunnel and asks for the path.
    t.http.target =
        description.proxy && !t.http.tls ? description.url.value_or("") : url.path.value_or("/");
    t.http.host = url.hostPart.value_or("");
    // User information in the URL: Basic credentials for this server alone.
    AuthorizeFromHost(t.http);
    // An HTTP authority's port is its own or the scheme's default (never the
    // port 21 that user information without a port gives an FTP URL).
    if (auto authority = SplitAuthority(t.http.host)) t.port = PortOf(*authority, url.protocol);
    t.http.referer = description.referer
                         ? description.referer
                         : UrlDirectory(description.url.value_or(""), kRefererLimit);
  }
  if (t.Kind() == kKindPrepared) return true;

  t.queue.Open();
  try {
    std::thread master(MasterThread, StartBlock{t.threadCount, task});
    master.detach();
  } catch (const std::exception&) {
    t.queue.Close();
    return false;
  }
  return true;
}

}  // namespace

std::optional<TaskDescription> MakeTaskDescription(const TaskParam& param) {
  TaskDescription d;
  d.flags = param.Flags | 0x1000;
  d.url = CopyText(param.Url);
  d.savePath = CopyText(param.SavePath);
  d.ftpUser = CopyText(param.FtpUser);
  d.ftpPassword = CopyText(param.FtpPassword);
  d.threadCount = param.ThreadCount;
  d.speedLimit = param.SpeedLimit;
  d.connectTimeout = param.ConnectTimeout;
  d.sendTimeout = param.SendTimeout;
  d.receiveTimeout = param.ReceiveTimeout;
  d.stopWait = param.StopWait;
  d.blockSize = param.BlockSize;
  d.uploadBlockSize = param.UploadBlockSize;
  d.messageCallback = param.MessageCallback;
  d.eventCallback = param.EventCallback;
  d.uploadName = CopyText(param.UploadName);
  d.ftpTransferMode = param.FtpTransferMode;
  d.binaryExtensions = CopyText(param.BinaryExtensions);
  d.proxy = CopyText(param.Proxy);
  if (d.proxy && d.proxy->empty()) d.proxy.reset();
  d.referer = CopyText(param.Referer);

  // The task's fields hold 259 and 255 bytes of text; a longer one is refused
  // rather than cut, so that no file is ever written under a shortened path.
  if (!Fits(d.savePath, kSavePathField) || !Fits(d.ftpUser, kFtpField) ||
      !Fits(d.ftpPassword, kFtpField)) {
    return std::nullopt;
  }
  // A fragment names a part of the document for the client alone: it is
  // never sent, nor taken into the host, the target or the Referer.
  if (d.url) d.url = d.url->substr(0, d.url->find('#'));
  d.urlParts = ParseUrl(d.url);
  if (d.urlParts.protocol == kProtocolNone || !d.urlParts.hostPart) return std::nullopt;
  if (IsHttpProtocol(d.urlParts.protocol) && !SplitAuthority(*d.urlParts.hostPart)) {
    return std::nullopt;
  }
  return d;
}

Task::Task() {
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
    auto task = std::make_shared<Task>();
    Task& t = *task;
    t.state.store(1);
    t.protocol = description.urlParts.protocol;
    t.savePath = description.savePath.value_or("");
    t.url = description.url.value_or("");
    t.ftpUser = description.ftpUser.value_or("anonymous");
    t.ftpPassword = description.ftpPassword.value_or(kDefaultFtpPassword);
    t.flags = description.flags;
    t.connectTimeout = description.connectTimeout;
    t.sendTimeout = description.sendTimeout;
    t.receiveTimeout = description.receiveTimeout;
    t.stopWait = description.stopWait;
    // A negative limit would turn into negative read sizes: it means no limit.
    t.speedLimit = std::max(description.speedLimit, 0);
    t.workerShare.store(t.speedLimit);
    // A read never asks for more than the receive buffer holds; a block size
    // below 1 would make every read ask for nothing, so it takes the default.
    t.blockSize = description.blockSize < 1 ? kReceiveBufferSize
                                            : std::min(description.blockSize, kReceiveBufferSize);
    t.uploadBlockSize = description.uploadBlockSize;
    t.threadCount = std::max(description.threadCount, 1);
    t.messageCallback = description.messageCallback;
    t.eventCallback = description.eventCallback;
    t.workerProcedure = CurrentWorkerProcedure();
    t.slot = std::move(slot);
    if (!StartTask(task, description)) return nullptr;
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
  const std::int32_t steps = task.stopWait / 20;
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
