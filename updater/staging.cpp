#include "updater/staging.h"

#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include "host/durable.h"
#include "host/file.h"
#include "host/platform.h"

namespace updater {
namespace {

// Journal lines, each "<step> <relative path>\n" or a word alone:
//   begin          the swap starts
//   folder P       P is created as a folder (nothing stood there)
//   link P         P is a link to a folder, which the application's folder
//                  had before the swap: the staged P goes into its target
//   backup P       what stands at P moves to the backup folder
//   place P        the staged P moves to P
//   commit         every entry is in place and on disk
// A step's line is on disk before the step is taken. A last line without its
// line feed was not written whole: its step was never taken. Paths are
// relative to {dir}, "/" between components, never "." or "..".
constexpr std::string_view kBegin = "begin";
constexpr std::string_view kCommit = "commit";
constexpr std::string_view kFolder = "folder";
constexpr std::string_view kLink = "link";
constexpr std::string_view kBackup = "backup";
constexpr std::string_view kPlace = "place";

struct Step {
  std::string kind;
  std::string path;  // relative to {dir}, "/" between components
};

std::string Join(const std::string& folder, const std::string& relative) {
  return relative.empty() ? folder : folder + host::kPathSeparator + relative;
}

void Note(const std::string& what) { std::fprintf(stderr, "selvora-updater: %s\n", what.c_str()); }

// The folder holding a joined path: up to its last separator, the platform's
// or the "/" of a relative path from the journal.
std::string ParentOf(const std::string& path) {
  std::size_t cut = path.rfind('/');
  const std::size_t native = path.rfind(host::kPathSeparator);
  if (cut == std::string::npos || (native != std::string::npos && native > cut)) cut = native;
  return path.substr(0, cut);
}

bool Exists(const std::string& path) {
  return host::LinkStatus(path).kind != host::FileKind::kNone;
}

// Creates the folders of `relative`'s parents below `root` (the staging or
// the backup folder, whose folders are all real: a link there is never
// written through).
bool MakeParents(const std::string& root, const std::string& relative) {
  std::size_t at = 0;
  while ((at = relative.find('/', at)) != std::string::npos) {
    const std::string folder = Join(root, relative.substr(0, at));
    const host::FileKind kind = host::LinkStatus(folder).kind;
    if (kind != host::FileKind::kFolder &&
        !(kind == host::FileKind::kNone && host::MakeFolder(folder))) {
      return false;
    }
    ++at;
  }
  return true;
}

// True when every parent of `relative` in {dir} is a real folder or one of
// `links` (the folder links the journal declared): a step is never taken
// through any other link.
bool ParentsAreKnown(const std::string& dir, const std::string& relative,
                     const std::set<std::string>& links) {
  std::size_t at = 0;
  while ((at = relative.find('/', at)) != std::string::npos) {
    const std::string parent = relative.substr(0, at);
    const host::FileKind kind = host::LinkStatus(Join(dir, parent)).kind;
    if (kind != host::FileKind::kFolder &&
        !(kind == host::FileKind::kLink && links.count(parent))) {
      return false;
    }
    ++at;
  }
  return true;
}

// Whether `path`, relative to `base`, names `base` itself or lies below it.
bool IsWithin(const std::string& path, const std::string& base) {
  return path.compare(0, base.size(), base) == 0 &&
         (path.size() == base.size() || path[base.size()] == host::kPathSeparator ||
          base.back() == host::kPathSeparator);
}

class Swap {
 public:
  Swap(const std::string& dir, const StepHook& hook)
      : dir_(dir),
        staging_(StagingPath(dir)),
        backup_(BackupPath(dir)),
        journal_(JournalPath(dir)),
        hook_(hook) {}

  bool Run(const std::vector<std::string>& retire) {
    if (!Log(std::string(kBegin)) || !host::RemoveTree(backup_) || !host::MakeFolder(backup_)) {
      return false;
    }
    Tell("backup folder made");
    std::vector<std::string> unreplaced;
    for (const std::string& path : retire) {
      if (!Exists(Join(staging_, path))) unreplaced.push_back(path);
    }
    if (!PlaceFolder("")) return false;
    for (const std::string& path : unreplaced) {
      if (Exists(Join(dir_, path)) && !Retire(path)) return false;
    }
    // Every rename on disk before the journal says the new tree is whole.
    if (!SyncChangedFolders() || !Log(std::string(kCommit))) return false;
    return true;
  }

  const std::vector<Step>& steps() const { return steps_; }

 private:
  void Tell(const std::string& step) {
    if (hook_) hook_(step);
  }

  bool Log(const std::string& line) {
    if (!host::AppendDurably(journal_, line + "\n")) {
      Note("the journal cannot be written");
      return false;
    }
    Tell(line);
    return true;
  }

  bool Record(std::string_view kind, const std::string& path) {
    if (!Log(std::string(kind) + " " + path)) return false;
    steps_.push_back({std::string(kind), path});
    return true;
  }

  // Flushes the folders whose entries the steps changed, all at once: where
  // each path stood and where it went, the backup folders made on the way,
  // and {dir}, which got the backup folder. (The staged files' data was
  // flushed by the extraction.)
  bool SyncChangedFolders() const {
    std::set<std::string> folders{dir_};
    for (const Step& step : steps_) {
      folders.insert(ParentOf(Join(dir_, step.path)));
      if (step.kind == kPlace) folders.insert(ParentOf(Join(staging_, step.path)));
      if (step.kind == kBackup) {
        folders.insert(backup_);
        for (std::size_t at = 0; (at = step.path.find('/', at)) != std::string::npos; ++at) {
          folders.insert(Join(backup_, step.path.substr(0, at)));
        }
      }
    }
    if (!host::FlushAll({}, std::vector<std::string>(folders.begin(), folders.end()))) {
      Note("the new files cannot be flushed to disk");
      return false;
    }
    return true;
  }

  bool Retire(const std::string& path) {
    if (!Record(kBackup, path)) return false;
    if (!MakeParents(backup_, path) || !host::RenameOver(Join(dir_, path), Join(backup_, path))) {
      Note("cannot move aside " + path);
      return false;
    }
    Tell("backup " + path + " done");
    return true;
  }

  // The staged folder `relative` ("" for the staging folder itself) and
  // everything in it.
  bool PlaceFolder(const std::string& relative) {
    std::optional<std::vector<std::string>> names = host::FolderEntries(Join(staging_, relative));
    if (!names) return false;
    for (const std::string& name : *names) {
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (!PlaceEntry(path)) return false;
    }
    return true;
  }

  // A link at `path` (relative to {dir}) whose folder takes the staged
  // folder's entries, as a folder of {dir} would: a link to a folder that
  // stood there before this swap (never one it placed: the archive's own
  // links are not written through), leading neither to {dir} nor to a
  // folder holding it, nor into the updater's own entries in {dir}.
  bool KeepsFolderLink(const std::string& path) {
    const std::string here = Join(dir_, path);
    const host::FileStatus link = host::LinkStatus(here);
    if (placed_links_.count({link.device, link.node})) return false;
    if (host::KindOf(here) != host::FileKind::kFolder) return false;
    const std::optional<std::string> target = host::RealPath(here);
    const std::optional<std::string> dir = host::RealPath(dir_);
    if (!target || !dir || IsWithin(*dir, *target)) return false;
    for (const char* own : {kStagingName, kBackupName, kJournalName}) {
      if (IsWithin(*target, Join(*dir, own))) return false;
    }
    return true;
  }

  bool PlaceEntry(const std::string& path) {
    const host::FileKind staged = host::LinkStatus(Join(staging_, path)).kind;
    const host::FileKind present = host::LinkStatus(Join(dir_, path)).kind;
    if (staged == host::FileKind::kFolder) {
      if (present == host::FileKind::kFolder) return PlaceFolder(path);
      if (present == host::FileKind::kLink && KeepsFolderLink(path)) {
        return Record(kLink, path) && PlaceFolder(path);
      }
      // A file or a link where the new version has a folder goes aside.
      if (present != host::FileKind::kNone && !Retire(path)) return false;
      if (!Record(kFolder, path)) return false;
      if (!host::MakeFolder(Join(dir_, path))) {
        Note("cannot create the folder " + path);
        return false;
      }
      Tell("folder " + path + " done");
      return PlaceFolder(path);
    }
    if (present != host::FileKind::kNone && !Retire(path)) return false;
    if (!Record(kPlace, path)) return false;
    if (!host::RenameOver(Join(staging_, path), Join(dir_, path))) {
      Note("cannot put in place " + path);
      return false;
    }
    if (staged == host::FileKind::kLink) {
      const host::FileStatus placed = host::LinkStatus(Join(dir_, path));
      placed_links_.insert({placed.device, placed.node});
    }
    Tell("place " + path + " done");
    return true;
  }

  const std::string dir_;
  const std::string staging_;
  const std::string backup_;
  const std::string journal_;
  const StepHook& hook_;
  std::vector<Step> steps_;
  // The links this swap placed, by file system and node.
  std::set<std::pair<std::uint64_t, std::uint64_t>> placed_links_;
};

// Takes back the steps, last first. Each one looks at what stands on disk,
// since after a crash the step a journal line announces may not have been
// taken. False when something could not be put back: the backup and the
// journal must then stay for the next start to try again.
bool Undo(const std::string& dir, const std::vector<Step>& steps) {
  const std::string staging = StagingPath(dir);
  const std::string backup = BackupPath(dir);
  std::set<std::string> links;
  for (const Step& step : steps) {
    if (step.kind == kLink) links.insert(step.path);
  }
  bool whole = true;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    const std::string here = Join(dir, step->path);
    if (!ParentsAreKnown(dir, step->path, links)) {
      Note("not undone, a link stands in the way: " + step->path);
      whole = false;
    } else if (step->kind == kPlace) {
      if (!Exists(Join(staging, step->path)) && Exists(here) &&
          !(MakeParents(staging, step->path) &&
            host::RenameOver(here, Join(staging, step->path))) &&
          !host::RemoveTree(here)) {
        whole = false;
      }
    } else if (step->kind == kFolder) {
      if (host::LinkStatus(here).kind == host::FileKind::kFolder && !host::RemoveFolder(here)) {
        whole = false;
      }
    } else if (step->kind == kBackup) {
      const std::string aside = Join(backup, step->path);
      if (Exists(aside) && !Exists(here) && !host::RenameOver(aside, here)) whole = false;
    }
  }
  if (!whole) Note("the old application could not be put back whole; the next start tries again");
  return whole;
}

// After a committed swap: the backup and the staging folder go, the journal
// last, so that a start that still finds it ends the work.
void ClearAfterCommit(const std::string& dir) {
  host::RemoveTree(BackupPath(dir));
  host::RemoveTree(StagingPath(dir));
  (void)host::SyncFolder(dir);
  host::RemoveFile(JournalPath(dir));
  (void)host::SyncFolder(dir);
}

// After a complete undo: the journal goes first (its steps, taken again, would
// now move restored files), then the folders, which hold nothing needed.
void ClearAfterUndo(const std::string& dir) {
  host::RemoveFile(JournalPath(dir));
  (void)host::SyncFolder(dir);
  host::RemoveTree(BackupPath(dir));
  host::RemoveTree(StagingPath(dir));
}

struct Journal {
  bool readable = true;  // false: not one this updater wrote; never replayed
  bool committed = false;
  std::vector<Step> steps;
};

// A path a journal may name: relative, inside {dir}, components neither
// empty nor "." nor "..", without NUL and without a backslash (a separator
// elsewhere; the extraction never stages one).
bool IsJournalPath(std::string_view path) {
  if (path.empty()) return false;
  while (true) {
    const std::size_t cut = path.find('/');
    const std::string_view part = path.substr(0, cut);
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view("\0\\", 2)) != std::string_view::npos) {
      return false;
    }
    if (cut == std::string_view::npos) return true;
    path.remove_prefix(cut + 1);
  }
}

Journal ReadJournal(const std::string& path) {
  Journal journal;
  const host::FileContents contents =
      host::ReadRegularFile(path, 64 * 1024 * 1024, host::Links::kRefuse);
  if (contents.result != host::ReadResult::kRead) {
    journal.readable = false;
    return journal;
  }
  const std::string& text = contents.bytes;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(text.data() + start, end - start);
    if (line == kCommit) journal.committed = true;
    if (line == kCommit || line == kBegin) continue;
    const std::size_t blank = line.find(' ');
    const std::string_view kind = line.substr(0, blank);
    const std::string_view step_path =
        blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    if ((kind != kFolder && kind != kLink && kind != kBackup && kind != kPlace) ||
        !IsJournalPath(step_path)) {
      journal.readable = false;
      return journal;
    }
    journal.steps.push_back({std::string(kind), std::string(step_path)});
  }
  return journal;
}

bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kPrefix = ".selvora-";
  if (name.size() != kPrefix.size() + 12 || name.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : name.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Temporary files of interrupted writes at the top of {dir}, the only place
// outside the staging folder where the updater makes any: a name of that
// form in a folder of the application is the application's.
void RemoveTemporaries(const std::string& dir) {
  std::optional<std::vector<std::string>> names = host::FolderEntries(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = Join(dir, name);
    if (IsTemporaryName(name) && host::LinkStatus(path).kind != host::FileKind::kFolder) {
      host::RemoveFile(path);
    }
  }
}

}  // namespace

std::string StagingPath(const std::string& dir) { return Join(dir, kStagingName); }
std::string BackupPath(const std::string& dir) { return Join(dir, kBackupName); }
std::string JournalPath(const std::string& dir) { return Join(dir, kJournalName); }

bool MakeStaging(const std::string& dir) {
  const std::string staging = StagingPath(dir);
  return host::RemoveTree(staging) && host::MakeFolder(staging);
}

bool StagedNamesAreFree(const std::string& dir) {
  std::optional<std::vector<std::string>> names = host::FolderEntries(StagingPath(dir));
  if (!names) return false;
  for (const std::string& name : *names) {
    if (name.rfind(".selvora-", 0) == 0) return false;
  }
  return true;
}

bool SwapStaged(const std::string& dir, const std::vector<std::string>& retire,
                const StepHook& hook) {
  // A journal not yet dealt with belongs to an earlier swap: never mixed.
  if (Exists(JournalPath(dir))) {
    Note("an earlier installation is not finished");
    return false;
  }
  Swap swap(dir, hook);
  if (swap.Run(retire)) {
    ClearAfterCommit(dir);
    return true;
  }
  if (Undo(dir, swap.steps())) ClearAfterUndo(dir);
  return false;
}

Recovery RecoverInstallation(const std::string& dir) {
  Recovery done = Recovery::kNothing;
  if (Exists(JournalPath(dir))) {
    Journal journal = ReadJournal(JournalPath(dir));
    if (!journal.readable) {
      Note("the journal " + JournalPath(dir) +
           " is not one this updater wrote; nothing is replayed");
      return Recovery::kRefused;
    }
    if (journal.committed) {
      Note("finishing the installation an earlier run left");
      ClearAfterCommit(dir);
      done = Recovery::kFinished;
    } else {
      Note("undoing the installation an earlier run left unfinished");
      if (!Undo(dir, journal.steps)) return Recovery::kStuck;
      ClearAfterUndo(dir);
      done = Recovery::kUndone;
    }
  } else {
    // No journal: a staging folder is an extraction that never began to swap.
    host::RemoveTree(BackupPath(dir));
    host::RemoveTree(StagingPath(dir));
  }
  RemoveTemporaries(dir);
  return done;
}

}  // namespace updater
