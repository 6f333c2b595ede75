// downlib-fetch: downloads one URL into a file with the download engine, using
// nothing but its public interface (downlib/download.h) and the name of its
// control file (downlib/control_file.h). For people who use the engine from
// scripts, and for benchmarks.
//
//   downlib-fetch [-n THREADS] [-l BYTES_PER_SECOND] [--speed-limit BYTES]
//                 [--speed-time SECONDS] [-v] [--no-resume] URL SAVE_PATH
//   downlib-fetch -h | --help | --version
//
// A SAVE_PATH ending in "/" names a folder; the file name then comes from the
// server or the URL. When standard error is a terminal, one progress line is
// redrawn there a few times a second; while the engine retries, it shows the
// number of retries and the engine's latest error text. -v prints every
// status text of the engine on standard output with its time stamp and kind.
// The exit status is 0 only when the whole file arrived; a file saved under
// another name than SAVE_PATH (a folder's server name, a same-name rename) is
// then named on standard error. Otherwise it is 1 (2 for a usage error), and
// the last error text of the engine is printed on standard error, with the
// HTTP status of the last answer when the server gave one.
//
// A connection slower than --speed-limit bytes a second over a window of
// --speed-time seconds (curl's flags; 1024 and 300 unless given) is cut and
// asked for again; three such cuts in a row with nothing gained end the
// download (a body without a length ends at its first).
//
// A download that stops short keeps its file and control file; running the
// same command again goes on from there when the server named the version
// (and the stop says when it will start over instead; --no-resume: start
// over, the old file then meets the same-name policy). SIGINT and SIGTERM
// stop the download cleanly: what arrived stays on disk, recorded, and the
// exit status is 130.
//
// URL is http:// or https://. An https server must show a certificate that
// the system's trust store vouches for and that names the URL's host (or IP
// address); SSL_CERT_FILE and SSL_CERT_DIR choose another trust file or folder.
// There is no way to skip that check.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "downlib/download.h"
#include "host/file.h"
#include "host/mutex.h"
#include "host/platform.h"
#include "host/terminal.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  bool help = false;
  bool version = false;
  std::int32_t threads = 1;
  std::int32_t limit = 0;
  std::int32_t speedLimit = 1024;  // bytes a second; 0: no low-speed limit
  std::int32_t speedTime = 300;    // seconds
  bool verbose = false;
  bool noResume = false;
  std::string url;
  std::string savePath;
};

constexpr const char* kVersion = "downlib-fetch 1.2";
constexpr const char* kUsage =
    "usage: downlib-fetch [-n THREADS] [-l BYTES_PER_SECOND] [--speed-limit BYTES]\n"
    "                     [--speed-time SECONDS] [-v] [--no-resume] URL SAVE_PATH\n";
// The longest window whose milliseconds the engine can count.
constexpr std::int32_t kSpeedTimeLimit = INT32_MAX / 1000;

// The exit status of a download stopped by SIGINT or SIGTERM.
constexpr int kInterruptedStatus = 130;

void Usage() { std::fputs(kUsage, stderr); }

void Help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Downloads URL into SAVE_PATH; a SAVE_PATH ending in \"/\" names a folder.\n"
      "\n"
      "  -n THREADS            connections to use (at least 1; default 1)\n"
      "  -l BYTES_PER_SECOND   speed limit (0, the default: none)\n"
      "      --speed-limit BYTES   low-speed limit: a connection that brings fewer than\n"
      "                            BYTES a second over --speed-time is cut and asked for\n"
      "                            again; three cuts in a row with nothing gained end\n"
      "                            the download (default 1024; 0: no limit)\n"
      "      --speed-time SECONDS  the window of --speed-limit (default 300)\n"
      "  -v                    print every status text of the engine on standard output\n"
      "      --no-resume       start over even where an earlier run left a partial file\n"
      "  -h, --help            print this help and exit\n"
      "      --version         print the version and exit\n"
      "\n"
      "URL is http://... or https://... . An https server's certificate must be\n"
      "trusted by the system's trust store and name the URL's host (or IP address);\n"
      "SSL_CERT_FILE (a PEM file) or SSL_CERT_DIR (a hashed folder) choose other\n"
      "trust instead. The check cannot be turned off.\n"
      "\n"
      "A download that stops short (SIGINT, SIGTERM, a failure) keeps its file and a\n"
      "SAVE_PATH.resume record beside it; the same command goes on from there, or,\n"
      "when the server named no version to ask for the rest by (an ETag that is not\n"
      "weak, or a Last-Modified a second older than its Date), starts over in place.\n"
      "\n"
      "Exit status: 0 when the whole file arrived, 1 when it did not, 2 for a usage error,\n"
      "130 when stopped by SIGINT or SIGTERM.\n",
      stdout);
}

std::optional<std::int32_t> Number(std::string_view text, std::int32_t lowest) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < lowest || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<Options> Parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "-h" || arg == "--help" || arg == "--version") {
      (arg == "--version" ? options.version : options.help) = true;
      return options;
    }
    if (arg == "-v") {
      options.verbose = true;
      continue;
    }
    if (arg == "--no-resume") {
      options.noResume = true;
      continue;
    }
    if (arg == "--speed-limit" || arg == "--speed-time") {
      const bool time = arg == "--speed-time";
      if (++i == argc) return std::nullopt;
      auto number = Number(argv[i], time ? 1 : 0);
      if (!number || (time && *number > kSpeedTimeLimit)) return std::nullopt;
      (time ? options.speedTime : options.speedLimit) = *number;
      continue;
    }
    if (arg[1] != 'n' && arg[1] != 'l') return std::nullopt;
    std::string_view value = arg.substr(2);
    if (value.empty()) {
      if (++i == argc) return std::nullopt;
      value = argv[i];
    }
    auto number = Number(value, arg[1] == 'n' ? 1 : 0);
    if (!number) return std::nullopt;
    (arg[1] == 'n' ? options.threads : options.limit) = *number;
  }
  if (argc - i != 2) return std::nullopt;
  options.url = argv[i];
  options.savePath = argv[i + 1];
  // Written with '/' on a platform whose separator is another ("C:/dl/" on
  // Windows), the path reads as the platform writes it, so that a folder is
  // known by its end and the record beside the file lands in its folder.
  std::replace(options.savePath.begin(), options.savePath.end(), '/', host::kPathSeparator);
  return options;
}

const char* KindName(std::int32_t kind) {
  switch (kind) {
    case downlib::Info:
      return "info";
    case downlib::Sent:
      return "sent";
    case downlib::Received:
      return "received";
    case downlib::Error:
      return "error";
    default:
      return "?";
  }
}

std::string Bytes(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  while (n >= 1024 && unit < 3) n /= 1024, ++unit;
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", n, units[unit]);
  return text;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// At most limit bytes of a UTF-8 text, cut at a character boundary.
std::string Shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

// "404 Not Found" from a received header block that starts with a final
// status line; none for an interim answer or anything else.
std::optional<std::string> FinalStatus(std::string_view header) {
  if (!StartsWith(header, "HTTP/1.") || header.size() < 12) return std::nullopt;
  const std::string_view line = header.substr(9, header.find('\r') - 9);
  if (line.empty() || line[0] == '1' || line[0] < '0' || line[0] > '9') return std::nullopt;
  return std::string(line);
}

// The names in a folder (none when it cannot be read).
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// What the callbacks learn, shared with the main thread. Callbacks arrive on
// the task's threads; everything here is under lock or atomic.
class Session {
 public:
  Session(const Options& options, bool terminal) : options_(options), terminal_(terminal) {
    if (options.savePath.empty() || options.savePath.back() != host::kPathSeparator) {
      finalPath_ = options.savePath;
    } else {
      // The engine names no file it creates in a folder: the new name tells.
      namesBefore_ = FolderNames(options.savePath);
    }
  }

  std::int32_t OnEvent(std::int32_t event, std::int32_t b) {
    switch (event) {
      case downlib::SizeKnown: {
        // The event's size stops at 2147483647; the object knows a larger one.
        // (Under the lock: the object may be going away, see Watch.)
        host::MutexLock hold(lock_);
        const downlib::Download* download = download_.load();
        total_.store(b == INT32_MAX && download ? download->GetTotalLength64() : b);
        sizeKnown_.store(true);
        break;
      }
      case downlib::DataReceived:
        received_.fetch_add(b);
        retrying_.store(false);
        break;
      case downlib::TaskEnded: {
        // The engine may be asked during its callbacks; the done length is
        // still the task's here (it is 0 once the task has released itself).
        host::MutexLock hold(lock_);
        // A task stopped with its object gone reports its bytes on disk in b.
        const downlib::Download* download = download_.load();
        const std::int64_t done = download ? download->GetDoneLength64() : b;
        ended_ = true;
        endBytes_ = b;
        doneAtEnd_ = done;
        endedSignal_.NotifyAll();
        break;
      }
      default:
        break;
    }
    return 0;  // SameNameFile: let the engine pick a free name
  }

  void OnMessage(const char* time, const char* text, std::int32_t kind) {
    host::MutexLock hold(lock_);
    std::string_view message = text;
    if (kind == downlib::Error) lastError_ = message;
    if (kind == downlib::Received) {
      if (auto status = FinalStatus(message)) lastStatus_ = *status;
    }
    if (kind == downlib::Info && StartsWith(message, "等待") &&
        message.find("秒后重试") != std::string_view::npos) {
      ++retries_;
      retrying_.store(true);
    }
    for (std::string_view prefix : {"发现同名文件, 系统自动更名为", "发现同名文件, 用户更名为"}) {
      if (StartsWith(message, prefix)) finalPath_ = message.substr(prefix.size());
    }
    if (!options_.verbose) return;
    ClearLine();
    std::string line;
    for (char c : message) {
      if (c != '\r') line += c;
    }
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::printf("%s [%s] %s\n", time, KindName(kind), line.c_str());
    std::fflush(stdout);
  }

  // Once none is set here, no callback touches the object any more, so it
  // may be destroyed.
  void Watch(const downlib::Download* download) {
    host::MutexLock hold(lock_);
    download_ = download;
  }

  // Waits for TaskEnded, redrawing the progress line meanwhile. Returns the
  // exit status.
  int Run(downlib::Download& download) {
    host::MutexLock hold(lock_);
    while (!ended_) {
      (void)endedSignal_.WaitFor(lock_, std::chrono::milliseconds(250));
      if (!ended_ && host::Interrupted()) return kInterruptedStatus;
      if (!ended_ && terminal_) Draw(download.GetDoneLength64());
    }
    if (terminal_) Draw(received_.load());
    ClearLine(false);
    return Verdict();
  }

  // After the object was destroyed on an interrupt: waits for the task's end
  // (its finish keeps the record of what is on disk), says how far it got.
  int Interrupted() {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    host::MutexLock hold(lock_);
    while (!ended_) {
      if (!endedSignal_.WaitUntil(lock_, deadline)) break;
    }
    ClearLine(false);
    const std::int64_t total = total_.load();
    if (total > 0) {
      // A server that named no version the rest can be asked by (a weak ETag
      // alone, say) gets the whole file again.
      const std::string path = finalPath_.empty() ? NewFileInFolder() : finalPath_;
      const bool startsOver = !path.empty() && downlib::ResumeStartsOver(options_.url, path);
      std::fprintf(stderr, "stopped: %lld of %lld bytes on disk; %s\n",
                   static_cast<long long>(doneAtEnd_), static_cast<long long>(total),
                   startsOver ? "the server named no version to resume by, so the same command "
                                "starts over"
                              : "the same command resumes");
    } else {
      std::fputs("stopped before the download began\n", stderr);
    }
    return kInterruptedStatus;
  }

 private:
  int Verdict() REQUIRES(lock_) {
    const std::int64_t total = total_.load();
    const std::int64_t received = doneAtEnd_;
    // An empty file is complete once its size (0) was announced.
    bool complete = sizeKnown_.load() && total >= 0 &&
                    endBytes_ == std::min<std::int64_t>(total, INT32_MAX) && received == total;
    if (complete && finalPath_.empty()) finalPath_ = NewFileInFolder();
    if (complete && !finalPath_.empty()) {
      std::error_code error;
      auto size = std::filesystem::file_size(finalPath_, error);
      complete = !error && size == static_cast<std::uintmax_t>(total);
    }
    if (complete) {
      if (!finalPath_.empty() && finalPath_ != options_.savePath) {
        std::fprintf(stderr, "saved as %s\n", finalPath_.c_str());
      }
      return 0;
    }
    const std::string status = lastStatus_.empty() ? "" : " (HTTP " + lastStatus_ + ")";
    if (!lastError_.empty()) {
      std::fprintf(stderr, "%s%s\n", lastError_.c_str(), status.c_str());
    } else if (total > 0) {
      std::fprintf(stderr, "incomplete: %lld of %lld bytes%s\n", static_cast<long long>(received),
                   static_cast<long long>(total), status.c_str());
    } else {
      std::fprintf(stderr, "the download did not complete%s\n", status.c_str());
    }
    return 1;
  }

  // The one name that appeared in the SAVE_PATH folder, as a path; empty when
  // SAVE_PATH names a file or no single new name is there.
  std::string NewFileInFolder() const REQUIRES(lock_) {
    if (!finalPath_.empty() || options_.savePath.empty() ||
        options_.savePath.back() != host::kPathSeparator) {
      return {};
    }
    std::string found;
    for (const auto& name : FolderNames(options_.savePath)) {
      if (std::find(namesBefore_.begin(), namesBefore_.end(), name) != namesBefore_.end()) continue;
      if (!found.empty()) return {};
      found = options_.savePath + name;
    }
    return found;
  }

  void Draw(std::int64_t done) REQUIRES(lock_) {
    const auto now = Clock::now();
    samples_.emplace_back(now, done);
    while (samples_.size() > 2 && now - samples_.front().first > std::chrono::seconds(3)) {
      samples_.pop_front();
    }
    double seconds = std::chrono::duration<double>(now - samples_.front().first).count();
    double speed = seconds > 0 ? static_cast<double>(done - samples_.front().second) / seconds : 0;
    const std::int64_t total = total_.load();
    char line[160];
    if (total > 0) {
      double left = speed > 0 ? static_cast<double>(total - done) / speed : -1;
      char eta[32] = "--:--";
      if (left >= 0 && left < 360000) {
        auto s = static_cast<long>(left + 0.5);
        std::snprintf(eta, sizeof eta, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
      }
      std::snprintf(line, sizeof line, "%5.1f%%  %s / %s  %s/s  %s left",
                    100.0 * static_cast<double>(done) / total,
                    Bytes(static_cast<double>(done)).c_str(),
                    Bytes(static_cast<double>(total)).c_str(), Bytes(speed).c_str(), eta);
    } else {
      std::snprintf(line, sizeof line, "%s  %s/s", Bytes(static_cast<double>(done)).c_str(),
                    Bytes(speed).c_str());
    }
    std::string shown = line;
    if (retrying_.load() && retries_ > 0) {
      // While the engine retries, what went wrong last (cut to fit a line).
      shown += "  retry " + std::to_string(retries_);
      if (!lastError_.empty()) shown += ": " + Shortened(lastError_, 60);
    }
    std::fprintf(stderr, "\r\033[K%s", shown.c_str());
    std::fflush(stderr);
    lineShown_ = true;
  }

  // Leaves the progress line: erased before a message, ended at the finish.
  void ClearLine(bool erase = true) REQUIRES(lock_) {
    if (!lineShown_) return;
    std::fputs(erase ? "\r\033[K" : "\n", stderr);
    std::fflush(stderr);
    lineShown_ = false;
  }

  const Options options_;
  const bool terminal_;
  std::atomic<std::int64_t> total_{0};
  std::atomic<bool> sizeKnown_{false};
  std::atomic<std::int64_t> received_{0};
  host::Mutex lock_;
  host::CondVar endedSignal_;
  bool ended_ GUARDED_BY(lock_) = false;
  std::int32_t endBytes_ GUARDED_BY(lock_) = 0;
  std::int64_t doneAtEnd_ GUARDED_BY(lock_) = 0;
  std::atomic<const downlib::Download*> download_{nullptr};
  std::string lastError_ GUARDED_BY(lock_);
  // "404 Not Found" of the last final answer
  std::string lastStatus_ GUARDED_BY(lock_);
  std::int32_t retries_ GUARDED_BY(lock_) = 0;
  std::atomic<bool> retrying_{false};
  std::string finalPath_ GUARDED_BY(lock_);
  std::vector<std::string> namesBefore_;  // set on construction, then only read
  bool lineShown_ GUARDED_BY(lock_) = false;
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_ GUARDED_BY(lock_);
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = Parse(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  if (options->help || options->version) {
    if (options->help) {
      Help();
    } else {
      std::printf("%s\n", kVersion);
    }
    return 0;
  }
  Session session(*options, host::StandardErrorIsTerminal());

  downlib::TaskParam param;
  param.Url = options->url;
  param.SavePath = options->savePath;
  param.ThreadCount = options->threads;
  param.SpeedLimit = options->limit;
  param.EventCallback = [&session](std::int32_t event, std::intptr_t, std::int32_t b, std::int32_t,
                                   std::intptr_t) { return session.OnEvent(event, b); };
  param.MessageCallback = [&session](std::intptr_t, const char* time, const char* text,
                                     std::int32_t kind, std::intptr_t) {
    session.OnMessage(time, text, kind);
    return 0;
  };

  // Without a record the engine does not take the file up again, and the
  // file meets the same-name policy like any other.
  if (options->noResume) (void)host::RemoveFile(downlib::ControlFilePath(options->savePath));
  host::CatchInterrupts();

  auto download = std::make_unique<downlib::Download>();
  session.Watch(download.get());
  downlib::TransferLimits limits;
  limits.LowSpeedBytes = static_cast<std::int64_t>(options->speedLimit) * options->speedTime;
  limits.LowSpeedWindowMs = options->speedTime * 1000;
  if (!download->AddTask(param, limits)) {
    std::fputs("the download could not be started (check the URL and the options)\n", stderr);
    return 1;
  }
  int status = session.Run(*download);
  if (status == kInterruptedStatus) {
    session.Watch(nullptr);
    download.reset();  // stops the task within StopWait
    status = session.Interrupted();
  }
  return status;
}
