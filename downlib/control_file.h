// The control file of a download: a small file beside the output file
// (save path + kControlFileSuffix) that tells a later run which bytes of the
// output file are already on disk, so that an interrupted download can go on
// where it stopped instead of starting from byte 0. It records the URL, the
// total size, the server's validators (ETag, Last-Modified) of the version
// being fetched and, for every segment, its start, length and written count.
//
// What the file claims must be on disk, never more: the writer takes the
// record (a snapshot of the segments), flushes the output file's data, and
// only then calls SaveControlFile, which writes the record to a temporary
// file in the same folder, flushes it and renames it over the control file;
// the folder is flushed last.
// A crash at any point leaves either the previous record or the new one, and
// each of them claims only bytes that reached the disk before it was written.
// ControlFileSchedule says when a running task saves (at most once a second,
// and only after progress), so the flushes cost little beside the transfer.
//
// The format is binary and little-endian: a magic, a version, the payload
// length, the payload and a CRC-32 over everything before it; then the note
// slot (see below), which every control file has. A file that is truncated
// (the slot or part of it missing), garbled, of another version or not a
// control file at all reads as none, and so does a record whose segments do
// not tile the file exactly: the caller then starts the download over as
// without one, so a damaged record can never place bytes at a wrong offset.
// Whatever the bytes, reading them throws nothing. A change of the layout
// (the slot's coming made version 2) raises kControlFileVersion, so that a
// file of another layout is never read as this one.
//
// All functions are safe on any thread; they share no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downlib/download.h"

namespace downlib {

inline constexpr std::string_view kControlFileSuffix = ".resume";
inline constexpr std::string_view kControlFileMagic{"DLRESUME", 8};
inline constexpr std::uint32_t kControlFileVersion = 2;
// Bounds that keep a garbled length from asking for much memory; a record
// beyond them is neither written nor read.
inline constexpr std::size_t kControlTextLimit = 8192;      // URL, ETag, Last-Modified
inline constexpr std::size_t kControlSegmentLimit = 65536;  // segments of one record
// Header (magic, version, payload length), payload, checksum.
inline constexpr std::size_t kControlFileLimit =
    16 + (8 + 3 * (4 + kControlTextLimit) + 4 + kControlSegmentLimit * 24) + 4;

// One segment as recorded: the bytes [start, start + written) are on disk.
struct ControlSegment {
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::int64_t written = 0;

  bool operator==(const ControlSegment&) const = default;
};

struct ControlRecord {
  std::string url;
  std::int64_t totalSize = 0;
  std::string etag;  // empty when the server sent none
  // Empty when the server sent none, or one that cannot vouch for the
  // bytes (not a second older than its answer's Date).
  std::string lastModified;
  std::vector<ControlSegment> segments;

  bool operator==(const ControlRecord&) const = default;
};

// True when the record can describe a download: a total size above 0, texts
// within kControlTextLimit, 1 to kControlSegmentLimit segments, each written
// count within its length, and the segments, ordered by start, covering
// [0, totalSize) without gap or overlap.
[[nodiscard]] bool IsConsistent(const ControlRecord& record);

// The bytes of the file for a consistent record; none for any other.
[[nodiscard]] std::optional<std::string> SerializeControlRecord(const ControlRecord& record);
// The record of a file's bytes; none unless magic, version, length and
// checksum match and the record is consistent.
[[nodiscard]] std::optional<ControlRecord> ParseControlRecord(std::string_view bytes);

// CRC-32 (the polynomial of zlib and PNG) of bytes.
[[nodiscard]] std::uint32_t Crc32(std::string_view bytes);

// ControlFilePath (the control file's path for an output file's path) is
// declared in download.h: a caller that removes a download's file removes its
// control file as well.

// Where the note slot of a saved control file lies: room bytes from offset
// on, which the writer of notes overwrites in place with NoteSlotBytes.
struct NoteSlot {
  std::int64_t offset = 0;
  std::size_t room = 0;
};

// Writes the record and an empty note slot to a temporary file beside path,
// flushes it to disk and renames it over path. None (path unchanged) when
// the record is not consistent or any step fails. The caller flushes the
// output file's data before, so that the record never claims bytes that
// are not on disk, and FlushControlFolder after, so that the new name is on
// disk too (first bringing the new note slot up to date: until then the
// file at path has an empty one, and a kill finds only the flushed record).
// Without flush the record is not flushed either: for a record that claims
// nothing, which a crash may leave empty or missing (it then reads as none,
// and the download starts over, as it would have without it).
[[nodiscard]] std::optional<NoteSlot> SaveControlFile(const std::string& path,
                                                      const ControlRecord& record,
                                                      bool flush = true);
// Flushes the entries of the folder that holds the control file at path.
bool FlushControlFolder(const std::string& path);
// The flushed record in the control file at path (its note aside); none when
// there is no such file or it does not parse.
[[nodiscard]] std::optional<ControlRecord> LoadControlFile(const std::string& path);
// The same for a control file's bytes.
[[nodiscard]] std::optional<ControlRecord> ParseControlFile(std::string_view bytes);
// Removes the control file; true when none stands at path afterwards.
bool RemoveControlFile(const std::string& path);
// Removes the temporary files a save of the control file at path may have
// left beside it when the process was killed between creating and renaming
// one: regular files named after this control file only, nothing else.
// Call before this download's first save.
void RemoveStaleTemporaries(const std::string& path);

// The progress note: the record as it stands after every write a worker
// makes, written over the control file's note slot in place and never
// flushed. Its claims hold for a process that is killed (written bytes are
// in the system's page cache, which outlives the process) but not across a
// power loss or a crash of the system, so the note carries the boot it was
// written in and is read only in that same boot. Beside the flushed record,
// which follows the data once a second, it lets a killed download go on
// from within one write of where it stood.
inline constexpr std::string_view kNoteSlotMagic{"DLNOTE01", 8};
inline constexpr std::size_t kNoteSlotHeader = 8 + 4 + 4;  // magic, slot size, note length
[[nodiscard]] std::optional<std::string> SerializeProgressNote(const ControlRecord& record,
                                                               std::string_view boot);
// The record of a note written in this boot; none for another boot, an
// empty boot identity, or bytes that do not parse.
[[nodiscard]] std::optional<ControlRecord> ParseProgressNote(std::string_view bytes,
                                                             std::string_view boot);
// What to write at a NoteSlot's offset for the record's note; none when it
// does not fit the slot's room or there is no boot to tell.
[[nodiscard]] std::optional<std::string> NoteSlotBytes(const ControlRecord& record,
                                                       std::string_view boot, std::size_t room);
// The record a later run goes on from: the control file's flushed record,
// or its note when that was written in this boot and claims more of the same
// download (URL, size and validators). None when the control file does not
// load.
[[nodiscard]] std::optional<ControlRecord> LoadProgress(const std::string& path);
// The same for a control file's bytes, read in the boot named.
[[nodiscard]] std::optional<ControlRecord> ParseProgress(std::string_view bytes,
                                                         std::string_view boot);

// When a running task saves its control file: once at least interval has
// passed since the last save and more bytes have been written since. The
// final save of a stopping task does not ask. One per task, used by one
// thread at a time.
class ControlFileSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultInterval{1000};

  explicit ControlFileSchedule(std::chrono::milliseconds interval = kDefaultInterval,
                               Clock::time_point start = Clock::now())
      : interval_(interval), last_(start) {}

  [[nodiscard]] bool Due(std::int64_t writtenNow, Clock::time_point now) const {
    return writtenNow != writtenAtLast_ && IntervalPassed(now);
  }
  [[nodiscard]] bool IntervalPassed(Clock::time_point now) const {
    return now - last_ >= interval_;
  }
  void Saved(std::int64_t written, Clock::time_point now) {
    writtenAtLast_ = written;
    last_ = now;
    anySaved_ = true;
  }
  // Whether a record of this download is on disk yet (saved here, or taken
  // over from the earlier run that it goes on from).
  [[nodiscard]] bool AnySaved() const { return anySaved_; }

 private:
  std::chrono::milliseconds interval_;
  Clock::time_point last_;
  std::int64_t writtenAtLast_ = 0;
  bool anySaved_ = false;
};

}  // namespace downlib
