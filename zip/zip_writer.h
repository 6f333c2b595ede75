// ZipWriter: writes a ZIP archive entry after entry into a new file, then its
// central directory, in the form the ZIP control reads back (zip_reader.h):
// every entry made on Unix with its type and permission bits, names in UTF-8
// (flagged), sizes and CRC-32 in the local header itself (no data
// descriptor), so that an entry's local header and data are one byte range
// that says everything needed to extract it.
//
// Entries: folders (stored, no data), files (deflated with zlib, the data
// given piece by piece between BeginFile and EndFile), links (the target
// text stored), and entries copied as they stand from a byte range of
// another archive (AddCopy), which gets a central record of its own.
//
// Modification times go into the DOS date and time fields as UTC (the ZIP
// control reads them without a time-zone conversion) and into an extended
// timestamp block of the local header.
//
// No ZIP64: the archive stays below 4 GiB and holds at most 65535 entries; a
// call that would pass either fails. After any failure every later call
// fails too, and the file holds no usable archive.
//
// One writer is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class InputFile;
class TemporaryFile;
}  // namespace host

namespace zip {

// The Unix file types of an entry's mode.
inline constexpr std::uint32_t kUnixFileType = 0100000;
inline constexpr std::uint32_t kUnixFolderType = 0040000;
inline constexpr std::uint32_t kUnixLinkType = 0120000;

// An entry as written: where its local header and data lie in the archive,
// and what the header says.
struct WrittenEntry {
  std::string name;
  std::uint64_t offset = 0;  // of the local header
  std::uint64_t length = 0;  // local header and data
  std::uint32_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};

class ZipWriter {
 public:
  // Writes into `file`, which must be empty and outlive the writer.
  explicit ZipWriter(host::TemporaryFile& file);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // `name` as stored: "/" between components, a folder's ending in "/";
  // `permissions` the mode's permission bits; `modify_time` in seconds since
  // 1970 UTC.
  [[nodiscard]] std::optional<WrittenEntry> AddFolder(std::string_view name,
                                                      std::uint32_t permissions,
                                                      std::int64_t modify_time);
  [[nodiscard]] std::optional<WrittenEntry> AddLink(std::string_view name, std::string_view target,
                                                    std::int64_t modify_time);
  [[nodiscard]] bool BeginFile(std::string_view name, std::uint32_t permissions,
                               std::int64_t modify_time);
  [[nodiscard]] bool WriteData(const void* data, std::size_t size);
  [[nodiscard]] std::optional<WrittenEntry> EndFile();

  // Copies the entry whose local header and data are the `length` bytes at
  // `offset` of `source`, unchanged; its central record carries `unix_mode`
  // (type and permission bits). Fails unless those bytes are exactly one
  // entry: the local header's signature, no data descriptor, no encryption,
  // and the header, name, extra field and compressed size filling `length`.
  [[nodiscard]] std::optional<WrittenEntry> AddCopy(const host::InputFile& source,
                                                    std::uint64_t offset, std::uint64_t length,
                                                    std::uint32_t unix_mode);

  // Writes the central directory and the end record. The archive is whole
  // once this returns true.
  [[nodiscard]] bool Finish();

 private:
  struct CentralRecord {
    WrittenEntry entry;
    std::uint32_t flags = 0;
    std::uint32_t dos_time = 0;
    std::uint32_t external = 0;
  };
  struct Deflater;

  static void PutSharedFields(unsigned char* at, const CentralRecord& record);
  bool Put(const void* data, std::size_t size);
  bool PutLocalHeader(const CentralRecord& record, std::int64_t modify_time);
  bool Drain(bool finish);
  bool Room(std::uint64_t bytes) const;
  std::optional<WrittenEntry> Close(CentralRecord record);

  host::TemporaryFile& file_;
  std::uint64_t offset_ = 0;
  bool failed_ = false;
  std::vector<CentralRecord> records_;
  std::unique_ptr<Deflater> deflater_;
  std::optional<CentralRecord> open_file_;  // between BeginFile and EndFile
};

}  // namespace zip
