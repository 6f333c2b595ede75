/*
 * Appends ZIP entries to a temporary file and keeps a central record of each in memory until the
 * closing directory is written. Sequential output goes through Put, which also advances offset_,
 * the position from which entry offsets and lengths are worked out. A folder, link or copied entry
 * is complete after one call, while a file runs through BeginFile, any number of WriteData calls
 * and EndFile, sharing one deflate stream that is reset per file. No other entry can start and
 * Finish cannot run while a file is open. failed_ is sticky: once set, even by a call out of
 * order, it makes the later calls fail.
 */
#include "zip/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/file.h"
#include "zip/zip_reader.h"

namespace zip {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::uint32_t kUtf8Flag = 0x800;
constexpr std::uint32_t kVersionNeeded = 20;              // 2.0: deflate, folders
constexpr std::uint32_t kVersionMadeBy = (3u << 8) | 30;  // Unix, 3.0
constexpr std::uint64_t kZip64Mark = 0xFFFFFFFF;          // sizes and offsets below it
// The end record holds the entry count in 16 bits, so this is the largest count it can state.
constexpr std::size_t kMostEntries = 0xFFFF;
constexpr std::size_t kOutputSize = 1 << 18;

// Stores the low 16 bits with the low byte first, as ZIP wants whatever the machine's byte order;
// higher bits are dropped silently.
void Put16(unsigned char* p, std::uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

// Takes 64 bits so sizes and offsets can be passed directly, but keeps only the low 32; callers
// rely on the kZip64Mark checks for the rest to be zero. kLocalSignature comes out as the bytes 50
// 4b 03 04.
void Put32(unsigned char* p, std::uint64_t value) {
  Put16(p, static_cast<std::uint32_t>(value & 0xFFFF));
  Put16(p + 2, static_cast<std::uint32_t>((value >> 16) & 0xFFFF));
}

std::uint32_t Get16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

std::uint32_t Get32(const unsigned char* p) { return Get16(p) | (Get16(p + 2) << 16); }

// The DOS date (upper 16 bits) and time of a moment, read as UTC; moments
// outside the years DOS can tell (1980 to 2107) take the nearest one.
std::uint32_t DosDateTime(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_days first{year{1980} / January / 1};
  const sys_days last{year{2107} / December / 31};
  sys_seconds moment{std::chrono::seconds{seconds}};
  if (moment < first) moment = first;
  // The test is against midnight after the last day, so all of 31 December 2107 passes unclamped.
  // Later moments become 23:59:58, the last time that two-second steps can express.
  if (moment >= last + days{1}) moment = last + hours{23} + minutes{59} + std::chrono::seconds{58};
  const sys_days day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{moment - day};
  // Seven bits of years since 1980, four of month, five of day: 1 January 1980 gives (0 << 9) | (1
  // << 5) | 1 = 0x21.
  const auto dos_date =
      static_cast<std::uint32_t>(((static_cast<int>(date.year()) - 1980) << 9) |
                                 (static_cast<int>(static_cast<unsigned>(date.month())) << 5) |
                                 static_cast<int>(static_cast<unsigned>(date.day())));
  // Five bits of hours, six of minutes, five of halved seconds: 23:59:58 gives (23 << 11) | (59 <<
  // 5) | 29 = 0xBF7D. An odd second is rounded down.
  const auto dos_time = static_cast<std::uint32_t>(
      (time.hours().count() << 11) | (time.minutes().count() << 5) | (time.seconds().count() / 2));
  return (dos_date << 16) | dos_time;
}

// Callers test this before name.back(), which must not be called on an empty name.
bool NameFits(std::string_view name) { return !name.empty() && name.size() <= kMaxNameBytes; }

}  // namespace

// Compression state reused by one file after another. crc, size and data_start describe the file
// now open and are set anew by BeginFile; the stream and the output buffer last as long as the
// writer.
struct ZipWriter::Deflater {
  z_stream stream{};
  bool ready = false;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t data_start = 0;
  std::unique_ptr<unsigned char[]> output = std::make_unique<unsigned char[]>(kOutputSize);

  Deflater() {
    // Negative window bits select raw deflate, without zlib's own header and checksum, which is
    // the form ZIP stores.
    ready = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter(host::TemporaryFile& file)
    : file_(file), deflater_(std::make_unique<Deflater>()) {
  // A stream that could not be set up counts as a failure from the start, so no later call reaches
  // deflate with it.
  failed_ = !deflater_->ready;
}

// Defined here because the unique_ptr needs the complete Deflater type, which the header only
// declares.
ZipWriter::~ZipWriter() = default;

// Tells whether offset_ would still be below kZip64Mark after this many bytes. The first test
// keeps the subtraction from wrapping. At offset 0xFFFFFFF0, 14 bytes fit (0xFFFFFFF0 <
// 0xFFFFFFF1) and 15 do not.
bool ZipWriter::Room(std::uint64_t bytes) const {
  return bytes < kZip64Mark && offset_ < kZip64Mark - bytes;
}

// The only place where offset_ moves, and only after a successful write, so it stays equal to the
// number of bytes appended.
bool ZipWriter::Put(const void* data, std::size_t size) {
  if (failed_ || !Room(size) || !file_.Write(data, size)) {
    failed_ = true;
    return false;
  }
  offset_ += size;
  return true;
}

// The fields a local header and a central record have in the same order,
// from the flags to the name's length (22 bytes).
void ZipWriter::PutSharedFields(unsigned char* at, const CentralRecord& record) {
  Put16(at, record.flags);
  Put16(at + 2, record.entry.method);
  Put32(at + 4, record.dos_time);
  Put32(at + 8, record.entry.crc);
  Put32(at + 12, record.entry.compressed_size);
  Put32(at + 16, record.entry.uncompressed_size);
  Put16(at + 20, static_cast<std::uint32_t>(record.entry.name.size()));
}

bool ZipWriter::PutLocalHeader(const CentralRecord& record, std::int64_t modify_time) {
  const WrittenEntry& entry = record.entry;
  // The extended timestamp carries the exact modification time, where the
  // DOS fields have two-second steps and stop at 2107.
  const bool stamp = modify_time >= 0 && modify_time <= 0x7FFFFFFF;
  // Block id, payload length 5, a flag byte and four bytes of seconds: 2 + 2 + 1 + 4 = 9. It is
  // filled in any case, but written only when the time fits the signed 32-bit field.
  unsigned char extra[9];
  Put16(extra, 0x5455);  // "UT"
  Put16(extra + 2, 5);
  extra[4] = 1;  // modification time only
  Put32(extra + 5, static_cast<std::uint64_t>(modify_time));
  const std::size_t extra_size = stamp ? sizeof extra : 0;

  // Needs no initializer: signature (0-3), version (4-5), shared fields (6-27) and extra length
  // (28-29) cover all 30 bytes.
  unsigned char header[kLocalHeaderSize];
  Put32(header, kLocalSignature);
  Put16(header + 4, kVersionNeeded);
  PutSharedFields(header + 6, record);
  Put16(header + 28, static_cast<std::uint32_t>(extra_size));
  return Put(header, sizeof header) && Put(entry.name.data(), entry.name.size()) &&
         Put(extra, extra_size);
}

// Must come after the entry's last byte is written, since the length is the distance from its
// header to the current offset_. Only entries that get here appear in the central directory.
std::optional<WrittenEntry> ZipWriter::Close(CentralRecord record) {
  if (failed_) return std::nullopt;
  record.entry.length = offset_ - record.entry.offset;
  records_.push_back(record);
  return record.entry;
}

std::optional<WrittenEntry> ZipWriter::AddFolder(std::string_view name, std::uint32_t permissions,
                                                 std::int64_t modify_time) {
  // Method, CRC-32 and sizes keep their zero defaults below, which is right for a stored entry
  // without data.
  if (failed_ || open_file_ || !NameFits(name) || name.back() != '/' ||
      records_.size() == kMostEntries) {
    failed_ = true;
    return std::nullopt;
  }
  CentralRecord record;
  record.entry.name = std::string(name);
  record.entry.offset = offset_;
  record.flags = kUtf8Flag;
  record.dos_time = DosDateTime(modify_time);
  // The MS-DOS folder bit beside the Unix type, as archivers write it.
  record.external = ((kUnixFolderType | (permissions & 07777)) << 16) | 0x10;
  if (!PutLocalHeader(record, modify_time)) return std::nullopt;
  return Close(std::move(record));
}

std::optional<WrittenEntry> ZipWriter::AddLink(std::string_view name, std::string_view target,
                                               std::int64_t modify_time) {
  if (failed_ || open_file_ || !NameFits(name) || name.back() == '/' || target.empty() ||
      records_.size() == kMostEntries) {
    failed_ = true;
    return std::nullopt;
  }
  CentralRecord record;
  record.entry.name = std::string(name);
  record.entry.offset = offset_;
  // The whole target is at hand, so checksum and sizes can go into the header before the data and
  // need no later patch.
  record.entry.crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(target.data()), static_cast<uInt>(target.size())));
  record.entry.compressed_size = target.size();
  record.entry.uncompressed_size = target.size();
  record.flags = kUtf8Flag;
  record.dos_time = DosDateTime(modify_time);
  record.external = (kUnixLinkType | 0777) << 16;
  if (!PutLocalHeader(record, modify_time) || !Put(target.data(), target.size())) {
    return std::nullopt;
  }
  return Close(std::move(record));
}

bool ZipWriter::BeginFile(std::string_view name, std::uint32_t permissions,
                          std::int64_t modify_time) {
  // deflateReset stands last, so it runs only when the other checks pass, including failed_, which
  // covers a stream that never got ready.
  if (failed_ || open_file_ || !NameFits(name) || name.back() == '/' ||
      records_.size() == kMostEntries || deflateReset(&deflater_->stream) != Z_OK) {
    failed_ = true;
    return false;
  }
  CentralRecord record;
  record.entry.name = std::string(name);
  record.entry.offset = offset_;
  record.entry.method = Z_DEFLATED;
  record.flags = kUtf8Flag;
  record.dos_time = DosDateTime(modify_time);
  record.external = (kUnixFileType | (permissions & 07777)) << 16;
  // CRC-32 and sizes are filled in by EndFile.
  if (!PutLocalHeader(record, modify_time)) return false;
  deflater_->crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  deflater_->size = 0;
  // Taken after the local header is out, so that EndFile can get the compressed size as offset_
  // minus this.
  deflater_->data_start = offset_;
  // Set only once the header is written; from here until EndFile the other entry calls and Finish
  // are refused.
  open_file_ = std::move(record);
  return true;
}

// Runs deflate over what the stream holds, writing its output as it fills.
bool ZipWriter::Drain(bool finish) {
  z_stream& stream = deflater_->stream;
  for (;;) {
    stream.next_out = deflater_->output.get();
    stream.avail_out = static_cast<uInt>(kOutputSize);
    const int result = deflate(&stream, finish ? Z_FINISH : Z_NO_FLUSH);
    // Does not set failed_ itself; both callers do so when this returns false.
    if (result == Z_STREAM_ERROR) return false;
    const std::size_t produced = kOutputSize - stream.avail_out;
    if (produced > 0 && !Put(deflater_->output.get(), produced)) return false;
    // Without finish, spare output room and no input left mean deflate has nothing more to give
    // for now. If the buffer was filled exactly, another round runs; it may produce nothing, which
    // ends the loop. With finish, only Z_STREAM_END will do, as the last blocks may take several
    // buffers.
    if (finish ? result == Z_STREAM_END : (stream.avail_in == 0 && stream.avail_out != 0)) {
      return true;
    }
  }
}

bool ZipWriter::WriteData(const void* data, std::size_t size) {
  if (failed_ || !open_file_) {
    failed_ = true;
    return false;
  }
  const auto* bytes = static_cast<const Bytef*>(data);
  z_stream& stream = deflater_->stream;
  // A size of 0 skips the loop and succeeds without changing the stream.
  while (size > 0) {
    // zlib counts in 32 bits.
    const auto piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    deflater_->crc = static_cast<std::uint32_t>(crc32(deflater_->crc, bytes, piece));
    deflater_->size += piece;
    // next_in is a non-const pointer in zlib's default declarations, though deflate only reads the
    // input.
    stream.next_in = const_cast<Bytef*>(bytes);
    stream.avail_in = piece;
    // The uncompressed size needs its own limit, because Room sees only compressed bytes: highly
    // repetitive data could pass 4 GiB while the archive stays small.
    if (deflater_->size >= kZip64Mark || !Drain(false)) {
      failed_ = true;
      return false;
    }
    bytes += piece;
    size -= piece;
  }
  return true;
}

std::optional<WrittenEntry> ZipWriter::EndFile() {
  if (failed_ || !open_file_) {
    failed_ = true;
    return std::nullopt;
  }
  CentralRecord record = std::move(*open_file_);
  // Moving the record out leaves the optional engaged, so it has to be reset for the next entry to
  // be accepted.
  open_file_.reset();
  // The last WriteData left next_in pointing into the caller's buffer, which may be gone by now.
  deflater_->stream.next_in = nullptr;
  deflater_->stream.avail_in = 0;
  // Flushes what deflate still holds, so offset_ is final for this file only after this. A file
  // without data still gets a short deflate stream, so its compressed size is not 0.
  if (!Drain(true)) {
    failed_ = true;
    return std::nullopt;
  }
  record.entry.crc = deflater_->crc;
  record.entry.compressed_size = offset_ - deflater_->data_start;
  record.entry.uncompressed_size = deflater_->size;
  unsigned char sizes[12];
  Put32(sizes, record.entry.crc);
  Put32(sizes + 4, record.entry.compressed_size);
  Put32(sizes + 8, record.entry.uncompressed_size);
  // Overwrites the zeros BeginFile wrote. The CRC-32 sits at 4 (signature) + 2 (version) + 8 = 14
  // in the local header, with both sizes right behind it. Writing in place leaves offset_ alone.
  if (!file_.WriteAt(record.entry.offset + 14, sizes, sizeof sizes)) {
    failed_ = true;
    return std::nullopt;
  }
  return Close(std::move(record));
}

std::optional<WrittenEntry> ZipWriter::AddCopy(const host::InputFile& source, std::uint64_t offset,
                                               std::uint64_t length, std::uint32_t unix_mode) {
  unsigned char header[kLocalHeaderSize];
  if (failed_ || open_file_ || records_.size() == kMostEntries || length < sizeof header ||
      source.ReadAt(offset, header, sizeof header) != static_cast<std::int64_t>(sizeof header) ||
      Get32(header) != kLocalSignature) {
    failed_ = true;
    return std::nullopt;
  }
  CentralRecord record;
  record.flags = Get16(header + 6);
  record.entry.method = Get16(header + 8);
  // Reads time and date as one value, time in the low half, the same layout DosDateTime returns.
  record.dos_time = Get32(header + 10);
  record.entry.crc = Get32(header + 14);
  record.entry.compressed_size = Get32(header + 18);
  record.entry.uncompressed_size = Get32(header + 22);
  // With a 5-byte name, 9 bytes of extra field and 100 compressed bytes, length must be 30 + 5 + 9
  // + 100 = 144; one byte more or less is refused.
  const std::uint64_t name_size = Get16(header + 26);
  const std::uint64_t extra_size = Get16(header + 28);
  // Bit 0: encrypted; bit 3: the sizes follow the data.
  if ((record.flags & 0x9) != 0 || record.entry.compressed_size >= kZip64Mark ||
      record.entry.uncompressed_size >= kZip64Mark || name_size == 0 || name_size > kMaxNameBytes ||
      sizeof header + name_size + extra_size + record.entry.compressed_size != length) {
    failed_ = true;
    return std::nullopt;
  }
  record.entry.name.resize(name_size);
  // The name is read separately for the central record; the loop below copies it again as part of
  // the raw bytes.
  if (source.ReadAt(offset + sizeof header, record.entry.name.data(), name_size) !=
      static_cast<std::int64_t>(name_size)) {
    failed_ = true;
    return std::nullopt;
  }
  record.entry.offset = offset_;
  // The mode fills the upper half: a folder with 040755 gives 0x41ED0000, and the folder bit makes
  // it 0x41ED0010.
  record.external = unix_mode << 16;
  if ((unix_mode & 0170000) == kUnixFolderType) record.external |= 0x10;
  constexpr std::size_t kPiece = 1 << 16;
  auto buffer = std::make_unique<char[]>(kPiece);
  for (std::uint64_t done = 0; done < length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - done));
    // A short read counts as a failure. Pieces already appended stay in the file, but failed_ then
    // keeps the archive from being finished.
    if (source.ReadAt(offset + done, buffer.get(), want) != static_cast<std::int64_t>(want) ||
        !Put(buffer.get(), want)) {
      failed_ = true;
      return std::nullopt;
    }
    done += want;
  }
  return Close(std::move(record));
}

bool ZipWriter::Finish() {
  // An archive without entries is refused as well.
  if (failed_ || open_file_ || records_.empty()) {
    failed_ = true;
    return false;
  }
  // Saved before the loop, because each Put moves offset_; the difference afterwards is the
  // directory's size.
  const std::uint64_t directory_start = offset_;
  for (const CentralRecord& record : records_) {
    const WrittenEntry& entry = record.entry;
    unsigned char header[kCentralHeaderSize] = {};
    Put32(header, kCentralSignature);
    Put16(header + 4, kVersionMadeBy);
    Put16(header + 6, kVersionNeeded);
    // The shared fields start at 8 here instead of 6, because a central record has two version
    // fields where a local header has one.
    PutSharedFields(header + 8, record);
    // Extra field, comment, disk number and internal attributes stay 0.
    Put32(header + 38, record.external);
    Put32(header + 42, entry.offset);
    if (!Put(header, sizeof header) || !Put(entry.name.data(), entry.name.size())) return false;
  }
  unsigned char end[kEndRecordSize] = {};
  Put32(end, kEndSignature);
  // The count goes in twice, for this disk and for the whole archive, which are the same in a
  // single-file archive. Disk numbers and comment length stay 0.
  Put16(end + 8, static_cast<std::uint32_t>(records_.size()));
  Put16(end + 10, static_cast<std::uint32_t>(records_.size()));
  Put32(end + 12, offset_ - directory_start);
  Put32(end + 16, directory_start);
  return Put(end, sizeof end);
}

}  // namespace zip
