// Durable writes and the tree walks of the installation: a replaced file is
// whole before and after, appends add up, and removing a tree never follows
// a link out of it.
#include "host/durable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace host {
namespace {

namespace fs = std::filesystem;

// Each test works in a folder of its own with a random number in its name, so runs side by side do
// not meet. The folder must be new: create_directory returns false for one that already exists,
// and the test stops there.
class DurableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("selvora-durable-test-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directory(folder_));
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path folder_;
};

TEST_F(DurableTest, WritesReplaceWholeAndAppendsAddUp) {
  std::ofstream(Path("record")) << "old";
  ASSERT_TRUE(WriteFileDurably(folder_.string(), "record", "version=2\n"));
  EXPECT_EQ(Read(Path("record")), "version=2\n");
  // Counts the entries of the folder: one means that only "record" is there, while a leftover from
  // the write would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
      << "no temporary file left";
  // The folder has to exist beforehand; the write reports failure instead of creating it.
  EXPECT_FALSE(WriteFileDurably(Path("no such folder"), "record", "x"));

  ASSERT_TRUE(AppendDurably(Path("journal"), "begin\n"));
  ASSERT_TRUE(AppendDurably(Path("journal"), "place a b\n"));
  EXPECT_EQ(Read(Path("journal")), "begin\nplace a b\n");
  EXPECT_FALSE(AppendDurably(Path("no such folder/journal"), "x"));
}

TEST_F(DurableTest, FlushesRegularFilesOnly) {
  std::ofstream(Path("file")) << "data";
  std::ofstream(Path("write-only")) << "data";
  // The mode is narrowed after the data is written. With owner_write alone, an ordinary user
  // cannot open the file for reading, so flushing it must not depend on read access.
  fs::permissions(folder_ / "write-only", fs::perms::owner_write);
  fs::create_directory(folder_ / "folder");
  struct Case {
    const char* name;
    bool flushed;
  } cases[] = {{"file", true}, {"write-only", true}, {"folder", false}, {"missing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlushFile(Path(c.name)), c.flushed);
  }
  // A link is not followed (where links can be made: not under Wine).
  std::error_code made;
  // With an error_code the call reports a failure in `made` instead of throwing, and the link
  // check is skipped.
  fs::create_symlink(folder_ / "file", folder_ / "link", made);
  if (!made) {
    EXPECT_FALSE(FlushFile(Path("link")));
  }
  EXPECT_TRUE(SyncFolder(folder_.string()));
}

TEST_F(DurableTest, RemovingATreeNeverFollowsALinkOutOfIt) {
  fs::create_directories(folder_ / "outside");
  std::ofstream(Path("outside/precious")) << "keep";
  fs::create_directories(folder_ / "tree/sub");
  std::ofstream(Path("tree/sub/file")) << "x";
  fs::create_directory_symlink(folder_ / "outside", folder_ / "tree/link");
  // Deleting tree/sub/file needs write permission on tree/sub, which is taken away here. For an
  // ordinary user RemoveTree can succeed only by giving it back first.
  fs::permissions(folder_ / "tree/sub", fs::perms::owner_read | fs::perms::owner_exec);
  // Only direct children are listed, in sorted order: "link" is named but not entered, and "file"
  // inside sub does not appear.
  EXPECT_EQ(FolderEntries(Path("tree")), (std::vector<std::string>{"link", "sub"}));

  EXPECT_TRUE(RemoveTree(Path("tree")));
  EXPECT_FALSE(fs::exists(folder_ / "tree"));
  EXPECT_EQ(Read(Path("outside/precious")), "keep");
  EXPECT_TRUE(RemoveTree(Path("tree"))) << "nothing there is gone already";
  // A folder that is missing gives no value, which a caller can tell from the empty list of an
  // empty folder.
  EXPECT_FALSE(FolderEntries(Path("tree")).has_value());
}

}  // namespace
}  // namespace host
