// File-system operations for writing trees of files safely: what a path holds
// (without following a link at its end), folders, temporary files that become
// the real file only by an atomic rename, links, permissions and times.
//
// The pattern the archive extraction follows, and that these functions are
// shaped for: create a TemporaryFile in the target's own folder, write it,
// set its times, Commit() it over the target name. Until the commit nothing
// stands at the target name that was not there before; a TemporaryFile that
// is destroyed uncommitted removes itself.
//
// Paths are byte strings with host::kPathSeparator between components. All
// functions are safe to call from any thread (they keep no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace host {

enum class FileKind { kNone, kFile, kFolder, kLink, kOther };

struct FileStatus {
  FileKind kind = FileKind::kNone;
  std::uint32_t mode = 0;  // permission bits (07777)
  std::uint64_t size = 0;
  std::int64_t access_time = 0;  // seconds since 1970-01-01 UTC
  std::int64_t modify_time = 0;
  // Which entry of which file system this is: two paths with the same pair
  // name the same file, folder or link (a rename keeps it).
  std::uint64_t device = 0;
  std::uint64_t node = 0;
};

// What stands at `path`. A link at the end of the path is reported as kLink
// (lstat); a missing path, or one that cannot be examined, as kNone.
FileStatus LinkStatus(const std::string& path);

// What `path` leads to, following links (stat).
FileKind KindOf(const std::string& path);

// The absolute path `path` leads to, every link along it followed and every
// "." and ".." resolved (realpath); none when it does not lead anywhere.
std::optional<std::string> RealPath(const std::string& path);

// Creates one folder (mkdir, mode 0755 under the umask). True when created;
// false when anything stands there already or the creation failed.
[[nodiscard]] bool MakeFolder(const std::string& path);

// Renames `from` over `to`, replacing a file or link at `to` in one step (a
// link is replaced, never followed). Fails when `to` is a folder.
[[nodiscard]] bool RenameOver(const std::string& from, const std::string& to);

// Removes a file or a link (never follows it). True when it is gone.
bool RemoveFile(const std::string& path);

// Reads up to `count` bytes from the start of a file; none when the file
// cannot be opened or read. A shorter file gives a shorter text.
std::optional<std::string> ReadFilePrefix(const std::string& path, std::size_t count);

// What a reader of a small file of another program's (a configuration, a
// record) found. Such a file is opened without blocking and must be a regular
// file: a FIFO or a device at the name is reported, never waited on.
enum class ReadResult {
  kRead,
  kMissing,     // nothing stands at the name
  kNotRegular,  // a folder, FIFO, device, socket, a link leading nowhere, or
                // a link where links are refused
  kUnreadable,  // a regular file that cannot be read, or one longer than the limit
};
enum class Links { kFollow, kRefuse };
struct FileContents {
  ReadResult result = ReadResult::kMissing;
  std::string bytes;  // the whole file when kRead
};
// Reads the regular file at `path` whole, if it holds at most `limit` bytes.
// kFollow reads the file a link at the name leads to; kRefuse takes only a
// file at the name itself.
FileContents ReadRegularFile(const std::string& path, std::size_t limit, Links links);

// The target text of the link at `path`; none when no link stands there.
std::optional<std::string> ReadLink(const std::string& path);

// Creates a link at a fresh hidden name in `folder` pointing to `target` (the
// text is stored as given) and returns that name's full path; none on failure.
// The caller renames it over its real name with RenameOver.
std::optional<std::string> MakeTemporaryLink(const std::string& folder, const std::string& target);

// Flushes the file system that holds `path` to stable storage (syncfs). Used
// once after a whole tree is written instead of one flush per file. False
// when `path` cannot be opened or the flush reports a write-back error.
[[nodiscard]] bool SyncFileSystem(const std::string& path);

// The bytes an unprivileged writer may still put on the file system that
// holds `path` (statvfs: available blocks times the fragment size); none when
// the file system cannot be asked.
std::optional<std::uint64_t> FreeSpace(const std::string& path);

// The process's file-creation mask, read without changing it.
std::uint32_t ProcessUmask();

// A file open for reading at any offset (pread), for readers that jump
// between the parts of a file and keep their own buffers. Move-only.
//
// An open InputFile keeps reading the file it was opened on whatever happens
// to the name afterwards (a rename, a deletion, another file put in its
// place): a caller that checks a file and then uses it opens it once, checks
// through this object and hands the same object on.
class InputFile {
 public:
  // None when the file cannot be opened for reading. Follows links.
  static std::optional<InputFile> Open(const std::string& path);
  // The regular file at `path` itself: none when a link stands at the name
  // (it is not followed), when the name holds anything but a regular file (a
  // FIFO is refused without waiting for a writer), or when it cannot be
  // opened for reading.
  static std::optional<InputFile> OpenRegular(const std::string& path);

  // A second, independent handle on the same open file (for a reader that
  // keeps its own); none when the system refuses one.
  std::optional<InputFile> Duplicate() const;

  // True when `path` names this very file now (same file system and file,
  // the name itself, not a link to it).
  bool IsAt(const std::string& path) const;

  InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads up to `size` bytes at `offset`: the count read, shorter only at the
  // end of the file, or -1 on an error.
  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const;

  // The file's size in bytes (fstat); 0 when it cannot be told.
  std::uint64_t Size() const;

 private:
  friend class TemporaryFile;  // CopyFrom hands the descriptor to the kernel
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A new file at a fresh hidden name in a folder, open for writing. Created
// with O_EXCL and the given permission bits (the umask applies), so nobody
// else's file is ever opened or truncated. Move-only; removes itself unless
// committed.
//
// Its name is the prefix and 12 lower-case hexadecimal digits; a writer that
// must find its own temporaries again after a crash gives a prefix of its own
// and looks for exactly that prefix and kTemporaryDigits digits.
inline constexpr std::string_view kTemporaryPrefix = ".selvora-";
inline constexpr std::size_t kTemporaryDigits = 12;
class TemporaryFile {
 public:
  // None when the folder does not exist or the file cannot be created.
  static std::optional<TemporaryFile> Create(const std::string& folder, std::uint32_t mode,
                                             std::string_view prefix = kTemporaryPrefix);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::string& path() const { return path_; }

  // Writes all `size` bytes (retrying short writes); false on any error.
  [[nodiscard]] bool Write(const void* data, std::size_t size);

  // Writes `size` bytes at `offset` (pwrite), leaving the position of Write
  // where it was: for a writer that fills in a header once the data after
  // it is written.
  [[nodiscard]] bool WriteAt(std::uint64_t offset, const void* data, std::size_t size);

  // Appends the whole of `source` after what was written, without bringing
  // its bytes through the process where the file system can do better: into
  // an empty file, a reflink that shares the source's blocks (FICLONE, on
  // file systems that have them); otherwise an in-kernel copy
  // (copy_file_range); otherwise reads and writes. The copy ends where the
  // source ends, should it shrink meanwhile. False on any error.
  [[nodiscard]] bool CopyFrom(const InputFile& source);

  // Sets the access and modification times (futimens); a missing value keeps
  // the file's current one.
  [[nodiscard]] bool SetTimes(std::optional<std::int64_t> access_time,
                              std::optional<std::int64_t> modify_time);

  // Flushes the written bytes to stable storage (fsync), so that a later
  // Commit never puts a name on contents that a crash could still lose.
  [[nodiscard]] bool Sync();

  // Closes the file (a failing close is a failed write) and renames it over
  // `target`. On failure the temporary file is removed.
  [[nodiscard]] bool Commit(const std::string& target);

 private:
  TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void Discard();

  int fd_ = -1;
  std::string path_;
};

}  // namespace host
