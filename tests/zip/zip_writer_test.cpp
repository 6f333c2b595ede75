/*
 * Checks archives made by the ZIP writer by reading them back with the project's own reader and
 * extractor and with the unzip command. Each archive is written into a temporary file and
 * committed under its final name. A writer takes folders, files, links and copied entries in
 * sequence, reports the range each one occupies, and needs Finish at the end. The copy tests feed
 * those ranges back in as sources. The last tests cover refusals, after which a writer accepts
 * nothing more.
 */
#include "zip/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/file.h"
#include "tests/zip/archive_builder.h"
#include "zip/zip_extractor.h"
#include "zip/zip_reader.h"

namespace zip {
namespace {

using test::ReadWholeFile;
using test::TempFolder;

// Data that deflate cannot shrink to nothing, longer than the writer's
// output buffer, so that several drains and a patched header are met.
std::string Incompressible(std::size_t size) {
  std::string data(size, '\0');
  // An xorshift generator: the start value must not be zero, since shifts and XORs of zero give
  // zero for ever. As it is fixed, each run gets the same bytes.
  std::uint64_t x = 88172645463325252ull;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return data;
}

// Holds the temporary folder for sources, archives and extracted trees, and the two helpers that
// lead from a writer callback to an archive and from there to files.
class ZipWriterTest : public ::testing::Test {
 protected:
  // Writes an archive with `fill` and commits it as `name`.
  template <typename Fill>
  std::string Write(const std::string& name, Fill&& fill) {
    auto file = host::TemporaryFile::Create(folder_.path(), 0644);
    EXPECT_TRUE(file);
    {
      // The writer works on the file by reference, so its scope ends before the commit. The
      // callback has to call Finish itself; an ASSERT that fails inside it leaves only the
      // callback, and the commit below still runs.
      ZipWriter writer(*file);
      fill(writer);
    }
    const std::string path = folder_ / name;
    EXPECT_TRUE(file->Commit(path));
    return path;
  }

  // Extracts with the ZIP control, without the flush to disk it makes for
  // the updater.
  std::int32_t Extract(const std::string& archive, const std::string& destination) {
    ZipExtractor extractor;
    extractor.FlushWhenDone = false;
    // The tests take 1 as the result of a successful extraction.
    return extractor.Extract(archive, destination);
  }

  TempFolder folder_;
};

constexpr std::int64_t kTime = 1700000000;  // 2023-11-14 22:13:20 UTC

TEST_F(ZipWriterTest, WhatItWritesTheZipControlAndUnzipExtractAlike) {
  const std::string big = Incompressible((1 << 19) + 7);
  std::vector<WrittenEntry> written;
  const std::string archive = Write("a.zip", [&](ZipWriter& w) {
    written.push_back(*w.AddFolder("bin/", 0755, kTime));
    // An odd second, which DOS fields cannot hold. The exact time found after extraction must
    // therefore come from the extended timestamp.
    ASSERT_TRUE(w.BeginFile("bin/app", 0755, kTime + 1));
    // The content goes in as two uneven pieces, 1000 and 523295 bytes, and has to come out as one
    // stream.
    ASSERT_TRUE(w.WriteData(big.data(), 1000));
    ASSERT_TRUE(w.WriteData(big.data() + 1000, big.size() - 1000));
    written.push_back(*w.EndFile());
    // No WriteData between BeginFile and EndFile: an empty file is valid.
    ASSERT_TRUE(w.BeginFile("empty", 0600, kTime));
    written.push_back(*w.EndFile());
    ASSERT_TRUE(w.BeginFile("数据.txt", 0644, kTime));
    ASSERT_TRUE(w.WriteData("text text text text", 19));
    written.push_back(*w.EndFile());
    // The target is relative to the link's own folder, so "app" means bin/app.
    written.push_back(*w.AddLink("bin/current", "app", kTime));
    ASSERT_TRUE(w.Finish());
  });

  // The ranges tile the archive up to the central directory.
  std::uint64_t at = 0;
  // Each entry must begin where the one before it ended, starting at 0, with no gap or overlap.
  // The copy test relies on this when it cuts entries out by offset and length.
  for (const WrittenEntry& entry : written) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.offset, at);
    at += entry.length;
  }
  // Index 1 is bin/app, as the folder was added first. Method 8 is deflate, used here although the
  // data hardly shrinks.
  EXPECT_EQ(written[1].uncompressed_size, big.size());
  EXPECT_EQ(written[1].method, 8u);

  const std::string ours = folder_ / "ours";
  ASSERT_EQ(Extract(archive, ours), 1);
  EXPECT_EQ(ReadWholeFile(ours + "/bin/app"), big);
  EXPECT_EQ(ReadWholeFile(ours + "/empty"), "");
  EXPECT_EQ(ReadWholeFile(ours + "/数据.txt"), "text text text text");
  EXPECT_EQ(host::ReadLink(ours + "/bin/current"), "app");
  const host::FileStatus app = host::LinkStatus(ours + "/bin/app");
  EXPECT_EQ(app.mode, 0755u & ~host::ProcessUmask());
  EXPECT_EQ(app.modify_time, kTime + 1);  // from the extended timestamp, to the second

  const std::string theirs = folder_ / "theirs";
  // Needs the unzip command on the machine. It exits with 0 only if it had neither errors nor
  // warnings, so a mere warning about the archive fails the test.
  ASSERT_EQ(std::system(("unzip -q " + archive + " -d " + theirs).c_str()), 0);
  EXPECT_EQ(test::ListTree(theirs), test::ListTree(ours));
  for (const char* name : {"bin/app", "empty", "数据.txt"}) {
    EXPECT_EQ(ReadWholeFile(theirs + "/" + name), ReadWholeFile(ours + "/" + name)) << name;
  }
  EXPECT_EQ(host::ReadLink(theirs + "/bin/current"), "app");
  EXPECT_EQ(host::LinkStatus(theirs + "/bin/app").modify_time, kTime + 1);
}

// DOS dates count years from 1980 in 7 bits, which ends at 2107, and seconds in steps of two. So
// 22:13:21 is stored as 22:13:20, the year 1970 becomes the first moment of 1980, and 2200 the
// last even second of 2107.
TEST_F(ZipWriterTest, DosFieldsHoldTheTimeAsUtcAndClampToTheirYears) {
  struct Case {
    const char* name;
    std::int64_t time;
    std::int64_t expected;
  } cases[] = {
      {"ordinary", kTime, kTime},
      {"odd second rounds down", kTime + 1, kTime},
      {"before 1980", 0, test::UtcSeconds(1980, 1, 1, 0, 0, 0)},
      {"after 2107", test::UtcSeconds(2200, 1, 1, 0, 0, 0),
       test::UtcSeconds(2107, 12, 31, 23, 59, 58)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round commits to the same name, so Commit has to replace the archive of the round
    // before.
    const std::string archive = Write(
        "t.zip", [&](ZipWriter& w) { ASSERT_TRUE(w.AddFolder("f/", 0755, c.time) && w.Finish()); });
    auto reader = ZipReader::Open(archive);
    ASSERT_TRUE(reader);
    ZipEntryInfo info;
    ASSERT_EQ(reader->EntryInfo(0, info), kZipOk);
    // The DOS-derived time is what the access time keeps (no "UT" access time).
    EXPECT_EQ(info.access_time, c.expected);
  }
}

TEST_F(ZipWriterTest, CopiedEntriesExtractAsTheOriginals) {
  std::vector<WrittenEntry> written;
  const std::string original = Write("original.zip", [&](ZipWriter& w) {
    written.push_back(*w.AddFolder("d/", 0755, kTime));
    ASSERT_TRUE(w.BeginFile("d/one", 0640, kTime));
    ASSERT_TRUE(w.WriteData("first file", 10));
    written.push_back(*w.EndFile());
    written.push_back(*w.AddLink("d/link", "one", kTime));
    ASSERT_TRUE(w.Finish());
  });
  // Copy the file and the link (not the folder) after a few stray bytes, as
  // they would lie in a file of fetched ranges.
  const std::string ranges_path = folder_ / "ranges";
  const std::string bytes = ReadWholeFile(original);
  // Two stray bytes, then the original from the start of "d/one" on. The file entry thus lies at 2
  // and the link at 2 plus the file's length.
  test::WriteWholeFile(ranges_path, "xx" + bytes.substr(written[1].offset));
  auto ranges = host::InputFile::Open(ranges_path);
  ASSERT_TRUE(ranges);
  const std::string copy = Write("copy.zip", [&](ZipWriter& w) {
    // The mode is passed in because a ZIP archive keeps it in the central directory, which is not
    // part of an entry's own range.
    auto one = w.AddCopy(*ranges, 2, written[1].length, kUnixFileType | 0640);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->name, "d/one");
    EXPECT_EQ(one->crc, written[1].crc);
    auto link = w.AddCopy(*ranges, 2 + written[1].length, written[2].length, kUnixLinkType | 0777);
    ASSERT_TRUE(link);
    // Offsets count within the new archive: the file was copied to 0, so the link starts at the
    // file's length, whatever its place in the source.
    EXPECT_EQ(link->offset, written[1].length);
    ASSERT_TRUE(w.Finish());
  });
  const std::string out = folder_ / "out";
  // The folder entry was not copied, so the extractor has to create "d" for the two entries inside
  // it.
  ASSERT_EQ(Extract(copy, out), 1);
  EXPECT_EQ(ReadWholeFile(out + "/d/one"), "first file");
  EXPECT_EQ(host::LinkStatus(out + "/d/one").mode, 0640u & ~host::ProcessUmask());
  EXPECT_EQ(host::ReadLink(out + "/d/link"), "one");
}

TEST_F(ZipWriterTest, CopyRefusesARangeThatIsNotExactlyOneEntry) {
  std::optional<WrittenEntry> one;
  const std::string original = Write("original.zip", [&](ZipWriter& w) {
    ASSERT_TRUE(w.BeginFile("one", 0644, kTime));
    ASSERT_TRUE(w.WriteData("some data", 9));
    one = w.EndFile();
    ASSERT_TRUE(one && w.Finish());
  });
  const std::string bytes = ReadWholeFile(original);
  // Returns a copy with one byte replaced. Byte 6 of a local header is the low byte of its flags,
  // after 4 bytes of signature and 2 of version. Bit 0x08 says that the sizes follow the data, bit
  // 0x01 that the entry is encrypted.
  const auto with = [&](std::size_t at, char byte) {
    std::string changed = bytes;
    changed[at] = byte;
    return changed;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t offset;
    // For "one byte more" the extra byte does exist, as the central directory follows the entry;
    // only the last case asks for more than the file holds.
    std::uint64_t length;
  } cases[] = {
      {"one byte short", bytes, 0, one->length - 1},
      {"one byte more", bytes, 0, one->length + 1},
      {"not at a header", bytes, 1, one->length},
      {"sizes after the data", with(6, static_cast<char>(bytes[6] | 0x08)), 0, one->length},
      {"encrypted", with(6, static_cast<char>(bytes[6] | 0x01)), 0, one->length},
      {"past the end of the file", bytes.substr(0, one->length - 1), 0, one->length},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteWholeFile(folder_ / "source", c.bytes);
    auto source = host::InputFile::Open(folder_ / "source");
    ASSERT_TRUE(source);
    auto file = host::TemporaryFile::Create(folder_.path(), 0644);
    ASSERT_TRUE(file);
    // A new writer for each case, since one refusal would make all later calls fail.
    ZipWriter writer(*file);
    EXPECT_FALSE(writer.AddCopy(*source, c.offset, c.length, kUnixFileType | 0644));
    EXPECT_FALSE(writer.Finish());  // a failed writer stays failed
  }
}

TEST_F(ZipWriterTest, RefusesWhatItCannotWriteAndStaysFailed) {
  auto file = host::TemporaryFile::Create(folder_.path(), 0644);
  ASSERT_TRUE(file);
  ZipWriter writer(*file);
  EXPECT_FALSE(writer.Finish());  // no entries: no archive the ZIP control accepts
  // The writers share a file that is never committed; each check needs one that has not failed
  // yet.
  ZipWriter second(*file);
  EXPECT_FALSE(second.AddFolder("no-slash", 0755, kTime));
  // A valid name this time, refused only because the call before it failed.
  EXPECT_FALSE(second.AddFolder("later/", 0755, kTime));
  ZipWriter third(*file);
  // One byte over the longest name allowed.
  EXPECT_FALSE(third.BeginFile(std::string(kMaxNameBytes + 1, 'n'), 0644, kTime));
  ZipWriter fourth(*file);
  EXPECT_FALSE(fourth.EndFile());  // no file begun
}

}  // namespace
}  // namespace zip
