#include "downlib/control_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/output_file.h"
#include "host/platform.h"
#include "tests/support/test_bytes.h"

namespace fs = std::filesystem;
using downlib::ControlRecord;
using downlib::ControlSegment;

namespace {

ControlRecord ThreeSegments() {
  ControlRecord r;
  r.url = "http://127.0.0.1:8088/svvideo.zip";
  r.totalSize = 100000;
  r.etag = "\"5f3a-186a0\"";
  r.lastModified = "Mon, 21 Dec 2026 04:00:00 GMT";
  // In table order: a split appends a segment whose start lies inside the
  // donor's old range, so starts are not ascending.
  r.segments = {{0, 33333, 1200}, {66666, 33334, 33334}, {33333, 33333, 0}};
  return r;
}

TEST(ControlRecord, RoundTripsThroughItsBytes) {
  ControlRecord large = ThreeSegments();
  large.totalSize = std::int64_t{5} << 32;  // beyond 32 bits
  large.segments = {{0, large.totalSize, (std::int64_t{3} << 32) + 7}};
  ControlRecord noValidators = ThreeSegments();
  noValidators.etag.clear();
  noValidators.lastModified.clear();
  for (const ControlRecord& record : {ThreeSegments(), large, noValidators}) {
    const std::optional<std::string> bytes = downlib::SerializeControlRecord(record);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(0, 8), "DLRESUME");
    EXPECT_EQ(downlib::ParseControlRecord(*bytes), record);
  }
}

TEST(ControlRecord, RefusesSegmentsThatDoNotTileTheFile) {
  struct Case {
    const char* name;
    std::int64_t total;
    std::vector<ControlSegment> segments;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"no segment", 100, {}},
      {"size 0", 0, {{0, 0, 0}}},
      {"gap", 100, {{0, 40, 0}, {50, 50, 0}}},
      {"overlap", 100, {{0, 60, 0}, {50, 50, 0}}},
      {"short of the end", 100, {{0, 99, 0}}},
      {"past the end", 100, {{0, 101, 0}}},
      {"not from 0", 100, {{1, 99, 0}}},
      {"written past length", 100, {{0, 100, 101}}},
      {"negative written", 100, {{0, 100, -1}}},
      {"empty segment", 100, {{0, 100, 0}, {100, 0, 0}}},
      {"end overflows", max, {{0, 10, 0}, {10, max, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlRecord r = ThreeSegments();
    r.totalSize = c.total;
    r.segments = c.segments;
    EXPECT_FALSE(downlib::IsConsistent(r));
    EXPECT_FALSE(downlib::SerializeControlRecord(r));
  }
}

// Every way a file can be damaged reads as no record: cut at any length, any
// single bit flipped, another version, trailing bytes, a foreign file.
TEST(ControlRecord, DamagedBytesReadAsNone) {
  const std::string good = *downlib::SerializeControlRecord(ThreeSegments());
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(downlib::ParseControlRecord(good.substr(0, n))) << "cut at " << n;
  for (std::size_t i = 0; i < good.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      EXPECT_FALSE(downlib::ParseControlRecord(bad)) << "byte " << i << " bit " << bit;
    }
  EXPECT_FALSE(downlib::ParseControlRecord(good + '\0'));
  EXPECT_FALSE(downlib::ParseControlRecord("PK\3\4 not a control file at all"));
  EXPECT_FALSE(downlib::ParseControlRecord(""));

  // Another version with a valid checksum is refused for its version.
  std::string other = good.substr(0, good.size() - 4);
  other[8] = static_cast<char>(downlib::kControlFileVersion + 1);
  const std::uint32_t crc = downlib::Crc32(other);
  for (int i = 0; i < 4; ++i) other.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  EXPECT_FALSE(downlib::ParseControlRecord(other));
}

TEST(ControlRecord, ChecksumIsTheCommonCrc32) {
  EXPECT_EQ(downlib::Crc32(""), 0u);
  EXPECT_EQ(downlib::Crc32("123456789"), 0xCBF43926u);
}

class ControlFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("control_file_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::size_t FilesIn() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(ControlFileOnDisk, SavedRecordLoadsBackAndReplacesTheOldOne) {
  const std::string path = downlib::ControlFilePath(Path("x.bin"));
  EXPECT_EQ(path, Path("x.bin.resume"));
  EXPECT_FALSE(downlib::LoadControlFile(path));

  ControlRecord r = ThreeSegments();
  ASSERT_TRUE(downlib::SaveControlFile(path, r));
  r.segments[0].written = 33333;
  ASSERT_TRUE(downlib::SaveControlFile(path, r));
  EXPECT_EQ(downlib::LoadControlFile(path), r);
  EXPECT_EQ(FilesIn(), 1u);  // no temporary file left behind

  // An inconsistent record is not written and the last good one stays.
  ControlRecord bad = r;
  bad.segments.pop_back();
  EXPECT_FALSE(downlib::SaveControlFile(path, bad));
  EXPECT_EQ(downlib::LoadControlFile(path), r);

  EXPECT_TRUE(downlib::RemoveControlFile(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(downlib::RemoveControlFile(path));
}

// Whatever stands at the name, nothing throws and no record is read unless
// the frame, the record and the magic of its note slot, is there: a record
// alone is a file of the layout before the slot came, or a saved file cut
// back. (What follows the magic is the note's, see below.)
TEST_F(ControlFileOnDisk, DamagedOrForeignFilesLoadAsNone) {
  const std::string path = Path("x.bin.resume");
  ASSERT_TRUE(downlib::SaveControlFile(path, ThreeSegments()));
  const std::string saved = testsupport::Contents(path);
  const std::string good = *downlib::SerializeControlRecord(ThreeSegments());
  ASSERT_EQ(saved.substr(0, good.size()), good);
  std::string version1 = saved;
  version1[8] = 1;  // the layout before the slot, with its checksum made good
  const std::uint32_t crc = downlib::Crc32(std::string_view(version1).substr(0, good.size() - 4));
  for (int i = 0; i < 4; ++i) version1[good.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
  struct Case {
    const char* name;
    std::string bytes;
  } const cases[] = {
      {"the record alone", good},
      {"half the record", good.substr(0, good.size() / 2)},
      {"a record and a tail", good + "tail"},
      {"the slot's magic cut short", saved.substr(0, good.size() + 7)},
      {"version 1", version1},
      {"zeros", std::string(saved.size(), '\0')},
      {"a text", "hello"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_FALSE(downlib::LoadControlFile(path));
    EXPECT_FALSE(downlib::LoadProgress(path));
  }
  // With the slot's magic in place the record stands, whatever follows.
  for (const std::string& bytes :
       {saved.substr(0, good.size() + 8), saved.substr(0, saved.size() - 1), saved + "tail"}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(downlib::LoadControlFile(path), ThreeSegments());
    EXPECT_EQ(downlib::LoadProgress(path), ThreeSegments());
  }
  fs::remove(path);
  fs::create_directory(path);  // a folder of that name
  EXPECT_FALSE(downlib::LoadControlFile(path));
  EXPECT_FALSE(downlib::SaveControlFile(path, ThreeSegments()));
  fs::remove(path);
  // A folder that does not exist cannot take a control file.
  EXPECT_FALSE(downlib::SaveControlFile(Path("missing/x.bin.resume"), ThreeSegments()));
}

// The note a killed run left in the control file's slot is taken instead
// of the flushed record only when it was written in this boot, is of the
// same download and claims more; anything else leaves the flushed record.
TEST_F(ControlFileOnDisk, TheNoteCountsOnlyInItsBootForTheSameDownload) {
  const std::string path = Path("x.bin.resume");
  const ControlRecord saved = ThreeSegments();
  EXPECT_FALSE(downlib::LoadProgress(path)) << "no control file";
  const std::optional<downlib::NoteSlot> slot = downlib::SaveControlFile(path, saved);
  ASSERT_TRUE(slot);
  EXPECT_EQ(downlib::LoadProgress(path), saved) << "no note yet";
  std::unique_ptr<host::OutputFile> file =
      host::OutputFile::OpenExisting(path, slot->offset + static_cast<std::int64_t>(slot->room));
  ASSERT_TRUE(file) << "the slot ends the file";

  ControlRecord further = saved;
  further.segments[0].written = 30000;
  further.segments[2].written = 100;
  further.segments.push_back(further.segments[2]);  // a split since the save
  further.segments[2].length = 20000;
  further.segments[3].start = 33333 + 20000;
  further.segments[3].length = 13333;
  further.segments[3].written = 0;
  ASSERT_TRUE(downlib::IsConsistent(further));
  ControlRecord behind = saved;
  behind.segments[0].written = 1000;
  ControlRecord otherVersion = further;
  otherVersion.etag = "\"other\"";
  ControlRecord otherUrl = further;
  otherUrl.url += "?2";
  const std::string boot = host::BootIdentity();
  ASSERT_FALSE(boot.empty());
  auto noted = [&](const ControlRecord& r, std::string_view b) {
    return *downlib::NoteSlotBytes(r, b, slot->room);
  };
  struct Case {
    const char* name;
    std::string bytes;
    ControlRecord loaded;
  };
  const Case cases[] = {
      {"further, this boot", noted(further, boot), further},
      {"further, another boot", noted(further, "another boot"), saved},
      {"behind the flushed record", noted(behind, boot), saved},
      {"another version", noted(otherVersion, boot), saved},
      {"another URL", noted(otherUrl, boot), saved},
      {"garbled", std::string(downlib::kNoteSlotMagic) + std::string(40, '\x7f'), saved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        file->WriteAt(slot->offset, c.bytes.data(), static_cast<std::int64_t>(c.bytes.size())));
    EXPECT_EQ(downlib::LoadProgress(path), c.loaded);
    EXPECT_EQ(downlib::LoadControlFile(path), saved) << "the flushed record stays as it was";
  }
  EXPECT_FALSE(downlib::NoteSlotBytes(further, "", slot->room)) << "no boot to tell";
  EXPECT_FALSE(downlib::NoteSlotBytes(further, boot, 20)) << "no room";
}

// A save killed between creating its temporary and renaming it leaves the
// temporary behind; the next run removes that one, named after this record,
// and nothing else that merely looks alike.
TEST_F(ControlFileOnDisk, StaleTemporariesOfThisRecordAloneAreRemoved) {
  const std::string path = Path("x.bin.resume");
  const char* const stale[] = {".selvora-x.bin.resume-0123456789ab",
                               ".selvora-x.bin.resume-ffffffffffff"};
  const char* const others[] = {
      ".selvora-0123456789ab",                // another writer's temporary
      ".selvora-y.bin.resume-0123456789ab",   // another record's
      ".selvora-x.bin.resume-0123456789",     // too few digits
      ".selvora-x.bin.resume-0123456789abc",  // too many
      ".selvora-x.bin.resume-0123456789AB",   // not the digits a save writes
      "x.bin",
      "x.bin.resume"};
  for (const char* name : stale) std::ofstream(dir_ / name) << "partial record";
  for (const char* name : others) std::ofstream(dir_ / name) << "keep";
  fs::create_directory(dir_ / ".selvora-x.bin.resume-aaaaaaaaaaaa");  // not a file
  downlib::RemoveStaleTemporaries(path);
  for (const char* name : stale) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const char* name : others) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir_ / ".selvora-x.bin.resume-aaaaaaaaaaaa"));
}

// What a caller that keeps a partial file for the engine asks: only a file
// with a record of its URL beside it is taken up; with anything else the
// file would meet the same-name policy.
TEST_F(ControlFileOnDisk, CanGoOnWithOnlyAFileWithARecordOfItsUrl) {
  const ControlRecord record = ThreeSegments();
  const std::string file = Path("x.bin");
  const std::string control = downlib::ControlFilePath(file);
  struct Case {
    const char* name;
    bool file;
    std::string control;  // "save": a saved record of the URL
    std::string url;
    bool goesOn;
  } const cases[] = {
      {"nothing there", false, "", record.url, false},
      {"the file alone", true, "", record.url, false},
      {"the record alone", false, "save", record.url, false},
      {"file and record", true, "save", record.url, true},
      {"the URL with a fragment", true, "save", record.url + "#part", true},
      {"another URL", true, "save", record.url + "?2", false},
      {"a damaged record", true, "DLRESUME garbled", record.url, false},
      {"a record without its slot", true, *downlib::SerializeControlRecord(record), record.url,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    fs::remove(control);
    if (c.file) std::ofstream(file) << "partial";
    if (c.control == "save") {
      ASSERT_TRUE(downlib::SaveControlFile(control, record));
    } else if (!c.control.empty()) {
      std::ofstream(control, std::ios::binary) << c.control;
    }
    EXPECT_EQ(downlib::CanGoOnWith(c.url, file), c.goesOn);
  }
}

TEST(ControlFileSchedule, SavesAtMostOncePerIntervalAndOnlyAfterProgress) {
  using namespace std::chrono_literals;
  const auto t0 = downlib::ControlFileSchedule::Clock::time_point{} + 1h;
  downlib::ControlFileSchedule schedule(1000ms, t0);
  EXPECT_FALSE(schedule.Due(500, t0 + 999ms));
  EXPECT_TRUE(schedule.Due(500, t0 + 1000ms));
  EXPECT_FALSE(schedule.Due(0, t0 + 5s));  // nothing written yet
  schedule.Saved(500, t0 + 1000ms);
  EXPECT_FALSE(schedule.Due(500, t0 + 10s));  // no progress since
  EXPECT_FALSE(schedule.Due(900, t0 + 1999ms));
  EXPECT_TRUE(schedule.Due(900, t0 + 2000ms));
}

}  // namespace
