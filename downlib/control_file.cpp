#include "downlib/control_file.h"

#include <algorithm>
#include <array>
#include <limits>

#include "host/durable.h"
#include "host/file.h"
#include "host/platform.h"

namespace downlib {

namespace {

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

void PutU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void PutText(std::string& out, std::string_view text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads fields from the front of a byte range; every read fails once the
// range is too short, and stays failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool U32(std::uint32_t& value) {
    if (bytes_.size() < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i)
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    bytes_.remove_prefix(4);
    return true;
  }
  bool I64(std::int64_t& value) {
    if (bytes_.size() < 8) return false;
    std::uint64_t raw = 0;
    for (int i = 0; i < 8; ++i)
      raw |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    bytes_.remove_prefix(8);
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    value = static_cast<std::int64_t>(raw);
    return true;
  }
  bool Text(std::string& text) {
    std::uint32_t size = 0;
    if (!U32(size) || size > kControlTextLimit || bytes_.size() < size) return false;
    text.assign(bytes_.substr(0, size));
    bytes_.remove_prefix(size);
    return true;
  }
  [[nodiscard]] bool AtEnd() const { return bytes_.empty(); }
  [[nodiscard]] std::size_t Left() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

constexpr std::size_t kHeaderSize = 16;  // magic, version, payload length
constexpr std::size_t kChecksumSize = 4;

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind(host::kPathSeparator);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return std::string(1, host::kPathSeparator);
  return path.substr(0, slash);
}

// The temporary a save of the control file at path writes first is named
// after it, so that one a killed save left behind is known for its own and
// nothing else is ever taken for it. A name too long for that gets the
// common prefix (and is not found again).
constexpr std::size_t kNameLimit = 255;
std::string TemporaryPrefixFor(const std::string& path) {
  const std::size_t slash = path.rfind(host::kPathSeparator);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = std::string(host::kTemporaryPrefix) + name + "-";
  if (prefix.size() + host::kTemporaryDigits > kNameLimit)
    return std::string(host::kTemporaryPrefix);
  return prefix;
}

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::uint32_t Crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (char b : bytes) c = kCrcTable[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool IsConsistent(const ControlRecord& record) {
  if (record.totalSize <= 0) return false;
  if (record.url.size() > kControlTextLimit || record.etag.size() > kControlTextLimit ||
      record.lastModified.size() > kControlTextLimit)
    return false;
  if (record.segments.empty() || record.segments.size() > kControlSegmentLimit) return false;
  std::vector<ControlSegment> byStart = record.segments;
  std::sort(byStart.begin(), byStart.end(),
            [](const ControlSegment& a, const ControlSegment& b) { return a.start < b.start; });
  std::int64_t next = 0;
  for (const ControlSegment& s : byStart) {
    // Each end is checked against the total before it is added, so nothing
    // here can overflow.
    if (s.start != next || s.length <= 0 || s.length > record.totalSize - s.start) return false;
    if (s.written < 0 || s.written > s.length) return false;
    next = s.start + s.length;
  }
  return next == record.totalSize;
}

std::optional<std::string> SerializeControlRecord(const ControlRecord& record) {
  if (!IsConsistent(record)) return std::nullopt;
  std::string payload;
  PutU64(payload, static_cast<std::uint64_t>(record.totalSize));
  PutText(payload, record.url);
  PutText(payload, record.etag);
  PutText(payload, record.lastModified);
  PutU32(payload, static_cast<std::uint32_t>(record.segments.size()));
  for (const ControlSegment& s : record.segments) {
    PutU64(payload, static_cast<std::uint64_t>(s.start));
    PutU64(payload, static_cast<std::uint64_t>(s.length));
    PutU64(payload, static_cast<std::uint64_t>(s.written));
  }
  std::string out(kControlFileMagic);
  PutU32(out, kControlFileVersion);
  PutU32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  PutU32(out, Crc32(out));
  return out;
}

std::optional<ControlRecord> ParseControlRecord(std::string_view bytes) {
  if (bytes.size() < kHeaderSize + kChecksumSize || bytes.size() > kControlFileLimit)
    return std::nullopt;
  if (bytes.substr(0, kControlFileMagic.size()) != kControlFileMagic) return std::nullopt;
  Reader header(bytes.substr(kControlFileMagic.size(), 8));
  std::uint32_t version = 0;
  std::uint32_t payloadSize = 0;
  if (!header.U32(version) || !header.U32(payloadSize)) return std::nullopt;
  if (version != kControlFileVersion) return std::nullopt;
  if (payloadSize != bytes.size() - kHeaderSize - kChecksumSize) return std::nullopt;
  const std::string_view covered = bytes.substr(0, bytes.size() - kChecksumSize);
  Reader trailer(bytes.substr(covered.size()));
  std::uint32_t checksum = 0;
  if (!trailer.U32(checksum) || checksum != Crc32(covered)) return std::nullopt;

  Reader in(covered.substr(kHeaderSize));
  ControlRecord record;
  std::uint32_t count = 0;
  if (!in.I64(record.totalSize) || !in.Text(record.url) || !in.Text(record.etag) ||
      !in.Text(record.lastModified) || !in.U32(count))
    return std::nullopt;
  // The count must match the bytes that follow before anything is reserved.
  if (count > kControlSegmentLimit || in.Left() != static_cast<std::size_t>(count) * 24)
    return std::nullopt;
  record.segments.resize(count);
  for (ControlSegment& s : record.segments)
    if (!in.I64(s.start) || !in.I64(s.length) || !in.I64(s.written)) return std::nullopt;
  if (!in.AtEnd() || !IsConsistent(record)) return std::nullopt;
  return record;
}

std::string ControlFilePath(const std::string& savePath) {
  return savePath + std::string(kControlFileSuffix);
}

std::optional<NoteSlot> SaveControlFile(const std::string& path, const ControlRecord& record,
                                        bool flush) {
  const std::optional<std::string> bytes = SerializeControlRecord(record);
  if (!bytes) return std::nullopt;
  // Room for the note of this record (a boot identity in front) with more
  // segments than it has now (splits add them); a note that outgrows it
  // waits for the next save.
  const NoteSlot slot{static_cast<std::int64_t>(bytes->size()),
                      kNoteSlotHeader + 4 + 64 + bytes->size() + 64 * 24};
  std::string contents = *bytes;
  contents += kNoteSlotMagic;
  PutU32(contents, static_cast<std::uint32_t>(slot.room));
  contents.resize(bytes->size() + slot.room, '\0');  // no note yet: length 0
  const std::string folder = FolderOf(path);
  std::optional<host::TemporaryFile> file =
      host::TemporaryFile::Create(folder, 0644, TemporaryPrefixFor(path));
  if (!file) return std::nullopt;
  // The contents are flushed before the rename: a crash right after it must
  // find a complete record under the name, not an empty file.
  if (!file->Write(contents.data(), contents.size()) || (flush && !file->Sync()) ||
      !file->Commit(path)) {
    return std::nullopt;
  }
  return slot;
}

bool FlushControlFolder(const std::string& path) { return host::SyncFolder(FolderOf(path)); }

void RemoveStaleTemporaries(const std::string& path) {
  const std::string prefix = TemporaryPrefixFor(path);
  if (prefix == host::kTemporaryPrefix) return;  // not this record's own
  const std::string folder = FolderOf(path);
  const std::optional<std::vector<std::string>> names = host::FolderEntries(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.size() != prefix.size() + host::kTemporaryDigits || name.rfind(prefix, 0) != 0 ||
        !IsLowerHex(std::string_view(name).substr(prefix.size()))) {
      continue;
    }
    const std::string stale = folder + host::kPathSeparator + name;
    if (host::LinkStatus(stale).kind == host::FileKind::kFile) (void)host::RemoveFile(stale);
  }
}

namespace {

// The record and note slot of a control file's bytes.
struct Loaded {
  ControlRecord record;
  std::string_view slot;  // starts with its magic
};
// The frame of a control file: a record, then its note slot, whose magic
// was written (and flushed) with the record. Anything else (a record alone,
// bytes of another kind) is not a control file this build wrote. The rest
// of the slot is rewritten by every note and never flushed: whatever it
// holds, the record stands.
std::optional<Loaded> SplitControlFile(std::string_view bytes) {
  Reader header(bytes.substr(std::min(bytes.size(), kControlFileMagic.size() + 4), 4));
  std::uint32_t payloadSize = 0;
  if (!header.U32(payloadSize) || payloadSize > kControlFileLimit) return std::nullopt;
  const std::size_t recordSize = kHeaderSize + payloadSize + kChecksumSize;
  if (bytes.size() < recordSize + kNoteSlotMagic.size()) return std::nullopt;
  std::optional<ControlRecord> record = ParseControlRecord(bytes.substr(0, recordSize));
  const std::string_view slot = bytes.substr(recordSize);
  if (!record || slot.substr(0, kNoteSlotMagic.size()) != kNoteSlotMagic) return std::nullopt;
  return Loaded{std::move(*record), slot};
}

std::optional<std::string> ReadControlFile(const std::string& path) {
  const host::FileStatus status = host::LinkStatus(path);
  if (status.kind != host::FileKind::kFile || status.size > 2 * kControlFileLimit) {
    return std::nullopt;
  }
  // One byte more than the size seen: a file that grew meanwhile reads
  // longer than it should and is refused.
  return host::ReadFilePrefix(path, static_cast<std::size_t>(status.size) + 1);
}

std::int64_t Claimed(const ControlRecord& record) {
  std::int64_t sum = 0;
  for (const ControlSegment& s : record.segments) sum += s.written;
  return sum;
}

}  // namespace

std::optional<ControlRecord> ParseControlFile(std::string_view bytes) {
  std::optional<Loaded> loaded = SplitControlFile(bytes);
  if (!loaded) return std::nullopt;
  return std::move(loaded->record);
}

std::optional<ControlRecord> ParseProgress(std::string_view bytes, std::string_view boot) {
  std::optional<Loaded> loaded = SplitControlFile(bytes);
  if (!loaded) return std::nullopt;
  Reader slot(loaded->slot.substr(kNoteSlotMagic.size()));
  std::uint32_t room = 0;
  std::uint32_t length = 0;
  if (!slot.U32(room) || room != loaded->slot.size() || !slot.U32(length) || length == 0 ||
      length > slot.Left()) {
    return std::move(loaded->record);
  }
  const std::string_view noteBytes = loaded->slot.substr(kNoteSlotHeader, length);
  std::optional<ControlRecord> note = ParseProgressNote(noteBytes, boot);
  const ControlRecord& record = loaded->record;
  if (note && note->url == record.url && note->totalSize == record.totalSize &&
      note->etag == record.etag && note->lastModified == record.lastModified &&
      Claimed(*note) > Claimed(record)) {
    return note;
  }
  return std::move(loaded->record);
}

std::optional<ControlRecord> LoadControlFile(const std::string& path) {
  const std::optional<std::string> bytes = ReadControlFile(path);
  if (!bytes) return std::nullopt;
  return ParseControlFile(*bytes);
}

bool RemoveControlFile(const std::string& path) { return host::RemoveFile(path); }

std::optional<std::string> SerializeProgressNote(const ControlRecord& record,
                                                 std::string_view boot) {
  if (boot.empty() || boot.size() > kControlTextLimit) return std::nullopt;
  const std::optional<std::string> bytes = SerializeControlRecord(record);
  if (!bytes) return std::nullopt;
  std::string note;
  PutText(note, boot);
  return note + *bytes;
}

std::optional<ControlRecord> ParseProgressNote(std::string_view bytes, std::string_view boot) {
  if (boot.empty()) return std::nullopt;
  Reader in(bytes);
  std::string written;
  if (!in.Text(written) || written != boot) return std::nullopt;
  return ParseControlRecord(bytes.substr(bytes.size() - in.Left()));
}

std::optional<std::string> NoteSlotBytes(const ControlRecord& record, std::string_view boot,
                                         std::size_t room) {
  const std::optional<std::string> note = SerializeProgressNote(record, boot);
  if (!note || kNoteSlotHeader + note->size() > room) return std::nullopt;
  std::string bytes(kNoteSlotMagic);
  PutU32(bytes, static_cast<std::uint32_t>(room));
  PutU32(bytes, static_cast<std::uint32_t>(note->size()));
  return bytes + *note;
}

std::optional<ControlRecord> LoadProgress(const std::string& path) {
  const std::optional<std::string> bytes = ReadControlFile(path);
  if (!bytes) return std::nullopt;
  return ParseProgress(*bytes, host::BootIdentity());
}

}  // namespace downlib
