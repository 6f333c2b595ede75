// Durable file operations for changes that must survive a crash or a power
// loss: whole files written under a temporary name, flushed and renamed into
// place; lines appended to a log and flushed before the caller goes on;
// folders flushed after entries were renamed in them. Also the walks the
// installation needs over a folder tree: listing a folder, removing a tree.
//
// None of them follows a link at the end of a path. All are safe from any
// thread (no shared state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// Writes `bytes` to a fresh temporary file in `folder` (mode under the umask),
// flushes it, renames it over `folder`/`name` and flushes the folder. Until
// the rename the old file stays whole; after a crash either stands there.
[[nodiscard]] bool WriteFileDurably(const std::string& folder, const std::string& name,
                                    const std::string& bytes, std::uint32_t mode = 0644);

// Appends `text` to the file at `path` (created with 0600 when missing, the
// folder then flushed too) and flushes the file before returning. False when
// any part of it failed; the caller must then assume the text is not there.
[[nodiscard]] bool AppendDurably(const std::string& path, const std::string& text);

// Flushes a folder's entries (names created, renamed or removed in it).
[[nodiscard]] bool SyncFolder(const std::string& path);

// Flushes the regular file at `path` to stable storage: its bytes and what
// the file system keeps about it (size, permission bits, times; fsync,
// FlushFileBuffers on Windows). Its name is its folder's: SyncFolder makes
// that last. A link at the end of the path is not followed. False when no
// regular file stands there, or the system reports an error writing it back
// (also one met after the file was closed, before this call). Safe to call
// for many files at once from several threads: the waits overlap.
[[nodiscard]] bool FlushFile(const std::string& path);

// FlushFile for every one of `files` and SyncFolder for every one of
// `folders`, on many threads at once: each such flush ends with a flush of
// the disk's cache, which serves every flush waiting for it, so the waits
// overlap (a waiting thread uses no processor time). False when any failed.
[[nodiscard]] bool FlushAll(const std::vector<std::string>& files,
                            const std::vector<std::string>& folders);

// The names in a folder, without "." and "..", sorted bytewise; none when it
// cannot be read.
std::optional<std::vector<std::string>> FolderEntries(const std::string& path);

// Removes an empty folder. True when it is gone.
bool RemoveFolder(const std::string& path);

// Removes whatever stands at `path`: a file, a link (not followed) or a folder
// with everything below it. True when nothing is left there.
bool RemoveTree(const std::string& path);

}  // namespace host
