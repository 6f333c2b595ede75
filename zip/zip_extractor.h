// ZipExtractor: extracts every entry of a ZIP archive into a destination
// folder, reporting progress after each entry in central-directory order and
// stopping after the current entry when CancelRequested is set.
//
// It checks the archive and the destination, creates folders (only below the
// destination, only out of real folders: a link or a file where a folder
// belongs fails the extraction), turns each stored name into a safe relative
// path (see SafeEntryPath), and writes files verified and atomically (see
// zip/entry_data.h). Links are made only when they stay inside the
// destination (see LinkStaysInside).
//
// The files are written in parallel, by a pool of threads (one per core, at
// most 8) that each read the archive's data with a reader of their own, while
// this thread walks the entries ahead of them: it reads each entry's headers,
// makes its folders and hands its file to the pool. Each file is written under
// a temporary name; this thread puts the files and links in place in entry
// order, so what an extraction leaves, and when it reports what, is what the
// walk one entry after the other would give: a later entry of the same name
// wins, an entry that fails or a cancel stops the walk there (whatever was
// made ahead for the entries after it is removed again).
//
// Before anything is written, the sizes the archive declares for its entries
// must fit in the destination's free space with room to spare (see
// SpaceNeededFor): an archive that would fill the disk is refused whole
// rather than failing half-way with its first entries written.
//
// Results: 1 the walk over the entries ended (every entry was processed, or
// the extraction was cancelled); 0 the archive exists but extraction failed;
// -1 an argument is missing or no archive file exists. Entries written before
// a failure stay written; the entry that failed leaves nothing behind.
//
// One extractor serves one Extract call on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace host {
class InputFile;
}

namespace zip {

class ZipReader;

// The relative path an entry name stands for, with "/" between components;
// none when the name must not be extracted. "/" and "\" both separate
// components; "." and empty components are dropped. Refused: an empty name, a
// control character (zero byte included), a leading separator, ":" as second
// character, a ".." component, 260 bytes or more. A name without the UTF-8
// flag that is not valid UTF-8 is GBK and converted first. The result is empty
// for a name that denotes the destination itself ("./").
struct EntryPath {
  std::string relative;
  bool names_folder = false;  // the name ended with a separator
};
std::optional<EntryPath> SafeEntryPath(std::string_view stored_name, bool utf8_flag);

// True when a link at `link_path` (relative to the destination, "/" separated)
// with the text `target` resolves inside the destination. Accepted targets are
// relative, and their ".." components all come first and climb no higher than
// the link's own folder depth: a ".." after a name could climb out through a
// link standing at that name. `target` uses "/" (callers convert "\").
bool LinkStaysInside(std::string_view link_path, std::string_view target);

// The free space an extraction of entries declaring `declared` bytes in all
// needs: those bytes, 1 % of them and 16 MiB (saturating), so that the file
// system's own records and whoever else writes there still find room.
std::uint64_t SpaceNeededFor(std::uint64_t declared);

class ZipExtractor {
 public:
  using ProgressCallback = std::function<void(std::uint32_t entries_done, std::uint32_t entry_total,
                                              const std::string& current_path)>;

  // Set (by the progress callback) to stop after the entry in progress.
  bool CancelRequested = false;

  // When the walk ends (result 1), flush what the extraction wrote to stable
  // storage: the data of every file it put in place and every folder whose
  // entries it changed, spread over the pool's threads (host::FlushFile,
  // host::SyncFolder), so that the caller may delete the archive knowing the
  // files are on disk. The write-back of each file starts as it is written,
  // so the flush mostly finds it done; nothing else on the file system is
  // waited for. A flush that fails makes the result 0.
  bool FlushWhenDone = true;

  void SetProgressCallback(ProgressCallback callback) { progress_ = std::move(callback); }

  [[nodiscard]] std::int32_t Extract(const std::string& archive, const std::string& destination);
  // The same for an archive the caller has open: every byte of it is read
  // from `archive` itself, never by a name, so a file put at the archive's
  // name meanwhile changes nothing. -1 only for a missing destination.
  [[nodiscard]] std::int32_t ExtractFile(const host::InputFile& archive,
                                         const std::string& destination);

  // Clears CancelRequested, the counters and the callback.
  void Reset();

 private:
  // Forgets what an earlier extraction made.
  void Begin();
  // The work after the argument checks; `archive` none when it could not be
  // opened.
  std::int32_t ExtractFrom(const host::InputFile* archive, const std::string& destination);
  std::int32_t Finish(std::int32_t result);
  void Report();
  // Makes the folders of `relative` that are missing; those it made go
  // into `made` (full paths, the outermost first).
  bool MakeFolders(std::string_view relative, std::vector<std::string>& made);

  // One extraction's walk over the entries, its pool and what it wrote.
  class Walk;
  friend class Walk;

  ProgressCallback progress_;
  std::string current_path_;
  std::int32_t entry_total_ = 0;
  std::int32_t entries_done_ = 0;
  std::string base_;  // the destination with one trailing separator
  // Folders below the destination (relative paths) known to be real folders
  // during this extraction; folders are never removed by it, so the set stays true.
  std::unordered_set<std::string> real_folders_;
  // Paths below the destination (relative) that file and link entries of
  // this extraction take, planned or put in place: no folder may be made
  // there, as none could once the entry is in place.
  std::unordered_set<std::string> entry_files_;
  // Folders (full paths, no trailing separator) whose entries this
  // extraction changed: what the flush must make last besides the files.
  std::unordered_set<std::string> changed_folders_;
};

}  // namespace zip
