// Shared pieces of the fault-injection and stress suites: a recorder of what a
// task reports, a patterned file body, scratch folders, and file systems that
// run out of room or refuse writes on cue (a small tmpfs mounted for the test,
// or a file size limit in a child process where mounting is not allowed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downlib/download.h"
#include "tests/support/test_bytes.h"

namespace faults {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kCreateFileText =
    "创建文件错误，超出最大支持下载长度或磁盘不可写或磁盘没有空间或同名文件已存在";

using testsupport::Contents;
using testsupport::Difference;
using testsupport::Pattern;

struct EventRecord {
  std::int32_t code;
  std::intptr_t a;
  std::int32_t b;
  std::int32_t c;
};
struct TextRecord {
  std::int32_t kind;
  std::string text;
};

// Collects a task's events and status texts; callbacks arrive on the task's
// threads. Keep it alive until the task has released itself.
class Recorder {
 public:
  void Attach(downlib::TaskParam& param);
  // Read during TaskEnded, the moment a caller learns whether the file is whole
  // (the Download object's GetDoneLength). Set before the task is added.
  std::function<std::int32_t()> doneSource;
  // What doneSource gave during TaskEnded, or none.
  std::optional<std::int32_t> DoneAtEnd() const;
  // Waits for TaskEnded; false after the bound.
  bool WaitForEnd(std::chrono::milliseconds bound = 60s);
  std::vector<EventRecord> Events() const;
  std::vector<TextRecord> Texts() const;
  std::vector<std::int32_t> Codes() const;
  std::size_t Count(std::int32_t code) const;
  // b of the last TaskEnded (the done length), or none.
  std::optional<std::int32_t> EndBytes() const;
  bool HasText(std::int32_t kind, const std::string& text) const;
  bool HasTextStarting(std::int32_t kind, const std::string& prefix) const;
  // All texts, one a line, for failure messages.
  std::string Transcript() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<EventRecord> events_;
  std::vector<TextRecord> texts_;
  std::optional<std::int32_t> doneAtEnd_;
};

// A fresh folder under the temporary directory, removed with its contents.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& tag);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  [[nodiscard]] const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// A tmpfs of a given size mounted on a folder for the life of the object.
// Mounting needs privileges; Mounted() says whether it worked.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  [[nodiscard]] bool Mounted() const { return mounted_; }
  // Makes the mounted file system read-only; false when that fails.
  bool MakeReadOnly();
  [[nodiscard]] std::uintmax_t Available() const;

 private:
  fs::path at_;
  bool mounted_ = false;
};

// True when this process runs as the child started by RunLimitedChild.
bool InLimitedChild();
// Runs this test binary again for one test, under a file size limit of the
// given number of kilobytes and with SIGXFSZ ignored; true when the child's
// test passed. environment: more NAME=value words (shell-quoted) for the child.
bool RunLimitedChild(const std::string& testName, std::size_t kilobytes,
                     const std::string& environment = "");
// Root ignores permission bits, so a read-only folder needs a mount for root.
bool RunningAsRoot();

}  // namespace faults
