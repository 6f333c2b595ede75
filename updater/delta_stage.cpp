#include "updater/delta_stage.h"

#include <cstdio>
#include <limits>
#include <optional>

#include "host/durable.h"
#include "host/platform.h"
#include "updater/staging.h"
#include "zip/zip_extractor.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace updater {
namespace {

bool Fail(const std::string& why) {
  std::fprintf(stderr, "selvora-updater: delta update: %s\n", why.c_str());
  return false;
}

std::string Join(const std::string& folder, const std::string& relative) {
  return folder + host::kPathSeparator + relative;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The permission bits the ZIP control gives a file of this entry.
std::uint32_t FileMode(const ManifestEntry& entry) {
  zip::ZipEntryInfo info;
  info.unix_mode = zip::kUnixFileType | entry.mode;
  return zip::FileModeFor(info);
}

bool CopyFile(const std::string& from, const std::string& to, const ManifestEntry& entry) {
  const std::optional<host::InputFile> source = host::InputFile::OpenRegular(from);
  std::optional<host::TemporaryFile> copy =
      host::TemporaryFile::Create(FolderOf(to), FileMode(entry));
  if (!source || !copy || !copy->CopyFrom(*source)) return Fail(entry.path + ": cannot be copied");
  // The copy itself is checked: the installed file may have changed since
  // the plan read it.
  const std::optional<host::InputFile> written = host::InputFile::OpenRegular(copy->path());
  const std::optional<Digest256> digest = written ? HashFile256(*written) : std::nullopt;
  if (!digest || written->Size() != entry.size || *digest != entry.hash) {
    return Fail(entry.path + ": the installed copy no longer matches the file list");
  }
  (void)copy->SetTimes(std::nullopt, host::LinkStatus(from).modify_time);
  return copy->Commit(to) || Fail(entry.path + ": cannot be put in the staging folder");
}

bool CopyLink(const std::string& from, const std::string& to, const ManifestEntry& entry) {
  const std::optional<std::string> target = host::ReadLink(from);
  if (!target || Blake2b256(*target) != entry.hash || !zip::LinkStaysInside(entry.path, *target)) {
    return Fail(entry.path + ": the installed link does not match the file list");
  }
  const std::optional<std::string> made = host::MakeTemporaryLink(FolderOf(to), *target);
  if (made && host::RenameOver(*made, to)) return true;
  if (made) host::RemoveFile(*made);
  return Fail(entry.path + ": cannot be put in the staging folder");
}

// The fetched entries as an archive of their own, extracted into the staging
// folder with the ZIP control.
bool ExtractFetched(const std::string& dir, const Manifest& manifest, const DeltaPlan& plan,
                    const host::InputFile& ranges, const Extractor& extract) {
  // Beside the staging folder, never in it: the swap moves all it holds. A
  // crash leaves a temporary name that the next start removes.
  std::optional<host::TemporaryFile> file = host::TemporaryFile::Create(dir, 0600);
  if (!file) return Fail("no room for the fetched entries beside the staging folder");
  {
    zip::ZipWriter writer(*file);
    for (const FetchRange& range : plan.ranges) {
      const ManifestEntry& entry = manifest.entries[range.entry];
      const std::uint32_t type =
          entry.kind == EntryKind::kLink ? zip::kUnixLinkType : zip::kUnixFileType;
      const std::optional<zip::WrittenEntry> copied =
          writer.AddCopy(ranges, range.at, range.length, type | entry.mode);
      if (!copied || copied->name != entry.path || copied->uncompressed_size != entry.size) {
        return Fail(entry.path + ": the fetched range is not this entry");
      }
    }
    if (!writer.Finish()) return Fail("the fetched entries cannot be written");
  }
  const std::optional<host::InputFile> archive = host::InputFile::OpenRegular(file->path());
  if (!archive || !extract || extract(*archive, StagingPath(dir) + host::kPathSeparator) != 1) {
    return Fail("the fetched entries could not be extracted whole");
  }
  return true;
}

// The number of entries below `folder`, links not followed; none when a
// folder cannot be read.
std::optional<std::size_t> CountTree(const std::string& folder) {
  const std::optional<std::vector<std::string>> names = host::FolderEntries(folder);
  if (!names) return std::nullopt;
  std::size_t count = names->size();
  for (const std::string& name : *names) {
    const std::string path = Join(folder, name);
    if (host::LinkStatus(path).kind != host::FileKind::kFolder) continue;
    const std::optional<std::size_t> below = CountTree(path);
    if (!below) return std::nullopt;
    count += *below;
  }
  return count;
}

// The plan is for this list and the ranges file is whole.
bool PlanFits(const Manifest& manifest, const DeltaPlan& plan, const host::InputFile& ranges) {
  if (plan.installed.size() != manifest.entries.size()) return false;
  std::uint64_t at = 0;
  for (const FetchRange& range : plan.ranges) {
    if (range.entry >= manifest.entries.size()) return false;
    const ManifestEntry& entry = manifest.entries[range.entry];
    if (entry.kind == EntryKind::kFolder || plan.installed[range.entry] ||
        range.length != entry.length || range.at != at) {
      return false;
    }
    at += range.length;
  }
  return at == plan.travel && ranges.Size() == plan.travel;
}

}  // namespace

bool StageDelta(const std::string& dir, const Manifest& manifest, const DeltaPlan& plan,
                const host::InputFile& ranges, const Extractor& extract) {
  if (!PlanFits(manifest, plan, ranges)) return Fail("the fetched ranges are not the plan's");
  const std::string staging = StagingPath(dir);
  // Room for the whole new tree, as the extraction of the whole archive asks.
  std::uint64_t content = 0;
  for (const ManifestEntry& entry : manifest.entries) {
    content = entry.size > std::numeric_limits<std::uint64_t>::max() - content
                  ? std::numeric_limits<std::uint64_t>::max()
                  : content + entry.size;
  }
  const std::optional<std::uint64_t> free_space = host::FreeSpace(staging);
  if (!free_space || zip::SpaceNeededFor(content) > *free_space) {
    return Fail("not enough free space for the new version");
  }

  // Folders first (the list names each before what it holds), then what
  // {dir} holds already.
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.kind == EntryKind::kFolder && !host::MakeFolder(Join(staging, entry.path))) {
      return Fail(entry.path + ": the folder cannot be made");
    }
  }
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    if (!plan.installed[i]) continue;
    const ManifestEntry& entry = manifest.entries[i];
    const std::string from = Join(dir, entry.path);
    const std::string to = Join(staging, entry.path);
    if (!(entry.kind == EntryKind::kLink ? CopyLink(from, to, entry) : CopyFile(from, to, entry))) {
      return false;
    }
  }

  // The extraction flushes the file system when it is done, the copies with
  // it; without fetched entries the copies are flushed here.
  if (plan.ranges.empty()) {
    if (!host::SyncFileSystem(staging)) return Fail("the staging folder cannot be flushed");
  } else if (!ExtractFetched(dir, manifest, plan, ranges, extract)) {
    return false;
  }
  for (const FetchRange& range : plan.ranges) {
    const ManifestEntry& entry = manifest.entries[range.entry];
    if (!HoldsEntry(Join(staging, entry.path), entry)) {
      return Fail(entry.path + ": the fetched content does not match the file list");
    }
  }
  const std::optional<std::size_t> count = CountTree(staging);
  if (!count || *count != manifest.entries.size()) {
    return Fail("the staging folder holds more than the file list names");
  }
  return true;
}

}  // namespace updater
