/*
 * Checks how a ZIP reader turns an archive into entry descriptions, extracted files and text, and
 * which result code it gives for damaged or unsupported entries. The first tests run tables of
 * values through the free functions that convert times and file modes. The others write an archive
 * from a list of entries into a temporary folder, open it, and address the entries by their
 * position in that list. One reader serves several calls in a row, so its moves forwards,
 * backwards and past refused entries are covered too.
 */
#include "zip/zip_reader.h"

#include <gtest/gtest.h>

#include "host/file.h"
#include "tests/zip/archive_builder.h"

namespace zip {
namespace {

using test::DosDateTime;
using test::Entry;
using test::UtcSeconds;

// DOS times count seconds in steps of two, so the valid cases use even seconds (40, 0, 58) and
// come back exactly. An all-zero value has month 0 and day 0, which is no date, and gives nullopt
// like the other impossible fields.
TEST(DosDateTimeToSecondsTest, ConvertsWithoutTimeZoneAndRefusesImpossibleDates) {
  struct Case {
    const char* name;
    std::uint32_t dos;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"ordinary", DosDateTime(2021, 6, 15, 12, 30, 40), UtcSeconds(2021, 6, 15, 12, 30, 40)},
      {"first DOS day", DosDateTime(1980, 1, 1, 0, 0, 0), UtcSeconds(1980, 1, 1, 0, 0, 0)},
      {"leap day", DosDateTime(2024, 2, 29, 23, 59, 58), UtcSeconds(2024, 2, 29, 23, 59, 58)},
      {"month 0", DosDateTime(2021, 0, 15, 0, 0, 0), std::nullopt},
      {"month 13", DosDateTime(2021, 13, 1, 0, 0, 0), std::nullopt},
      {"30 February", DosDateTime(2021, 2, 30, 0, 0, 0), std::nullopt},
      {"hour 24", DosDateTime(2021, 1, 1, 24, 0, 0), std::nullopt},
      {"minute 60", DosDateTime(2021, 1, 1, 0, 60, 0), std::nullopt},
      {"all zero", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DosDateTimeToSeconds(c.dos), c.expected);
  }
}

TEST(ApplyExtendedTimestampTest, ReplacesOnlyTheTimesTheBlockCarries) {
  // Differs from every time in the blocks below, so a field that still holds 1000 was left alone.
  const std::int64_t dos = 1000;
  struct Case {
    const char* name;
    // Blocks are a two-byte tag, a little-endian two-byte size, then the data. Literals with a
    // zero byte need an explicit length, or the string would end there. They are also split after
    // \x00, because a following "ab" would be read as more hex digits. In the cut-off case, 9
    // bytes are 4 of header, 1 of flags and 4 of modification time, so 500 is taken and the access
    // time stays.
    std::string extra;
    std::int64_t modify, access, creation;
  } cases[] = {
      {"modification only", test::ExtendedTimestamp(500), 500, dos, dos},
      {"all three", test::ExtendedTimestamp(500, 600, 700), 500, 600, 700},
      {"access only", test::ExtendedTimestamp(std::nullopt, 600), dos, 600, dos},
      {"after another block",
       std::string("xy\x02\x00"
                   "ab",
                   6) +
           test::ExtendedTimestamp(500, 600),
       500, 600, dos},
      // Flags announce two times, the field holds one.
      {"cut off", test::ExtendedTimestamp(500, 600).substr(0, 9), 500, dos, dos},
      // The block says 1 byte (flags only), the bytes after it are no times.
      {"block shorter than flags", std::string("UT\x01\x00\x03", 5) + "\x10\x20\x30\x40zzzz", dos,
       dos, dos},
      {"no UT block",
       std::string("xy\x04\x00"
                   "abcd",
                   8),
       dos, dos, dos},
      {"empty", "", dos, dos, dos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipEntryInfo info;
    info.modify_time = info.access_time = info.creation_time = dos;
    ApplyExtendedTimestamp(reinterpret_cast<const unsigned char*>(c.extra.data()), c.extra.size(),
                           info);
    EXPECT_EQ(info.modify_time, c.modify);
    EXPECT_EQ(info.access_time, c.access);
    EXPECT_EQ(info.creation_time, c.creation);
  }
}

// The result keeps the nine permission bits and adds owner write: 0100444 becomes 0444 | 0200 =
// 0644. File type, set-id and sticky bits are dropped, so 0106755 becomes 0755. An entry without a
// Unix mode gets 0644.
TEST(FileModeForTest, UnixPermissionsWithOwnerWriteElse0644NeverSetId) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> unix_mode;
    std::uint32_t expected;
  } cases[] = {
      {"made on Windows", std::nullopt, 0644},
      {"executable", 0100755, 0755},
      {"read-only on Unix", 0100444, 0644},
      {"setuid and setgid", 0106755, 0755},
      {"sticky", 0101777, 0777},
      {"private", 0100600, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipEntryInfo info;
    info.unix_mode = c.unix_mode;
    EXPECT_EQ(FileModeFor(info), c.expected);
  }
}

// Gives each test its own temporary folder with one archive path in it. A second Build in the same
// test would write to that same path.
class ZipReaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<ZipReader> Build(const std::vector<Entry>& entries) {
    // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns one. Callers check the reader for null themselves.
    EXPECT_TRUE(test::WriteArchive(archive_, entries));
    return ZipReader::Open(archive_);
  }

  // Must stay declared before archive_, whose initializer uses it; members are initialized in
  // order of declaration.
  test::TempFolder folder_;
  std::string archive_ = folder_ / "a.zip";
};

TEST_F(ZipReaderTest, DescribesEntriesInCentralDirectoryOrder) {
  Entry windows_read_only = test::File("ro.txt", "r");
  // Read-only (0x01) plus archive (0x20); both bits have to show up in the attributes checked
  // below.
  windows_read_only.dos_attributes = 0x21;
  Entry unix_dir;
  unix_dir.name = "bin/";
  unix_dir.method = 0;
  unix_dir.unix_mode = 040755;
  Entry timed = test::File("timed.txt", "t");
  // Carries a modification time only, so this entry must end up with that time next to an access
  // time that still comes from the DOS fields.
  timed.local_extra = test::ExtendedTimestamp(1600000000);
  auto reader = Build({windows_read_only, unix_dir, test::UnixFile("bin/run", "#!", 0755),
                       test::Folder("data/"), timed});
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->EntryCount(), 5u);

  // Reused for all calls, so each EntryInfo has to overwrite what the entry before it left behind.
  ZipEntryInfo info;
  ASSERT_EQ(reader->EntryInfo(0, info), kZipOk);
  EXPECT_EQ(info.name, "ro.txt");
  EXPECT_EQ(info.attributes, kAttributeNormal | kAttributeArchive | kAttributeReadOnly);
  EXPECT_FALSE(info.unix_mode);
  EXPECT_EQ(info.modify_time, UtcSeconds(2021, 6, 15, 12, 30, 40));

  ASSERT_EQ(reader->EntryInfo(1, info), kZipOk);
  EXPECT_TRUE(info.IsFolder());
  ASSERT_EQ(reader->EntryInfo(2, info), kZipOk);
  // The whole mode is reported, file type bits included; reducing it to permissions is left to
  // FileModeFor.
  EXPECT_EQ(info.unix_mode, 0100755u);
  EXPECT_EQ(info.attributes, kAttributeNormal);  // Unix owner write: not read-only
  EXPECT_FALSE(info.IsFolder());
  ASSERT_EQ(reader->EntryInfo(3, info), kZipOk);
  EXPECT_TRUE(info.IsFolder());
  ASSERT_EQ(reader->EntryInfo(4, info), kZipOk);
  EXPECT_EQ(info.modify_time, 1600000000);
  EXPECT_EQ(info.access_time, UtcSeconds(2021, 6, 15, 12, 30, 40));

  // Going back starts again from the first entry; the same index twice is the kept copy.
  ASSERT_EQ(reader->EntryInfo(2, info), kZipOk);
  EXPECT_EQ(info.name, "bin/run");
  ASSERT_EQ(reader->EntryInfo(2, info), kZipOk);
  EXPECT_EQ(info.name, "bin/run");

  // With five entries, 0 to 4 are valid and 5 is the first index refused. Below zero only -1 has a
  // meaning: it succeeds with the entry count as index and an empty name, while -2 is an error.
  EXPECT_EQ(reader->EntryInfo(5, info), kZipArgument);
  EXPECT_EQ(reader->EntryInfo(-2, info), kZipArgument);
  ASSERT_EQ(reader->EntryInfo(-1, info), kZipOk);
  EXPECT_EQ(info.index, 5);
  EXPECT_TRUE(info.name.empty());
}

TEST_F(ZipReaderTest, ReadsALocalExtraFieldLargerThanTheCopyBuffer) {
  // The field's size is 16 bits: up to 65535 bytes, far more than the 16384
  // of the copy buffer. A padding block of another tag, then the times.
  const std::size_t padding = 60000;
  std::string extra = std::string("\x99\x99", 2);
  // The size goes low byte first: 60000 is 0xEA60, so 0x60 and then 0xEA. With the 4-byte block
  // header and the 9-byte time block the field has 60013 bytes, still within 16 bits.
  extra += static_cast<char>(padding & 0xff);
  extra += static_cast<char>(padding >> 8);
  extra += std::string(padding, 'p');
  extra += test::ExtendedTimestamp(1600000000);
  Entry padded = test::File("padded.txt", "data");
  padded.local_extra = extra;
  auto reader = Build({padded, test::File("next.txt", "n")});
  ASSERT_NE(reader, nullptr);

  ZipEntryInfo info;
  ASSERT_EQ(reader->EntryInfo(0, info), kZipOk);
  EXPECT_EQ(info.modify_time, 1600000000);
  const std::string target = folder_ / "padded.txt";
  // The data starts right after the extra field, so wrong content here would mean that the field
  // was skipped by the wrong length.
  ASSERT_EQ(reader->ExtractEntry(0, target, 0644), kZipOk);
  EXPECT_EQ(test::ReadWholeFile(target), "data");
  ASSERT_EQ(reader->EntryInfo(1, info), kZipOk);
  EXPECT_EQ(info.name, "next.txt");
}

TEST_F(ZipReaderTest, RefusesNamesOf260BytesButTakes259) {
  auto reader =
      Build({test::File(std::string(259, 'n'), "x"), test::File(std::string(260, 'm'), "y")});
  // The overlong name does not stop the archive from opening; it is refused only when its own
  // entry is asked for.
  ASSERT_NE(reader, nullptr);
  ZipEntryInfo info;
  ASSERT_EQ(reader->EntryInfo(0, info), kZipOk);
  EXPECT_EQ(info.name.size(), 259u);
  EXPECT_EQ(reader->EntryInfo(1, info), kZipNameTooLong);
}

TEST_F(ZipReaderTest, ExtractsOnlyVerifiedData) {
  const std::string big = [] {
    std::string s;
    // Gives the same varied text on each run. Lines are about 10 bytes long, so i ends near 20000
    // and i * 7919 near 160 million, well within int.
    for (int i = 0; s.size() < 200000; ++i) s += "line " + std::to_string(i * 7919 % 10007) + "\n";
    return s;
  }();
  // Three stored bytes under a declared size of 10. The checksum matches the three bytes, so only
  // the size can give the entry away.
  Entry short_stored = test::File("short-stored", "abc", 0);
  short_stored.raw = true;
  short_stored.declared_size = 10;
  short_stored.declared_crc = test::Crc32("abc");
  // A complete deflate stream that ends after 5 of the 100 announced bytes.
  Entry short_deflated = test::File("short-deflated", test::RawDeflate("hello"), 8);
  short_deflated.raw = true;
  short_deflated.declared_size = 100;
  short_deflated.declared_crc = test::Crc32("hello");
  // The reverse of the entries above: the size of 5 is right and the checksum belongs to another
  // text.
  Entry wrong_crc = test::File("wrong-crc", test::RawDeflate("hello"), 8);
  wrong_crc.raw = true;
  wrong_crc.declared_size = 5;
  wrong_crc.declared_crc = test::Crc32("hellp");
  Entry bzip2 = test::File("bzip2", "BZh9", 0);
  bzip2.raw = true;
  bzip2.declared_size = 4;
  // Marks the entry as method 12, bzip2 in the ZIP format. The reader has to refuse it by method,
  // before the content matters.
  bzip2.method_override = 12;
  Entry encrypted = test::File("secret", "plain text");
  encrypted.password = "pw";

  // Stored and larger than the reader's windows: reads cross their edges.
  auto reader = Build({test::File("big", big, 0), test::File("empty", ""), short_stored,
                       short_deflated, wrong_crc, bzip2, encrypted});
  ASSERT_NE(reader, nullptr);
  struct Case {
    std::int64_t index;
    const char* name;
    int expected;
  } cases[] = {
      {0, "big", kZipOk},
      {1, "empty", kZipOk},
      {2, "short-stored", kZipSizeMismatch},
      {3, "short-deflated", kZipSizeMismatch},
      {4, "wrong-crc", kZipCrcMismatch},
      {5, "bzip2", kZipUnsupported},
      {6, "secret", kZipUnsupported},
  };
  // The process umask takes bits away from the mode of new files, so the expected mode has to
  // allow for it.
  const std::uint32_t mask = host::ProcessUmask();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = folder_ / c.name;
    EXPECT_EQ(reader->ExtractEntry(c.index, target, 0644), c.expected);
    // A refused entry must leave nothing under its target name, not even the part that was
    // unpacked before the mismatch showed.
    EXPECT_EQ(host::LinkStatus(target).kind,
              c.expected == kZipOk ? host::FileKind::kFile : host::FileKind::kNone);
  }
  EXPECT_EQ(test::ReadWholeFile(folder_ / "big"), big);
  EXPECT_EQ(host::LinkStatus(folder_ / "big").mode, 0644u & ~mask);
  EXPECT_EQ(host::LinkStatus(folder_ / "big").modify_time, UtcSeconds(2021, 6, 15, 12, 30, 40));
  // Nothing but the archive and the two good files: no temporary left over.
  EXPECT_EQ(test::ListTree(folder_.path()), (std::vector<std::string>{"a.zip", "big", "empty"}));

  std::string text;
  // The limit is in bytes: "big" has at least 200000 and is over 1000. The empty entry then reads
  // well, which also shows that the reader still works after the refusals above.
  EXPECT_EQ(reader->ReadEntryText(0, 1000, text), kZipTooLarge);
  EXPECT_EQ(reader->ReadEntryText(1, 1000, text), kZipOk);
  EXPECT_EQ(text, "");
}

TEST_F(ZipReaderTest, OpenFailsOnMissingOrTruncatedArchives) {
  EXPECT_EQ(ZipReader::Open(folder_ / "missing.zip"), nullptr);
  ASSERT_TRUE(test::WriteArchive(archive_, {test::File("a.txt", "alpha")}));
  const std::string whole = test::ReadWholeFile(archive_);
  // minizip reads a cut-off end record as zeros; the damage shows at the
  // first entry at the latest.
  test::WriteWholeFile(archive_, whole.substr(0, whole.size() - 10));
  auto reader = ZipReader::Open(archive_);
  ZipEntryInfo info;
  // Either outcome is accepted. The null test comes first because the second half uses the reader.
  EXPECT_TRUE(reader == nullptr || reader->EntryInfo(0, info) != kZipOk);
}

}  // namespace
}  // namespace zip
