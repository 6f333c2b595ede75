#include "zip/zip_reader.h"

#include <unzip.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "host/file.h"
#include "zip/entry_data.h"

namespace zip {
namespace {

constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixLink = 0120000;
constexpr std::uint32_t kUnixFolder = 0040000;
constexpr std::uint32_t kMadeByUnix = 3;
// A local extra field's size is a 16-bit value.
constexpr std::size_t kExtraFieldLimit = 0xFFFF;

unzFile Archive(void* archive) { return static_cast<unzFile>(archive); }

// The archive as minizip sees it: a position and two read windows over
// pread. minizip seeks between the central directory at the end and each
// entry's local header and data for every entry; through stdio every one of
// those seeks would be a system call. With one window parked on the central
// directory and the other on the data, an archive of many small files costs a
// few reads per window's worth of entries, and large data is read in windows.
class ArchiveStream {
 public:
  explicit ArchiveStream(host::InputFile file) : file_(std::move(file)) {}

  std::size_t Read(void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      Window* window = Find(position_);
      if (window == nullptr && (window = Fill(position_)) == nullptr) break;
      const std::size_t offset = static_cast<std::size_t>(position_ - window->start);
      const std::size_t take = std::min(size - done, window->length - offset);
      std::copy_n(window->data.get() + offset, take, out + done);
      position_ += take;
      done += take;
    }
    return done;
  }

  long Seek(std::uint64_t offset, int origin) {
    std::uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
      base = position_;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
      base = file_.Size();
    } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
      return -1;
    }
    position_ = base + offset;
    return 0;
  }

  std::uint64_t Tell() const { return position_; }
  bool Failed() const { return error_; }

  // Reads beside minizip: neither its position nor its windows move.
  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const {
    return file_.ReadAt(offset, buffer, size);
  }
  std::uint64_t Size() const { return file_.Size(); }
  const host::InputFile& File() const { return file_; }

 private:
  static constexpr std::size_t kWindowSize = 65536;
  struct Window {
    std::uint64_t start = 0;
    std::size_t length = 0;
    std::unique_ptr<char[]> data;
  };

  Window* Find(std::uint64_t at) {
    for (Window& w : windows_) {
      if (w.length > 0 && at >= w.start && at - w.start < w.length) {
        last_used_ = &w;
        return &w;
      }
    }
    return nullptr;
  }

  Window* Fill(std::uint64_t at) {
    Window& w = last_used_ == &windows_[0] ? windows_[1] : windows_[0];
    if (!w.data) w.data = std::make_unique<char[]>(kWindowSize);
    const std::int64_t got = file_.ReadAt(at, w.data.get(), kWindowSize);
    if (got < 0) error_ = true;
    if (got <= 0) return nullptr;
    w.start = at;
    w.length = static_cast<std::size_t>(got);
    last_used_ = &w;
    return &w;
  }

  host::InputFile file_;
  std::uint64_t position_ = 0;
  bool error_ = false;
  Window windows_[2];
  Window* last_used_ = nullptr;
};

// What minizip's open callback works with: the caller's open file, when the
// archive is already open (the "name" minizip passes on is then ignored and
// the stream reads a duplicate of the caller's handle), and the stream it
// made, so that the reader can walk the central directory over the same file.
struct StreamOpening {
  const host::InputFile* given = nullptr;
  ArchiveStream* stream = nullptr;
};

voidpf ZCALLBACK OpenStream(voidpf opaque, const void* path, int) {
  auto* opening = static_cast<StreamOpening*>(opaque);
  std::optional<host::InputFile> file = opening->given
                                            ? opening->given->Duplicate()
                                            : host::InputFile::Open(static_cast<const char*>(path));
  if (!file) return nullptr;
  opening->stream = new ArchiveStream(std::move(*file));
  return opening->stream;
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buffer, uLong size) {
  return static_cast<ArchiveStream*>(stream)->Read(buffer, size);
}

uLong ZCALLBACK WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) {
  return static_cast<ArchiveStream*>(stream)->Tell();
}

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  return static_cast<ArchiveStream*>(stream)->Seek(offset, origin);
}

int ZCALLBACK CloseStream(voidpf, voidpf stream) {
  delete static_cast<ArchiveStream*>(stream);
  return 0;
}

int ZCALLBACK StreamError(voidpf, voidpf stream) {
  return static_cast<ArchiveStream*>(stream)->Failed() ? 1 : 0;
}

std::uint32_t AttributesFrom(std::uint32_t external) {
  std::uint32_t attributes = kAttributeNormal;
  if ((external & 0x40000000) != 0 || (external & 0x10) != 0) attributes |= kAttributeFolder;
  if ((external & 0x20) != 0) attributes |= kAttributeArchive;
  if ((external & 0x02) != 0) attributes |= kAttributeHidden;
  // An entry without Unix owner-write (every entry made on Windows) is read-only.
  if ((external & 0x00800000) == 0 || (external & 0x01) != 0) attributes |= kAttributeReadOnly;
  if ((external & 0x04) != 0) attributes |= kAttributeSystem;
  return attributes;
}

std::uint32_t Little16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

std::uint32_t Little32(const unsigned char* p) { return Little16(p) | (Little16(p + 2) << 16); }

std::uint64_t Little64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Little32(p)) |
         (static_cast<std::uint64_t>(Little32(p + 4)) << 32);
}

bool ReadExactly(const ArchiveStream& stream, std::uint64_t at, void* buffer, std::size_t size) {
  return stream.ReadAt(at, buffer, size) == static_cast<std::int64_t>(size);
}

// Reads a file front to back through one buffer, for the walk over the
// central directory's records.
class SequentialReader {
 public:
  explicit SequentialReader(const ArchiveStream& stream) : stream_(stream) {}

  // The `size` bytes at `at` (at most kSize), or nullptr when the file ends
  // before them or cannot be read. Valid until the next call.
  const unsigned char* Get(std::uint64_t at, std::size_t size) {
    if (size > kSize) return nullptr;
    if (at < start_ || at - start_ + size > length_) {
      const std::int64_t got = stream_.ReadAt(at, buffer_.get(), kSize);
      if (got < 0) return nullptr;
      start_ = at;
      length_ = static_cast<std::size_t>(got);
      if (size > length_) return nullptr;
    }
    return buffer_.get() + (at - start_);
  }

  static constexpr std::size_t kSize = 65536;

 private:
  const ArchiveStream& stream_;
  std::unique_ptr<unsigned char[]> buffer_ = std::make_unique<unsigned char[]>(kSize);
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

struct CentralDirectory {
  std::uint64_t entries = 0;        // records found
  std::uint64_t offset = 0;         // as the end record gives it
  std::uint64_t declared_size = 0;  // sum of the uncompressed sizes, saturating
};

// The uncompressed size a central record declares, as an upper bound on what
// minizip lets the entry's data reach: the 32-bit field, or when that holds
// the ZIP64 mark (0xFFFFFFFF) the larger of the mark and the first value of
// the ZIP64 extra block. (minizip 1.1 on 64-bit systems does not take the
// ZIP64 value and stops at the mark; a fixed one would take the value.)
std::uint64_t DeclaredSize(const ArchiveStream& stream, std::uint64_t record_at,
                           const unsigned char* record) {
  const std::uint64_t small = Little32(record + 24);
  if (small != 0xFFFFFFFF) return small;
  std::vector<unsigned char> extra(Little16(record + 30));
  if (!ReadExactly(stream, record_at + 46 + Little16(record + 28), extra.data(), extra.size())) {
    return small;
  }
  for (std::size_t at = 0; extra.size() - at >= 4;) {
    const std::size_t size = Little16(extra.data() + at + 2);
    if (extra.size() - at - 4 < size) break;
    if (Little16(extra.data() + at) == 0x0001 && size >= 8) {
      return std::max(small, Little64(extra.data() + at + 4));
    }
    at += 4 + size;
  }
  return small;
}

// The offset of the last `signature` in `tail` with `room` bytes from it to
// the end, searching from the end as minizip does; none when there is none.
std::optional<std::size_t> FindLast(const std::vector<unsigned char>& tail, std::uint32_t signature,
                                    std::size_t room) {
  for (std::size_t at = tail.size() >= room ? tail.size() - room + 1 : 0; at-- > 0;) {
    if (Little32(tail.data() + at) == signature) return at;
  }
  return std::nullopt;
}

// Walks the central directory where minizip finds it (the last end record in
// the file's final 64 KiB and 22 bytes; the ZIP64 end record when a locator
// there leads to one; data before the archive allowed for), record by record
// from its recorded offset through its recorded size. None when the end
// record cannot be read, a record's signature is wrong, the records do not
// fill the recorded size exactly, or their number is not the end record's
// count.
std::optional<CentralDirectory> WalkCentralDirectory(const ArchiveStream& stream) {
  constexpr std::size_t kEndSize = 22;
  constexpr std::size_t kLocatorSize = 20;
  const std::uint64_t file_size = stream.Size();
  if (file_size < kEndSize) return std::nullopt;
  std::vector<unsigned char> tail(
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 0xFFFF + kEndSize)));
  const std::uint64_t tail_start = file_size - tail.size();
  if (!ReadExactly(stream, tail_start, tail.data(), tail.size())) return std::nullopt;
  const std::optional<std::size_t> end_at = FindLast(tail, 0x06054b50, kEndSize);
  if (!end_at) return std::nullopt;
  const unsigned char* end = tail.data() + *end_at;
  std::uint64_t end_position = tail_start + *end_at;
  std::uint64_t count = Little16(end + 10);
  std::uint64_t size = Little32(end + 12);
  std::uint64_t offset = Little32(end + 16);

  // A locator whose ZIP64 end record carries the right signature takes over;
  // without one, the plain end record stands.
  if (const std::optional<std::size_t> locator_at = FindLast(tail, 0x07064b50, kLocatorSize)) {
    unsigned char end64[56];
    const std::uint64_t end64_position = Little64(tail.data() + *locator_at + 8);
    if (ReadExactly(stream, end64_position, end64, sizeof end64) && Little32(end64) == 0x06064b50) {
      end_position = end64_position;
      count = Little64(end64 + 32);
      size = Little64(end64 + 40);
      offset = Little64(end64 + 48);
    }
  }
  if (offset > end_position || size > end_position - offset) return std::nullopt;
  const std::uint64_t before_archive = end_position - offset - size;

  CentralDirectory directory;
  directory.offset = offset;
  SequentialReader reader(stream);
  std::uint64_t at = before_archive + offset;
  const std::uint64_t stop = at + size;
  while (at < stop) {
    constexpr std::size_t kRecordSize = 46;
    if (stop - at < kRecordSize) return std::nullopt;
    const unsigned char* record = reader.Get(at, kRecordSize);
    if (record == nullptr || Little32(record) != 0x02014b50) return std::nullopt;
    const std::uint64_t length =
        kRecordSize + Little16(record + 28) + Little16(record + 30) + Little16(record + 32);
    if (stop - at < length) return std::nullopt;
    const std::uint64_t declared = DeclaredSize(stream, at, record);
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    directory.declared_size =
        declared > kMost - directory.declared_size ? kMost : directory.declared_size + declared;
    ++directory.entries;
    at += length;
  }
  if (directory.entries != count) return std::nullopt;
  return directory;
}

}  // namespace

// The folder test compares the whole type field: the socket and block device
// types share a bit with the folder type.
bool ZipEntryInfo::IsFolder() const {
  if (!name.empty() && name.back() == '/') return true;
  return unix_mode && (*unix_mode & kUnixTypeMask) == kUnixFolder;
}

bool ZipEntryInfo::IsLink() const {
  return unix_mode && (*unix_mode & kUnixTypeMask) == kUnixLink && !IsFolder();
}

std::uint32_t FileModeFor(const ZipEntryInfo& info) {
  std::uint32_t mode = info.unix_mode ? (*info.unix_mode & 0777) : 0644;
  return mode | 0200;
}

std::optional<std::int64_t> DosDateTimeToSeconds(std::uint32_t dos) {
  using namespace std::chrono;
  const int year_number = 1980 + static_cast<int>((dos >> 25) & 0x7f);
  const unsigned month_number = (dos >> 21) & 0x0f;
  const unsigned day_number = (dos >> 16) & 0x1f;
  const unsigned hours = (dos >> 11) & 0x1f;
  const unsigned minutes = (dos >> 5) & 0x3f;
  const unsigned seconds = (dos & 0x1f) * 2;
  const year_month_day date{year{year_number}, month{month_number}, day{day_number}};
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  const auto since_epoch = sys_days{date}.time_since_epoch();
  return duration_cast<std::chrono::seconds>(since_epoch).count() + hours * 3600 + minutes * 60 +
         seconds;
}

void ApplyExtendedTimestamp(const unsigned char* extra, std::size_t size, ZipEntryInfo& info) {
  std::size_t at = 0;
  while (size - at > 4) {
    const std::uint32_t tag = Little16(extra + at);
    const std::size_t block_size = Little16(extra + at + 2);
    const std::size_t data = at + 4;
    if (tag != 0x5455) {  // "UT"
      at = data + block_size;
      if (at >= size) return;
      continue;
    }
    // A time counts only when it lies inside both the block and the field.
    const std::size_t end = std::min(size, data + block_size);
    if (data >= end) return;
    const unsigned flags = extra[data];
    std::size_t next = data + 1;
    std::optional<std::int64_t>* slots[] = {&info.modify_time, &info.access_time,
                                            &info.creation_time};
    for (unsigned bit = 0; bit < 3; ++bit) {
      if ((flags & (1u << bit)) == 0) continue;
      if (end - next < 4) return;
      *slots[bit] = static_cast<std::int64_t>(Little32(extra + next));
      next += 4;
    }
    return;
  }
}

std::unique_ptr<ZipReader> ZipReader::Open(const std::string& path) {
  return OpenWith(path.c_str(), nullptr);
}

std::unique_ptr<ZipReader> ZipReader::Open(const host::InputFile& file) {
  return OpenWith("", &file);
}

// `given`: the caller's open file, or none to open `name`.
std::unique_ptr<ZipReader> ZipReader::OpenWith(const char* name, const host::InputFile* given) {
  StreamOpening opening{given, nullptr};
  zlib_filefunc64_def functions{OpenStream, ReadStream,  WriteStream, TellStream,
                                SeekStream, CloseStream, StreamError, &opening};
  unzFile archive = unzOpen2_64(name, &functions);
  ArchiveStream* const stream = opening.stream;
  if (archive == nullptr) return nullptr;
  if (stream == nullptr) {
    unzClose(archive);
    return nullptr;
  }
  std::unique_ptr<ZipReader> reader(new ZipReader(archive, stream->File()));
  unz_global_info64 global;
  if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) return nullptr;
  reader->entry_count_ = global.number_entry;
  // minizip walks only as many records as the end record counts, so an entry
  // past the count would go unseen and a count past the records would fail
  // half-way; the walk over the recorded size settles both before any entry
  // is used. Both readings must also agree on where the directory starts.
  const std::optional<CentralDirectory> directory = WalkCentralDirectory(*stream);
  if (!directory || directory->entries != global.number_entry ||
      directory->offset != unzGetOffset64(archive)) {
    return nullptr;
  }
  reader->declared_size_ = directory->declared_size;
  return reader;
}

ZipReader::ZipReader(void* archive, const host::InputFile& file)
    : archive_(archive),
      extra_(std::make_unique<unsigned char[]>(kExtraFieldLimit)),
      data_(std::make_unique<EntryData>(file)) {}

ZipReader::~ZipReader() {
  unzCloseCurrentFile(Archive(archive_));
  unzClose(Archive(archive_));
}

int ZipReader::MoveTo(std::int64_t index) {
  if (position_ == index) return kZipOk;
  kept_.reset();
  unzFile archive = Archive(archive_);
  if (position_ < 0 || index < position_) {
    position_ = -1;
    if (unzGoToFirstFile(archive) != UNZ_OK) return kZipBadHeader;
    position_ = 0;
  }
  while (position_ < index) {
    if (unzGoToNextFile(archive) != UNZ_OK) {
      position_ = -1;
      return kZipBadHeader;
    }
    ++position_;
  }
  return kZipOk;
}

int ZipReader::EntryInfo(std::int64_t index, ZipEntryInfo& info) {
  if (index < -1 || (index >= 0 && static_cast<std::uint64_t>(index) >= entry_count_)) {
    return kZipArgument;
  }
  if (index == -1) {
    info = ZipEntryInfo{};
    info.index = static_cast<std::int64_t>(entry_count_);
    return kZipOk;
  }
  if (kept_ && kept_->index == index) {
    info = *kept_;
    return kZipOk;
  }
  if (int error = MoveTo(index)) return error;

  unzFile archive = Archive(archive_);
  unz_file_info64 record;
  char name[kMaxNameBytes + 1];
  if (unzGetCurrentFileInfo64(archive, &record, name, sizeof name, nullptr, 0, nullptr, 0) !=
      UNZ_OK) {
    return kZipBadHeader;
  }
  if (record.size_filename > kMaxNameBytes) return kZipNameTooLong;

  ZipEntryInfo entry;
  entry.index = index;
  entry.name.assign(name, record.size_filename);
  const auto external = static_cast<std::uint32_t>(record.external_fa);
  entry.attributes = AttributesFrom(external);
  if (((record.version >> 8) & 0xff) == kMadeByUnix && (external >> 16) != 0) {
    entry.unix_mode = external >> 16;
  }
  entry.modify_time = DosDateTimeToSeconds(static_cast<std::uint32_t>(record.dosDate));
  entry.access_time = entry.modify_time;
  entry.creation_time = entry.modify_time;
  entry.compressed_size = record.compressed_size;
  entry.uncompressed_size = record.uncompressed_size;
  entry.crc = static_cast<std::uint32_t>(record.crc);
  entry.method = static_cast<std::uint32_t>(record.compression_method);
  entry.flags = static_cast<std::uint32_t>(record.flag);

  // The local header must agree with the central record, and its extra field
  // (where the access and creation times live) must be readable in full.
  int method = 0;
  if (unzOpenCurrentFile2(archive, &method, nullptr, 1) != UNZ_OK) return kZipBadHeader;
  entry.data_offset = unzGetCurrentFileZStreamPos64(archive);
  int extra_size = unzGetLocalExtrafield(archive, nullptr, 0);
  int result = kZipOk;
  if (extra_size < 0 || static_cast<std::size_t>(extra_size) > kExtraFieldLimit) {
    result = kZipBadHeader;
  } else if (extra_size > 0) {
    unsigned char* extra = extra_.get();
    const unsigned want = static_cast<unsigned>(extra_size);
    if (unzGetLocalExtrafield(archive, extra, want) != extra_size) {
      result = kZipBadHeader;
    } else {
      ApplyExtendedTimestamp(extra, want, entry);
    }
  }
  unzCloseCurrentFile(archive);
  if (result != kZipOk) return result;

  kept_ = entry;
  info = std::move(entry);
  return kZipOk;
}

int ZipReader::ExtractEntry(std::int64_t index, const std::string& target, std::uint32_t mode) {
  ZipEntryInfo info;
  if (int error = EntryInfo(index, info)) return error;
  if (info.IsFolder()) return kZipOk;
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::optional<host::TemporaryFile> file;
  if (int error = data_->WriteTemporary(info, folder, mode, {}, file)) return error;
  if (!file->Commit(target)) return kZipCommitFailed;
  return kZipOk;
}

int ZipReader::ReadEntryText(std::int64_t index, std::size_t limit, std::string& text) {
  ZipEntryInfo info;
  if (int error = EntryInfo(index, info)) return error;
  return data_->ReadText(info, limit, text);
}

}  // namespace zip
