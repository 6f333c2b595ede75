/*
 * Turns a release folder into a ZIP archive and a list of its entries. Publish first has Walk
 * check and list the tree, then hands the items in that order to one Writer, which adds each to
 * the archive and appends its hash, offset and length to a shared Manifest. The archive's own size
 * and digest are filled in last, from the flushed temporary file, because they are settled only
 * when the ZIP is finished. Errors travel upwards as optional text, none meaning success, and the
 * first one ends the run.
 */
#include "updater/publish.h"

#include <memory>
#include <vector>

#include "host/durable.h"
#include "host/file.h"
#include "host/platform.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "zip/zip_extractor.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace updater {
namespace {

constexpr std::size_t kMostEntries = 0xFFFF;

// The status is taken once, in Walk; Writer uses the kind, mode and time from here instead of
// asking the file system again.
struct Item {
  std::string path;  // relative, "/" between components
  host::FileStatus status;
};

std::string Join(const std::string& folder, const std::string& relative) {
  return folder + host::kPathSeparator + relative;
}

// Collects what lies below `root`/`relative`, a folder before what it holds.
std::optional<std::string> Walk(const std::string& root, const std::string& relative,
                                std::vector<Item>& items) {
  const std::string folder = relative.empty() ? root : Join(root, relative);
  const std::optional<std::vector<std::string>> names = host::FolderEntries(folder);
  if (!names) return folder + ": the folder cannot be read";
  for (const std::string& name : *names) {
    // Paths stay relative and get no leading "/": at the root "bin" stays "bin", and within it
    // "a.dll" becomes "bin/a.dll".
    const std::string path = relative.empty() ? name : relative + "/" + name;
    // rfind with position 0 tests just the prefix. The names are reserved at the top level alone,
    // so "lib/.selvora-x" passes.
    if (relative.empty() && name.rfind(".selvora-", 0) == 0) {
      return path + ": names beginning with .selvora- belong to the updater";
    }
    // The status is that of the link itself. A link to a folder is therefore listed as a link and
    // not entered, so links that form a circle cannot make the recursion endless.
    Item item{path, host::LinkStatus(Join(root, path))};
    const bool is_folder = item.status.kind == host::FileKind::kFolder;
    // Writer.Add appends "/" to a folder's name in the archive, hence the extra byte: a folder
    // path of exactly kMaxNameBytes is refused where a file's would pass.
    if (!IsSafeRelativePath(path) || path.size() + (is_folder ? 1 : 0) > zip::kMaxNameBytes) {
      return path +
             ": a name the installation cannot take (control characters, a backslash, "
             "not UTF-8, or too long)";
    }
    if (item.status.kind == host::FileKind::kNone || item.status.kind == host::FileKind::kOther) {
      return path + ": not a file, folder or link";
    }
    // Tested before the push, so item 65535 is still taken and the next one fails.
    if (items.size() == kMostEntries) {
      return "more than 65535 files, folders and links: more than this archive can hold";
    }
    items.push_back(item);
    if (is_folder) {
      if (std::optional<std::string> error = Walk(root, path, items)) return error;
    }
  }
  return std::nullopt;
}

// Writes the items of one release. It keeps a reference to the release path, so that string must
// outlive it, and Finish has to follow the last Add.
class Writer {
 public:
  Writer(const std::string& release, host::TemporaryFile& file) : release_(release), zip_(file) {}

  // Adds the item to the archive and its entry to the list; the error
  // otherwise.
  std::optional<std::string> Add(const Item& item, Manifest& manifest) {
    ManifestEntry entry;
    entry.path = item.path;
    // Keeps the read, write and execute bits and drops setuid, setgid and sticky: 04755 becomes
    // 0755.
    entry.mode = item.status.mode & 0777;
    std::optional<zip::WrittenEntry> written;
    switch (item.status.kind) {
      case host::FileKind::kFolder:
        entry.kind = EntryKind::kFolder;
        entry.hash = Blake2b256("");
        // The trailing "/" is how a ZIP marks a folder; the path in the list goes without it.
        written = zip_.AddFolder(item.path + "/", entry.mode, item.status.modify_time);
        break;
      case host::FileKind::kLink: {
        entry.kind = EntryKind::kLink;
        // Systems differ in the permission bits they report for a link, so a fixed value keeps the
        // list the same everywhere.
        entry.mode = 0777;
        const std::optional<std::string> target = host::ReadLink(Join(release_, item.path));
        if (!target) return item.path + ": the link cannot be read";
        // A backslash is a separator on Windows and an ordinary character elsewhere, so such a
        // target could lead to different places. The item's path goes along because a relative
        // target starts from the folder that holds the link.
        if (target->size() > kManifestLinkLimit || target->find('\\') != std::string::npos ||
            !zip::LinkStaysInside(item.path, *target)) {
          return item.path + ": a link that leads outside the release folder";
        }
        // A link's content is its target text; size and hash describe that text, not the file it
        // points to.
        entry.size = target->size();
        entry.hash = Blake2b256(*target);
        written = zip_.AddLink(item.path, *target, item.status.modify_time);
        break;
      }
      // Only regular files arrive here, since Walk has refused kNone and kOther.
      default: {
        entry.kind = EntryKind::kFile;
        std::optional<std::string> error = AddFile(item, entry, written);
        if (error) return error;
        break;
      }
    }
    if (!written) return item.path + ": the archive cannot be written (a full disk, or 4 GiB)";
    entry.offset = written->offset;
    entry.length = written->length;
    manifest.entries.push_back(std::move(entry));
    return std::nullopt;
  }

  bool Finish() { return zip_.Finish(); }

 private:
  // Tells two failures apart: trouble with the source file returns a text, while trouble with the
  // archive returns none and leaves `written` empty, which Add then reports.
  std::optional<std::string> AddFile(const Item& item, ManifestEntry& entry,
                                     std::optional<zip::WrittenEntry>& written) {
    const std::optional<host::InputFile> file =
        host::InputFile::OpenRegular(Join(release_, item.path));
    if (!file) return item.path + ": the file cannot be opened";
    if (!zip_.BeginFile(item.path, entry.mode, item.status.modify_time)) return std::nullopt;
    // What is archived and what is listed come from the same reads.
    Blake2b<32> hash;
    // Advancing by what was really read makes short reads harmless. With full reads a file of 2.5
    // MiB takes 1 MiB, 1 MiB and 0.5 MiB, and a fourth read returning 0 ends the loop.
    for (std::uint64_t offset = 0;;) {
      const std::int64_t got = file->ReadAt(offset, buffer_.get(), kChunk);
      if (got < 0) return item.path + ": the file cannot be read";
      if (got == 0) break;
      hash.Update(buffer_.get(), static_cast<std::size_t>(got));
      if (!zip_.WriteData(buffer_.get(), static_cast<std::size_t>(got))) return std::nullopt;
      offset += static_cast<std::uint64_t>(got);
    }
    written = zip_.EndFile();
    entry.hash = hash.Final();
    // The size counted while archiving, not one seen earlier by Walk, so it fits the hash even if
    // the file has changed since.
    if (written) entry.size = written->uncompressed_size;
    return std::nullopt;
  }

  static constexpr std::size_t kChunk = 1 << 20;
  const std::string& release_;
  zip::ZipWriter zip_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kChunk);
};

Published Fail(std::string error) {
  Published result;
  result.error = std::move(error);
  return result;
}

}  // namespace

Published Publish(const std::string& release_folder, const std::string& output_folder) {
  if (host::KindOf(release_folder) != host::FileKind::kFolder) {
    return Fail(release_folder + ": not a folder");
  }
  // The whole tree is listed before anything is written, so that the new
  // archive never lands in itself when the output lies inside the release.
  std::vector<Item> items;
  if (std::optional<std::string> error = Walk(release_folder, "", items)) return Fail(*error);
  if (items.empty()) return Fail(release_folder + ": the release folder is empty");

  // Created in the output folder itself, so that the later rename stays within one file system.
  std::optional<host::TemporaryFile> file = host::TemporaryFile::Create(output_folder, 0644);
  if (!file) return Fail(output_folder + ": no file can be made there");
  Manifest manifest;
  {
    // The inner block ends the Writer's life, so nothing can write through it once the file is
    // flushed and hashed.
    Writer writer(release_folder, *file);
    for (const Item& item : items) {
      if (std::optional<std::string> error = writer.Add(item, manifest)) return Fail(*error);
    }
    if (!writer.Finish()) return Fail("the archive cannot be written (a full disk, or 4 GiB)");
  }
  if (!file->Sync()) return Fail("the archive cannot be flushed to disk");
  // The hashes gathered so far cover each item's own content; this digest covers the whole file,
  // ZIP headers and compressed data included, so it needs a second reading.
  const std::optional<host::InputFile> archive = host::InputFile::OpenRegular(file->path());
  const std::optional<Digest512> digest = archive ? HashFile512(*archive) : std::nullopt;
  if (!digest) return Fail("the archive cannot be read back");
  manifest.archive_size = archive->Size();
  manifest.archive_hash = *digest;
  // Made before Commit, so a list that cannot be written out leaves the earlier pair untouched.
  const std::optional<std::string> text = SerializeManifest(manifest);
  if (!text) return Fail("the file list does not describe the archive");

  // The || stops at a failed Commit, so no new list is put beside an archive that did not arrive.
  if (!file->Commit(Join(output_folder, kArchiveName)) ||
      !host::WriteFileDurably(output_folder, kManifestName, *text)) {
    return Fail(output_folder + ": the archive and its file list cannot be put in place");
  }
  Published result;
  result.archive_size = manifest.archive_size;
  result.entries = manifest.entries.size();
  return result;
}

}  // namespace updater
