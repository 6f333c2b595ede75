// The spine of the updater: the two windows, the download of the update
// archive, the progress bar, the task's events and the hand-over to the
// installation when the task has ended.
//
// Threads. Start, the window and timer handlers and ReleaseAll run on the GUI
// thread; OnTaskEvent runs on the engine's threads. The callbacks given to the
// engine hold the flow alive (shared ownership), because the engine may still
// deliver event 4 after ReleaseAll has destroyed the Download object; after
// ReleaseAll the flow ignores every event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "downlib/download.h"
#include "host/file_lock.h"
#include "host/gui.h"
#include "updater/install.h"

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
  // How long the signature file may take to arrive.
  std::chrono::milliseconds signature_wait{30000};
  // How long the archive's download may go without a new byte before the
  // update gives up (the engine alone would retry a dead server for well
  // over an hour).
  std::chrono::milliseconds stall_limit{5 * 60 * 1000};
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
  // TakeFolderLock, Start, then the message loop; the exit code when the
  // loop has ended, or 1 at once when the lock was not had.
  int Run();

  std::int32_t OnTaskEvent(std::int32_t event, std::intptr_t a, std::int32_t b, std::int32_t c,
                           std::intptr_t task);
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
  // Stops a download that has made no progress for stall_limit; its event 4
  // then refuses the short archive like any other. GUI thread.
  void GiveUpStalledDownload();
  // Event 4 on the master thread: installs or refuses, then ends the program.
  [[noreturn]] void InstallUpdate(std::int64_t done_length);
  std::optional<std::string> FetchSignature();

  enum class Phase { kDownloading, kInstalling, kEnded };

  host::GuiHost& host_;
  const FlowSettings settings_;
  ZipComponent zip_;
  downlib::TaskParam param_;
  std::atomic<double> total_size_{0.0};
  std::string archive_name_;
  // The left-over at the archive's name was deleted at start (or there was
  // none): what stands there later is this run's download.
  bool archive_is_ours_ = true;
  std::optional<host::FileLock> folder_lock_;

  // Guards phase_ and the engine threads' use of download_; the GUI thread
  // alone creates and destroys download_.
  std::mutex lock_;
  Phase phase_ = Phase::kDownloading;
  std::unique_ptr<downlib::Download> download_;
  // Set when the stall limit stopped the download: its event 4 then still
  // counts, with the bytes written as its done length.
  bool gave_up_ = false;

  // The stall watch of the progress timer (GUI thread only).
  std::int64_t last_done_ = -1;
  std::chrono::steady_clock::time_point last_progress_;
};

}  // namespace updater
