// The installation: the condition an archive must meet (complete, and signed
// by the publisher), then the replacement of the application and its
// relaunch. Runs on the download task's master thread; the caller ends the
// program with the code returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/gui.h"
#include "updater/release.h"
#include "updater/staging.h"

namespace updater {

inline constexpr const char* kArchiveName = "svvideo.zip";
inline constexpr const char* kSignatureName = "svvideo.zip.minisig";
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

// Decompress of the ZIP control: 1 success, 0 failure, -1 missing input.
using Extractor =
    std::function<std::int32_t(const std::string& archive, const std::string& destination)>;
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
};

// What the download left: the total size of event 3 and the done length
// when event 4 arrived.
struct DownloadOutcome {
  double total_size = 0.0;
  std::int64_t done_length = 0;
};

std::string ArchivePath(const std::string& dir);
std::string SignaturePath(const std::string& dir);

// True for a plain file name: not empty, not "." or "..", without a path
// separator and without control characters.
bool IsPlainFileName(std::string_view name);

// The application's name from {dir}/data/system.ini; the default when the
// entry is missing or not a plain file name.
std::string ApplicationName(const std::string& dir);

// What the signature, fetched before the archive, says about the update.
enum class FirstLook {
  kDownload,   // a newer release (or no record yet): fetch the archive
  kInstalled,  // the release on record: nothing to fetch
  kRefused,    // no usable signature of a built-in key
  kNotNewer,   // older than the record, or not comparable with it
};
// Judges the signature text (none: it did not arrive whole) by its verified
// trusted comment against the record in {dir}; the archive is not needed.
[[nodiscard]] FirstLook LookAtSignature(const std::string& dir, std::string_view public_keys,
                                        const std::optional<std::string>& signature);

// Ends a run that found the release on record installed: tells the user,
// starts the application unless it is running already, returns 0.
[[nodiscard]] int EndUpToDate(const Installation& installation);
// Ends a run that refuses the update before changing anything: deletes the
// downloaded files, tells the user with `text`, returns 1.
[[nodiscard]] int EndRefused(const Installation& installation, const char* text);

// The whole installation. Refuses (returns 1 after deleting the downloaded
// files and telling the user, with the application untouched) unless the
// archive is complete, its signature good and its release newer than the one
// on record (see updater/release.h); the release on record ends as
// EndUpToDate. Otherwise extracts the archive into a staging folder, ends
// the application, swaps the staged tree in with the record of the release
// (all or nothing, see updater/staging.h), deletes the archive, starts the
// application and returns 0; or 1 when the extraction or the swap failed,
// with the old application in place.
[[nodiscard]] int RunInstallation(const Installation& installation, const DownloadOutcome& outcome);

}  // namespace updater
