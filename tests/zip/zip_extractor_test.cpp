#include "zip/zip_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "host/file.h"
#include "tests/zip/archive_builder.h"

namespace zip {
namespace {

using test::Entry;
using test::ListTree;
using test::ReadWholeFile;
using test::UtcSeconds;
using Tree = std::vector<std::string>;

TEST(SafeEntryPathTest, AcceptsAndRefusesNames) {
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> expected;
    bool utf8_flag = false;
  } cases[] = {
      {"plain", "a.txt", "a.txt"},
      {"nested", "a/b/c.txt", "a/b/c.txt"},
      {"backslash separates", "a\\b.txt", "a/b.txt"},
      {"dots inside a name", "release..notes.txt", "release..notes.txt"},
      {"dot components dropped", "./a//b/./c", "a/b/c"},
      {"the destination itself", "./", ""},
      {"dot-dot", "../evil", std::nullopt},
      {"dot-dot deeper", "a/../../evil", std::nullopt},
      {"dot-dot with backslashes", "a\\..\\..\\evil", std::nullopt},
      {"dot-dot alone", "..", std::nullopt},
      {"dot-dot folder", "a/../", std::nullopt},
      {"absolute", "/etc/passwd", std::nullopt},
      {"absolute backslash", "\\evil", std::nullopt},
      {"drive letter", "C:evil", std::nullopt},
      {"drive letter root", "c:\\evil", std::nullopt},
      {"empty", "", std::nullopt},
      {"zero byte", std::string("a\0b", 3), std::nullopt},
      {"control character", "a\x01.txt", std::nullopt},
      {"delete character", "a\x7f.txt", std::nullopt},
      {"259 bytes", std::string(259, 'x'), std::string(259, 'x')},
      {"260 bytes", std::string(260, 'x'), std::nullopt},
      // GBK from a Chinese Windows system: the second byte of 乗 is 0x5C, which
      // must not split the name.
      {"GBK", "\xd6\xd0\xce\xc4\x81\x5c.txt", "中文乗.txt"},
      {"UTF-8 without flag", "中文.txt", "中文.txt"},
      {"UTF-8 with flag", "中文.txt", "中文.txt", true},
      {"not GBK either", "\x81", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<EntryPath> path = SafeEntryPath(c.stored, c.utf8_flag);
    ASSERT_EQ(path.has_value(), c.expected.has_value());
    if (path) {
      EXPECT_EQ(path->relative, *c.expected);
    }
  }
  EXPECT_TRUE(SafeEntryPath("a/", false)->names_folder);
  EXPECT_TRUE(SafeEntryPath("a\\", false)->names_folder);
  EXPECT_FALSE(SafeEntryPath("a", false)->names_folder);
}

TEST(LinkStaysInsideTest, AcceptsOnlyRelativeTargetsThatCannotClimbOut) {
  struct Case {
    const char* link;
    const char* target;
    bool inside;
  } cases[] = {
      {"lib/libx.so", "libx.so.1", true},
      {"bin/app", "../lib/app", true},
      {"a/b/c", "../../d", true},
      {"a/b/c", "../../../d", false},
      {"top", "../outside", false},
      {"top", "sub/file", true},
      {"top", ".", true},
      {"top", "/etc/passwd", false},
      {"top", "", false},
      {"top", "C:/x", false},
      // ".." after a name could climb out through a link standing at that name.
      {"a/top", "x/../y", false},
      {"a/top", "./../y", true},
      {"top", "x\x01y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
    EXPECT_EQ(LinkStaysInside(c.link, c.target), c.inside);
  }
}

class ZipExtractorTest : public ::testing::Test {
 protected:
  // Writes the archive, extracts it into dest_ and records the progress calls.
  std::int32_t Extract(const std::vector<Entry>& entries) {
    EXPECT_TRUE(test::WriteArchive(archive_, entries));
    return ExtractArchive();
  }
  std::int32_t ExtractArchive() {
    progress_.clear();
    ZipExtractor extractor;
    // The file system is shared with whatever else runs; the control's tests
    // go through the flush.
    extractor.FlushWhenDone = false;
    extractor.SetProgressCallback(
        [this](std::uint32_t done, std::uint32_t total, const std::string& path) {
          progress_.push_back({done, total});
          last_path_ = path;
        });
    return extractor.Extract(archive_, dest_);
  }
  std::string Dest(const std::string& name) const { return dest_ + "/" + name; }
  std::uint32_t Mode(const std::string& name) const { return host::LinkStatus(Dest(name)).mode; }

  test::TempFolder folder_;
  std::string archive_ = folder_ / "update.zip";
  std::string dest_ = folder_ / "app";
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress_;
  std::string last_path_;
  const std::uint32_t umask_ = host::ProcessUmask();
};

using Progress = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST_F(ZipExtractorTest, ExtractsFilesAndFoldersReportingEachEntry) {
  ASSERT_EQ(
      Extract({test::Folder("a/"), test::File("a/b.txt", "bee"), test::File("top.txt", "top", 0)}),
      1);
  EXPECT_EQ(ListTree(dest_), (Tree{"a", "a/b.txt", "top.txt"}));
  EXPECT_EQ(ReadWholeFile(Dest("a/b.txt")), "bee");
  EXPECT_EQ(ReadWholeFile(Dest("top.txt")), "top");
  EXPECT_EQ(progress_, (Progress{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(last_path_, Dest("top.txt"));
}

TEST_F(ZipExtractorTest, CreatesMissingParentsOfFilesAndOfTheDestination) {
  dest_ = folder_ / "deep/er/app";
  ASSERT_EQ(Extract({test::File("x/y/z.txt", "zed"), test::File("x\\w.txt", "double-u")}), 1);
  EXPECT_EQ(ListTree(folder_ / "deep"),
            (Tree{"er", "er/app", "er/app/x", "er/app/x/w.txt", "er/app/x/y", "er/app/x/y/z.txt"}));
  EXPECT_EQ(ReadWholeFile(Dest("x/w.txt")), "double-u");
  EXPECT_EQ(host::LinkStatus(Dest("x/y")).mode, 0755u & ~umask_);
}

TEST_F(ZipExtractorTest, SetsPermissionsFromUnixModeOr0644) {
  Entry windows_read_only = test::File("win-ro.txt", "w");
  windows_read_only.dos_attributes = 0x21;
  ASSERT_EQ(Extract({windows_read_only, test::File("win.txt", "w"),
                     test::UnixFile("app",
                                    "\x7f"
                                    "ELF",
                                    0755),
                     test::UnixFile("suid", "s", 06755), test::UnixFile("ro", "r", 0444),
                     test::UnixFile("private", "p", 0600)}),
            1);
  struct Case {
    const char* name;
    std::uint32_t mode;
  } cases[] = {{"win-ro.txt", 0644}, {"win.txt", 0644}, {"app", 0755},
               {"suid", 0755},       {"ro", 0644},      {"private", 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Mode(c.name), c.mode & ~umask_);
  }
}

TEST_F(ZipExtractorTest, SetsTimesFromDosFieldsAndExtendedTimestamp) {
  Entry only_modify = test::File("m.txt", "m");
  only_modify.local_extra = test::ExtendedTimestamp(1500000000);
  Entry both = test::File("b.txt", "b");
  both.local_extra = test::ExtendedTimestamp(1500000000, 1500000100);
  ASSERT_EQ(Extract({test::File("dos.txt", "d"), only_modify, both}), 1);
  const std::int64_t dos = UtcSeconds(2021, 6, 15, 12, 30, 40);
  EXPECT_EQ(host::LinkStatus(Dest("dos.txt")).modify_time, dos);
  EXPECT_EQ(host::LinkStatus(Dest("dos.txt")).access_time, dos);
  EXPECT_EQ(host::LinkStatus(Dest("m.txt")).modify_time, 1500000000);
  EXPECT_EQ(host::LinkStatus(Dest("m.txt")).access_time, dos);
  EXPECT_EQ(host::LinkStatus(Dest("b.txt")).modify_time, 1500000000);
  EXPECT_EQ(host::LinkStatus(Dest("b.txt")).access_time, 1500000100);
}

TEST_F(ZipExtractorTest, RefusedNameFailsAndWritesNothingOutside) {
  for (const char* name :
       {"../evil.txt", "sub/../../evil.txt", "..\\evil.txt", "/evil.txt", "C:evil.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Extract({test::File("fine.txt", "ok"), test::File(name, "evil")}), 0);
    EXPECT_EQ(ListTree(folder_.path()), (Tree{"app", "app/fine.txt", "update.zip"}));
    // A failure after the count reports 100 %.
    EXPECT_EQ(progress_, (Progress{{0, 2}, {2, 2}}));
  }
  ASSERT_EQ(Extract({test::Folder("../up/")}), 0);
  EXPECT_EQ(host::KindOf(folder_ / "up"), host::FileKind::kNone);
}

#if defined(_WIN32)
// Names that Windows would not store as written: a device (writing it would
// write the device), a trailing dot or space (stripped, so another name), a
// stream of another file, a character Windows refuses. Each refuses the
// archive like any hostile name, and nothing of it is written.
TEST_F(ZipExtractorTest, NamesWindowsWouldNotStoreAsWrittenAreRefused) {
  for (const char* name : {"CON", "nul", "COM1", "aux.txt", "LPT1.log", "name.", "name ",
                           "sub./x.txt", "fine.txt:stream", "a<b", "x?.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Extract({test::File("fine.txt", "ok"), test::File(name, "evil")}), 0);
    EXPECT_EQ(ListTree(folder_.path()), (Tree{"app", "app/fine.txt", "update.zip"}));
  }
}

// Beyond the classic limit of 260 characters a path still reads and writes
// (the name in the archive itself stays within its own limit).
TEST_F(ZipExtractorTest, PathsLongerThanTheClassicLimitAreExtracted) {
  std::string deep;
  for (char c = 'a'; c < 'a' + 8; ++c) deep += std::string(30, c) + "/";
  ASSERT_LE(deep.size() + 5, 259u);  // the longest name an archive may hold
  ASSERT_GT(Dest(deep).size(), 280u);
  ASSERT_EQ(Extract({test::File(deep + "f.txt", "deep")}), 1);
  EXPECT_EQ(host::ReadFilePrefix(Dest(deep + "f.txt"), 100), "deep");
}

// Names that differ only in case are one entry on Windows: the folders merge
// and the later file takes the name, as copying the tree would do.
TEST_F(ZipExtractorTest, NamesThatDifferOnlyInCaseAreOneEntry) {
  ASSERT_EQ(Extract({test::File("App/x.txt", "x"), test::File("app/y.txt", "y"),
                     test::File("Read.me", "first"), test::File("READ.ME", "second")}),
            1);
  EXPECT_EQ(ListTree(dest_), (Tree{"App", "App/x.txt", "App/y.txt", "Read.me"}));
  EXPECT_EQ(host::ReadFilePrefix(Dest("read.me"), 100), "second");
}
#endif

TEST_F(ZipExtractorTest, DamagedDataFailsAndKeepsTheOldFile) {
  std::filesystem::create_directory(dest_);
  test::WriteWholeFile(Dest("payload.bin"), "old version");
  const std::string data = "STORED-PAYLOAD-0123456789";
  ASSERT_TRUE(test::WriteArchive(
      archive_, {test::File("first.txt", "1"), test::File("payload.bin", data, 0)}));
  ASSERT_EQ(test::PatchFile(archive_, data, "STORED-PAYLOAD-0123456788"), 1);
  EXPECT_EQ(ExtractArchive(), 0);
  EXPECT_EQ(ReadWholeFile(Dest("payload.bin")), "old version");
  EXPECT_EQ(ListTree(dest_), (Tree{"first.txt", "payload.bin"}));  // no temporary left
}

TEST_F(ZipExtractorTest, DataThatEndsEarlyFails) {
  Entry short_deflated = test::File("short.txt", test::RawDeflate("hello"), 8);
  short_deflated.raw = true;
  short_deflated.declared_size = 100;
  short_deflated.declared_crc = test::Crc32("hello");
  EXPECT_EQ(Extract({short_deflated}), 0);
  EXPECT_EQ(ListTree(dest_), Tree{});
}

TEST_F(ZipExtractorTest, UnsupportedMethodOrEncryptionFails) {
  Entry bzip2 = test::File("b.txt", "BZh9", 0);
  bzip2.raw = true;
  bzip2.declared_size = 4;
  bzip2.method_override = 12;
  Entry encrypted = test::File("e.txt", "secret");
  encrypted.password = "pw";
  for (const Entry& entry : {bzip2, encrypted}) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(Extract({entry}), 0);
    EXPECT_EQ(ListTree(dest_), Tree{});
  }
}

TEST_F(ZipExtractorTest, ArchivesThatAreNotAcceptedFail) {
  // Only the 22-byte end record.
  test::WriteWholeFile(archive_, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(ExtractArchive(), 0);
  test::WriteWholeFile(archive_, "this is not an archive, it is a text file");
  EXPECT_EQ(ExtractArchive(), 0);
  // A local header whose name length and upper size half are 0.
  test::WriteWholeFile(archive_, std::string("PK\x03\x04", 4) + std::string(40, '\0'));
  EXPECT_EQ(ExtractArchive(), 0);
  EXPECT_EQ(progress_, (Progress{{0, 0}}));
  // The destination is made before the archive is looked at; nothing is in it.
  EXPECT_EQ(ListTree(dest_), Tree{});
}

TEST_F(ZipExtractorTest, TruncatedArchiveFailsAndWritesNothing) {
  ASSERT_TRUE(
      test::WriteArchive(archive_, {test::File("a.txt", "alpha"), test::File("b.txt", "b")}));
  const std::string whole = ReadWholeFile(archive_);
  test::WriteWholeFile(archive_, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(ExtractArchive(), 0);
  EXPECT_EQ(ListTree(dest_), Tree{});
}

TEST_F(ZipExtractorTest, UnreadableEntryHeaderBeforeTheEndFails) {
  ASSERT_TRUE(
      test::WriteArchive(archive_, {test::File("a.txt", "alpha"), test::File("b.txt", "b")}));
  // Damage the second entry's local header signature (the first stays intact).
  std::string bytes = ReadWholeFile(archive_);
  const std::size_t second = bytes.find("PK\x03\x04", 1);
  ASSERT_NE(second, std::string::npos);
  bytes[second + 2] = 'X';
  test::WriteWholeFile(archive_, bytes);
  // With a progress callback the headers are all read before anything is written.
  EXPECT_EQ(ExtractArchive(), 0);
  EXPECT_EQ(ListTree(dest_), Tree{});
  EXPECT_EQ(progress_, (Progress{{2, 2}}));
  // Without one, the walk meets the damage after the first entry.
  ZipExtractor extractor;
  extractor.FlushWhenDone = false;
  EXPECT_EQ(extractor.Extract(archive_, dest_), 0);
  EXPECT_EQ(ListTree(dest_), Tree{"a.txt"});
}

TEST_F(ZipExtractorTest, MissingArchiveIsMinusOneWithOneReport) {
  EXPECT_EQ(ExtractArchive(), -1);
  EXPECT_EQ(progress_, (Progress{{0, 0}}));
  EXPECT_EQ(host::KindOf(dest_), host::FileKind::kNone);
  std::filesystem::create_directory(archive_);  // a folder is no archive file
  EXPECT_EQ(ExtractArchive(), -1);
}

TEST_F(ZipExtractorTest, ReplacesReadOnlyFileAndLinkAtTheTargetName) {
  std::filesystem::create_directory(dest_);
  test::WriteWholeFile(Dest("ro.txt"), "old");
  std::filesystem::permissions(Dest("ro.txt"), std::filesystem::perms::owner_read);
  const std::string outside = folder_ / "outside.txt";
  test::WriteWholeFile(outside, "keep me");
  std::filesystem::create_symlink(outside, Dest("link.txt"));
  ASSERT_EQ(Extract({test::File("ro.txt", "new"), test::File("link.txt", "replaced")}), 1);
  EXPECT_EQ(ReadWholeFile(Dest("ro.txt")), "new");
  EXPECT_EQ(Mode("ro.txt"), 0644u & ~umask_);
  EXPECT_EQ(host::LinkStatus(Dest("link.txt")).kind, host::FileKind::kFile);
  EXPECT_EQ(ReadWholeFile(Dest("link.txt")), "replaced");
  EXPECT_EQ(ReadWholeFile(outside), "keep me");
}

TEST_F(ZipExtractorTest, WhatStandsInTheWayOfAFolderOrFileFails) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"file where a folder entry goes", {test::File("x", "file"), test::Folder("x/")}},
      {"file where a parent goes", {test::File("x", "file"), test::File("x/y.txt", "y")}},
      {"folder where a file goes", {test::Folder("x/"), test::File("x", "file")}},
      {"link where a parent goes",
       {test::UnixLink("x", "sub"), test::Folder("sub/"),
        test::File("x/y.txt", "through the link")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest_);
    EXPECT_EQ(Extract(c.entries), 0);
    EXPECT_EQ(host::KindOf(Dest("sub/y.txt")), host::FileKind::kNone);
  }
}

TEST_F(ZipExtractorTest, MakesLinksThatStayInsideAndRefusesOthers) {
  ASSERT_EQ(Extract({test::File("lib/libx.so.1", "so"), test::UnixLink("lib/libx.so", "libx.so.1"),
                     test::UnixLink("bin/x", "../lib/libx.so")}),
            1);
  EXPECT_EQ(host::ReadLink(Dest("lib/libx.so")), "libx.so.1");
  EXPECT_EQ(host::ReadLink(Dest("bin/x")), "../lib/libx.so");
  EXPECT_EQ(ReadWholeFile(Dest("bin/x")), "so");

  for (const char* target : {"../outside", "/etc/passwd", "sub/../../x", "..\\outside"}) {
    SCOPED_TRACE(target);
    std::filesystem::remove_all(dest_);
    EXPECT_EQ(Extract({test::UnixLink("link", target)}), 0);
    EXPECT_EQ(ListTree(dest_), Tree{});
  }
}

TEST_F(ZipExtractorTest, NamesFromAChineseWindowsSystemAreConverted) {
  Entry gbk = test::File("\xd6\xd0\xce\xc4\x81\x5c.txt", "gbk");
  Entry utf8 = test::File("中文/说明.txt", "utf8");
  utf8.utf8_flag = true;
  ASSERT_EQ(Extract({gbk, utf8}), 1);
  EXPECT_EQ(ListTree(dest_), (Tree{"中文", "中文/说明.txt", "中文乗.txt"}));
}

TEST_F(ZipExtractorTest, CancelStopsAfterTheEntryInProgress) {
  ASSERT_TRUE(test::WriteArchive(
      archive_, {test::File("1", "1"), test::File("2", "2"), test::File("3", "3")}));
  ZipExtractor extractor;
  extractor.FlushWhenDone = false;
  Progress seen;
  extractor.SetProgressCallback([&](std::uint32_t done, std::uint32_t total, const std::string&) {
    seen.push_back({done, total});
    if (done == 1) extractor.CancelRequested = true;
  });
  EXPECT_EQ(extractor.Extract(archive_, dest_), 1);
  EXPECT_EQ(seen, (Progress{{0, 3}, {1, 3}}));
  EXPECT_EQ(ListTree(dest_), (Tree{"1", "2"}));
}

// Many entries, written by the pool in parallel: what stands at the end and
// the progress are those of a walk one entry after the other. Sizes vary so
// that the workers finish out of order; names recur, and the last entry of
// a name wins whichever finishes first.
TEST_F(ZipExtractorTest, ManyEntriesEndAsAWalkInOrderWouldLeaveThem) {
  std::vector<Entry> entries;
  std::map<std::string, std::string> expected;
  const auto add = [&](const std::string& name, const std::string& data, int method) {
    entries.push_back(test::File(name, data, method));
    expected[name] = data;
  };
  const std::string big(3 << 20, 'b');
  add("dup-big-first.bin", big, 8);
  for (int i = 0; i < 300; ++i) {
    const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
    add(name, std::string(static_cast<std::size_t>(i * 37 % 3000), static_cast<char>('a' + i % 26)),
        i % 3 == 0 ? 0 : 8);
    if (i == 100) add("dup-big-first.bin", "small, later", 0);
    if (i == 150) add("dup-small-first.bin", "small, first", 0);
  }
  add("dup-small-first.bin", big, 8);
  ASSERT_EQ(Extract(entries), 1);
  std::map<std::string, std::string> found;
  for (const std::string& name : ListTree(dest_)) {
    if (host::LinkStatus(Dest(name)).kind == host::FileKind::kFile) {
      found[name] = ReadWholeFile(Dest(name));
    }
  }
  EXPECT_TRUE(found == expected) << found.size() << " files, " << expected.size() << " expected";
  const auto total = static_cast<std::uint32_t>(entries.size());
  ASSERT_EQ(progress_.size(), total + 1);
  for (std::uint32_t i = 0; i <= total; ++i) {
    EXPECT_EQ(progress_[i],
              (std::pair<std::uint32_t, std::uint32_t>{i == total ? total : i, total}));
  }
}

// A damaged entry among many: the entries before it are in place, none after
// it, whether their names were free (the pool put them in place at once) or
// taken by old files (put in place in entry order); the folders made ahead
// for the entries after it are gone again.
TEST_F(ZipExtractorTest, AFailingEntryAmongManyStopsTheWalkAtIt) {
  constexpr int kEntries = 400;
  constexpr int kDamaged = 150;
  for (bool over_old_files : {false, true}) {
    SCOPED_TRACE(over_old_files ? "over old files" : "into an empty folder");
    std::filesystem::remove_all(dest_);
    std::filesystem::create_directory(dest_);
    std::vector<Entry> entries;
    for (int i = 0; i < kEntries; ++i) {
      const std::string name =
          (i < 200 ? "" : "late/" + std::to_string(i % 3) + "/") + "f" + std::to_string(i);
      if (over_old_files) {
        std::filesystem::create_directories(std::filesystem::path(Dest(name)).parent_path());
        test::WriteWholeFile(Dest(name), "old");
      }
      entries.push_back(test::File(name, "PAYLOAD-" + name + "-" + std::string(i * 50, 'x'),
                                   i == kDamaged ? 0 : 8));
    }
    ASSERT_TRUE(test::WriteArchive(archive_, entries));
    const std::string damaged = "PAYLOAD-f" + std::to_string(kDamaged) + "-";
    ASSERT_EQ(test::PatchFile(archive_, damaged, "PAYLOAD-g" + std::to_string(kDamaged) + "-"), 1);
    EXPECT_EQ(ExtractArchive(), 0);
    Tree tree;
    int wrong = 0;
    for (int i = 0; i < kEntries; ++i) {
      const std::string& name = entries[i].name;
      const std::string expected = i < kDamaged ? entries[i].data : over_old_files ? "old" : "";
      if (ReadWholeFile(Dest(name)) != expected && ++wrong < 5) ADD_FAILURE() << name;
      if (over_old_files || i < kDamaged) tree.push_back(name);
    }
    if (over_old_files) tree.insert(tree.end(), {"late", "late/0", "late/1", "late/2"});
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(ListTree(dest_), tree);  // no temporary file left either
  }
}

TEST_F(ZipExtractorTest, CancelAmongManyLeavesTheEntriesUpToIt) {
  std::vector<Entry> entries;
  Tree expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = (i < 200 ? "" : "late/") + std::string("f") + std::to_string(i);
    entries.push_back(test::File(name, std::string(static_cast<std::size_t>(i % 10) * 1000, 'c')));
    if (i <= 100) expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(test::WriteArchive(archive_, entries));
  ZipExtractor extractor;
  extractor.FlushWhenDone = false;
  std::uint32_t last = 0;
  extractor.SetProgressCallback([&](std::uint32_t done, std::uint32_t, const std::string&) {
    last = done;
    if (done == 100) extractor.CancelRequested = true;
  });
  EXPECT_EQ(extractor.Extract(archive_, dest_), 1);
  EXPECT_EQ(last, 100u);
  EXPECT_EQ(ListTree(dest_), expected);
}

// Only the folder type makes a folder: the socket and block device types share
// a bit with it. Types that are neither folder nor link become regular files
// with their data; without Unix attributes the name alone tells a folder.
TEST_F(ZipExtractorTest, EachUnixTypeIsAFolderALinkOrARegularFile) {
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::uint32_t> unix_mode;
    std::uint32_t dos_attributes;
    host::FileKind kind;
  } cases[] = {
      {"folder", "x", 040755, 0, host::FileKind::kFolder},
      {"regular", "x", 0100644, 0, host::FileKind::kFile},
      {"link", "x", 0120777, 0, host::FileKind::kLink},
      {"FIFO", "x", 0010644, 0, host::FileKind::kFile},
      {"character device", "x", 0020644, 0, host::FileKind::kFile},
      {"block device", "x", 0060644, 0, host::FileKind::kFile},
      {"socket", "x", 0140644, 0, host::FileKind::kFile},
      {"no Unix attributes, MS-DOS folder bit", "x", std::nullopt, 0x10, host::FileKind::kFile},
      {"no Unix attributes, name ending in /", "x/", std::nullopt, 0x10, host::FileKind::kFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest_);
    Entry entry = test::File(c.stored, c.kind == host::FileKind::kFolder ? "" : "target.txt", 0);
    entry.unix_mode = c.unix_mode;
    entry.dos_attributes = c.dos_attributes;
    ASSERT_EQ(Extract({test::File("target.txt", "the target"), entry}), 1);
    EXPECT_EQ(host::LinkStatus(Dest("x")).kind, c.kind);
    if (c.kind == host::FileKind::kFile) {
      EXPECT_EQ(ReadWholeFile(Dest("x")), "target.txt");
      EXPECT_EQ(Mode("x"), 0644u & ~umask_);
    } else if (c.kind == host::FileKind::kLink) {
      EXPECT_EQ(ReadWholeFile(Dest("x")), "the target");
    }
  }
}

// The end record's count must match what the central directory holds:
// minizip would walk only the counted entries, or fail after writing some.
TEST_F(ZipExtractorTest, EndRecordCountingOtherThanTheDirectoryFailsAndWritesNothing) {
  for (int delta : {-1, +1}) {
    SCOPED_TRACE(delta);
    ASSERT_TRUE(
        test::WriteArchive(archive_, {test::File("a.txt", "alpha"), test::File("b.txt", "bravo"),
                                      test::File("c.txt", "charlie")}));
    std::string bytes = ReadWholeFile(archive_);
    const std::size_t end = bytes.size() - 22;  // no archive comment
    ASSERT_EQ(bytes.compare(end, 4, "PK\x05\x06"), 0);
    for (std::size_t field : {end + 8, end + 10}) {  // on this disk, in all
      ASSERT_EQ(bytes[field], 3);
      bytes[field] = static_cast<char>(3 + delta);
    }
    test::WriteWholeFile(archive_, bytes);
    // With and without a progress callback (which reads every header first).
    EXPECT_EQ(ExtractArchive(), 0);
    ZipExtractor bare;
    bare.FlushWhenDone = false;
    EXPECT_EQ(bare.Extract(archive_, dest_), 0);
    EXPECT_EQ(ListTree(dest_), Tree{});
  }
}

// What the entries declare must fit before the first is written: here as
// many entries of nearly 4 GiB each as it takes to exceed the free space.
TEST_F(ZipExtractorTest, ArchiveDeclaringMoreThanTheDiskHoldsWritesNothing) {
  std::filesystem::create_directories(dest_);
  const std::optional<std::uint64_t> free_space = host::FreeSpace(dest_);
  ASSERT_TRUE(free_space);
  Entry bomb = test::File("", test::RawDeflate("tiny"));
  bomb.raw = true;
  bomb.declared_size = 0xfffffff0u;
  bomb.declared_crc = test::Crc32("tiny");
  std::vector<Entry> entries = {test::File("first.txt", "written first")};
  for (std::uint64_t declared = 0; declared <= *free_space; declared += bomb.declared_size) {
    bomb.name = "bomb" + std::to_string(entries.size()) + ".bin";
    entries.push_back(bomb);
  }
  ASSERT_TRUE(test::WriteArchive(archive_, entries));
  ZipExtractor bare;
  bare.FlushWhenDone = false;
  EXPECT_EQ(bare.Extract(archive_, dest_), 0);
  EXPECT_EQ(ListTree(dest_), Tree{});
}

// A tmpfs of a given size mounted on a folder for the life of the object;
// mounting needs privileges, Mounted() says whether it worked.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& at, std::uint64_t bytes) : at_(at) {
    std::filesystem::create_directories(at_);
    const std::string command = "mount -t tmpfs -o size=" + std::to_string(bytes) +
                                " selvora-zip '" + at_ + "' 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) (void)std::system(("umount -l '" + at_ + "' 2>/dev/null").c_str());
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST_F(ZipExtractorTest, DeclaredSizesMustFitInTheFreeSpaceWithItsMargin) {
  SmallFileSystem disk(dest_, 64ull << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const std::optional<std::uint64_t> free_space = host::FreeSpace(dest_);
  ASSERT_TRUE(free_space);
  // The most an archive may declare on this file system.
  std::uint64_t most = *free_space - (16ull << 20);
  while (SpaceNeededFor(most) > *free_space) --most;
  ASSERT_GT(most, 0u);

  Entry many_bombs = test::File("bomb.bin", test::RawDeflate("tiny"));
  many_bombs.raw = true;
  many_bombs.declared_size = 100ull << 20;
  many_bombs.declared_crc = test::Crc32("tiny");
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::int32_t result;
  } cases[] = {
      {"the most that fits", {test::File("zeros.bin", std::string(most, '\0'))}, 1},
      {"one byte more", {test::File("zeros.bin", std::string(most + 1, '\0'))}, 0},
      {"one byte more over two entries",
       {test::File("a.bin", std::string(1, 'a')), test::File("zeros.bin", std::string(most, '\0'))},
       0},
      {"a bomb after a small file",
       {test::File("first.txt", "written first"), many_bombs, many_bombs},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : ListTree(dest_)) std::filesystem::remove_all(Dest(name));
    EXPECT_EQ(Extract(c.entries), c.result);
    if (c.result == 1) {
      EXPECT_EQ(std::filesystem::file_size(Dest("zeros.bin")), most);
    } else {
      EXPECT_EQ(ListTree(dest_), Tree{});
    }
  }
}

// Archives as the zip command makes them on this system: with and without
// folder entries, links stored as links, executables, times in "UT" blocks.
TEST_F(ZipExtractorTest, ArchivesMadeByTheZipCommand) {
  const std::string source = folder_ / "src";
  std::filesystem::create_directories(source + "/bin");
  std::filesystem::create_directories(source + "/data/deep");
  test::WriteWholeFile(source + "/bin/selvora", "#!/bin/sh\necho selvora\n");
  std::filesystem::permissions(source + "/bin/selvora", std::filesystem::perms(0755));
  test::WriteWholeFile(source + "/data/deep/system.ini", "[section]\nkey=value\n");
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 2654435761u) + ",";
  test::WriteWholeFile(source + "/data/big.csv", big);
  std::filesystem::create_symlink("../data/big.csv", source + "/bin/big");
  const std::int64_t mtime = host::LinkStatus(source + "/data/deep/system.ini").modify_time;

  for (const char* flags : {"-qry", "-qryD"}) {
    SCOPED_TRACE(flags);
    std::filesystem::remove(archive_);
    std::filesystem::remove_all(dest_);
    const std::string command =
        "cd '" + source + "' && zip " + flags + " '" + archive_ + "' bin data";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_EQ(ExtractArchive(), 1);
    EXPECT_EQ(ListTree(dest_), (Tree{"bin", "bin/big", "bin/selvora", "data", "data/big.csv",
                                     "data/deep", "data/deep/system.ini"}));
    EXPECT_EQ(Mode("bin/selvora"), 0755u & ~umask_);
    EXPECT_EQ(ReadWholeFile(Dest("data/big.csv")), big);
    EXPECT_EQ(host::ReadLink(Dest("bin/big")), "../data/big.csv");
    EXPECT_EQ(host::LinkStatus(Dest("data/deep/system.ini")).modify_time, mtime);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back().first, progress_.back().second);
  }
}

}  // namespace
}  // namespace zip
