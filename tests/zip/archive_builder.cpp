/*
 * Writes zip archives for tests through minizip, with control over header fields that ordinary
 * tools choose themselves, and has helpers for the files and folders around them. Small functions
 * fill an Entry, and WriteArchive adds the entries in their given order and stops at the first
 * failure. Methods to be overridden are patched into the finished file, by reading it whole and
 * writing it back. Raw entries bring data that is already compressed, as RawDeflate makes it,
 * along with the size and CRC to declare.
 */
#include "tests/zip/archive_builder.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace zip::test {

// Packs the date into the high 16 bits and the time into the low 16. For 2024-03-15 10:30:44 the
// date is 44 << 9 | 3 << 5 | 15 = 0x586F and the time 10 << 11 | 30 << 5 | 22 = 0x53D6, together
// 0x586F53D6. Seconds are halved, so odd ones round down, and the year has seven bits, for 1980 to
// 2107.
std::uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second) {
  const auto date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  const auto time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return (date << 16) | time;
}

std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const sys_days days{std::chrono::year{year} / month / day};
  // Whole days since 1970 plus the time of day: 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
  // The LL keeps the product in 64 bits.
  return days.time_since_epoch().count() * 86400LL + hour * 3600 + minute * 60 + second;
}

// Lowest byte first, as zip stores numbers: 0x0102 in two bytes becomes 02 01.
static void PutLittle(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string ExtendedTimestamp(std::optional<std::uint32_t> modify,
                              std::optional<std::uint32_t> access,
                              std::optional<std::uint32_t> creation) {
  std::string data;
  const unsigned flags = (modify ? 1 : 0) | (access ? 2 : 0) | (creation ? 4 : 0);
  data += static_cast<char>(flags);
  // The order is fixed, since a reader knows only from the flag bits which times follow.
  for (const auto& t : {modify, access, creation}) {
    if (t) PutLittle(data, *t, 4);
  }
  std::string block = "UT";
  // The size counts the flags and times but not the four bytes before them. With a modify time
  // alone it is 1 + 4 = 5, and the block has 9 bytes.
  PutLittle(block, static_cast<std::uint32_t>(data.size()), 2);
  return block + data;
}

Entry File(std::string name, std::string data, int method) {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

// The name is stored as given, so the trailing '/' that marks a folder in a zip must come with it.
Entry Folder(std::string name) {
  Entry e;
  e.name = std::move(name);
  e.method = 0;
  e.dos_attributes = 0x10;
  return e;
}

Entry UnixFile(std::string name, std::string data, std::uint32_t permissions) {
  Entry e = File(std::move(name), std::move(data));
  // 0100000 is the Unix type of a regular file; permissions 0644 give the mode 0100644.
  e.unix_mode = 0100000 | permissions;
  return e;
}

// A zip keeps a link's target as the entry's data, here stored uncompressed, and the type bits
// 0120000 mark it as a link.
Entry UnixLink(std::string name, std::string target) {
  Entry e = File(std::move(name), std::move(target), 0);
  e.unix_mode = 0120777;
  return e;
}

std::uint32_t Crc32(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string RawDeflate(const std::string& data) {
  z_stream stream{};
  // Negative window bits leave out the zlib header and trailer, which zip data does not have.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream. Its upper limit lets one deflate call with Z_FINISH
  // complete, and the output is then cut to its real length.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Puts `method` into the local header and the central record of the entry
// called `name`.
static void OverrideMethod(const std::string& path, const std::string& name, std::uint16_t method) {
  std::string bytes = ReadWholeFile(path);
  const std::pair<std::string, std::size_t> headers[] = {{std::string("PK\x03\x04", 4), 30},
                                                         {std::string("PK\x01\x02", 4), 46}};
  for (const auto& [signature, name_at] : headers) {
    // The third signature byte is 3 in a local header and 1 in a central record. The central
    // record has an additional two-byte version field in front, which moves the method from 8 to
    // 10.
    const std::size_t method_at = signature[2] == 3 ? 8 : 10;
    for (std::size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 1)) {
      if (bytes.compare(at + name_at, name.size(), name) != 0) continue;
      bytes[at + method_at] = static_cast<char>(method & 0xff);
      bytes[at + method_at + 1] = static_cast<char>(method >> 8);
    }
  }
  WriteWholeFile(path, bytes);
}

bool WriteArchive(const std::string& path, const std::vector<Entry>& entries) {
  zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (archive == nullptr) return false;
  bool ok = true;
  for (const Entry& e : entries) {
    zip_fileinfo info{};
    info.dosDate = e.dos_time;
    uLong made_by = 20;  // MS-DOS, version 2.0
    if (e.unix_mode) {
      // The high byte names the host system, 3 for Unix, which tells readers to look for a mode in
      // the upper 16 bits of the attributes. Mode 0100644 is 0x81A4 and becomes 0x81A40000.
      made_by |= 3u << 8;
      info.external_fa = static_cast<uLong>(*e.unix_mode) << 16;
      // Folders also get the MS-DOS directory bit, for readers that look only at the low byte.
      if ((*e.unix_mode & 0170000) == 0040000) info.external_fa |= 0x10;
    } else {
      info.external_fa = e.dos_attributes;
    }
    // The encryption header precedes the data and holds a check value from the CRC, so it must be
    // known before anything is written.
    const uLong crc_for_crypting = e.password ? Crc32(e.data) : 0;
    // The extra block goes into the local header only; the central record gets none. 0x800 is the
    // flag for a UTF-8 name.
    ok = zipOpenNewFileInZip4_64(archive, e.name.c_str(), &info,
                                 e.local_extra.empty() ? nullptr : e.local_extra.data(),
                                 static_cast<uInt>(e.local_extra.size()), nullptr, 0, nullptr,
                                 e.method, e.method == 0 ? 0 : Z_DEFAULT_COMPRESSION, e.raw ? 1 : 0,
                                 -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, e.password, crc_for_crypting,
                                 made_by, e.utf8_flag ? 0x800 : 0, 0) == ZIP_OK;
    if (ok && !e.data.empty()) {
      ok = zipWriteInFileInZip(archive, e.data.data(), static_cast<unsigned>(e.data.size())) ==
           ZIP_OK;
    }
    if (ok) {
      // For a raw entry minizip never sees the uncompressed data, so the declared size and CRC are
      // written as they stand, even if they do not match it.
      ok = (e.raw ? zipCloseFileInZipRaw64(archive, e.declared_size, e.declared_crc)
                  : zipCloseFileInZip(archive)) == ZIP_OK;
    }
    if (!ok) break;
  }
  // zipClose comes first in the condition so that the archive is closed after a failed entry too.
  if (zipClose(archive, nullptr) != ZIP_OK || !ok) return false;
  // Has to wait for zipClose, which writes the central records.
  for (const Entry& e : entries) {
    if (e.method_override) OverrideMethod(path, e.name, *e.method_override);
  }
  return true;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Returns the number of replacements, so 0 tells the caller that `from` was not there. Offsets
// stored in a zip stay right only if `to` is as long as `from`.
int PatchFile(const std::string& path, const std::string& from, const std::string& to) {
  std::string data = ReadWholeFile(path);
  int count = 0;
  for (std::size_t at = data.find(from); at != std::string::npos; at = data.find(from, at + 1)) {
    data.replace(at, from.size(), to);
    ++count;
  }
  WriteWholeFile(path, data);
  return count;
}

TempFolder::TempFolder() {
  std::random_device random;
  for (;;) {
    std::filesystem::path candidate =
        std::filesystem::temp_directory_path() / ("selvora-zip-test-" + std::to_string(random()));
    // False means the folder already exists, so another number is tried and no existing folder is
    // taken over.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate.string();
      return;
    }
  }
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Read-only folders made by a test would stop the removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are left out because changing permissions would follow them to their target. The bits
    // are added before the iterator's next step enters the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ListTree(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // '/' between the parts and UTF-8, whatever the platform's own form.
    const std::u8string name = it->path().lexically_relative(folder).generic_u8string();
    names.emplace_back(name.begin(), name.end());
  }
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zip::test
