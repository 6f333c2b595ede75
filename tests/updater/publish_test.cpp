/*
 * Publishes a release folder made on disk and checks the resulting pair, an archive and its file
 * list, against that folder. MakeRelease() builds the input and the fixture provides an existing
 * output folder; Publish() then writes the pair, which the tests extract, parse and compare byte
 * by byte. Other tests spoil a release and expect an error with the earlier archive still in
 * place. The last one runs the command itself and looks at its exit status.
 */
#include "updater/publish.h"

#include <gtest/gtest.h>

#include "host/file.h"
#include "tests/updater/test_files.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "zip/zip_extractor.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using updater_test::DescribeTree;
using updater_test::ReadFile;
using updater_test::Shell;
using updater_test::ShellQuote;
using updater_test::TempDir;
using updater_test::WriteFile;

// A release with what an installation meets: nested folders, an empty
// folder, an empty file, an executable, a link, names with blanks and in
// Chinese, and a file larger than the publisher's read buffer.
void MakeRelease(const std::string& root) {
  // Makes bin as well, so the files and the link below have their folder before they are written.
  fs::create_directories(root + "/bin/plugins");
  fs::create_directories(root + "/empty folder");
  fs::create_directories(root + "/数据");
  WriteFile(root + "/bin/selvora", "#!/bin/sh\necho version=2\n");
  // The mode is set outright instead of being left to the umask, since the file list records it
  // and the range test compares it.
  fs::permissions(root + "/bin/selvora", fs::perms(0755));
  // 3 << 19 is 1572864 bytes, one and a half MiB; the different ending would expose a last, partly
  // filled read that was dropped or repeated.
  WriteFile(root + "/bin/plugins/one.so", std::string(3 << 19, 'p') + "end");
  // The target is relative to bin, so the link stays within the release and still works wherever
  // the archive is extracted.
  fs::create_symlink("selvora", root + "/bin/current");
  WriteFile(root + "/数据/系统.ini", "[软件名称]\n文件名=selvora\n");
  WriteFile(root + "/empty", "");
  WriteFile(root + "/read me.txt", "hello");
}

// Each test gets a fixture object of its own and with it a separate temporary folder, so a test
// that publishes twice or spoils a release cannot disturb another. Release and output lie side by
// side, which keeps the published files out of the tree being published.
class PublishTest : public ::testing::Test {
 protected:
  std::string Release() const { return dir_ / "release"; }
  std::string Output() const { return dir_ / "out"; }
  void SetUp() override {
    MakeRelease(Release());
    fs::create_directories(Output());
  }

  TempDir dir_;
};

TEST_F(PublishTest, TheArchiveExtractsToTheReleaseWithTheZipControlAndUnzip) {
  const Published published = Publish(Release(), Output());
  // The streamed message is evaluated only when the assertion fails, that is, when there is an
  // error to dereference.
  ASSERT_FALSE(published.error) << *published.error;
  const std::string archive = ArchivePath(Output());
  EXPECT_EQ(published.archive_size, fs::file_size(archive));

  const std::string ours = dir_ / "ours";
  zip::ZipExtractor extractor;
  extractor.FlushWhenDone = false;
  ASSERT_EQ(extractor.Extract(archive, ours), 1);
  EXPECT_EQ(DescribeTree(ours), DescribeTree(Release()));
  const std::string theirs = dir_ / "theirs";
  // A second, independent reader: a mistake shared by the publisher and the project's own
  // extractor would cancel out in the comparison above, but not here.
  ASSERT_TRUE(Shell("unzip -q " + ShellQuote(archive) + " -d " + ShellQuote(theirs)));
  EXPECT_EQ(DescribeTree(theirs), DescribeTree(Release()));
}

TEST_F(PublishTest, TheFileListNamesEachEntryItsContentAndItsRange) {
  ASSERT_FALSE(Publish(Release(), Output()).error);
  const std::string bytes = ReadFile(ArchivePath(Output()));
  const std::optional<Manifest> manifest = ParseManifest(ReadFile(Output() + "/" + kManifestName));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->archive_size, bytes.size());
  // The hash covers the finished archive with its central directory, not just the entries, so it
  // is taken again from the file on disk.
  EXPECT_EQ(manifest->archive_hash, *HashFile512(*host::InputFile::Open(ArchivePath(Output()))));

  std::vector<std::string> paths;
  // Carries the end of the previous entry. Starting at 0, it demands that the first entry begin
  // the archive and that no bytes lie between entries; after the loop it points at the central
  // directory.
  std::uint64_t end = 0;
  for (const ManifestEntry& entry : manifest->entries) {
    SCOPED_TRACE(entry.path);
    paths.push_back(entry.path);
    const std::string here = Release() + "/" + entry.path;
    switch (entry.kind) {
      case EntryKind::kFolder:
        // symlink_status does not follow links, so a link to a folder would not pass for a folder
        // here.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(here)));
        break;
      case EntryKind::kLink:
        // A link is hashed by the text of its target, "selvora" for bin/current, and not by the
        // content of the file it leads to.
        EXPECT_EQ(entry.hash, Blake2b256(fs::read_symlink(here).string()));
        break;
      case EntryKind::kFile:
        EXPECT_EQ(entry.hash, Blake2b256(ReadFile(here)));
        EXPECT_EQ(entry.size, fs::file_size(here));
        EXPECT_EQ(entry.mode, static_cast<std::uint32_t>(fs::status(here).permissions()) & 0777);
        break;
    }
    // The range starts at the entry's local header, which carries its name;
    // the entries follow one another.
    EXPECT_EQ(entry.offset, end);
    EXPECT_EQ(bytes.substr(entry.offset, 4), "PK\x03\x04");
    // The fixed part of a local header is 30 bytes long and the name comes right after it.
    // ArchiveNameOf is used in place of the path because the name stored in the archive need not
    // be spelled like the path in the list.
    EXPECT_EQ(bytes.substr(entry.offset + 30, ArchiveNameOf(entry).size()), ArchiveNameOf(entry));
    end = entry.offset + entry.length;
  }
  // Sorted bytewise within each folder, a folder before what it holds.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "bin", "bin/current", "bin/plugins", "bin/plugins/one.so", "bin/selvora",
                       "empty", "empty folder", "read me.txt", "数据", "数据/系统.ini"}));
  // The central directory follows the last entry.
  EXPECT_EQ(bytes.substr(end, 4), "PK\x01\x02");
}

// Publishes one folder twice into different places. Anything taken from the clock, the output path
// or the order in which the system lists a folder could make the two pairs differ.
TEST_F(PublishTest, TheSameFolderGivesTheSameBytes) {
  ASSERT_FALSE(Publish(Release(), Output()).error);
  const std::string again = dir_ / "again";
  fs::create_directories(again);
  ASSERT_FALSE(Publish(Release(), again).error);
  EXPECT_EQ(ReadFile(ArchivePath(again)), ReadFile(ArchivePath(Output())));
  EXPECT_EQ(ReadFile(again + "/" + kManifestName), ReadFile(Output() + "/" + kManifestName));
}

TEST_F(PublishTest, WhatTheInstallationCannotTakeIsRefusedAndNothingIsReplaced) {
  // A good pair has to be there first; without it, the cases could not show that a refused release
  // leaves the published archive alone.
  ASSERT_FALSE(Publish(Release(), Output()).error);
  const std::string archive_before = ReadFile(ArchivePath(Output()));
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> spoil;
    const char* says;
  } cases[] = {
      {"a FIFO",
       [](const std::string& root) { ASSERT_TRUE(Shell("mkfifo " + ShellQuote(root + "/pipe"))); },
       "pipe: not a file, folder or link"},
      {"a link that climbs out",
       [](const std::string& root) { fs::create_symlink("../../etc", root + "/bin/out"); },
       "bin/out: a link that leads outside"},
      {"an absolute link",
       [](const std::string& root) { fs::create_symlink("/etc/passwd", root + "/abs"); },
       "abs: a link that leads outside"},
      {"a backslash in a name", [](const std::string& root) { WriteFile(root + "/a\\b", "x"); },
       "a\\b: a name the installation cannot take"},
      {"a name that is not UTF-8", [](const std::string& root) { WriteFile(root + "/\xff", "x"); },
       "a name the installation cannot take"},
      {"the updater's own name",
       [](const std::string& root) { WriteFile(root + "/.selvora-journal", "x"); },
       ".selvora-journal: names beginning with .selvora- belong to the updater"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table numbers the folder, so each case spoils a fresh release and not
    // one already spoiled by the case before.
    const std::string root = dir_ / ("release-" + std::to_string(&c - cases));
    MakeRelease(root);
    c.spoil(root);
    const Published published = Publish(root, Output());
    ASSERT_TRUE(published.error);
    // Only a part of the message is looked for, which lets the case with a broken name leave that
    // name out.
    EXPECT_NE(published.error->find(c.says), std::string::npos) << *published.error;
    EXPECT_EQ(ReadFile(ArchivePath(Output())), archive_before);
  }
  fs::create_directories(dir_ / "nothing");
  EXPECT_TRUE(Publish(dir_ / "nothing", Output()).error);
  EXPECT_TRUE(Publish(dir_ / "missing", Output()).error);
  // Only the pair itself stands in the output folder: no temporary is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(Output()), fs::directory_iterator()), 2);
}

// On Linux std::system returns a wait status with the exit code in its second byte, so 2 << 8, or
// 512, means exit code 2. The command gives 2 when called without arguments, 1 when publishing
// fails and 0 for help or success.
TEST_F(PublishTest, TheCommandsExitStatus) {
  const std::string tool = ShellQuote(SELVORA_PUBLISH);
  EXPECT_EQ(std::system((tool + " >/dev/null 2>&1").c_str()), 2 << 8);
  EXPECT_EQ(std::system((tool + " --help >/dev/null").c_str()), 0);
  EXPECT_EQ(std::system((tool + " " + ShellQuote(dir_ / "missing") + " 2>/dev/null").c_str()),
            1 << 8);
  // With the release as its only argument the command writes to the current folder, hence the cd.
  EXPECT_TRUE(Shell("cd " + ShellQuote(Output()) + " && " + tool + " " + ShellQuote(Release()) +
                    " >/dev/null"));
  EXPECT_TRUE(ParseManifest(ReadFile(Output() + "/" + kManifestName)));
}

}  // namespace
}  // namespace updater
