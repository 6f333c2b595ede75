// ZipReader: one open ZIP archive, its structure read through minizip (its
// unzip interface). It describes the entry at an index (ZipEntryInfo, which
// also tells where the entry's data lies) and writes an entry's data to a
// file, verified before it appears under its name (through zip/entry_data.h,
// which the extraction's threads also use on their own).
//
// Entries are visited in central-directory order. Moving forward costs one
// record; asking for an index below the current one starts again from the
// first entry; asking twice for the same index returns the kept copy.
//
// Every data read is checked in full: only stored and deflated entries
// without encryption are read, the byte count must equal the entry's
// uncompressed size and the CRC-32 over those bytes the stored one. A file
// entry is written to a temporary file in the target's folder and renamed over
// the target only after those checks, so a failed entry leaves the old file
// (or nothing) in place.
//
// A reader is used by one thread at a time. Results are 0 or a ZipReaderError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace host {
class InputFile;
}

namespace zip {

class EntryData;

enum ZipReaderError : int {
  kZipOk = 0,
  kZipArgument,      // index out of range
  kZipBadHeader,     // central record or local header unreadable or inconsistent
  kZipNameTooLong,   // stored name of 260 bytes or more
  kZipUnsupported,   // compression method other than stored or deflated, or encrypted
  kZipCreateFailed,  // the temporary file could not be created
  kZipDataError,     // read or inflate error in the entry's data
  kZipWriteFailed,   // writing the temporary file failed
  kZipSizeMismatch,  // data ended before, or ran past, the uncompressed size
  kZipCrcMismatch,   // CRC-32 of the data differs from the stored one
  kZipCommitFailed,  // closing or renaming the finished file failed
  kZipTooLarge,      // data larger than the caller's limit (ReadEntryText)
  kZipStopped,       // the caller asked the copy to stop (see zip/entry_data.h)
};

// Windows-style attribute bits derived from the external attributes, kept
// for the record: whether an entry is a folder or a link is told by IsFolder
// and IsLink, from its Unix type and its name.
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kAttributeHidden = 0x02;
inline constexpr std::uint32_t kAttributeSystem = 0x04;
inline constexpr std::uint32_t kAttributeFolder = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;
inline constexpr std::uint32_t kAttributeNormal = 0x80;

// Names are limited to 259 bytes; longer ones are refused, never cut.
inline constexpr std::size_t kMaxNameBytes = 259;

// minizip reads an entry's compressed data in pieces of this size; the
// extraction keeps to them where it matters (see zip/entry_data.h).
inline constexpr std::size_t kCopyBufferSize = 16384;

struct ZipEntryInfo {
  // Position in the central directory from 0; for index -1 (the archive
  // itself) the number of entries.
  std::int64_t index = -1;
  std::string name;  // as stored: the archive's own bytes, "/" as stored
  std::uint32_t attributes = 0;
  // The Unix file type and permission bits (st_mode) when the entry was made
  // on a Unix system and carries them.
  std::optional<std::uint32_t> unix_mode;
  // Seconds since 1970-01-01 00:00:00 UTC; none when not representable.
  std::optional<std::int64_t> access_time;
  std::optional<std::int64_t> creation_time;
  std::optional<std::int64_t> modify_time;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc = 0;
  std::uint32_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t flags = 0;   // general purpose bit flag
  // Where the entry's data starts in the archive file: after its local
  // header, which was found consistent with the central record.
  std::uint64_t data_offset = 0;

  // A folder: its Unix type is the folder type, or its stored name ends with
  // "/". Other Unix types (FIFO, devices, sockets) are not folders; they are
  // written as regular files with their data.
  bool IsFolder() const;
  // A symbolic link by its Unix type, and not a folder by its name.
  bool IsLink() const;
  bool IsUtf8() const { return (flags & 0x800) != 0; }
  bool IsEncrypted() const { return (flags & 0x1) != 0; }
};

// The permission bits a fully extracted file gets: the entry's Unix
// permissions when it carries them, else 0644; always owner write, never
// setuid, setgid or sticky. The umask applies on top when the file is made.
std::uint32_t FileModeFor(const ZipEntryInfo& info);

// Converts an MS-DOS date (upper 16 bits) and time (lower 16 bits) to seconds
// since 1970 UTC, without any time-zone conversion; none for an impossible date.
std::optional<std::int64_t> DosDateTimeToSeconds(std::uint32_t dos_date_time);

// Applies the extended-timestamp ("UT") block of a local extra field to
// `info`: each time it carries replaces the DOS-derived one.
void ApplyExtendedTimestamp(const unsigned char* extra, std::size_t size, ZipEntryInfo& info);

class ZipReader {
 public:
  // Opens the archive and reads its end record and central directory; none
  // when the file cannot be opened or is not a readable ZIP archive. The
  // central directory is walked from the offset and for the size the end
  // record gives: records that do not fill it exactly, or a number of records
  // other than the end record's count, make the archive unreadable.
  static std::unique_ptr<ZipReader> Open(const std::string& path);
  // The same for a file the caller has open: the reader reads that file
  // through a handle of its own (the caller's stays the caller's) and never
  // opens anything by name, so what it reads is what the caller checked.
  static std::unique_ptr<ZipReader> Open(const host::InputFile& file);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Number of entries the archive's end record announces.
  std::uint64_t EntryCount() const { return entry_count_; }

  // The sum of the uncompressed sizes the central directory declares for its
  // entries (saturating at the largest value): the most a full extraction
  // writes, since no entry's data may run past its declared size.
  std::uint64_t DeclaredSize() const { return declared_size_; }

  [[nodiscard]] int EntryInfo(std::int64_t index, ZipEntryInfo& info);

  // Writes the data of a file entry to `target` with the given permission
  // bits and the entry's times (see the top of this file). A folder entry
  // writes nothing and succeeds.
  [[nodiscard]] int ExtractEntry(std::int64_t index, const std::string& target, std::uint32_t mode);

  // Reads the whole, verified data of an entry into `text` (link targets);
  // kZipTooLarge when its uncompressed size is above `limit`.
  [[nodiscard]] int ReadEntryText(std::int64_t index, std::size_t limit, std::string& text);

 private:
  ZipReader(void* archive, const host::InputFile& file);
  static std::unique_ptr<ZipReader> OpenWith(const char* name, const host::InputFile* given);
  int MoveTo(std::int64_t index);

  void* archive_;  // unzFile
  std::uint64_t entry_count_ = 0;
  std::uint64_t declared_size_ = 0;
  std::int64_t position_ = -1;  // entry minizip stands on; -1 when unknown
  std::optional<ZipEntryInfo> kept_;
  std::unique_ptr<unsigned char[]> extra_;  // a local extra field
  std::unique_ptr<EntryData> data_;         // over minizip's own handle of the archive
};

}  // namespace zip
