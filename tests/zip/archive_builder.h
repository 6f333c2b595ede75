// Builds small ZIP archives for the tests with minizip's own writer, so that
// each fixture states its entries (names, attributes, times, extra fields,
// raw data with any declared size and CRC) in a few lines, and patches bytes
// of the result for damaged archives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zip::test {

// DOS date and time (date in the upper 16 bits), as a ZIP record stores it.
std::uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second);

// Seconds since 1970 UTC for these fields (no time-zone conversion).
std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second);

// An extended-timestamp ("UT") extra block with the times given, in the
// order modification, access, creation.
std::string ExtendedTimestamp(std::optional<std::uint32_t> modify,
                              std::optional<std::uint32_t> access = std::nullopt,
                              std::optional<std::uint32_t> creation = std::nullopt);

struct Entry {
  std::string name;
  std::string data;
  int method = 8;  // 0 stored, 8 deflated; anything with raw
  // Made on Unix with this st_mode in the upper external attributes; without
  // it the entry is made on MS-DOS/Windows with `dos_attributes`.
  std::optional<std::uint32_t> unix_mode;
  std::uint32_t dos_attributes = 0x20;  // archive bit, as Windows writes for files
  std::uint32_t dos_time = DosDateTime(2021, 6, 15, 12, 30, 40);
  std::string local_extra;
  bool utf8_flag = false;
  const char* password = nullptr;
  // Raw entries: `data` is written as it stands (already compressed), with
  // this uncompressed size and CRC in the headers.
  bool raw = false;
  std::uint64_t declared_size = 0;
  std::uint32_t declared_crc = 0;
  // Written as stored, then this method number is put into both headers
  // (minizip's writer accepts only the methods it can produce).
  std::optional<std::uint16_t> method_override;
};

// Entry shorthands.
Entry File(std::string name, std::string data, int method = 8);
Entry Folder(std::string name);  // Windows-made folder (attribute 0x10)
Entry UnixFile(std::string name, std::string data, std::uint32_t permissions);
Entry UnixLink(std::string name, std::string target);

// Writes the archive; false when minizip refused something.
bool WriteArchive(const std::string& path, const std::vector<Entry>& entries);

std::uint32_t Crc32(const std::string& data);
// Raw deflate of `data`, as a deflated entry holds it.
std::string RawDeflate(const std::string& data);

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& data);

// Replaces every occurrence of `from` in the file by `to` (same length);
// returns how many were replaced.
int PatchFile(const std::string& path, const std::string& from, const std::string& to);

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Names of everything below `folder`, relative, sorted ("a", "a/b.txt").
std::vector<std::string> ListTree(const std::string& folder);

}  // namespace zip::test
