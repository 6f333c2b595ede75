// An exclusive lock on a lock file, for "one at a time" between processes:
// the updater takes one in its folder at start and holds it for the whole
// run, so that a second updater started on the same folder ends before it
// touches anything there.
//
//   bool held_elsewhere = false;
//   std::optional<host::FileLock> lock = host::FileLock::TryTake(path, held_elsewhere);
//   if (!lock) { ... held_elsewhere: another holder has it; else: no lock file ... }
//
// The lock belongs to the open lock file, not to its name: it ends when the
// object is destroyed or the process ends in any way (a crash included), so a
// dead holder never leaves it stuck. The lock file itself stays in place and
// must never be deleted while anybody may use it: a holder of the deleted
// file and a taker of a new one would both believe they hold the lock.
// Programs this process starts do not inherit it.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace host {

class FileLock {
 public:
  // Takes the lock without waiting, creating the lock file (mode 0644 under
  // the umask) when it is missing. None when it cannot be had; then
  // `held_elsewhere` tells whether another holder has it (true) or the lock
  // file could not be opened or locked at all (false: a link or something
  // other than a regular file at `path`, a folder that cannot be written, a
  // file system without locks).
  [[nodiscard]] static std::optional<FileLock> TryTake(const std::string& path,
                                                       bool& held_elsewhere);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace host
