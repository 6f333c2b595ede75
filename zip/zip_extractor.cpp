#include "zip/zip_extractor.h"

#include <limits>
#include <memory>
#include <vector>

#include "host/encoding.h"
#include "host/file.h"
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

// Creates the destination and its missing parents, level by level.
bool MakeDestination(const std::string& base) {
  for (std::size_t i = 1; i < base.size(); ++i) {
    if (base[i] != '/') continue;
    const std::string prefix = base.substr(0, i);
    if (host::KindOf(prefix) == host::FileKind::kNone && !host::MakeFolder(prefix) &&
        host::KindOf(prefix) != host::FileKind::kFolder) {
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

bool ZipExtractor::MakeFolders(std::string_view relative) {
  if (relative.empty() || real_folders_.count(std::string(relative)) != 0) return true;
  std::size_t end = 0;
  while (end != std::string_view::npos) {
    end = relative.find('/', end + 1);
    const std::string prefix(relative.substr(0, end));
    if (real_folders_.count(prefix) != 0) continue;
    const std::string full = base_ + prefix;
    // Never through a link: a link standing where a folder belongs could lead
    // anywhere, and whatever is written below it would land there.
    host::FileKind kind = host::LinkStatus(full).kind;
    if (kind == host::FileKind::kNone && !host::MakeFolder(full)) {
      kind = host::LinkStatus(full).kind;  // someone may have made it meanwhile
    } else if (kind == host::FileKind::kNone) {
      kind = host::FileKind::kFolder;
    }
    if (kind != host::FileKind::kFolder) return false;
    real_folders_.insert(prefix);
  }
  return true;
}

bool ZipExtractor::ExtractLink(ZipReader& reader, std::int64_t index, const std::string& relative,
                               const std::string& target, bool utf8_flag) {
  std::string stored;
  if (reader.ReadEntryText(index, kMaxLinkTarget, stored) != kZipOk) return false;
  std::optional<std::string> text = ToUtf8(stored, utf8_flag);
  if (!text) return false;
  for (char& c : *text) {
    if (c == '\\') c = '/';
  }
  if (!LinkStaysInside(relative, *text)) return false;
  const std::size_t slash = target.rfind('/');
  const std::optional<std::string> temporary =
      host::MakeTemporaryLink(target.substr(0, slash + 1), *text);
  if (!temporary) return false;
  if (!host::RenameOver(*temporary, target)) {
    host::RemoveFile(*temporary);
    return false;
  }
  return true;
}

std::int32_t ZipExtractor::Extract(const std::string& archive, const std::string& destination) {
  current_path_.clear();
  real_folders_.clear();
  if (archive.empty() || destination.empty()) return Finish(-1);
  if (host::KindOf(archive) != host::FileKind::kFile) return Finish(-1);
  const std::optional<host::InputFile> file = host::InputFile::Open(archive);
  return ExtractFrom(file ? &*file : nullptr, destination);
}

std::int32_t ZipExtractor::ExtractFile(const host::InputFile& archive,
                                       const std::string& destination) {
  current_path_.clear();
  real_folders_.clear();
  if (destination.empty()) return Finish(-1);
  return ExtractFrom(&archive, destination);
}

std::int32_t ZipExtractor::ExtractFrom(const host::InputFile* archive,
                                       const std::string& destination) {
  base_ = destination;
  if (base_.back() != '/') base_ += '/';
  if (!MakeDestination(base_)) return Finish(0);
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

  for (std::int32_t i = 0; i < entry_total_; ++i) {
    ZipEntryInfo info;
    if (reader->EntryInfo(i, info) != kZipOk) return Finish(0);
    const std::optional<EntryPath> path = SafeEntryPath(info.name, info.IsUtf8());
    if (!path) return Finish(0);
    const std::string& relative = path->relative;
    const std::string target = base_ + relative;

    if (info.IsFolder() || path->names_folder) {
      if (!MakeFolders(relative)) return Finish(0);
    } else {
      if (relative.empty()) return Finish(0);
      const std::size_t slash = relative.rfind('/');
      if (slash != std::string::npos && !MakeFolders(std::string_view(relative).substr(0, slash))) {
        return Finish(0);
      }
      if (info.IsLink()) {
        if (!ExtractLink(*reader, i, relative, target, info.IsUtf8())) return Finish(0);
      } else if (reader->ExtractEntry(i, target, FileModeFor(info)) != kZipOk) {
        return Finish(0);
      }
    }

    entries_done_ = i;
    current_path_ = target;
    Report();
    if (CancelRequested) {
      if (FlushWhenDone && !host::SyncFileSystem(base_)) return Finish(0);
      return 1;
    }
  }
  // One flush for the whole tree: the caller may delete the archive next, and
  // after a power cut the files must be there rather than empty. A flush that
  // fails (the write-back met an I/O error) leaves no such promise: result 0.
  if (FlushWhenDone && !host::SyncFileSystem(base_)) return Finish(0);
  return Finish(1);
}

}  // namespace zip
