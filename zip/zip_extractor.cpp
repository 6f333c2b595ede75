#include "zip/zip_extractor.h"

#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "host/durable.h"
#include "host/encoding.h"
#include "host/file.h"
#include "host/mutex.h"
#include "zip/entry_data.h"
#include "zip/work_pool.h"
#include "zip/zip_reader.h"

namespace zip {
namespace {

constexpr std::size_t kMaxLinkTarget = 4095;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Splits on both separators, dropping "." and empty components.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !IsSeparator(path[i])) continue;
    std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = i + 1;
  }
  return parts;
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// Names from an archive made where names are not UTF-8 (a Chinese Windows
// system writes GBK) are converted; valid UTF-8 is taken as it is.
std::optional<std::string> ToUtf8(std::string_view text, bool utf8_flag) {
  if (utf8_flag || host::IsValidUtf8(text)) return std::string(text);
  return host::GbkToUtf8(text);
}

// The folder that holds `path` (a full path without a trailing separator).
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the destination and its missing parents, level by level; the
// folders that got a new entry go into `changed`.
bool MakeDestination(const std::string& base, std::unordered_set<std::string>& changed) {
  for (std::size_t i = 1; i < base.size(); ++i) {
    if (base[i] != '/') continue;
    const std::string prefix = base.substr(0, i);
    if (host::KindOf(prefix) != host::FileKind::kNone) continue;
    if (host::MakeFolder(prefix)) {
      changed.insert(ParentOf(prefix));
    } else if (host::KindOf(prefix) != host::FileKind::kFolder) {
      return false;
    }
  }
  return host::KindOf(base) == host::FileKind::kFolder;
}

// Whether the 32 bytes at the start look like an archive whose first entry
// has a name: the local header signature, and the little-endian value at
// offsets 24 to 27 (upper half of the uncompressed size, name length) at
// least 1.
bool LooksLikeArchive(const host::InputFile& archive) {
  unsigned char b[32];
  if (archive.ReadAt(0, b, sizeof b) != static_cast<std::int64_t>(sizeof b)) return false;
  if (b[0] != 0x50 || b[1] != 0x4b || b[2] != 0x03 || b[3] != 0x04) return false;
  const std::uint32_t raw =
      static_cast<std::uint32_t>(b[24]) | (static_cast<std::uint32_t>(b[25]) << 8) |
      (static_cast<std::uint32_t>(b[26]) << 16) | (static_cast<std::uint32_t>(b[27]) << 24);
  return static_cast<std::int32_t>(raw) >= 1;
}

}  // namespace

std::uint64_t SpaceNeededFor(std::uint64_t declared) {
  constexpr std::uint64_t kFixedMargin = 16ull << 20;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t margin = declared / 100 + kFixedMargin;
  return declared > kMost - margin ? kMost : declared + margin;
}

std::optional<EntryPath> SafeEntryPath(std::string_view stored_name, bool utf8_flag) {
  if (stored_name.empty() || stored_name.size() > kMaxNameBytes) return std::nullopt;
  const std::optional<std::string> name = ToUtf8(stored_name, utf8_flag);
  if (!name || HasControlCharacter(*name)) return std::nullopt;
  if (IsSeparator((*name)[0])) return std::nullopt;
  if (name->size() >= 2 && (*name)[1] == ':') return std::nullopt;
  EntryPath path;
  for (std::string_view part : Components(*name)) {
    if (part == "..") return std::nullopt;
    if (!path.relative.empty()) path.relative += '/';
    path.relative += part;
  }
  path.names_folder = IsSeparator(name->back());
  return path;
}

bool LinkStaysInside(std::string_view link_path, std::string_view target) {
  if (target.empty() || target[0] == '/' || HasControlCharacter(target)) return false;
  if (target.size() >= 2 && target[1] == ':') return false;
  const std::size_t link_depth = Components(link_path).size();
  if (link_depth == 0) return false;
  std::size_t climbs = 0;
  bool named = false;
  for (std::string_view part : Components(target)) {
    if (part == "..") {
      if (named) return false;
      ++climbs;
    } else {
      named = true;
    }
  }
  return climbs <= link_depth - 1;
}

void ZipExtractor::Reset() {
  CancelRequested = false;
  entry_total_ = 0;
  entries_done_ = 0;
  progress_ = nullptr;
}

void ZipExtractor::Report() {
  if (progress_) {
    progress_(static_cast<std::uint32_t>(entries_done_), static_cast<std::uint32_t>(entry_total_),
              current_path_);
  }
}

std::int32_t ZipExtractor::Finish(std::int32_t result) {
  entries_done_ = entry_total_;
  Report();
  Reset();
  return result;
}

bool ZipExtractor::MakeFolders(std::string_view relative, std::vector<std::string>& made) {
  if (relative.empty() || real_folders_.count(std::string(relative)) != 0) return true;
  std::size_t end = 0;
  while (end != std::string_view::npos) {
    end = relative.find('/', end + 1);
    const std::string prefix(relative.substr(0, end));
    if (real_folders_.count(prefix) != 0) continue;
    // An earlier entry's file or link goes there: once it is in place no
    // folder could be made, whether or not it is in place yet.
    if (entry_files_.count(prefix) != 0) return false;
    const std::string full = base_ + prefix;
    // Never through a link: a link standing where a folder belongs could lead
    // anywhere, and whatever is written below it would land there.
    host::FileKind kind = host::LinkStatus(full).kind;
    if (kind == host::FileKind::kNone && !host::MakeFolder(full)) {
      kind = host::LinkStatus(full).kind;  // someone may have made it meanwhile
    } else if (kind == host::FileKind::kNone) {
      kind = host::FileKind::kFolder;
      changed_folders_.insert(ParentOf(full));
      made.push_back(full);
    }
    if (kind != host::FileKind::kFolder) return false;
    real_folders_.insert(prefix);
  }
  return true;
}

// The walk of one extraction. This thread plans each entry (headers, path,
// folders) a window ahead of the one it puts in place next; the pool writes
// the planned files meanwhile, each to a temporary file in its folder.
class ZipExtractor::Walk {
 public:
  Walk(ZipExtractor& extractor, ZipReader& reader, const host::InputFile& archive)
      : x_(extractor),
        reader_(reader),
        archive_(archive),
        readers_(ExtractionThreads()),
        pool_(readers_.size()) {}

  ~Walk() { StopWorkers(0); }

  std::int32_t Run() {
    std::int32_t planned = 0;
    bool plan_failed = false;
    for (std::int32_t i = 0; i < x_.entry_total_; ++i) {
      while (!plan_failed && planned < x_.entry_total_ && planned - i < kWindow) {
        if (Plan(planned)) {
          ++planned;
        } else {
          plan_failed = true;
        }
      }
      if (i == planned) return Fail();  // entry i cannot be extracted
      Entry& entry = *window_.front();
      if (!PutInPlace(entry)) return Fail();
      x_.entries_done_ = i;
      x_.current_path_ = entry.target;
      window_.pop_front();
      x_.Report();
      if (x_.CancelRequested) {
        StopWorkers(0);
        if (x_.FlushWhenDone && !Flush()) return x_.Finish(0);
        return 1;
      }
    }
    if (x_.FlushWhenDone && !Flush()) return x_.Finish(0);
    return x_.Finish(1);
  }

 private:
  // Entries planned ahead of the one put in place; it bounds the memory a
  // walk holds and the temporary files waiting for an earlier, larger entry.
  static constexpr std::int32_t kWindow = 1024;

  enum class Kind { kFolder, kFile, kLink };
  struct Entry {
    Kind kind = Kind::kFolder;
    ZipEntryInfo info;
    std::string relative;
    std::string target;
    // Set by the worker that wrote the file before it sets `written`, read
    // by the walk after it saw `written` (under lock_).
    int result = kZipOk;
    std::optional<host::TemporaryFile> file;
    std::atomic<bool> written{false};
    // The target is this entry's alone in the extraction (NameIsItsOwn):
    // the worker puts the file in place itself when nothing stands there
    // (placed_new), and a walk that stops before the entry removes it again.
    // Otherwise the walk puts it in place, in entry order.
    bool worker_commits = false;
    bool placed_new = false;  // set by the worker like `result`
    // The folders made for this entry, first the outermost (full paths):
    // a walk that stops before the entry removes them again.
    std::vector<std::string> made;
  };

  // Reads entry `index`'s headers, checks its name, makes the folders it
  // needs and, for a file, hands it to the pool. False when the entry
  // cannot be extracted: the walk ends with a failure when it gets there.
  bool Plan(std::int32_t index) {
    auto entry = std::make_unique<Entry>();
    if (reader_.EntryInfo(index, entry->info) != kZipOk) return false;
    const std::optional<EntryPath> path = SafeEntryPath(entry->info.name, entry->info.IsUtf8());
    if (!path) return false;
    entry->relative = path->relative;
    entry->target = x_.base_ + entry->relative;
    const std::string& relative = entry->relative;
    if (entry->info.IsFolder() || path->names_folder) {
      if (!x_.MakeFolders(relative, entry->made)) return false;
      entry->kind = Kind::kFolder;
    } else {
      if (relative.empty()) return false;
      const std::size_t slash = relative.rfind('/');
      if (slash != std::string::npos &&
          !x_.MakeFolders(std::string_view(relative).substr(0, slash), entry->made)) {
        return false;
      }
      // A folder of this extraction stands there: nothing can replace it.
      if (x_.real_folders_.count(relative) != 0) return false;
      x_.entry_files_.insert(relative);
      entry->worker_commits = NameIsItsOwn(relative);
      entry->kind = entry->info.IsLink() ? Kind::kLink : Kind::kFile;
      if (entry->kind == Kind::kFile) Write(*entry);
    }
    window_.push_back(std::move(entry));
    return true;
  }

  // True when no other entry of this extraction can stand for the same file
  // as `relative`, on any file system: the first of its name ignoring ASCII
  // case (as Windows and case-folding folders compare it), written in ASCII
  // (where other letters may fold, a file system's own table decides), and
  // without "~" (a short name of Windows may alias another).
  bool NameIsItsOwn(const std::string& relative) {
    std::string key = relative;
    for (char& c : key) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80 || c == '~') return false;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return own_names_.insert(std::move(key)).second;
  }

  void Write(Entry& entry) {
    pool_.Post([this, &entry](std::size_t worker) {
      if (stop_.load(std::memory_order_relaxed)) {
        entry.result = kZipStopped;
      } else {
        if (!readers_[worker]) readers_[worker] = std::make_unique<EntryData>(archive_);
        const std::string folder = entry.target.substr(0, entry.target.rfind('/') + 1);
        WriteOptions options;
        options.start_write_back = x_.FlushWhenDone;
        options.stop = &stop_;
        entry.result = readers_[worker]->WriteTemporary(entry.info, folder, FileModeFor(entry.info),
                                                        options, entry.file);
        entry.placed_new = entry.result == kZipOk && entry.worker_commits &&
                           !stop_.load(std::memory_order_relaxed) &&
                           entry.file->CommitNew(entry.target);
      }
      {
        host::MutexLock hold(lock_);
        entry.written.store(true, std::memory_order_release);
      }
      written_.NotifyAll();
    });
  }

  // Puts a planned entry in place, in entry order.
  bool PutInPlace(Entry& entry) {
    switch (entry.kind) {
      case Kind::kFolder:
        return true;
      case Kind::kFile: {
        {
          host::MutexLock hold(lock_);
          while (!entry.written.load(std::memory_order_acquire)) written_.Wait(lock_);
        }
        if (entry.result != kZipOk) return false;
        if (!entry.placed_new && !entry.file->Commit(entry.target)) return false;
        files_.insert(entry.target);
        break;
      }
      case Kind::kLink:
        if (!MakeLink(entry)) return false;
        files_.erase(entry.target);  // a link of the same name replaced the file
        break;
    }
    x_.changed_folders_.insert(ParentOf(entry.target));
    return true;
  }

  bool MakeLink(const Entry& entry) {
    if (!link_data_) link_data_ = std::make_unique<EntryData>(archive_);
    std::string stored;
    if (link_data_->ReadText(entry.info, kMaxLinkTarget, stored) != kZipOk) return false;
    std::optional<std::string> text = ToUtf8(stored, entry.info.IsUtf8());
    if (!text) return false;
    for (char& c : *text) {
      if (c == '\\') c = '/';
    }
    if (!LinkStaysInside(entry.relative, *text)) return false;
    const std::optional<std::string> temporary =
        host::MakeTemporaryLink(entry.target.substr(0, entry.target.rfind('/') + 1), *text);
    if (!temporary) return false;
    if (!host::RenameOver(*temporary, entry.target)) {
      host::RemoveFile(*temporary);
      return false;
    }
    return true;
  }

  // The work in hand ends early, the work not begun is skipped, and what was
  // made for the planned entries after the first `reached` goes: temporary
  // files, the files the workers put at names that nothing held, and then
  // the folders made for them (empty now: no earlier entry uses them, or
  // they would have been made for it), the innermost first.
  void StopWorkers(std::size_t reached) {
    stop_.store(true, std::memory_order_relaxed);
    pool_.Wait();
    for (std::size_t i = window_.size(); i-- > reached;) {
      Entry& entry = *window_[i];
      if (entry.placed_new) host::RemoveFile(entry.target);
      entry.file.reset();
      for (auto folder = entry.made.rbegin(); folder != entry.made.rend(); ++folder) {
        if (host::RemoveFolder(*folder)) x_.changed_folders_.erase(*folder);
      }
    }
    window_.clear();
  }

  // The entry in front (if any) is the one that failed: what the walk one
  // entry after the other would have made for it stays.
  std::int32_t Fail() {
    StopWorkers(1);
    return x_.Finish(0);
  }

  // The data of every file put in place and the entries of every folder
  // changed.
  bool Flush() {
    return host::FlushAll(
        std::vector<std::string>(files_.begin(), files_.end()),
        std::vector<std::string>(x_.changed_folders_.begin(), x_.changed_folders_.end()));
  }

  ZipExtractor& x_;
  ZipReader& reader_;
  const host::InputFile& archive_;
  host::Mutex lock_;
  host::CondVar written_;  // an entry's file was written (or failed)
  std::atomic<bool> stop_{false};
  std::deque<std::unique_ptr<Entry>> window_;  // planned, not yet in place
  std::unordered_set<std::string> files_;      // put in place, full paths
  std::unordered_set<std::string> own_names_;  // NameIsItsOwn's, ASCII lower case
  std::unique_ptr<EntryData> link_data_;       // this thread's, for link targets
  // One per pool thread, each used by its thread only.
  std::vector<std::unique_ptr<EntryData>> readers_;
  // Last: its threads, which use everything above, end first.
  WorkPool pool_;
};

void ZipExtractor::Begin() {
  current_path_.clear();
  real_folders_.clear();
  entry_files_.clear();
  changed_folders_.clear();
}

std::int32_t ZipExtractor::Extract(const std::string& archive, const std::string& destination) {
  Begin();
  if (archive.empty() || destination.empty()) return Finish(-1);
  if (host::KindOf(archive) != host::FileKind::kFile) return Finish(-1);
  const std::optional<host::InputFile> file = host::InputFile::Open(archive);
  return ExtractFrom(file ? &*file : nullptr, destination);
}

std::int32_t ZipExtractor::ExtractFile(const host::InputFile& archive,
                                       const std::string& destination) {
  Begin();
  if (destination.empty()) return Finish(-1);
  return ExtractFrom(&archive, destination);
}

std::int32_t ZipExtractor::ExtractFrom(const host::InputFile* archive,
                                       const std::string& destination) {
  base_ = destination;
  if (base_.back() != '/') base_ += '/';
  if (!MakeDestination(base_, changed_folders_)) return Finish(0);
  if (archive == nullptr || !LooksLikeArchive(*archive)) return Finish(0);

  std::unique_ptr<ZipReader> reader = ZipReader::Open(*archive);
  if (!reader) return Finish(0);
  // The end record's count is where the archive ends; an entry before it that
  // cannot be read means a damaged archive (result 0), not the end of the walk.
  const std::uint64_t count = reader->EntryCount();
  if (count == 0 || count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return Finish(0);
  }
  entry_total_ = static_cast<std::int32_t>(count);
  const std::optional<std::uint64_t> free_space = host::FreeSpace(base_);
  if (!free_space || SpaceNeededFor(reader->DeclaredSize()) > *free_space) return Finish(0);
  // With someone watching the progress, every entry's headers are read once
  // before anything is written: a damaged archive then fails with the
  // destination untouched. (Damaged data still shows only when it is read.)
  if (progress_) {
    for (std::int32_t i = 0; i < entry_total_; ++i) {
      ZipEntryInfo info;
      if (reader->EntryInfo(i, info) != kZipOk) return Finish(0);
    }
  }
  return Walk(*this, *reader, *archive).Run();
}

}  // namespace zip
