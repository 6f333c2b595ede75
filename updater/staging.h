// All-or-nothing replacement of the application's files. The archive is
// extracted into a staging folder inside {dir} (the same file system, so
// that every later move is a rename); only then are the staged entries moved
// into place, one rename each, every file they replace first moved into a
// backup folder inside {dir}. A journal in {dir} records each step before it
// is taken and is flushed to disk each time, so that after a crash or a
// power loss the next start can finish the swap (once it was committed) or
// undo every step of it: the folder then holds exactly the old or exactly the
// new application.
//
// Use: StagingPath as the extraction's destination; SwapStaged to put the
// staged tree in place; RecoverInstallation at every start, before anything
// else in {dir} is touched (and only by the one updater that holds {dir}).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

inline constexpr const char* kStagingName = ".selvora-staging";
inline constexpr const char* kBackupName = ".selvora-backup";
inline constexpr const char* kJournalName = ".selvora-journal";

std::string StagingPath(const std::string& dir);
std::string BackupPath(const std::string& dir);
std::string JournalPath(const std::string& dir);

// Called after every step of the installation with the step's description.
// Tests stop the process there as a crash would; none in the program.
using StepHook = std::function<void(std::string_view step)>;

// A fresh, empty staging folder (an old one removed first). False when it
// cannot be made.
[[nodiscard]] bool MakeStaging(const std::string& dir);

// True when the staged tree may be moved into {dir}: nothing in it is named
// like the updater's own files in {dir} (".selvora-" at the top).
[[nodiscard]] bool StagedNamesAreFree(const std::string& dir);

// Moves every entry of the staged tree into {dir}, replacing what stands
// there, and moves each path of `retire` (relative to {dir}) out of the way
// unless the staged tree replaces it. True when the new tree is in place and
// the journal says so; the backup, the staging folder and the journal are
// then gone. False when a step failed: every step taken was undone and the
// application's files are as they were.
//
// A link in {dir} to a folder, where the staged tree has a folder, stays a
// link: the staged folder's entries go into its target (on the same file
// system: a rename to another fails and the swap is undone), unless the
// link is one this swap placed or leads to {dir}, a folder holding it, or
// the updater's own entries. A link to a file, or one the staged tree
// replaces with a file, is replaced.
[[nodiscard]] bool SwapStaged(const std::string& dir, const std::vector<std::string>& retire,
                              const StepHook& hook = {});

enum class Recovery {
  kNothing,   // no interrupted installation
  kFinished,  // a committed swap was finished: the new application stands
  kUndone,    // an interrupted swap was undone: the old application stands
  kStuck,     // an undo step failed: the journal stays, nothing may be installed
  kRefused,   // the journal is not one this updater wrote: nothing was touched
};

// Finishes a committed swap or undoes an interrupted one, then removes a
// stale staging folder, backup folder and journal, and the temporary files an
// interrupted write left at the top of {dir} (".selvora-" and twelve hex
// digits). Other ".selvora-" files, such as a lock file, are left alone, and
// so is every such name in the application's folders.
//
// A journal is replayed only when every line is one the swap writes, each
// path relative to {dir} without "." or ".." components, NUL or backslash,
// and the journal a regular file (never waited on); otherwise nothing is
// touched (kRefused). A step is never taken through a link in {dir} other
// than the folder links the journal declared.
Recovery RecoverInstallation(const std::string& dir);

}  // namespace updater
