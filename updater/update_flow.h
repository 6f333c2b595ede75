// The spine of the updater: the two windows, the download of the update's
// signature and then of its archive, the progress bar, the tasks' events and
// the hand-over to the installation when the archive's task has ended.
//
// The small signature comes first: its verified trusted comment tells which
// release the server offers, so that a release already installed, or an
// older one, costs no archive download (see LookAtSignature).
//
// Threads. Start, the window and timer handlers and ReleaseAll run on the GUI
// thread; OnTaskEvent runs on the engine's threads. The callbacks given to the
// engine hold the flow alive (shared ownership), because the engine may still
// deliver TaskEnded after ReleaseAll has destroyed the Download object; after
// ReleaseAll the flow ignores every event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "downlib/download.h"
#include "host/file_lock.h"
#include "host/gui.h"
#include "host/mutex.h"
#include "updater/install.h"
#include "updater/progress_text.h"

namespace updater {

inline constexpr const char* kMainWindow = "MainWindow";
inline constexpr const char* kUpdateWindow = "UpdateWindow";
inline constexpr const char* kStartTimer = "StartTimer";
inline constexpr const char* kProgressTimer = "ProgressTimer";
inline constexpr const char* kProgressBar = "ProgressBar";

struct FlowSettings {
  std::string dir;          // {dir}
  std::string base_url;     // UpdateBaseUrl, ending in "/"
  std::string public_keys;  // minisign public keys separated by ";"
  // A download (the signature's or the archive's) that has brought fewer
  // than low_speed_limit bytes a second over the last low_speed_time is
  // given up: a dead server, which the engine alone would retry for well
  // over an hour, or one that trickles for days. The archive's part stays
  // for the next run.
  std::chrono::milliseconds low_speed_time{5 * 60 * 1000};
  std::int64_t low_speed_limit = 1024;
  // Installation::after_verification; set by test copies only.
  std::function<void()> after_verification;
};

// The ZIP control on UpdateWindow, as the flow uses it.
struct ZipComponent {
  Extractor decompress;
  std::function<void()> window_gone;  // UpdateWindow was destroyed
};

// "http://" + server + ":" + port + "/".
std::string UpdateBaseUrl(const std::string& server, int port);

// The bar position for `done` bytes of `total`: done / total * 100, rounded
// half away from zero after a bias of 1e-12, truncated to 64 bits (the
// top-bit value when not representable) and cut to its low 32 bits.
std::int32_t ProgressPosition(std::int64_t done, double total);
// The rounding of that rule: p itself when 0 or not a number; otherwise the
// integer part of |p| + 1e-12, plus one when its fraction is at least 0.5,
// with the sign of p.
double RoundPercent(double p);

class UpdateFlow : public std::enable_shared_from_this<UpdateFlow> {
 public:
  static std::shared_ptr<UpdateFlow> Create(host::GuiHost& host, FlowSettings settings,
                                            ZipComponent zip);
  ~UpdateFlow();

  // Takes the lock of {dir} (LockPath) for the life of the flow, which is
  // the life of the process. False when another updater holds it or it
  // cannot be taken; the user has then been told, and nothing in {dir} was
  // touched. GUI thread, before Start.
  [[nodiscard]] bool TakeFolderLock();
  // Start-up: registers ReleaseAll and loads MainWindow. GUI thread.
  void Start();
  // TakeFolderLock, then under the lock RecoverInstallation (an
  // interrupted installation finished or undone), Start, then the message
  // loop; the exit code when the loop has ended, or 1 at once when the lock
  // was not had or the interrupted installation cannot be undone.
  int Run();

  // The archive's task.
  std::int32_t OnTaskEvent(std::int32_t event, std::intptr_t a, std::int32_t b, std::int32_t c,
                           std::intptr_t task);
  // The signature's task; on its end the signature is judged on that thread.
  std::int32_t OnSignatureEvent(std::int32_t event, std::int32_t b);
  // The judgement of the signature that arrived (none: not whole; too_slow:
  // because the low-speed watch stopped it): ends the program, or has the
  // GUI thread start the archive's download. Any thread but the GUI thread.
  void SignatureArrived(const std::optional<std::string>& signature, bool too_slow = false);
  // GUI thread: adds the archive's task, once, unless the flow has moved on.
  void BeginArchiveDownload();
  // The clean-up routine: destroys the Download object. GUI thread.
  void ReleaseAll();

  const downlib::TaskParam& param() const { return param_; }
  double total_size() const { return total_size_.load(); }
  const FlowSettings& settings() const { return settings_; }

  host::WindowDesign MainWindowDesign();
  host::WindowDesign UpdateWindowDesign();

 private:
  UpdateFlow(host::GuiHost& host, FlowSettings settings, ZipComponent zip);
  void StartTimerTick(host::Window& main_window);
  void UpdateWindowCreated(host::Window& update_window);
  void ProgressTimerTick(host::Window& update_window);
  // Stops the signature's or the archive's download once it has been too
  // slow over low_speed_time; its TaskEnded then ends the run with
  // kTooSlowText, the archive's part kept. GUI thread.
  void GiveUpSlowDownload();
  // TaskEnded on the master thread: installs or refuses, then ends the
  // program. too_slow: the low-speed watch stopped the download.
  [[noreturn]] void InstallUpdate(std::int64_t done_length, bool too_slow);
  std::optional<std::string> ReadSignature();
  Installation MakeInstallation();

  enum class Phase { kSignature, kDownloading, kInstalling, kEnded };

  // The two Download objects as the GUI thread reads them without lock_:
  // it alone replaces or destroys them (under the lock). Assert that they
  // are called there (a rule the analysis cannot express, hence the
  // exemption).
  downlib::Download* DownloadOnGuiThread() const NO_THREAD_SAFETY_ANALYSIS;
  downlib::Download* SignatureDownloadOnGuiThread() const NO_THREAD_SAFETY_ANALYSIS;

  host::GuiHost& host_;
  const FlowSettings settings_;
  ZipComponent zip_;
  // Set on the GUI thread before the archive's task is added, which copies
  // it; cleared there by ReleaseAll.
  downlib::TaskParam param_;
  std::atomic<double> total_size_{0.0};
  std::string archive_name_;  // GUI thread
  // The left-over at the archive's name was deleted at start (or there was
  // none): what stands there later is this run's download. Set on the GUI
  // thread before either task is added; the engine's threads, started after
  // that, only read it.
  bool archive_is_ours_ = true;
  std::optional<host::FileLock> folder_lock_;  // GUI thread

  std::atomic<std::int32_t> signature_total_{0};
  SpeedMeter speed_;  // GUI thread

  // Guards phase_, signature_, gave_up_ and the two Download objects against
  // the engine threads, which use the objects under it.
  host::Mutex lock_;
  Phase phase_ GUARDED_BY(lock_) = Phase::kSignature;
  // Judged, before the archive's download.
  std::optional<std::string> signature_ GUARDED_BY(lock_);
  std::unique_ptr<downlib::Download> download_ GUARDED_BY(lock_);
  std::unique_ptr<downlib::Download> signature_download_ GUARDED_BY(lock_);
  // Set when the low-speed watch stopped the signature's or the archive's
  // download: its TaskEnded then still counts, with the bytes written as its
  // done length.
  bool gave_up_ GUARDED_BY(lock_) = false;

  // The low-speed watch of the progress timer, and whether it watches the
  // archive's download yet (GUI thread only).
  LowSpeedWatch slow_watch_;
  bool archive_added_ = false;
};

}  // namespace updater
