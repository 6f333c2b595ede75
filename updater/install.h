// The installation: the condition an archive must meet (complete, signed by
// the publisher, newer than the release on record), then the all-or-nothing
// replacement of the application and its relaunch; and the two early ends
// the signature alone decides (already installed, refused). Runs on the
// download task's master thread; the caller ends the program with the code
// returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/file.h"
#include "host/gui.h"
#include "updater/release.h"
#include "updater/staging.h"

namespace updater {

inline constexpr const char* kArchiveName = "svvideo.zip";
inline constexpr const char* kSignatureName = "svvideo.zip.minisig";
// Held by the updater working on {dir}; the file is never deleted (see
// host/file_lock.h).
inline constexpr const char* kLockName = ".selvora-updater.lock";
inline constexpr const char* kDefaultApplicationName = "Selvora";
inline constexpr const char* kIniSection = "软件名称";
inline constexpr const char* kIniKey = "文件名";

inline constexpr const char* kSuccessCaption = "恭喜";
inline constexpr const char* kSuccessText = "更新成功！确定后返回程序！";
inline constexpr const char* kFailureCaption = "更新失败";
inline constexpr const char* kRefusedText =
    "更新包不完整或校验失败，程序未作任何改动。请联系管理员获取最新版本软件包";
inline constexpr const char* kUnfinishedText = "更新未完成，请联系管理员获取最新版本软件包";
inline constexpr const char* kNotNewerText =
    "更新包不比已安装的版本新，程序未作任何改动。请联系管理员获取最新版本软件包";
inline constexpr const char* kUpToDateCaption = "升级程序";
inline constexpr const char* kUpToDateText = "已是最新版本";
// Another updater works on {dir}; this one leaves at once.
inline constexpr const char* kBusyText = "已有升级程序正在运行，程序未作任何改动。请等待其完成";
// The lock file cannot be made or locked (a folder that cannot be written).
inline constexpr const char* kNoLockText =
    "无法锁定程序目录，程序未作任何改动。请联系管理员获取最新版本软件包";
// Texts that name a file: "%s" stands for its path (see NamingPath).
// The record of the installed release cannot be read or makes no sense.
inline constexpr const char* kDamagedRecordText =
    "安装记录 %s 已损坏，程序未作任何改动。删除该文件后即可再次更新";
// data/system.ini is there but is no regular file that can be read.
inline constexpr const char* kUnreadableConfigText =
    "程序配置文件 %s 无法读取（须为普通文件），程序未作任何改动。请联系管理员获取最新版本软件包";
// The journal of an interrupted installation is not one this updater wrote.
inline constexpr const char* kDamagedJournalText =
    "上次更新的日志 %s 已损坏，程序未作任何改动。请联系管理员获取最新版本软件包";
// The archive's signed comment names neither a version nor a time.
inline constexpr const char* kUnnamedReleaseText =
    "更新包的签名未注明版本或时间，程序未作任何改动。请联系管理员重新签名："
    "minisign -S -t \"version=版本号 timestamp:$(date +%s)\" -m svvideo.zip";
// The download averaged less than 1 KiB/s over the last 5 minutes.
inline constexpr const char* kTooSlowText =
    "下载过慢或已中断（5 分钟内平均不足 1 KB/s），已停止下载，程序未作任何改动。"
    "已下载的部分已保留，下次运行时继续";

// `text` with its "%s" replaced by `path`.
std::string NamingPath(std::string_view text, std::string_view path);

// DecompressFile of the ZIP control: 1 success, 0 failure, -1 missing input.
// `archive` is the archive the installation opened and verified; it is read
// from that open file, never by its name again.
using Extractor =
    std::function<std::int32_t(const host::InputFile& archive, const std::string& destination)>;
// Fetches the archive's signature file; none when it could not be had whole.
using SignatureFetcher = std::function<std::optional<std::string>()>;

struct Installation {
  std::string dir;  // {dir}, no trailing separator
  std::string public_keys;
  host::GuiHost* host = nullptr;  // shows the messages
  Extractor extract;
  SignatureFetcher fetch_signature;
  // How long the application's processes may take to be gone.
  std::chrono::milliseconds kill_wait{5000};
  // Called after each step of the installation (see updater/staging.h);
  // tests stop the process there. None in the program.
  StepHook after_step;
  // Whether the file at the archive's name is this run's to delete when it
  // is refused: false when the left-over found at start could not be
  // deleted, so whatever stands there is not this run's download.
  bool archive_is_ours = true;
  // Runs once the archive has passed its checks, before the application is
  // touched. For tests, which change the folder there; none in the program.
  std::function<void()> after_verification;
};

// What the download left: the total size of SizeKnown and the done length
// when TaskEnded arrived.
struct DownloadOutcome {
  double total_size = 0.0;
  std::int64_t done_length = 0;
  // The flow stopped the download because it was too slow: a short archive
  // is then kept for the next run and the user told why.
  bool too_slow = false;
};

std::string ArchivePath(const std::string& dir);
std::string SignaturePath(const std::string& dir);
std::string LockPath(const std::string& dir);

// True for a plain file name: not empty, not "." or "..", without a path
// separator and without control characters.
bool IsPlainFileName(std::string_view name);

// {dir}/data/system.ini.
std::string ConfigPath(const std::string& dir);
// The application's name from {dir}/data/system.ini; the default when the
// file or the entry is missing or the name not a plain file name. None when
// something stands at the file's name that cannot be read as a regular file:
// the application's name is then unknown, and nothing may be ended, replaced
// or started.
std::optional<std::string> ApplicationName(const std::string& dir);

// What the signature, fetched before the archive, says about the update.
enum class FirstLook {
  kDownload,       // a newer release (or no record yet): fetch the archive
  kInstalled,      // the release on record: nothing to fetch
  kRefused,        // no usable signature of a built-in key
  kNotNewer,       // older than the record, or not comparable with it
  kDamagedRecord,  // the record cannot be read (kDamagedRecordText)
  kUnnamed,        // the comment names no release (kUnnamedReleaseText)
};
// Judges the signature text (none: it did not arrive whole) by its verified
// trusted comment against the record in {dir}; the archive is not needed.
[[nodiscard]] FirstLook LookAtSignature(const std::string& dir, std::string_view public_keys,
                                        const std::optional<std::string>& signature);

// Ends a run that found the release on record installed: deletes the
// signature, tells the user, starts the application unless it is running
// already, returns 0 (1 when system.ini cannot be read, which the user is
// told instead). (The archive, when there is one, is the caller's.)
[[nodiscard]] int EndUpToDate(const Installation& installation);
// Ends a run that refuses the update before changing anything: deletes the
// signature, tells the user with `text`, returns 1.
[[nodiscard]] int EndRefused(const Installation& installation, const std::string& text);

// The whole installation. Refuses (returns 1 after deleting the downloaded
// files and telling the user, with the application untouched) unless the
// archive is complete, its signature good and its release newer than the one
// on record (see updater/release.h); the release on record ends as
// EndUpToDate. Otherwise extracts the archive into a staging folder, ends
// the application, swaps the staged tree in with the record of the release
// (all or nothing, see updater/staging.h), deletes the archive, starts the
// application and returns 0; or 1 when the extraction or the swap failed,
// with the old application in place.
//
// The archive is opened once, at its name and without following a link, and
// must be a regular file. Its size, its signature and its extraction all go
// through that one open file, so nothing done to the name after the opening
// changes what is installed. At the end the archive's name is deleted only
// while it still names that same file.
[[nodiscard]] int RunInstallation(const Installation& installation, const DownloadOutcome& outcome);

}  // namespace updater
