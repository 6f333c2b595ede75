/*
 * Runs the file functions against real files, links, folders and FIFOs in a folder made for each
 * test. Written bytes go into a TemporaryFile, which already lies in the target folder under a
 * passing name, and Commit then gives it its final name; if it is dropped before that, it is
 * removed. Reading goes either by name in one call or through an InputFile, which stays bound to
 * the file it opened whatever later happens to the name. Many checks count the folder's entries to
 * show that nothing was left behind.
 */
#include "host/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace host {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ =
        (std::filesystem::temp_directory_path() / ("selvora-file-test-" + std::to_string(random())))
            .string();
    ASSERT_TRUE(std::filesystem::create_directory(folder_));
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // Binary mode and stream buffer iterators give the bytes exactly as stored, whitespace included.
  // A file that cannot be opened reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // f, a file of "0123456789"; link to it; dangling, a link to nothing; a
  // folder d; a FIFO without a writer.
  void MakeEveryKind() const {
    std::ofstream(Path("f"), std::ios::binary) << "0123456789";
    std::filesystem::create_symlink(Path("f"), Path("link"));
    std::filesystem::create_symlink(Path("none"), Path("dangling"));
    std::filesystem::create_directory(Path("d"));
    // A failed ASSERT returns from this helper only, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, which stops them too.
    ASSERT_EQ(std::system(("mkfifo '" + Path("fifo") + "'").c_str()), 0);
  }
  // Counts direct entries of any kind; a link counts as one, wherever it leads.
  std::size_t Count() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder_),
                                                  std::filesystem::directory_iterator()));
  }

  std::string folder_;
};

TEST_F(FileTest, TemporaryFileAppearsOnlyWhenCommitted) {
  {
    auto file = TemporaryFile::Create(folder_, 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("abandoned", 9));
    // The temporary file is already visible as an entry of the folder before it is committed.
    EXPECT_EQ(Count(), 1u);
    TemporaryFile moved = std::move(*file);  // the moved-from one removes nothing
    EXPECT_EQ(Count(), 1u);
  }
  // Both objects are gone by now: the moved-to one removed the file when its scope ended.
  EXPECT_EQ(Count(), 0u);

  auto file = TemporaryFile::Create(folder_, 0640);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("done", 4));
  ASSERT_TRUE(file->SetTimes(std::nullopt, 1234567890));
  ASSERT_TRUE(file->Commit(Path("final")));
  EXPECT_EQ(Read(Path("final")), "done");
  const FileStatus status = LinkStatus(Path("final"));
  // The requested mode passes through the process umask: 0640 stays 0640 under 022 but becomes
  // 0600 under 077. The expectation is computed so that it holds under either.
  EXPECT_EQ(status.mode, 0640u & ~ProcessUmask());
  EXPECT_EQ(status.modify_time, 1234567890);
  // Still one entry: committing gave the temporary file its new name and left no second copy.
  EXPECT_EQ(Count(), 1u);
}

TEST_F(FileTest, WriteAtFillsInWithoutMovingTheWritePosition) {
  auto file = TemporaryFile::Create(folder_, 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("....body", 8));
  // Overwrites bytes 0 to 3 while the write position stays at 8, so the tail lands after "body".
  // Had the position moved to 4, the result would be "head+tail".
  ASSERT_TRUE(file->WriteAt(0, "head", 4));
  ASSERT_TRUE(file->Write("+tail", 5));
  ASSERT_TRUE(file->Commit(Path("patched")));
  EXPECT_EQ(Read(Path("patched")), "headbody+tail");
}

// Into an empty file (where a reflink may be taken) and after a prefix (where
// it may not), from the same file system and, where /dev/shm is another one,
// from there (the in-kernel copy may then refuse and the bytes go through
// the process). Sources span several internal buffers and end unaligned.
TEST_F(FileTest, CopyFromAppendsTheWholeSource) {
  std::string pattern;
  // Running numbers instead of a repeated block, so a piece copied twice, left out or put at the
  // wrong offset changes the result.
  for (int i = 0; pattern.size() < (1u << 20) + 3; ++i) pattern += std::to_string(i) + ",";
  std::vector<std::string> places = {folder_};
  if (std::filesystem::is_directory("/dev/shm")) places.push_back("/dev/shm");
  for (const std::string& place : places) {
    for (const std::string& content : {std::string(), std::string("x"), pattern}) {
      for (const std::string& prefix : {std::string(), std::string("prefix:")}) {
        SCOPED_TRACE(place + ", " + std::to_string(content.size()) + " bytes after '" + prefix +
                     "'");
        const std::string source_path =
            place + "/selvora-copy-source-" + std::to_string(std::random_device{}());
        std::ofstream(source_path, std::ios::binary) << content;
        std::optional<InputFile> source = InputFile::Open(source_path);
        // The name goes while the source is open, so the copy has to work from the open file. It
        // also leaves nothing behind in /dev/shm, which TearDown does not clean.
        std::filesystem::remove(source_path);
        ASSERT_TRUE(source);
        auto file = TemporaryFile::Create(folder_, 0644);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->Write(prefix.data(), prefix.size()));
        ASSERT_TRUE(file->CopyFrom(*source));
        // The byte after the copy shows that the write position ended up behind the copied data,
        // whichever way the data was moved.
        ASSERT_TRUE(file->Write("!", 1));
        ASSERT_TRUE(file->Commit(Path("copy")));
        // A plain truth check keeps two strings of over a megabyte out of the failure message,
        // which EXPECT_EQ would print.
        EXPECT_TRUE(Read(Path("copy")) == prefix + content + "!");
      }
    }
  }
}

TEST_F(FileTest, CommitReplacesALinkButNotAFolder) {
  const std::string outside = Path("outside");
  std::ofstream(outside) << "untouched";
  std::filesystem::create_symlink(outside, Path("link"));
  auto file = TemporaryFile::Create(folder_, 0644);
  ASSERT_TRUE(file && file->Write("new", 3));
  // The link itself is replaced by the new file; writing through it would have changed "outside".
  ASSERT_TRUE(file->Commit(Path("link")));
  EXPECT_EQ(LinkStatus(Path("link")).kind, FileKind::kFile);
  EXPECT_EQ(Read(outside), "untouched");

  std::filesystem::create_directory(Path("folder"));
  file = TemporaryFile::Create(folder_, 0644);
  ASSERT_TRUE(file);
  // `file` is still alive when the entries are counted below, so it is the failed Commit that
  // removes the temporary, not the destructor.
  EXPECT_FALSE(file->Commit(Path("folder")));
  EXPECT_EQ(Count(), 3u);  // outside, link, folder: the temporary is gone
  EXPECT_FALSE(TemporaryFile::Create(Path("missing"), 0644));
}

TEST_F(FileTest, LinksAndKinds) {
  // The target is stored as plain text and need not exist. LinkStatus looks at the link itself,
  // while KindOf follows it and finds nothing.
  auto link = MakeTemporaryLink(folder_, "../somewhere");
  ASSERT_TRUE(link);
  EXPECT_EQ(LinkStatus(*link).kind, FileKind::kLink);
  EXPECT_EQ(KindOf(*link), FileKind::kNone);  // dangling
  EXPECT_EQ(ReadLink(*link), "../somewhere");
  ASSERT_TRUE(RenameOver(*link, Path("named")));
  EXPECT_EQ(ReadLink(Path("named")), "../somewhere");
  EXPECT_TRUE(RemoveFile(Path("named")));
  EXPECT_TRUE(RemoveFile(Path("named")));  // already gone counts as gone
  EXPECT_EQ(ReadLink(Path("named")), std::nullopt);
  EXPECT_TRUE(MakeFolder(Path("d")));
  // A folder that already exists counts as failure here, unlike RemoveFile, which accepts that its
  // work is already done.
  EXPECT_FALSE(MakeFolder(Path("d")));
  EXPECT_EQ(KindOf(Path("d")), FileKind::kFolder);
  EXPECT_EQ(LinkStatus(Path("d")).mode, 0755u & ~ProcessUmask());
}

TEST_F(FileTest, ReadsPrefixesAndOffsets) {
  std::ofstream(Path("f"), std::ios::binary) << "0123456789";
  EXPECT_EQ(ReadFilePrefix(Path("f"), 4), "0123");
  // The limit is an upper bound: a shorter file is returned whole, without padding or failure.
  EXPECT_EQ(ReadFilePrefix(Path("f"), 32), "0123456789");
  EXPECT_EQ(ReadFilePrefix(Path("none"), 4), std::nullopt);
  auto input = InputFile::Open(Path("f"));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->Size(), 10u);
  char buffer[8];
  // Only 4 of the 8 bytes asked for lie between offset 6 and the end at 10, and that count is
  // returned. An offset past the end gives 0 and no error.
  EXPECT_EQ(input->ReadAt(6, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(input->ReadAt(20, buffer, sizeof buffer), 0);
  EXPECT_FALSE(InputFile::Open(Path("none")));
}

TEST_F(FileTest, ReadRegularFileNeverWaitsAndTellsWhatStandsAtTheName) {
  ASSERT_NO_FATAL_FAILURE(MakeEveryKind());
  struct Case {
    const char* name;
    Links links;
    // The limit is inclusive: 10 bytes fit a limit of 10, while a limit of 9 refuses the file and
    // hands out no bytes instead of cutting it as ReadFilePrefix does.
    std::size_t limit;
    // kMissing means that nothing stands at the name. A dangling link is something, so it gives
    // kNotRegular even when links are followed.
    ReadResult result;
  } cases[] = {
      {"f", Links::kRefuse, 10, ReadResult::kRead},
      {"f", Links::kRefuse, 9, ReadResult::kUnreadable},
      {"link", Links::kFollow, 10, ReadResult::kRead},
      {"link", Links::kRefuse, 10, ReadResult::kNotRegular},
      {"dangling", Links::kFollow, 10, ReadResult::kNotRegular},
      {"d", Links::kFollow, 10, ReadResult::kNotRegular},
      // Without a writer, an ordinary open of a FIFO would wait for good.
      {"fifo", Links::kFollow, 10, ReadResult::kNotRegular},
      {"none", Links::kFollow, 10, ReadResult::kMissing},
      {"none/deeper", Links::kFollow, 10, ReadResult::kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.links == Links::kFollow ? " following" : " refusing") +
                 " links, limit " + std::to_string(c.limit));
    const FileContents contents = ReadRegularFile(Path(c.name), c.limit, c.links);
    EXPECT_EQ(contents.result, c.result);
    EXPECT_EQ(contents.bytes, c.result == ReadResult::kRead ? "0123456789" : "");
  }
  std::ofstream(Path("empty"), std::ios::binary);
  // An empty file fits even a limit of zero, so it counts as read and not as too long.
  EXPECT_EQ(ReadRegularFile(Path("empty"), 0, Links::kRefuse).result, ReadResult::kRead);
}

TEST_F(FileTest, OpenRegularTakesOnlyARegularFileAtTheNameItself) {
  ASSERT_NO_FATAL_FAILURE(MakeEveryKind());
  // A FIFO without a writer would block an ordinary open for good.
  for (const char* name : {"link", "dangling", "d", "fifo", "none"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(InputFile::OpenRegular(Path(name)));
  }
  auto file = InputFile::OpenRegular(Path("f"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->IsAt(Path("f")));
  EXPECT_FALSE(file->IsAt(Path("link"))) << "a link to it is another name";

  // Whatever happens to the name, the open file and its duplicate read on.
  auto duplicate = file->Duplicate();
  ASSERT_TRUE(duplicate);
  std::ofstream(Path("g"), std::ios::binary) << "other";
  // The name now leads to the file with "other", while the first file lives on without a name
  // because it is still open.
  ASSERT_TRUE(RenameOver(Path("g"), Path("f")));
  EXPECT_FALSE(file->IsAt(Path("f")));
  // Closing the first object must not close the duplicate, which has to hold the file open by
  // itself.
  file.reset();
  char buffer[10];
  EXPECT_EQ(duplicate->ReadAt(0, buffer, sizeof buffer), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(duplicate->Size(), 10u);
  ASSERT_TRUE(RemoveFile(Path("f")));
  // With nothing at the name there is nothing to match, so the answer is false.
  EXPECT_FALSE(duplicate->IsAt(Path("f")));
}

}  // namespace
}  // namespace host
