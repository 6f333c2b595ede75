#include "updater/update_flow.h"

#include <cassert>
#include <chrono>
#include <cmath>
#include <limits>

#include "downlib/download.h"
#include "host/file.h"
#include "host/platform.h"
#include "host/process.h"

namespace updater {
namespace {

constexpr std::int64_t kSignatureLimit = 64 * 1024;
constexpr std::int32_t kStopWait = 1000;  // ms
// How long the program's end waits for a stopped download to save the record
// of its partial archive: the workers' stop, then a flush of the data and of
// the record, which a disk busy with other writes can hold up for seconds.
// Bounded, so that a stuck disk never keeps the program from ending.
constexpr std::int32_t kRecordWait = kStopWait + 10000;  // ms

std::int64_t TruncateTo64(double r) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(r) || !(r > -kLimit - 1.0 && r < kLimit)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(r);
}

// Settings of the task, the same for the archive and its signature.
void SetTransfer(downlib::TaskParam& param, const std::string& url, const std::string& path) {
  param.Flags = 4096;
  param.Url = url;
  param.StopWait = kStopWait;
  param.ThreadCount = 1;
  param.SavePath = path;
  param.ConnectTimeout = 5000;
  param.SendTimeout = 5000;
  param.ReceiveTimeout = 10000;
  param.BlockSize = 10240;
}

host::Place At(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
  return host::Place{left, top, width, height};
}

}  // namespace

double RoundPercent(double p) {
  if (p == 0.0 || std::isnan(p)) return p;
  double whole = 0.0;
  double fraction = std::modf(std::fabs(p) + 1e-12, &whole);
  double rounded = fraction >= 0.5 ? whole + 1.0 : whole;
  return std::copysign(rounded, p);
}

std::string UpdateBaseUrl(const std::string& server, int port) {
  return "http://" + server + ":" + std::to_string(port) + "/";
}

std::int32_t ProgressPosition(std::int64_t done, double total) {
  double q = static_cast<double>(done) / total;
  double p = q * 100.0;
  std::int64_t whole = TruncateTo64(RoundPercent(p));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
}

std::shared_ptr<UpdateFlow> UpdateFlow::Create(host::GuiHost& host, FlowSettings settings,
                                               ZipComponent zip) {
  return std::shared_ptr<UpdateFlow>(new UpdateFlow(host, std::move(settings), std::move(zip)));
}

UpdateFlow::UpdateFlow(host::GuiHost& host, FlowSettings settings, ZipComponent zip)
    : host_(host),
      settings_(std::move(settings)),
      zip_(std::move(zip)),
      download_(std::make_unique<downlib::Download>()),
      signature_download_(std::make_unique<downlib::Download>()),
      slow_watch_(settings_.low_speed_time, settings_.low_speed_limit) {}

UpdateFlow::~UpdateFlow() = default;

void UpdateFlow::Start() {
  assert(host_.OnGuiThread());
  host_.RegisterCleanup([](void* self) { static_cast<UpdateFlow*>(self)->ReleaseAll(); }, this);
  host_.LoadWindow(MainWindowDesign());
}

bool UpdateFlow::TakeFolderLock() {
  assert(host_.OnGuiThread());
  if (folder_lock_) return true;
  bool held_elsewhere = false;
  folder_lock_ = host::FileLock::TryTake(LockPath(settings_.dir), held_elsewhere);
  if (folder_lock_) return true;
  host_.ShowMessage(held_elsewhere ? kBusyText : kNoLockText, kFailureCaption);
  return false;
}

int UpdateFlow::Run() {
  // Before anything in {dir} is touched: the left-overs deleted at start
  // may be the files another updater is working on.
  if (!TakeFolderLock()) return 1;
  // Under the lock, an installation a crash interrupted is finished or
  // undone before anything else in {dir} is looked at.
  switch (RecoverInstallation(settings_.dir)) {
    case Recovery::kStuck:
      host_.ShowMessage(kUnfinishedText, kFailureCaption);
      return 1;
    case Recovery::kRefused:
      host_.ShowMessage(NamingPath(kDamagedJournalText, JournalPath(settings_.dir)),
                        kFailureCaption);
      return 1;
    case Recovery::kNothing:
    case Recovery::kFinished:
    case Recovery::kUndone:
      break;
  }
  Start();
  return host_.RunMessageLoop();
}

host::WindowDesign UpdateFlow::MainWindowDesign() {
  host::WindowDesign design;
  design.name = kMainWindow;
  design.caption = "升级程序";
  design.place = At(50, 50, 321, 178);
  design.labels.push_back(
      {"StatusLabel", At(8, 16, 296, 56), "正在连接服务器中，请稍等……", 19, host::Charset::GB2312});
  design.labels.push_back({"HintLabel", At(8, 104, 272, 48),
                           "如果连接服务器失败或自动更新失败，\r\n请联系管理员获取最新版本软件包",
                           14, host::Charset::GB2312});
  design.timers.push_back(
      {kStartTimer, At(360, 24, 64, 40), 0, [this](host::Window& w) { StartTimerTick(w); }});
  design.on_created = [](host::Window& window) { window.timer(kStartTimer)->SetPeriod(100); };
  return design;
}

host::WindowDesign UpdateFlow::UpdateWindowDesign() {
  host::WindowDesign design;
  design.name = kUpdateWindow;
  design.caption = "正在更新中....";
  // 16 pixels taller than the bar alone needs: room for the progress line.
  design.place = At(50, 50, 333, 80);
  design.bars.push_back({kProgressBar, At(8, 8, 312, 16)});
  design.labels.push_back({kProgressLabel, At(8, 30, 312, 18), ProgressText(0, 0, std::nullopt), 12,
                           host::Charset::GB2312});
  design.timers.push_back({kProgressTimer, At(288, 16, 26, 26), 1000,
                           [this](host::Window& w) { ProgressTimerTick(w); }});
  design.on_created = [this](host::Window& window) { UpdateWindowCreated(window); };
  design.on_destroyed = [this] {
    if (zip_.window_gone) zip_.window_gone();
  };
  return design;
}

void UpdateFlow::StartTimerTick(host::Window& main_window) {
  assert(host_.OnGuiThread());
  main_window.timer(kStartTimer)->SetPeriod(0);
  host_.LoadWindow(UpdateWindowDesign());
}

void UpdateFlow::UpdateWindowCreated(host::Window&) {
  assert(host_.OnGuiThread());
  archive_name_ = kArchiveName;
  const std::string archive = ArchivePath(settings_.dir);
  const std::string record = downlib::ControlFilePath(archive);
  // A partial archive kept with the record of its download is the engine's
  // to resume or start over. Any other file at the name is a left-over of a
  // finished or unknown download (its record damaged, of another layout or
  // of another URL among them, which the engine would leave alone): only what
  // this run downloads may be installed, and when it cannot be deleted
  // SameNameFile gives the download up.
  const bool resumable = downlib::CanGoOnWith(settings_.base_url + archive_name_, archive);
  if (!resumable) {
    host::DeleteFile(archive);
    host::DeleteFile(record);
  }
  archive_is_ours_ = resumable || host::LinkStatus(archive).kind == host::FileKind::kNone;
  // The signature is small: each run fetches it anew.
  host::DeleteFile(SignaturePath(settings_.dir));
  host::DeleteFile(downlib::ControlFilePath(SignaturePath(settings_.dir)));
  SetTransfer(param_, settings_.base_url + archive_name_, ArchivePath(settings_.dir));
  std::weak_ptr<UpdateFlow> weak = weak_from_this();
  param_.EventCallback = [weak](std::int32_t event, std::intptr_t a, std::int32_t b, std::int32_t c,
                                std::intptr_t task) -> std::int32_t {
    std::shared_ptr<UpdateFlow> self = weak.lock();
    return self ? self->OnTaskEvent(event, a, b, c, task) : 0;
  };

  downlib::TaskParam signature;
  SetTransfer(signature, settings_.base_url + kSignatureName, SignaturePath(settings_.dir));
  signature.EventCallback = [weak](std::int32_t event, std::intptr_t, std::int32_t b, std::int32_t,
                                   std::intptr_t) -> std::int32_t {
    std::shared_ptr<UpdateFlow> self = weak.lock();
    return self ? self->OnSignatureEvent(event, b) : 0;
  };
  if (downlib::Download* download = SignatureDownloadOnGuiThread()) {
    (void)download->AddTask(signature);
  }
}

void UpdateFlow::BeginArchiveDownload() {
  assert(host_.OnGuiThread());
  host::MutexLock guard(lock_);
  if (phase_ != Phase::kSignature || !download_) return;
  phase_ = Phase::kDownloading;
  gave_up_ = false;
  archive_added_ = true;
  slow_watch_.Restart();  // the archive is judged on its own
  (void)download_->AddTask(param_);
}

downlib::Download* UpdateFlow::DownloadOnGuiThread() const {
  assert(host_.OnGuiThread());
  return download_.get();
}

downlib::Download* UpdateFlow::SignatureDownloadOnGuiThread() const {
  assert(host_.OnGuiThread());
  return signature_download_.get();
}

void UpdateFlow::ProgressTimerTick(host::Window& update_window) {
  downlib::Download* const download = DownloadOnGuiThread();
  std::int64_t done = download ? download->GetDoneLength64() : 0;
  const double total = total_size_.load();
  if (host::ProgressBar* bar = update_window.bar(kProgressBar)) {
    bar->SetPosition(ProgressPosition(done, total));
  }
  speed_.Sample(SpeedMeter::Clock::now(), done);
  if (host::Label* label = update_window.label(kProgressLabel)) {
    // A total of 2 GiB or more arrives negative: unknown, as no total at all.
    const std::int64_t known = total > 0.0 ? static_cast<std::int64_t>(total) : 0;
    label->SetText(ProgressText(done, known, speed_.BytesPerSecond()));
  }
  // Before the archive, the signature's download is watched.
  downlib::Download* const signature = SignatureDownloadOnGuiThread();
  const std::int64_t watched = archive_added_ ? done : signature ? signature->GetDoneLength64() : 0;
  if (slow_watch_.TooSlow(LowSpeedWatch::Clock::now(), watched)) GiveUpSlowDownload();
}

void UpdateFlow::GiveUpSlowDownload() {
  assert(host_.OnGuiThread());
  std::unique_ptr<downlib::Download> doomed;
  {
    host::MutexLock guard(lock_);
    // The signature that never arrives ends like a download that stalls.
    std::unique_ptr<downlib::Download>& running =
        phase_ == Phase::kSignature ? signature_download_ : download_;
    if ((phase_ != Phase::kSignature && phase_ != Phase::kDownloading) || !running) return;
    gave_up_ = true;
    doomed = std::move(running);
  }
  doomed.reset();  // stops the task within StopWait; TaskEnded follows
}

std::int32_t UpdateFlow::OnSignatureEvent(std::int32_t event, std::int32_t b) {
  switch (event) {
    case downlib::SizeKnown:
      signature_total_.store(b);
      return 0;
    case downlib::SameNameFile:
      return 1;
    case downlib::TaskEnded: {
      std::int32_t done = 0;
      bool too_slow = false;
      {
        host::MutexLock guard(lock_);
        if (phase_ != Phase::kSignature || (!signature_download_ && !gave_up_)) return 0;
        // A stopped task's TaskEnded carries the bytes it wrote.
        done = signature_download_ ? signature_download_->GetDoneLength() : b;
        // Given up for its speed here, or by the engine (cut after cut).
        too_slow = gave_up_ || (signature_download_ && signature_download_->GaveUpAsTooSlow());
      }
      const std::int32_t total = signature_total_.load();
      std::optional<std::string> text;
      if (total > 0 && total <= kSignatureLimit && done == total) text = ReadSignature();
      if (text && static_cast<std::int64_t>(text->size()) != total) text.reset();
      SignatureArrived(text, too_slow);
      return 0;
    }
    default:
      return 0;
  }
}

void UpdateFlow::SignatureArrived(const std::optional<std::string>& signature, bool too_slow) {
  const FirstLook look = LookAtSignature(settings_.dir, settings_.public_keys, signature);
  {
    host::MutexLock guard(lock_);
    if (phase_ != Phase::kSignature) return;
    if (look == FirstLook::kDownload) {
      signature_ = signature;
    } else {
      phase_ = Phase::kInstalling;
    }
  }
  if (look == FirstLook::kDownload) {
    std::weak_ptr<UpdateFlow> weak = weak_from_this();
    host_.PostToGuiThread([weak] {
      if (std::shared_ptr<UpdateFlow> self = weak.lock()) self->BeginArchiveDownload();
    });
    return;
  }
  // The user closed the windows just now: the program is ending anyway.
  if (!host_.HoldOpen()) return;
  const Installation installation = MakeInstallation();
  int code = 0;
  switch (look) {
    case FirstLook::kInstalled:
      code = EndUpToDate(installation);
      break;
    case FirstLook::kNotNewer:
      code = EndRefused(installation, kNotNewerText);
      break;
    case FirstLook::kUnnamed:
      code = EndRefused(installation, kUnnamedReleaseText);
      break;
    case FirstLook::kDamagedRecord:
      code = EndRefused(installation, NamingPath(kDamagedRecordText, RecordPath(settings_.dir)));
      break;
    case FirstLook::kRefused:
    case FirstLook::kDownload:
      // Stopped for its speed: the signature did not arrive whole.
      code = EndRefused(installation, too_slow && !signature ? kTooSlowText : kRefusedText);
      break;
  }
  host_.EndProgram(code);
}

std::int32_t UpdateFlow::OnTaskEvent(std::int32_t event, std::intptr_t, std::int32_t b,
                                     std::int32_t, std::intptr_t) {
  switch (event) {
    case downlib::SizeKnown: {
      // The event's 32-bit size stops at 2147483647; the object has the
      // exact figure of a larger file.
      double total = static_cast<double>(b);
      {
        host::MutexLock guard(lock_);
        if (b == INT32_MAX && download_) {
          total = static_cast<double>(download_->GetTotalLength64());
        }
      }
      total_size_.store(total);
      return 0;
    }
    case downlib::SameNameFile:
      // Never save under another name: only svvideo.zip is installed.
      return 1;
    case downlib::TaskEnded: {
      std::int64_t done = 0;
      bool too_slow = false;
      {
        host::MutexLock guard(lock_);
        if (phase_ != Phase::kDownloading || (!download_ && !gave_up_)) return 0;
        // A stopped task's TaskEnded carries the bytes it wrote.
        done = download_ ? download_->GetDoneLength64() : b;
        too_slow = gave_up_ || (download_ && download_->GaveUpAsTooSlow());
        phase_ = Phase::kInstalling;
      }
      // The user closed the windows just now: the program is ending without
      // an installation.
      if (!host_.HoldOpen()) return 0;
      InstallUpdate(done, too_slow);
    }
    default:
      return 0;
  }
}

Installation UpdateFlow::MakeInstallation() {
  Installation installation;
  installation.dir = settings_.dir;
  installation.public_keys = settings_.public_keys;
  installation.host = &host_;
  installation.extract = zip_.decompress;
  installation.archive_is_ours = archive_is_ours_;
  installation.after_verification = settings_.after_verification;
  return installation;
}

void UpdateFlow::InstallUpdate(std::int64_t done_length, bool too_slow) {
  Installation installation = MakeInstallation();
  std::optional<std::string> signature;
  {
    host::MutexLock guard(lock_);
    signature = signature_;
  }
  installation.fetch_signature = [signature] { return signature; };
  int code =
      RunInstallation(installation, DownloadOutcome{total_size_.load(), done_length, too_slow});
  host_.EndProgram(code);
}

std::optional<std::string> UpdateFlow::ReadSignature() {
  // This run's download, at its name itself; never waited on.
  host::FileContents contents =
      host::ReadRegularFile(SignaturePath(settings_.dir), kSignatureLimit, host::Links::kRefuse);
  if (contents.result != host::ReadResult::kRead) return std::nullopt;
  return std::move(contents.bytes);
}

void UpdateFlow::ReleaseAll() {
  // Only the GUI thread destroys the downloads.
  assert(host_.OnGuiThread());
  std::unique_ptr<downlib::Download> doomed;
  std::unique_ptr<downlib::Download> doomed_signature;
  bool downloading = false;
  {
    host::MutexLock guard(lock_);
    downloading = phase_ == Phase::kSignature || phase_ == Phase::kDownloading;
    phase_ = Phase::kEnded;
    doomed = std::move(download_);
    doomed_signature = std::move(signature_download_);
  }
  doomed.reset();
  doomed_signature.reset();
  // A stopped task saves the record of its partial archive in its finish
  // job, on its own thread: the program waits for it so that the next run can
  // resume. Events meanwhile find the flow ended.
  if (downloading) (void)downlib::WaitUntilNoLiveTasks(std::chrono::milliseconds(kRecordWait));
  // The windows were closed before anything was installed: the signature
  // this run fetched serves no later run (each fetches its own).
  if (downloading) host::DeleteFile(SignaturePath(settings_.dir));
  param_ = downlib::TaskParam{};
}

}  // namespace updater
